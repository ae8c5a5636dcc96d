/* A modem brought up to SIM ready, with the message module's waits cut short. */
#ifndef TESTS_SMS_FIXTURE_H
#define TESTS_SMS_FIXTURE_H

#include "bringup_fixture.h"
#include "sms.h"
#include "sms_fixture_pdus.h"

#include <platform/host_testing.h>

#include <string>
#include <vector>

class SmsTest : public BringUp {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        /* The 2 s pause before a send and the 3 s pause before a read take a few ms. */
        hostplatform::clock_set_scale(0.005, 1.0);
    }

    /* Up to SIM ready, the start-up sweep done, the command record cleared. */
    void ready()
    {
        start_to_sim_ready();
        ASSERT_TRUE(modem.wait_for("AT+CMGL=0"));
        daemon.drain();
        modem.clear_commands();
    }

    /* The modem's prompt for `command`, and its answer to the text written at the prompt. */
    void script_submission(const std::string &command, const std::string &text, std::vector<std::string> answer)
    {
        modem.answer(command, {"> "});
        modem.answer(text + "^Z", std::move(answer));
    }

    std::vector<std::string> reports(int code)
    {
        std::vector<std::string> texts;
        for (const Unsolicited &u : daemon.unsolicited())
            if (u.code == code) texts.push_back(u.strings.empty() ? "" : u.strings[0]);
        return texts;
    }

    bool logged(const std::string &msg) { return hostplatform::log_contains("RIL", msg); }
};

#endif
