/* PINs, PUKs and passwords are masked in what the channel (and the simulator) logs: every form
 * a command carrying one can take. */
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
        {"AT+JINPR=2,1234", "AT+JINPR=2,****"},
        {"AT+JINPR=2,12,34", "AT+JINPR=2,****,****"},
        {"AT+JINPR=3,31003200", "AT+JINPR=3,****"},
        {"+CPIN: SIM PIN", "+CPIN: SIM PIN"},
        {"ATD+491701234567;", "ATD+491701234567;"},
        // PIN2 and PUK2 (the modem's +CPIN2), and the forms the modem accepts with spaces.
        {"AT+CPIN2=\"1234\"", "AT+CPIN2=\"****\""},
        {"AT+CPIN2=\"12345678\",\"4321\"", "AT+CPIN2=\"****\",\"****\""},
        {"AT+CPIN =1234", "AT+CPIN =****"},
        {"AT+CPIN = \"1234\"", "AT+CPIN =\"****\""},
        {"AT + c pin2 = 1234", "AT + c pin2 =****"},
        {"AT+CPWD =\"P2\",\"1234\",\"5678\"", "AT+CPWD =\"P2\",\"****\",\"****\""},
        {"AT+CLCK = \"AO\",1,\"0000\"", "AT+CLCK = \"AO\",1,\"****\""},
        // Advice of charge and price per unit: the PIN2 as their password.
        {"AT+CACM=\"1234\"", "AT+CACM=\"****\""},
        {"AT+CAMM=\"00FFFF\",\"1234\"", "AT+CAMM=\"00FFFF\",\"****\""},
        {"AT+CPUC=\"EUR\",\"0.50\",\"1234\"", "AT+CPUC=\"EUR\",\"0.50\",\"****\""},
        // A VERIFY PIN APDU through +CSIM; other APDUs stay readable.
        {"AT+CSIM=26,\"0020000108313233344FFFFFFFF\"", "AT+CSIM=26,\"****\""},
        {"AT+CSIM=26,\"002C000010...\"", "AT+CSIM=26,\"****\""},
        {"AT+CSIM=10,\"00A4000C023F00\"", "AT+CSIM=10,\"00A4000C023F00\""},
        // Test and read commands carry nothing; neither do answers.
        {"AT+CPIN=?", "AT+CPIN=?"},
        {"AT+CPIN2?", "AT+CPIN2?"},
        {"+CPIN2: SIM PIN2", "+CPIN2: SIM PIN2"},
        {"AT+CPINR=\"SIM PIN\"", "AT+CPINR=\"SIM PIN\""},
        {"AT+CLCK=?", "AT+CLCK=?"},
    };
    for (const auto &c : cases) {
        std::string scratch;
        EXPECT_STREQ(at_loggable(c.text, scratch), c.logged) << c.text;
    }
}

/* 22.030 call barring: the password is the first field after the service code, in every
 * procedure, with or without a basic service group after it; the group stays readable. */
TEST(LogMask, HidesTheBarringPasswordOfEveryProcedure)
{
    struct {
        const char *text, *logged;
    } cases[] = {
        {"ATD*33*1234#;", "ATD*33*xxxx#;"},
        {"ATD#33*1234#;", "ATD#33*xxxx#;"},
        {"ATD*33*1234*11#;", "ATD*33*xxxx*11#;"},
        {"ATD#33*1234*11#;", "ATD#33*xxxx*11#;"},
        {"ATD**33*1234#;", "ATD**33*xxxx#;"},
        {"ATD##33*1234#;", "ATD##33*xxxx#;"},
        {"ATD*#33*1234#;", "ATD*#33*xxxx#;"},
        {"ATD*330*1234#;", "ATD*330*xxxx#;"},
        {"ATD#330*1234#;", "ATD#330*xxxx#;"},
        {"ATD*331*1234*10#;", "ATD*331*xxxx*10#;"},
        {"ATD*332*1234#;", "ATD*332*xxxx#;"},
        {"ATD#333*1234*20#;", "ATD#333*xxxx*20#;"},
        {"ATD*35*1234*11#;", "ATD*35*xxxx*11#;"},
        {"ATD*351*1234#;", "ATD*351*xxxx#;"},
        {"ATD#353*1234#;", "ATD#353*xxxx#;"},
        {"ATD*33*1234", "ATD*33*xxxx"},
        /* The same strings sent as USSD: the quote ends the field. */
        {"AT+CUSD=1,\"*33*1234#\",15", "AT+CUSD=1,\"*33*xxxx#\",15"},
        {"AT+CUSD=1,\"#35*0000*11\",15", "AT+CUSD=1,\"#35*xxxx*11\",15"},
        /* Interrogation without a password, and codes that are no barring service. */
        {"ATD*#33#;", "ATD*#33#;"},
        {"ATD*#33**11#;", "ATD*#33**11#;"},
        {"ATD*334*1234#;", "ATD*334*1234#;"},
        {"ATD*3*1234#;", "ATD*3*1234#;"},
        {"ATD*21*0301234#;", "ATD*21*0301234#;"},
        {"ATD*31#0301234;", "ATD*31#0301234;"},
        /* A password change names a barring code as its first field: every field after it. */
        {"ATD**03*330*0000*1111*1111#;", "ATD**03*330*xxxx*xxxx*xxxx#;"},
        {"ATD*03*33*0000*1111*1111#;", "ATD*03*33*xxxx*xxxx*xxxx#;"},
    };
    for (const auto &c : cases) {
        std::string scratch;
        EXPECT_STREQ(at_loggable(c.text, scratch), c.logged) << c.text;
    }
}

} // namespace
