/*
 * Keeps the properties in a map in memory and mirrors those under "persist." to a file whenever
 * one of them changes. The two check functions set the limits for keys and values; set does not
 * repeat them, so its callers must check first. load_persistent fills the map from the file and
 * applies the same checks to each line, while save_persistent rewrites the whole file from the
 * map.
 */
#include "property_store.h"

#include <android/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace ombrix_init {

namespace {

const char kPersistPrefix[] = "persist.";

bool is_persistent(const std::string &key) { return key.rfind(kPersistPrefix, 0) == 0; }

/* mkdir -p for the directory part of path. */
void make_parent_dirs(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
}

} // namespace

std::string check_property_key(const std::string &key)
{
    if (key.empty()) return "empty key";
    if (key.size() > kPropertyKeyMax) return "key longer than " + std::to_string(kPropertyKeyMax) + " bytes";
    for (char c : key) {
        // '=' and white space are left out because load_persistent splits a line at its first '='
        // and a SET request is split at the space after the key.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
        if (!ok) return "key may hold only letters, digits and . _ - : @";
    }
    return "";
}

std::string check_property_value(const std::string &value)
{
    if (value.size() > kPropertyValueMax)
        return "value longer than " + std::to_string(kPropertyValueMax) + " bytes";
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
    // for a control character. Refusing the newline keeps each property on one line of the file.
    for (char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return "value holds a control character";
    return "";
}

PropertyStore::PropertyStore(std::string persist_file) : persist_file_(std::move(persist_file)) {}

std::optional<std::string> PropertyStore::get(const std::string &key) const
{
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string PropertyStore::set(const std::string &key, const std::string &value)
{
    auto it = values_.find(key);
    std::optional<std::string> before;
    if (it != values_.end()) before = it->second;
    // Nothing would change, either because the value is the same or because the key to remove does
    // not exist, so the file is not rewritten.
    if (before == value || (!before && value.empty())) return "";
    // Only a new key is refused; a full store still takes new values for the keys it has.
    if (!before && values_.size() >= kPropertyCountMax)
        return "too many properties (" + std::to_string(kPropertyCountMax) + "); clear one with an empty value first";
    if (value.empty()) values_.erase(key);
    else values_[key] = value;
    if (!is_persistent(key)) return "";
    // The map is changed first because save_persistent writes out what it finds there.
    std::string error = save_persistent();
    if (!error.empty()) {
        /* Not kept in memory either: a value that would be gone after a restart is not stored. */
        if (before) values_[key] = *before;
        else values_.erase(key);
    }
    return error;
}

bool PropertyStore::load_persistent(std::string &error)
{
    if (persist_file_.empty()) return true;
    std::ifstream f(persist_file_);
    if (!f) {
        // A missing file is normal until a persistent key has been saved.
        if (errno == ENOENT) return true;
        error = "cannot read " + persist_file_ + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(f, line)) {
        // Splitting at the first '=' lets a value contain more of them: "persist.a=b=c" gives key
        // "persist.a" and value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        /* A damaged line is skipped rather than trusted. */
        if (!is_persistent(key) || value.empty() || !check_property_key(key).empty() ||
            !check_property_value(value).empty() || values_.size() >= kPropertyCountMax)
            continue;
        values_[key] = value;
    }
    return true;
}

std::string PropertyStore::save_persistent()
{
    if (persist_file_.empty()) return "";
    make_parent_dirs(persist_file_);
    /* Written beside the file and renamed over it, so a crash leaves the old or the new set. */
    std::string tmp = persist_file_ + ".tmp";
    {
        // Cleared so that an older error is not reported as the reason when the stream fails
        // without setting errno.
        errno = 0;
        std::ofstream f(tmp, std::ios::trunc);
        for (const auto &[k, v] : values_)
            if (is_persistent(k)) f << k << '=' << v << '\n';
        // Output is buffered, so a full disk may show only on the flush; the test has to come
        // after it.
        f.flush();
        if (!f) {
            const char *why = errno != 0 ? std::strerror(errno) : "write failed";
            __android_log_print(ANDROID_LOG_ERROR, "init", "cannot write %s: %s", tmp.c_str(), why);
            std::string error = std::string("cannot store persistent properties: ") + why;
            std::remove(tmp.c_str());
            return error;
        }
    }
    if (std::rename(tmp.c_str(), persist_file_.c_str()) != 0) {
        // Saved before the logging call, which may change errno.
        int e = errno;
        __android_log_print(ANDROID_LOG_ERROR, "init", "cannot replace %s: %s", persist_file_.c_str(),
                            std::strerror(e));
        std::remove(tmp.c_str());
        return "cannot store persistent properties: " + std::string(std::strerror(e));
    }
    return "";
}

} // namespace ombrix_init
