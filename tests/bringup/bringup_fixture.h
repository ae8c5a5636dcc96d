/* A b205 modem played on a pty, found by the library in a sysfs tree of a temporary root. */
#ifndef TESTS_BRINGUP_FIXTURE_H
#define TESTS_BRINGUP_FIXTURE_H

#include "atchannel.h"
#include "fake_daemon.h"
#include "ril_common.h"
#include "scripted_modem.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

class BringUp : public ::testing::Test {
  protected:
    /* Lays the modem and answers like a modem with its radio on and a ready SIM. */
    void SetUp() override
    {
        lay_modem(root, "1-1", "b205", 2, 2, modem.tty(), 4, 4, data.tty());
        modem.answer("AT+CFUN?", {"+CFUN: 1", "OK"});
        modem.answer("AT+CPIN?", {"+CPIN: READY", "OK"});
        modem.answer("AT+CSMS=0", {"+CSMS: 1,1,1", "OK"});
        data.default_answer({});
        property_set("gsm.ril.delay", "0");
        daemon.set_timed_callback_scale(0.05);
    }

    /* The modem goes away when the test ends; that must not end the test's process. */
    void TearDown() override
    {
        at_set_on_reader_closed(nullptr);
        at_set_on_timeout(nullptr);
        at_close();
    }

    void start() { ASSERT_NE(daemon.init(), nullptr); }

    bool wait_state(RIL_RadioState s)
    {
        return daemon.wait_until([s] { return sState.load() == s; });
    }

    /* Starts the library and waits until the SIM-ready steps have run. */
    void start_to_sim_ready()
    {
        start();
        ASSERT_TRUE(wait_state(RADIO_STATE_SIM_READY));
        daemon.drain();
    }

    RIL_CardStatus card_status()
    {
        RIL_CardStatus card{};
        Completion c = daemon.request(RIL_REQUEST_GET_SIM_STATUS, nullptr, 0, false, [&](void *r, size_t len) {
            EXPECT_EQ(len, sizeof(RIL_CardStatus));
            std::memcpy(&card, r, sizeof card);
        });
        EXPECT_EQ(c.error, RIL_E_SUCCESS);
        return card;
    }

    std::string prop(const char *key)
    {
        char v[PROPERTY_VALUE_MAX];
        property_get(key, v, "<unset>");
        return v;
    }

    /* The commands received, without the handshake's and probes' repeats before "AT". */
    std::vector<std::string> commands_from(const std::string &first)
    {
        auto all = modem.commands();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == first) return std::vector<std::string>(all.begin() + static_cast<long>(i), all.end());
        return {};
    }

    TempDeviceRoot root;
    FakeDaemon daemon;
    ScriptedModem modem;
    ScriptedModem data;
};

#endif
