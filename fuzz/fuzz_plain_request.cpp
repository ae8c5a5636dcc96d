/*
 * rild's reading of the common request line without the JSON reader, against the JSON reader
 * itself. Whatever the client sent: a line the short reader takes is one the JSON reader reads
 * as an object of exactly "id" and "request", with the same id (value and JSON type) and the
 * same name; and the name it gives is a piece of the line. A line it declines goes to the JSON
 * reader, so declining is always right.
 */
#include "ril_marshal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size);
    rilmarshal::Json id;
    std::string_view name;
    if (!rilmarshal::read_plain_request(line, id, name)) return 0;

    if (name.data() < line.data() || name.data() + name.size() > line.data() + line.size()) std::abort();
    const rilmarshal::Json j = rilmarshal::Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.size() != 2) std::abort();
    const auto request = j.find("request");
    const auto theirs = j.find("id");
    if (request == j.end() || !request->is_string() || theirs == j.end()) std::abort();
    if (request->get_ref<const std::string &>() != name) std::abort();
    if (theirs->type() != id.type() || *theirs != id || theirs->dump() != id.dump()) std::abort();
    return 0;
}
