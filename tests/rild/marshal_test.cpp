// The table of shapes and the record codec, without a daemon.
#include "ril_marshal.h"

#include <platform/ril_names.h>

#include <gtest/gtest.h>

#include <cstring>

using rilmarshal::Json;
using rilmarshal::Shape;

namespace {

// Well-formed data of a request's shape, with the fewest elements it takes.
Json sample(const rilmarshal::RequestShape &r)
{
    // The switch is on the row's shape, not on its code, so a new row with a known shape needs no
    // change here. min_count sets the size of the two array shapes: a row with min_count 2 gets
    // [1,1] or ["x","x"].
    switch (r.request) {
    case Shape::None: return nullptr;
    case Shape::Ints: return Json(std::vector<int>(static_cast<size_t>(r.min_count), 1));
    case Shape::Strings: return Json(std::vector<std::string>(static_cast<size_t>(r.min_count), "x"));
    case Shape::String: return "abc";
    case Shape::Raw: return "00ff";
    // Only the address is given; the test below still expects the length of a whole RIL_Dial,
    // since fields left out do not shorten a record.
    case Shape::Dial: return {{"address", "1"}};
    case Shape::SimIo: return {{"command", 192}, {"fileid", 28474}};
    case Shape::SmsWriteArgs: return {{"status", 1}, {"pdu", "00"}};
    case Shape::CallForwardInfo: return {{"status", 2}, {"reason", 0}};
    case Shape::BroadcastConfigs:
        return Json::array(
            {{{"fromServiceId", 0}, {"toServiceId", 1}, {"fromCodeScheme", 0}, {"toCodeScheme", 1}, {"selected", 1}}});
    // A shape meant for responses gets a text that fits no request. Should it encode all the same,
    // the default branch in the test's own switch reports it.
    default: return "no such request shape";
    }
}

} // namespace

// Walks the codes 1 to 103 and encodes the smallest data each row takes. The expected length is
// worked out here from the shape alone, so a wrong shape or count in a row shows up as a wrong
// length. SCOPED_TRACE names the code in any failure.
TEST(RilMarshal, EveryRequestCodeHasARowWhoseDataEncodesWithThePlatformsLength)
{
    // Zero and 104 are the neighbours of the first and last code. A lookup that indexed a table
    // without checking its range would go wrong on these and on the negative code.
    EXPECT_EQ(rilmarshal::find_request(0), nullptr);
    EXPECT_EQ(rilmarshal::find_request(104), nullptr);
    EXPECT_EQ(rilmarshal::find_request(-1), nullptr);
    for (int code = 1; code <= 103; ++code) {
        SCOPED_TRACE(ril_request_name(code));
        const auto *r = rilmarshal::find_request(code);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->code, code);
        std::string error;
        auto rec = rilmarshal::encode_request(*r, sample(*r), error);
        ASSERT_TRUE(rec) << error;
        size_t expected = 0;
        switch (r->request) {
        case Shape::None: expected = 0; break;
        // The length is in bytes, not elements: a row with min_count 2 gives 8 where an int has 4
        // bytes.
        case Shape::Ints: expected = static_cast<size_t>(r->min_count) * sizeof(int); break;
        case Shape::Strings:
        // Both shapes are arrays of pointers, and the length covers the pointers, not what they
        // point to. sample() makes exactly one broadcast config, so this sum holds for that shape
        // only while its min_count is 1.
        case Shape::BroadcastConfigs: expected = static_cast<size_t>(r->min_count) * sizeof(char *); break;
        // The three characters of "abc"; the terminator is not part of the length.
        case Shape::String: expected = 3; break;
        // The four hex digits "00ff" make two bytes.
        case Shape::Raw: expected = 2; break;
        case Shape::Dial: expected = sizeof(RIL_Dial); break;
        case Shape::SimIo: expected = sizeof(RIL_SIM_IO); break;
        case Shape::SmsWriteArgs: expected = sizeof(RIL_SMS_WriteArgs); break;
        case Shape::CallForwardInfo: expected = sizeof(RIL_CallForwardInfo); break;
        default: ADD_FAILURE() << "a response shape as request"; break;
        }
        EXPECT_EQ(rec->length(), expected);
        // Data is null exactly when the length is 0, in both directions: a record without bytes
        // carries no pointer, and one with bytes must have one.
        EXPECT_EQ(rec->data() == nullptr, expected == 0);
        if (r->request == Shape::Ints || r->request == Shape::Strings) {
            EXPECT_LE(r->min_count, r->max_count);
        }
    }
    // The known report codes are 1000 to 1023; the two checks after the loop take the neighbours
    // on either side.
    for (int code = 1000; code <= 1023; ++code) EXPECT_TRUE(rilmarshal::find_unsol(code, nullptr)) << code;
    EXPECT_FALSE(rilmarshal::find_unsol(999, nullptr));
    EXPECT_FALSE(rilmarshal::find_unsol(1024, nullptr));
}

