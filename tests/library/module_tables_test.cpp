/* The modules' tables as the dispatcher and the router read them. */
#include "ril_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

/* A line meets at most one route, so the order in which modules are searched cannot change
 * where a line goes. */
TEST(ModuleTables, NoRoutePrefixStartsAnother)
{
    std::map<std::string, std::string> owner;
    for (const RilModule *m : rilModules())
        for (const UnsolRoute &r : m->routes) {
            // A fatal check, so the test stops at the first route without an action.
            ASSERT_NE(r.action, nullptr) << m->name << " " << r.prefix;
            owner[r.prefix] = m->name;
        }
    // Compares ordered pairs, since "starts with" works one way only: a route "+CM" would start
    // "+CMTI", but not the reverse. rfind(a, 0) looks at position 0 alone and gives 0 exactly when
    // b begins with a.
    for (const auto &[a, ma] : owner)
        for (const auto &[b, mb] : owner) {
            // A string always starts itself, so the pair of a prefix with itself is left out.
            if (a == b) continue;
            EXPECT_NE(b.rfind(a, 0), 0u) << a << " (" << ma << ") starts " << b << " (" << mb << ")";
        }
}

// Checks two rules: a row fills exactly one of its two handler fields, and a request number
// appears in one row across all modules.
TEST(ModuleTables, EachRequestHasOneHandler)
{
    std::map<int, std::string> owner;
    for (const RilModule *m : rilModules())
        for (const RequestRow &row : m->requests) {
            // Comparing the two null tests with != acts as an exclusive or: both set fails, and so
            // does neither set.
            EXPECT_TRUE((row.handler != nullptr) != (row.codedHandler != nullptr)) << m->name << " " << row.request;
            // emplace() leaves an existing entry alone, so for a duplicate it->second still names
            // the first module and the message can show both.
            auto [it, fresh] = owner.emplace(row.request, m->name);
            EXPECT_TRUE(fresh) << "request " << row.request << " in " << it->second << " and " << m->name;
        }
}

/* The router's lines as the modem sends them reach the module that owns them. */
TEST(ModuleTables, LinesReachTheirOwners)
{
    const struct {
        const char *line;
        const char *module;
    } kCases[] = {
        {"%CTZV: \"12/11/09,10:20:30+32,0\"", "reference-ril"},
        {"RING", "voice"},
        {"+CRING: VOICE", "voice"},
        {"NO CARRIER", "voice"},
        {"+CCWA: \"+4915112345\",145,1", "voice"},
        {"HANGUP: 1", "voice"},
        {"+CREG: 2,1,\"25AF\",\"0001B2C3\"", "network"},
        {"+CGREG: 1", "network"},
        {"+CGEV: NW DETACH", "network"},
        {"+CME ERROR: 258", "other_function"},
        {"+CUSD: 0,\"004100420043\",72", "other_function"},
        {"+JSTM: D00F8103012500820281828504546F6F6C", "other_function"},
        {"+JSTI: D0", "other_function"},
        {"+JSMSR: 1", "other_function"},
        {"+JDIST: D0", "other_function"},
        {"+JEND", "other_function"},
        {"+JGINP: D0", "other_function"},
        {"+CMTI: \"ME\",5", "sms"},
        {"+CDSI: \"SR\",2", "sms"},
        {"+CBMI: \"ME\",9", "sms"},
        {"+CMGR: 0,,23", "sms"},
    };
    // Repeats the routing by hand: modules in rilModules() order, a match on the length of the
    // route's prefix, and the first hit kept. For "+CMTI: \"ME\",5" a route matches if its whole
    // prefix equals the start of that text.
    for (const auto &c : kCases) {
        const char *found = nullptr;
        for (const RilModule *m : rilModules())
            for (const UnsolRoute &r : m->routes)
                if (found == nullptr && std::strncmp(c.line, r.prefix, std::strlen(r.prefix)) == 0) found = m->name;
        // If no route matches, found stays null; EXPECT_STREQ accepts null and reports it as
        // different from the expected name.
        EXPECT_STREQ(found, c.module) << c.line;
    }
}

} // namespace
