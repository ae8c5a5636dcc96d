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

void PropertyStore::set(const std::string &key, const std::string &value)
{
    auto it = values_.find(key);
    if (it != values_.end() && it->second == value) return;
    values_[key] = value;
    if (is_persistent(key)) save_persistent();
}

bool PropertyStore::load_persistent(std::string &error)
{
    if (persist_file_.empty()) return true;
    std::ifstream f(persist_file_);
    if (!f) {
        if (errno == ENOENT) return true;
        error = "cannot read " + persist_file_ + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        /* A damaged line is skipped rather than trusted. */
        if (!is_persistent(key) || !check_property_key(key).empty() || !check_property_value(value).empty())
            continue;
        values_[key] = value;
    }
    return true;
}

void PropertyStore::save_persistent()
{
    if (persist_file_.empty()) return;
    make_parent_dirs(persist_file_);
    /* Written beside the file and renamed over it, so a crash leaves the old or the new set. */
    std::string tmp = persist_file_ + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        for (const auto &[k, v] : values_)
            if (is_persistent(k)) f << k << '=' << v << '\n';
        f.flush();
        if (!f) {
            __android_log_print(ANDROID_LOG_ERROR, "init", "cannot write %s", tmp.c_str());
            std::remove(tmp.c_str());
            return;
        }
    }
    if (std::rename(tmp.c_str(), persist_file_.c_str()) != 0)
        __android_log_print(ANDROID_LOG_ERROR, "init", "cannot replace %s: %s", persist_file_.c_str(),
                            std::strerror(errno));
}

} // namespace ombrix_init
