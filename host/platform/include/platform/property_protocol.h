/*
 * Wire format between property_get / property_set and the property service of the device init.
 * One request per connection on a Unix stream socket, one line each way:
 *   "GET <key>\n"          -> "V <value>\n" when set, "U\n" when never set
 *   "SET <key> <value>\n"  -> "OK\n", or "ERR <reason>\n"
 *   "LIST\n"               -> "<key>=<value>\n" lines, then the connection closes
 * Keys hold no white space; values hold no newline and at most PROPERTY_VALUE_MAX - 1 bytes.
 */
#ifndef PLATFORM_PROPERTY_PROTOCOL_H
#define PLATFORM_PROPERTY_PROTOCOL_H

#define PROPERTY_SOCKET_ENV "OMBRIX_PROPERTY_SOCKET"
#define PROPERTY_SOCKET_DEFAULT "/dev/socket/property_service"

#endif
