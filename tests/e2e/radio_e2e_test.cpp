/* rilc's task commands as a person types them, on the whole stack. */
#include "stack.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using json = nlohmann::json;

TEST(RadioTask, SwitchesTheRadioAndShowsItsStateReadableAndAsJson)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    RunResult off = s.rilc({"radio", "off"});
    ASSERT_EQ(off.exit_code, 0) << off.err;
    EXPECT_NE(off.out.find("radio:"), std::string::npos) << off.out;
    EXPECT_NE(off.out.find("RADIO_STATE_OFF"), std::string::npos) << off.out;

    // The global option stands before the task's words, and the answer must then be a single JSON
    // object.
    RunResult on = s.rilc({"--json", "radio", "on"});
    ASSERT_EQ(on.exit_code, 0) << on.err;
    json j = json::parse(on.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << on.out;
    EXPECT_TRUE(j.contains("radio_state")) << on.out;
    EXPECT_EQ(j.value("ready", false), true) << on.out;
    // The test polls for the SIM-ready state rather than expecting it at once when the command has
    // returned.
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));

    // An unknown word is a usage error, exit code 2, told apart from the 1 of a refused request.
    RunResult bad = s.rilc({"radio", "sideways"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err.rfind("error: ", 0), 0u) << bad.err;
    expect_no_violations(s);
}

} // namespace
} // namespace e2e
