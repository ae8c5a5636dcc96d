/*
 * The values of the property service. They live in init's memory, so they survive every
 * restart of the radio daemon and of the other services. Keys beginning with "persist." are
 * also written to a file under the device root and read back when init starts again, as on a
 * device; every other key starts empty with each init. An empty value is no value: storing ""
 * removes the key, as on a device, where an empty property reads as unset. The number of keys
 * is bounded like a device's fixed-size property area.
 */
#ifndef OMBRIX_INIT_PROPERTY_STORE_H
#define OMBRIX_INIT_PROPERTY_STORE_H

#include <map>
#include <optional>
#include <string>

namespace ombrix_init {

constexpr size_t kPropertyValueMax = 91; /* bytes, without the terminator */
constexpr size_t kPropertyKeyMax = 128;
constexpr size_t kPropertyCountMax = 1024;

/* "" when the key is acceptable, otherwise the reason it is not. */
std::string check_property_key(const std::string &key);
std::string check_property_value(const std::string &value);

class PropertyStore {
  public:
    /* persist_file: where "persist." keys are kept; "" keeps them in memory only. */
    explicit PropertyStore(std::string persist_file);

    std::optional<std::string> get(const std::string &key) const;
    /* Stores an already checked key and value ("" removes the key). Returns "" when stored, or
     * the reason nothing changed: no room for another key, or a persistent key whose file
     * cannot be written. */
    std::string set(const std::string &key, const std::string &value);
    const std::map<std::string, std::string> &all() const { return values_; }

    /* Reads the persistent keys; false with a message when the file exists but is unreadable. */
    bool load_persistent(std::string &error);

  private:
    /* "" when written, or the reason it was not. */
    std::string save_persistent();

    std::string persist_file_;
    std::map<std::string, std::string> values_;
};

} // namespace ombrix_init

#endif