TEST(RilMarshal, RecordsThatDoNotFitTheirShapeAreFlaggedNotOverread)
{
    int ints[3] = {1, 2, 3};
    // Ten bytes hold two whole ints of 4 bytes and 2 bytes over. The third int does exist in the
    // array, so reading it would not crash, but it must not appear in the value.
    auto d = rilmarshal::decode(Shape::Ints, ints, 10);
    EXPECT_EQ(d.value, Json({1, 2}));
    EXPECT_FALSE(d.problem.empty());

    char a[] = "a";
    char *strings[2] = {a, nullptr};
    d = rilmarshal::decode(Shape::Strings, strings, sizeof strings);
    EXPECT_EQ(d.value, Json({"a", nullptr}));
    EXPECT_TRUE(d.problem.empty());
    // With 8-byte pointers this is 12 bytes: one whole pointer and half of the next, so just the
    // first text is decoded.
    d = rilmarshal::decode(Shape::Strings, strings, sizeof(char *) * 3 / 2); // one and a half texts
    EXPECT_EQ(d.value, Json({"a"}));
    EXPECT_FALSE(d.problem.empty());

    char text[] = "hello";
    // The length says 3 and strlen says 5. The whole text is still delivered, and the mismatch is
    // told in problem.
    d = rilmarshal::decode(Shape::String, text, 3); // length must be strlen
    EXPECT_EQ(d.value, "hello");
    EXPECT_FALSE(d.problem.empty());

    RIL_SIM_IO_Response io{144, 0, nullptr};
    // One byte short of the record, so its fields are not decoded.
    d = rilmarshal::decode(Shape::SimIoResponse, &io, sizeof io - 1);
    EXPECT_TRUE(d.value.is_string()); // the bytes in hex, nothing read past them
    EXPECT_FALSE(d.problem.empty());

    RIL_CardStatus card{};
    // The count claims more applications than the array in the record has room for; the decoder
    // has to stop at RIL_CARD_MAX_APPS whatever the count says.
    card.num_applications = 9;
    d = rilmarshal::decode(Shape::CardStatus, &card, sizeof card);
    EXPECT_EQ(d.value["applications"].size(), static_cast<size_t>(RIL_CARD_MAX_APPS));
    EXPECT_FALSE(d.problem.empty());

    // An empty list is null with length 0; a length without data is a fault.
    d = rilmarshal::decode(Shape::Calls, nullptr, 0);
    EXPECT_EQ(d.value, Json::array());
    EXPECT_TRUE(d.problem.empty());
    d = rilmarshal::decode(Shape::Ints, nullptr, 8);
    EXPECT_FALSE(d.problem.empty());
    // This shape expects no payload, yet 4 bytes come. They are shown in hex: the int 1 is 01 00
    // 00 00 in memory on a little-endian machine, which the expected text relies on.
    d = rilmarshal::decode(Shape::None, ints, 4);
    EXPECT_EQ(d.value, "01000000");
    EXPECT_FALSE(d.problem.empty());
}

TEST(RilMarshal, TextsHandedToTheLibraryAreWritablePrivateCopies)
{
    std::string error;
    auto rec = rilmarshal::encode_request(*rilmarshal::find_request(RIL_REQUEST_ENTER_SIM_PIN), Json({"1234"}), error);
    ASSERT_TRUE(rec);
    // The record's data is an array of char pointers, and slot 0 is the PIN.
    char *pin = static_cast<char **>(rec->data())[0];
    EXPECT_STREQ(pin, "1234");
    pin[0] = '9'; // the library may write terminators into its texts
    // Fetched through the record again, to show that the change landed in storage the record
    // itself holds.
    EXPECT_STREQ(static_cast<char **>(rec->data())[0], "9234");
}

