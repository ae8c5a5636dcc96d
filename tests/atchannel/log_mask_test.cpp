/* PINs, PUKs and passwords are masked in what the channel logs. */
#include "at_secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogMask, HidesSecretParametersOnly)
{
    struct {
        const char *text, *logged;
    } cases[] = {
        {"AT+CPIN=\"1234\"", "AT+CPIN=\"****\""},
        {"AT+CPIN=\"12345678\",\"4321\"", "AT+CPIN=\"****\",\"****\""},
        {"at+cpin=1234", "at+cpin=****"},
        {"AT+CPWD=\"SC\",\"1234\",\"5678\"", "AT+CPWD=\"SC\",\"****\",\"****\""},
        {"AT+CLCK=\"SC\",1,\"1234\"", "AT+CLCK=\"SC\",1,\"****\""},
        {"AT+CLCK=\"SC\",1,\"1234\",7", "AT+CLCK=\"SC\",1,\"****\",7"},
        {"AT+CLCK=\"SC\",2", "AT+CLCK=\"SC\",2"},
        {"AT+CLCK=\"SC\",1,\"\"", "AT+CLCK=\"SC\",1,\"****\""},
        {"AT+CPIN=\"12,34\"", "AT+CPIN=\"****\""},
        {"AT+CFUN=1;+CPIN=\"1234\";+CPIN?", "AT+CFUN=1;+CPIN=\"****\";+CPIN?"},
        {"AT+CPIN?", "AT+CPIN?"},
        {"+CPIN: SIM PIN", "+CPIN: SIM PIN"},
        {"ATD+491701234567;", "ATD+491701234567;"},
    };
    for (const auto &c : cases) {
        std::string scratch;
        EXPECT_STREQ(at_loggable(c.text, scratch), c.logged) << c.text;
    }
}

} // namespace
