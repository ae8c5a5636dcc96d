/*
 * How requests, responses and unsolicited reports of the radio interface are carried between
 * JSON (the daemon's clients) and the records the library reads and writes. The shapes follow
 * the platform's daemon: every length in bytes, string arrays as count * sizeof(char *),
 * strings as strlen without the NUL, int arrays as count * sizeof(int).
 */
#ifndef RILD_RIL_MARSHAL_H
#define RILD_RIL_MARSHAL_H

#include <telephony/ril.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rilmarshal {

// Objects keep their fields in the order of the record, for people reading the lines.
using Json = nlohmann::ordered_json;

enum class Shape {
    None,              // null, length 0
    Ints,              // int[]                                   JSON [1, 2]
    Strings,           // char *[] (entries may be null)          JSON ["a", null]
    String,            // char *                                  JSON "text"
    Raw,               // bytes                                   JSON "0a1b" (hex)
    Dial,              // RIL_Dial                                JSON {"address","clir"}
    SimIo,             // RIL_SIM_IO
    SmsWriteArgs,      // RIL_SMS_WriteArgs
    CallForwardInfo,   // RIL_CallForwardInfo
    BroadcastConfigs,  // RIL_GSM_BroadcastSmsConfigInfo *[]
    CardStatus,        // RIL_CardStatus
    Calls,             // RIL_Call *[]
    SimIoResponse,     // RIL_SIM_IO_Response
    SmsResponse,       // RIL_SMS_Response
    CallForwardInfos,  // RIL_CallForwardInfo *[]
    NeighboringCells,  // RIL_NeighboringCell *[]
    DataCallResponses, // RIL_Data_Call_Response[] (the records themselves)
};

const char *shape_name(Shape s);

struct RequestShape {
    int code;
    Shape request;
    Shape response;
    // For Ints, Strings and BroadcastConfigs: the element counts accepted.
    int min_count = 0;
    int max_count = 0;
    // For Strings: bit i set = entry i must not be null.
    std::uint32_t required = 0;
};

// The row of a request code (1..103); null when the code is unknown.
const RequestShape *find_request(int code);
// The shape of an unsolicited report's data; false when the code is unknown.
bool find_unsol(int code, Shape *shape);

// A request record built from JSON, owning every byte the library is handed. The library may
// write into the texts (they are private copies) and reads the record until the request is
// completed, so it lives until then.
class NativeRequest {
  public:
    NativeRequest() = default;
    NativeRequest(const NativeRequest &) = delete;
    NativeRequest &operator=(const NativeRequest &) = delete;
    void *data() const { return data_; }
    size_t length() const { return length_; }

  private:
    friend std::unique_ptr<NativeRequest> encode_request(const RequestShape &, const Json &,
                                                         std::string &);
    char *text(const std::string &s);
    // Each text's bytes stay put when the list grows (a text is moved, its buffer kept), and
    // a record without texts allocates nothing for them.
    std::vector<std::vector<char>> texts_;
    std::vector<int> ints_;
    std::vector<char *> ptrs_;
    std::vector<std::uint8_t> raw_;
    RIL_Dial dial_{};
    RIL_SIM_IO sim_io_{};
    RIL_SMS_WriteArgs write_args_{};
    RIL_CallForwardInfo forward_{};
    std::vector<RIL_GSM_BroadcastSmsConfigInfo> configs_;
    std::vector<RIL_GSM_BroadcastSmsConfigInfo *> config_ptrs_;
    void *data_ = nullptr;
    size_t length_ = 0;
};

// Builds the library's record for `data` (absent or null when the request takes none).
// Returns null and sets `error` when the data is not of the request's shape.
std::unique_ptr<NativeRequest> encode_request(const RequestShape &shape, const Json &data,
                                              std::string &error);

// A response or report decoded field by field. `problem` is empty unless the library handed a
// record that does not fit the shape (wrong length, bad count); the value then holds what
// could be read, or the bytes in hex.
struct Decoded {
    Json value;
    std::string problem;
};
Decoded decode(Shape shape, const void *data, size_t length);

// The request line most clients send, {"id": <integer, string or null>, "request": "<NAME>"}
// (the two members in either order, JSON white space between tokens), read without building
// a JSON document: true with `id` as the JSON reader would give it and `name` viewing the line.
// False for any other line (data, escapes, other text than printable ASCII, other members,
// a number with a fraction or beyond 18 digits, a malformed one), which is for the JSON reader.
bool read_plain_request(std::string_view line, Json &id, std::string_view &name);
// The longest name read_plain_request takes.
constexpr size_t kMaxPlainName = 64;

// Hex text of bytes, lower case.
std::string to_hex(const void *data, size_t length);

} // namespace rilmarshal

#endif
