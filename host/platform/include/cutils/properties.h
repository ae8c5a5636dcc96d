/* Host build of the platform's system property interface. */
#ifndef HOST_CUTILS_PROPERTIES_H
#define HOST_CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the key's value (or default_value when it has none) into value, always terminated;
 * value holds PROPERTY_VALUE_MAX bytes. Returns the length copied. */
int property_get(const char *key, char *value, const char *default_value);

/* Stores a value; 0 on success, negative on failure. "ctl.start" / "ctl.stop" with a service
 * name ask the device init to start / stop that service. */
int property_set(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif
