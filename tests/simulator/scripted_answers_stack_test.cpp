// Scripted answers through the whole stack: each form as the library meets it on the AT port,
// read back through rild and rilc, and the models' state untouched by a scripted command.
#include "stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace e2e {
namespace {

using json = nlohmann::json;

std::string reports_of(const std::filesystem::path &out)
{
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct StackCase {
    const char *what;
    std::vector<std::string> script;  // the arguments of "answer"
    json response;                    // of SIGNAL_STRENGTH; null: the request fails
    const char *report;               // a report the answer causes, or null
};

TEST(ScriptedAnswersThroughTheStack, EachFormAsTheLibraryReadsIt)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    Child listener;
    const std::filesystem::path out = s.root() / "reports.json";
    ASSERT_TRUE(start_listener(s, listener, out));

    const StackCase cases[] = {
        {"the model, nothing scripted", {}, json::array({20, 99}), nullptr},
        {"unsolicited lines before and inside the answer", {"AT+CSQ", "RING", "+CSQ: 12,99", "+CREG: 1", "OK"},
         json::array({12, 99}), "\"RESPONSE_CALL_STATE_CHANGED\""},
        {"a prefix, lines after delays", {"AT+CS*", "@200 +CSQ: 5,99", "@100 OK"}, json::array({5, 99}), nullptr},
        {"an unsolicited line after the final one", {"AT+CSQ", "+CSQ: 8,99", "OK", "@50 +CREG: 2"},
         json::array({8, 99}), "\"RESPONSE_NETWORK_STATE_CHANGED\""},
        {"one line split over two writes", {"AT+CSQ", "raw:\\r\\n+CSQ: 1", "@100 raw:7,99\\r\\n\\r\\nOK\\r\\n"},
         json::array({17, 99}), nullptr},
        {"two lines glued without their blank line", {"AT+CSQ", "raw:\\r\\n+CSQ: 9,99\\r\\nOK\\r\\n"},
         json::array({9, 99}), nullptr},
        {"no final line: the command times out", {"AT+CSQ", "+CSQ: 4,99"}, nullptr, nullptr},
        {"the model again after the time-out", {}, json::array({20, 99}), nullptr},
    };
    for (const StackCase &c : cases) {
        if (!c.script.empty()) {
            std::vector<std::string> args{"answer"};
            args.insert(args.end(), c.script.begin(), c.script.end());
            ASSERT_EQ(s.modemctl(args).exit_code, 0) << c.what;
        }
        json r = s.rilc_json({"SIGNAL_STRENGTH"});
        if (c.response.is_null()) EXPECT_EQ(r.value("error", ""), "RIL_E_GENERIC_FAILURE") << c.what << ": " << r;
        else EXPECT_EQ(r.value("response", json()), c.response) << c.what << ": " << r;
        if (c.report != nullptr) {
            EXPECT_TRUE(eventually([&] { return reports_of(out).find(c.report) != std::string::npos; })) << c.what;
        }
    }
    expect_no_violations(s);
}

TEST(ScriptedAnswersThroughTheStack, AScriptedRadioOffLeavesTheModemOn)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"answer", "AT+CFUN=4", "OK"}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"answer", "--always", "AT+CFUN?", "+CFUN: 4", "OK"}).exit_code, 0);
    EXPECT_EQ(s.rilc_json({"RADIO_POWER", "0"}).value("error", ""), "RIL_E_SUCCESS");
    EXPECT_TRUE(s.wait_radio_state("RADIO_STATE_OFF"));
    // The library believes the answers; the modem itself never saw the command.
    RunResult st = s.modemctl({"--json", "status"});
    EXPECT_EQ(json::parse(st.out, nullptr, false)["status"].value("cfun", 0), 1) << st.out;
    expect_no_violations(s);
}

}  // namespace
}  // namespace e2e