// The plain request line is read as the JSON reader reads it, or left to that reader: for each
// line, either read_plain_request declines, or its id and name are what the document holds
// (same value, same integer type, same text back from the writer).
TEST(RilMarshal, PlainRequestLinesReadAsTheJsonReaderReadsThemOrLeftToIt)
{
    struct Case {
        const char *line;
        bool plain;
    };
    // The accepted lines probe spacing, member order and the longest integer taken; the declined
    // ones are a mix of valid JSON beyond the plain form and broken JSON. Declining is the right
    // result for both.
    const Case cases[] = {
        {R"({"id":7,"request":"CDMA_QUERY_ROAMING_PREFERENCE"})", true},
        {R"({"request":"GET_SIM_STATUS","id":"a-b c"})", true},
        {R"( { "id" : -12 , "request" : "RIL_REQUEST_DIAL" } )", true},
        {"{\t\"id\":null,\r\n\"request\":\"STATUS\"}", true},
        {R"({"id":0,"request":"X"})", true},
        {R"({"id":-0,"request":"X"})", true},
        {R"({"id":999999999999999999,"request":"X"})", true},   // 18 digits
        {R"({"id":"","request":"X"})", true},
        // Left to the JSON reader:
        {R"({"id":9999999999999999999,"request":"X"})", false}, // 19 digits
        {R"({"id":1.5,"request":"X"})", false},
        {R"({"id":1e3,"request":"X"})", false},
        {R"({"id":01,"request":"X"})", false},
        {R"({"id":-,"request":"X"})", false},
        {R"({"id":+1,"request":"X"})", false},
        {R"({"id":"a\"b","request":"X"})", false},
        {R"({"id":"\u0041","request":"X"})", false},
        {"{\"id\":\"\xc3\xa9\",\"request\":\"X\"}", false},
        {R"({"id":true,"request":"X"})", false},
        {R"({"id":nul,"request":"X"})", false},
        {R"({"id":1,"request":"X","data":null})", false},
        {R"({"id":1,"request":7})", false},
        {R"({"id":1,"request":""})", false},
        {R"({"id":1,"id":2,"request":"X"})", false},
        {R"({"request":"X","request":"Y"})", false},
        {R"({"request":"X"})", false},
        {R"({"id":1})", false},
        {R"({"id":1,"request":"X"} x)", false},
        {R"({"id":1,"request":"X"}})", false},
        {R"({"id":1,"request":"X")", false},
        {R"({"id":1 "request":"X"})", false},
        {R"({"id":1,"request":"X",})", false},
        {R"([{"id":1,"request":"X"}])", false},
        {R"({"ID":1,"request":"X"})", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Starts as a text that occurs in no line, so a true result without a stored id fails the
        // comparison below.
        Json id = "untouched";
        std::string_view name;
        const bool plain = rilmarshal::read_plain_request(c.line, id, name);
        EXPECT_EQ(plain, c.plain);
        // Declined lines go no further: several are not JSON at all, and Json::parse would throw
        // on them.
        if (!plain) continue;
        const Json doc = Json::parse(c.line);
        const Json expected_id = doc.contains("id") ? doc["id"] : Json(nullptr);
        EXPECT_EQ(id, expected_id);
        // Json compares numbers by value, so a signed 0 equals an unsigned 0. The type is checked
        // on its own because 0 is parsed as unsigned and -0 as signed.
        EXPECT_EQ(id.type(), expected_id.type());
        EXPECT_EQ(id.dump(), expected_id.dump());
        EXPECT_EQ(name, doc["request"].get<std::string>());
    }
    // A name longer than any request's is left to the reader, which refuses it by name.
    Json id;
    std::string_view name;
    // A name of exactly kMaxPlainName characters is still accepted, and one more character is
    // declined, which pins the limit on both sides.
    const std::string longest = "{\"id\":1,\"request\":\"" + std::string(rilmarshal::kMaxPlainName, 'A') + "\"}";
    EXPECT_TRUE(rilmarshal::read_plain_request(longest, id, name));
    const std::string longer = "{\"id\":1,\"request\":\"" + std::string(rilmarshal::kMaxPlainName + 1, 'A') + "\"}";
    EXPECT_FALSE(rilmarshal::read_plain_request(longer, id, name));
}
