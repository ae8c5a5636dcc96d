/*
 * Encoding goes from UTF-8 to code points, then to units that must stay whole, then to message
 * bodies, and ends as hex TPDUs. Decoding turns hex into bytes and walks them once with a Reader,
 * whose position and sticky failure flag the field readers share. Because each reader starts where
 * the previous one stopped, the calls must follow the order of the fields on the wire. Both
 * directions use the same two alphabet tables and the same bit order for septets, so a change to
 * one side has to be matched in the other.
 */
#include "sms_pdu.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace rilc {

namespace {

// 23.038 §6.2.1: the default alphabet, by septet value (0x1B is the escape to the extension table).
const char32_t kGsm7[128] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
    U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ', 0x1B, U'Æ', U'æ', U'ß', U'É',
    U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§',
    U'¿', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};

// 23.038 §6.2.1.1: the extension table, each after the escape septet.
struct Extension {
    std::uint8_t septet;
    char32_t c;
};
const Extension kGsm7Extension[] = {{0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
                                    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'}};

constexpr int kEscape = 0x1B;

// Strict decoder: the first malformed sequence clears `ok` and ends the loop, leaving in the
// result only the characters before it. Callers must therefore look at `ok` before using the
// result. An empty string is valid and gives no characters.
std::vector<char32_t> utf8_decode(const std::string &s, bool &ok)
{
    std::vector<char32_t> out;
    ok = true;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes the lead byte announces, and -1 marks a byte that
        // cannot start a character, such as a stray continuation byte (0x80 to 0xBF).
        const int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        if (n < 0 || i + static_cast<size_t>(n) >= s.size() + (n == 0)) { /* n continuation bytes must follow */
            ok = false;
            return out;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 1, 2 or 3.
        // For the bytes E2 82 AC, c goes 0x2, 0x82, 0x20AC, which is the euro sign.
        char32_t c = n == 0 ? b : b & (0x3F >> n);
        for (int k = 1; k <= n; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((cont >> 6) != 2) {
                ok = false;
                return out;
            }
            c = (c << 6) | (cont & 0x3F);
        }
        /* Overlong forms, surrogates and values past U+10FFFF are no characters (RFC 3629 §3). */
        static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // kLeast[n] is the smallest value that needs n continuation bytes, so C0 80, which yields
        // 0 with n = 1, is refused here.
        if (c < kLeast[n] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) {
            ok = false;
            return out;
        }
        out.push_back(c);
        i += static_cast<size_t>(n) + 1;
    }
    return out;
}


// The septets of one character (one, or the escape and one), or none when it has no place.
std::vector<std::uint8_t> gsm7_of(char32_t c)
{
    // The escape slot is skipped because its table entry equals U+001B; without the test that
    // control character would be sent as a bare escape and swallow the septet after it.
    for (int v = 0; v < 128; ++v)
        if (kGsm7[v] == c && v != kEscape) return {static_cast<std::uint8_t>(v)};
    for (const Extension &e : kGsm7Extension)
        if (e.c == c) return {static_cast<std::uint8_t>(kEscape), e.septet};
    return {};
}

std::string hex_of(const std::vector<std::uint8_t> &bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// 23.040 §9.2.3.24: septets packed from `fill` bits in, after the user data header.
std::vector<std::uint8_t> pack_septets(const std::vector<std::uint8_t> &septets, int fill)
{
    std::vector<std::uint8_t> out;
    unsigned acc = 0;
    int bits = fill;
    for (std::uint8_t s : septets) {
        acc |= static_cast<unsigned>(s & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
    return out;
}

// Inverse of pack_septets: each septet is located by its own bit offset, so no state carries over
// between rounds. `count` is an upper limit, since reading stops once a septet would start past
// the last octet.
std::vector<std::uint8_t> unpack_septets(const std::uint8_t *data, size_t octets, int fill, int count)
{
    std::vector<std::uint8_t> out;
    for (int i = 0; i < count; ++i) {
        const size_t bit = static_cast<size_t>(fill) + 7 * static_cast<size_t>(i);
        const size_t byte = bit / 8;
        if (byte >= octets) break;
        unsigned v = data[byte] >> (bit % 8);
        // A septet starting at bit 0 or 1 lies wholly in one octet; from bit 2 on, its upper bits
        // come from the low end of the next. For E8 34 the second septet starts at bit 7: 1 from
        // E8, or'ed with 0x34 << 1, gives 0x69.
        if (bit % 8 > 1 && byte + 1 < octets) v |= static_cast<unsigned>(data[byte + 1]) << (8 - bit % 8);
        out.push_back(static_cast<std::uint8_t>(v & 0x7F));
    }
    return out;
}

std::string gsm7_text(const std::vector<std::uint8_t> &septets)
{
    std::string out;
    for (size_t i = 0; i < septets.size(); ++i) {
        if (septets[i] == kEscape && i + 1 < septets.size()) {
            const std::uint8_t next = septets[++i];
            // An escaped septet that the extension table lacks is shown as a space, and both
            // septets are consumed.
            char32_t c = U' ';
            for (const Extension &e : kGsm7Extension)
                if (e.septet == next) c = e.c;
            utf8_append(out, c);
        } else {
            utf8_append(out, kGsm7[septets[i]]);
        }
    }
    return out;
}

// 24.008 §10.5.4.7 digits in swapped semi-octets, F-padded.
std::vector<std::uint8_t> semi_octets(const std::string &digits)
{
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int lo = digits[i] - '0';
        const int hi = i + 1 < digits.size() ? digits[i + 1] - '0' : 0xF;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// One message's user data: the septets or UCS2 octets of the text, split so that no part ends
// inside an escape sequence or a surrogate pair.
struct Unit {
    std::vector<std::uint8_t> code;  // septets (gsm7) or octets (ucs2)
};

// With `gsm7` set, each character must have a place in the alphabet, otherwise its unit would be
// empty and the character would vanish silently. encode_submit tests this for the whole text
// first.
std::vector<Unit> units_of(const std::vector<char32_t> &chars, bool gsm7)
{
    std::vector<Unit> units;
    for (char32_t c : chars) {
        if (gsm7) {
            units.push_back({gsm7_of(c)});
        } else if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            // For U+1F600, v is 0xF600, giving hi 0xD83D and lo 0xDE00, stored high octet first.
            const unsigned hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
            units.push_back({{static_cast<std::uint8_t>(hi >> 8), static_cast<std::uint8_t>(hi & 0xFF),
                              static_cast<std::uint8_t>(lo >> 8), static_cast<std::uint8_t>(lo & 0xFF)}});
        } else {
            units.push_back({{static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c & 0xFF)}});
        }
    }
    return units;
}

// Bounds-checked cursor. After a failed read `ok` stays false and next() returns 0, so a caller
// can read several fields in a row and test once at the end. It holds a reference, so the byte
// vector must outlive it. Code that takes data through a pointer has to check has() and advance
// `at` itself.
struct Reader {
    const std::vector<std::uint8_t> &b;
    size_t at = 0;
    bool ok = true;
    std::uint8_t next()
    {
        if (at >= b.size()) {
            ok = false;
            return 0;
        }
        return b[at++];
    }
    bool has(size_t n) const { return at + n <= b.size(); }
};

// Low half first, mirroring semi_octets. The value 0xF is filler: it ends its octet and is never
// used as an index, which matters because kSemi has only 15 symbols, for 0 to 14.
std::string digits_of(const std::uint8_t *p, size_t octets, size_t digits)
{
    static const char kSemi[] = "0123456789*#abc";
    std::string out;
    for (size_t i = 0; i < octets && out.size() < digits; ++i) {
        for (int half : {p[i] & 0xF, p[i] >> 4}) {
            if (half == 0xF || out.size() >= digits) break;
            out += kSemi[half];
        }
    }
    return out;
}

// An address of `digits` semi-octets (TP-OA, TP-DA, TP-RA).
std::string read_address(Reader &r)
{
    const size_t digits = r.next();
    const std::uint8_t type = r.next();
    // The length counts semi-octets, not octets, so an odd count rounds up: 11 digits occupy 6
    // octets.
    const size_t octets = (digits + 1) / 2;
    if (!r.ok || !r.has(octets)) {
        r.ok = false;
        return "";
    }
    const std::uint8_t *p = r.b.data() + r.at;
    r.at += octets;
    if ((type & 0x70) == 0x50)  // 23.040 §9.1.2.5: alphanumeric, in the default alphabet
        return gsm7_text(unpack_septets(p, octets, 0, static_cast<int>(digits * 4 / 7)));
    return ((type & 0x70) == 0x10 ? "+" : "") + digits_of(p, octets, digits);
}

// 23.040 §9.2.3.11: "YYYY-MM-DD hh:mm:ss +hh:mm".
std::string read_time(Reader &r)
{
    if (!r.has(7)) {
        r.ok = false;
        return "";
    }
    int f[7];
    for (int &v : f) {
        const std::uint8_t b = r.next();
        // The halves are swapped, so the octet 0x42 reads as 24.
        v = (b & 0xF) * 10 + (b >> 4);
    }
    const std::uint8_t tzByte = r.b[r.at - 1];
    // The zone is in quarter hours, and bit 3 of the octet is the sign, so only three bits are
    // left for the tens. 0x8A gives 2 * 10 + 8 = 28 quarters with the sign set, printed as -07:00.
    const int quarters = (tzByte & 0x7) * 10 + (tzByte >> 4);
    char out[40];
    std::snprintf(out, sizeof out, "20%02d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", f[0], f[1], f[2], f[3], f[4], f[5],
                  (tzByte & 0x8) ? '-' : '+', quarters / 4, quarters % 4 * 15);
    return out;
}

// TP-DCS, TP-UDL and TP-UD (with its header when TP-UDHI is set) into the record.
void read_user_data(Reader &r, std::uint8_t dcs, bool udhi, DecodedSms &sms)
{
    const int udl = r.next();
    if (!r.ok) return;
    // 23.038 §4: general data coding, or the message waiting / class groups with their alphabet.
    const int alphabet = (dcs & 0xC0) == 0 || (dcs & 0xF0) == 0xF0 ? (dcs >> 2) & 0x3 : (dcs & 0xF0) == 0xE0 ? 2 : 0;
    const bool septets = alphabet == 0;
    // The length field counts septets for the default alphabet and octets otherwise: 160 septets
    // take 1127 / 8 = 140 octets.
    const size_t octets = septets ? (static_cast<size_t>(udl) * 7 + 7) / 8 : static_cast<size_t>(udl);
    if (!r.has(octets)) {
        r.ok = false;
        return;
    }
    const std::uint8_t *ud = r.b.data() + r.at;
    r.at += octets;
    size_t header = 0;
    if (udhi && octets > 0) {
        // The first header octet counts the octets after it, so the full header is one longer. It
        // comes from the message and must be checked against the user data before it is used as an
        // offset.
        header = 1 + ud[0];
        if (header > octets) {
            r.ok = false;
            return;
        }
        for (size_t i = 1; i + 1 < header;) {
            const std::uint8_t iei = ud[i], len = ud[i + 1];
            // An element that claims to reach past the header ends the scan, but the message is
            // still decoded with what was found so far.
            if (i + 2 + len > header) break;
            // Concatenation comes in two forms, with a one-octet or a two-octet reference. Other
            // elements are stepped over by their length.
            if (iei == 0x00 && len == 3) {
                sms.concat_reference = ud[i + 2], sms.parts = ud[i + 3], sms.part = ud[i + 4];
            } else if (iei == 0x08 && len == 4) {
                sms.concat_reference = ud[i + 2] << 8 | ud[i + 3], sms.parts = ud[i + 4], sms.part = ud[i + 5];
            }
            i += 2 + len;
        }
    }
    if (septets) {
        sms.encoding = "gsm7";
        // The header is rounded up to whole septets: 6 octets are 48 bits, so 7 septets are
        // dropped and the text starts at bit 49. Since the text is aligned to septets counted from
        // the start of the user data, everything can be unpacked with fill 0 and the header part
        // cut off afterwards.
        const int skip = static_cast<int>((header * 8 + 6) / 7);
        std::vector<std::uint8_t> all = unpack_septets(ud, octets, 0, udl);
        sms.text = gsm7_text(std::vector<std::uint8_t>(all.begin() + std::min<size_t>(all.size(), skip), all.end()));
    } else if (alphabet == 2) {
        sms.encoding = "ucs2";
        for (size_t i = header; i + 1 < octets; i += 2) {
            char32_t c = static_cast<char32_t>(ud[i] << 8 | ud[i + 1]);
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < octets) {
                const char32_t lo = static_cast<char32_t>(ud[i + 2] << 8 | ud[i + 3]);
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
                // extra step of i skips the second half.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
            utf8_append(sms.text, c);
        }
    } else {
        sms.encoding = "8bit";
        sms.text = hex_of(std::vector<std::uint8_t>(ud + header, ud + octets));
    }
}

}  // namespace

// The lead byte carries the top bits and each following byte six more, so U+20AC becomes E2 82 AC.
// The value is not validated here; utf8_decode does that for text coming in.
void utf8_append(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<SubmitParts> encode_submit(const std::string &number, const std::string &text, bool status_report,
                                         std::uint8_t reference, std::string &error)
{
    const bool international = !number.empty() && number[0] == '+';
    const std::string digits = international ? number.substr(1) : number;
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos) {
        error = "the number must be digits, with a leading + for an international one (at most 20)";
        return std::nullopt;
    }
    bool utf8 = true;
    const std::vector<char32_t> chars = utf8_decode(text, utf8);
    if (!utf8) {
        error = "the text is not UTF-8";
        return std::nullopt;
    }
    bool gsm7 = true;
    // One character outside the alphabet moves the whole text to UCS2, because the encoding is
    // chosen once for all parts. An empty text stays gsm7 and still yields one message.
    for (char32_t c : chars) gsm7 = gsm7 && !gsm7_of(c).empty();
    const std::vector<Unit> units = units_of(chars, gsm7);

    // 23.040 §9.2.3.16: 160 septets or 140 octets; a part keeps 6 octets for its header (§9.2.3.24.1).
    const size_t single = gsm7 ? 160 : 140;
    // Six header octets take 7 septets including the fill bit, leaving 160 - 7 = 153; in UCS2 they
    // leave 140 - 6 = 134 octets.
    const size_t perPart = gsm7 ? 153 : 134;
    size_t total = 0;
    for (const Unit &u : units) total += u.code.size();
    std::vector<std::vector<std::uint8_t>> bodies(1);
    for (const Unit &u : units) {
        // The smaller limit applies only when the whole text exceeds one message: 160 septets stay
        // together, while 161 plain ones split into 153 and 8. A two-septet unit that meets a body
        // of 152 moves entirely to the next one.
        if (total > single && bodies.back().size() + u.code.size() > perPart) bodies.emplace_back();
        bodies.back().insert(bodies.back().end(), u.code.begin(), u.code.end());
    }
    // The part count and the part number each have a single octet in the header.
    if (bodies.size() > 255) {
        error = "the text needs more than 255 messages";
        return std::nullopt;
    }

    SubmitParts out;
    out.encoding = gsm7 ? "gsm7" : "ucs2";
    const bool concatenated = bodies.size() > 1;
    for (size_t i = 0; i < bodies.size(); ++i) {
        // TP-MTI SUBMIT, TP-VPF relative, TP-SRR and TP-UDHI as needed; TP-MR 0 (the modem sets it).
        std::vector<std::uint8_t> tpdu = {
            static_cast<std::uint8_t>(0x11 | (status_report ? 0x20 : 0) | (concatenated ? 0x40 : 0)), 0x00,
            static_cast<std::uint8_t>(digits.size()), static_cast<std::uint8_t>(international ? 0x91 : 0x81)};
        // The length octet before the address holds the digit count without the plus sign or the F
        // padding; the plus survives only as type 0x91.
        const std::vector<std::uint8_t> address = semi_octets(digits);
        tpdu.insert(tpdu.end(), address.begin(), address.end());
        // TP-PID 0, TP-DCS default alphabet or UCS2, TP-VP 4 days (23.040 §9.2.3.12.1).
        tpdu.insert(tpdu.end(), {0x00, static_cast<std::uint8_t>(gsm7 ? 0x00 : 0x08), 0xAA});
        std::vector<std::uint8_t> header;
        if (concatenated)
            header = {0x05, 0x00, 0x03, reference, static_cast<std::uint8_t>(bodies.size()),
                      static_cast<std::uint8_t>(i + 1)};
        if (gsm7) {
            // The text starts on a septet boundary after the header.
            const size_t headerSeptets = (header.size() * 8 + 6) / 7;
            // With a 6-octet header this is 7 * 7 - 48 = 1 bit; without a header both values are
            // 0.
            const int fill = static_cast<int>(headerSeptets * 7 - header.size() * 8);
            // The length counts septets and includes those covered by the header, so a full part
            // gives 7 + 153 = 160. The UCS2 branch counts octets instead.
            tpdu.push_back(static_cast<std::uint8_t>(headerSeptets + bodies[i].size()));
            tpdu.insert(tpdu.end(), header.begin(), header.end());
            const std::vector<std::uint8_t> packed = pack_septets(bodies[i], fill);
            tpdu.insert(tpdu.end(), packed.begin(), packed.end());
        } else {
            tpdu.push_back(static_cast<std::uint8_t>(header.size() + bodies[i].size()));
            tpdu.insert(tpdu.end(), header.begin(), header.end());
            tpdu.insert(tpdu.end(), bodies[i].begin(), bodies[i].end());
        }
        out.tpdus.push_back(hex_of(tpdu));
    }
    return out;
}

std::optional<DecodedSms> decode_pdu(const std::string &hex)
{
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        // The isxdigit tests are needed besides sscanf, which would skip leading blanks, accept a
        // sign, or be content with a single digit.
        if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    Reader r{bytes};
    DecodedSms sms;
    // The length covers the type octet as well as the number, hence the centre - 1 below. Zero
    // means no centre is given and the TPDU follows at once.
    const size_t centre = r.next();
    if (centre > 0) {
        if (!r.has(centre)) return std::nullopt;
        const std::uint8_t type = bytes[r.at];
        sms.smsc = ((type & 0x70) == 0x10 ? "+" : "") + digits_of(bytes.data() + r.at + 1, centre - 1, 2 * (centre - 1));
        r.at += centre;
    }
    const std::uint8_t first = r.next();
    const bool udhi = (first & 0x40) != 0;
    // The low two bits select the message type, and with it the field order that the reads in each
    // case must follow.
    switch (first & 0x03) {
    case 0x00: {  // SMS-DELIVER (23.040 §9.2.2.1)
        sms.type = "deliver";
        sms.address = read_address(r);
        r.next();  // TP-PID
        const std::uint8_t dcs = r.next();
        sms.time = read_time(r);
        read_user_data(r, dcs, udhi, sms);
        break;
    }
    case 0x02: {  // SMS-STATUS-REPORT (§9.2.2.3)
        sms.type = "status-report";
        sms.reference = r.next();
        sms.address = read_address(r);
        read_time(r);  // TP-SCTS: when the centre took the message
        sms.time = read_time(r);
        sms.status = r.next();
        break;
    }
    case 0x01: {  // SMS-SUBMIT (§9.2.2.2)
        sms.type = "submit";
        sms.reference = r.next();
        sms.address = read_address(r);
        r.next();  // TP-PID
        const std::uint8_t dcs = r.next();
        const int vpf = (first >> 3) & 0x3;
        // The validity period is absent, one octet in relative form, or seven octets in the other
        // two forms. The jump is not bounds-checked itself, but if it passes the end, the length
        // read that comes next fails.
        r.at += vpf == 2 ? 1 : vpf == 0 ? 0 : 7;
        read_user_data(r, dcs, udhi, sms);
        break;
    }
    default: return std::nullopt;
    }
    // Single check for the reads above: a PDU cut short in any field is dropped whole instead of
    // being returned half filled.
    if (!r.ok) return std::nullopt;
    return sms;
}

}  // namespace rilc
