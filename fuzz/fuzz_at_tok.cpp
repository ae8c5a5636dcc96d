/*
 * The tokenizer fed an arbitrary line with an arbitrary sequence of calls, and the log mask
 * fed the same line. Input: one byte with the number of calls n, n bytes choosing the calls,
 * the rest the line. The line is also read as a "+CME ERROR:" final response.
 */
#include "at_secrets.h"
#include "atchannel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char *g_begin;
char *g_end; /* the line's terminating NUL */

void checkInside(const char *p)
{
    if (p != nullptr && (p < g_begin || p > g_end)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    std::size_t calls = data[0] % 32;
    if (calls > size - 1) calls = size - 1;
    const std::uint8_t *ops = data + 1;
    const char *text = reinterpret_cast<const char *>(data + 1 + calls);
    const std::size_t len = size - 1 - calls;

    /* An exact-size copy, so any read past the terminator is caught. */
    auto *line = static_cast<char *>(std::malloc(len + 1));
    std::memcpy(line, text, len);
    line[len] = '\0';
    g_begin = line;
    g_end = line + std::strlen(line);

    std::string masked;
    if (at_mask_secrets(line, masked) && masked.find('\0') != std::string::npos) std::abort();
    (void)strStartsWith(line, "+CME ERROR:");
    (void)strStartsWith(line, "");
    /* The same line as a command's final response. */
    ATResponse final{};
    final.success = 0;
    final.finalResponse = line;
    const AT_CME_Error cme = at_get_cme_error(&final);
    if (cme != CME_ERROR_NON_CME && !strStartsWith(line, "+CME ERROR:")) std::abort();

    char *cur = line;
    for (std::size_t i = 0; i < calls; ++i) {
        int n = 0;
        char b = 0;
        char *s = nullptr;
        int r = 0;
        switch (ops[i] % 6) {
        case 0: r = at_tok_start(&cur); break;
        case 1:
            r = at_tok_nextstr(&cur, &s);
            if (r == 0) {
                checkInside(s);
                if (s == nullptr || std::strlen(s) > static_cast<std::size_t>(g_end - s)) std::abort();
            }
            break;
        case 2: r = at_tok_nextint(&cur, &n); break;
        case 3: r = at_tok_nexthexint(&cur, &n); break;
        case 4:
            b = 7;
            r = at_tok_nextbool(&cur, &b);
            if (r == 0 ? (b != 0 && b != 1) : b != 7) std::abort();
            break;
        default: r = at_tok_hasmore(&cur); break;
        }
        if (r != 0 && r != -1 && r != 1) std::abort();
        checkInside(cur);
    }
    std::free(line);
    return 0;
}
