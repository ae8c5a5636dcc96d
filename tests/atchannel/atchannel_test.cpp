/*
 * The AT channel against a modem played by the test on the other side of a pty: the test reads
 * each command the channel writes and answers with lines, silence, late lines or a hang-up.
 */
#include "atchannel.h"

#include "atchannel_testing.h"
#include "pty_modem.h"

#include <android/log.h>
#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <thread>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Plays the modem on the far end of a pty and checks what the channel writes, returns, logs and
// hands to its callbacks. A send blocks until its answer, a time-out or a close, so tests start it
// on another thread, read the command at the modem, write the reply and then collect the result
// from the future. The callbacks are plain functions, so they leave what they see in globals:
// lines under this mutex, counts and results in atomics. The fixture opens a channel before each
// of its tests and closes it afterwards.
std::mutex g_lock;
Lines g_unsolicited;                  /* "line" or "line|second line" */
std::atomic<int> g_readerClosedCalls{0};
std::atomic<int> g_timeoutCalls{0};
std::atomic<bool> g_sendFromHandler{false};
// 1 stands for "no attempt made", so a check for AT_ERROR_INVALID_THREAD also proves that the
// handler really tried to send.
std::atomic<int> g_handlerSend{1}, g_handlerHandshake{1}, g_pairHandlerSend{1};

// May run on the reader's thread or, while a command waits, on the sender's. A null `pdu` means a
// single line; otherwise both lines of the pair are stored as one entry, joined by '|'.
void onUnsolicited(const char *line, const char *pdu)
{
    // The attempts come before the line is recorded, so a test that has waited for the line can
    // read their results. They are also made without holding g_lock.
    if (g_sendFromHandler.load()) {
        if (pdu != nullptr) {
            g_pairHandlerSend = at_send_command("AT", nullptr);
        } else {
            g_handlerSend = at_send_command("AT", nullptr);
            g_handlerHandshake = at_handshake();
        }
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_unsolicited.push_back(pdu != nullptr ? std::string(line) + "|" + pdu : std::string(line));
}

void onReaderClosed()
{
    ++g_readerClosedCalls;
}

void onTimeout()
{
    ++g_timeoutCalls;
}

// Returns a copy taken under the lock, so a test can compare it while the handler may still be
// adding lines.
Lines unsolicited()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_unsolicited;
}

void clearUnsolicited()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_unsolicited.clear();
}

// Waits for at least `n` lines; the exact content is left to the comparison that follows in the
// test.
bool waitUnsolicited(std::size_t n)
{
    return eventually([n] { return unsolicited().size() >= n; });
}

// Copies the lines in list order; a null response gives an empty list, so a failed send shows up
// as a mismatch and not a crash.
Lines intermediates(const ATResponse *r)
{
    Lines out;
    for (const ATLine *l = r != nullptr ? r->p_intermediates : nullptr; l != nullptr; l = l->p_next)
        out.emplace_back(l->line);
    return out;
}

// Matches the whole message, so spaces at its start or end count too.
int countLogs(const std::string &msg)
{
    int n = 0;
    for (const auto &l : hostplatform::log_captured())
        if (l.tag == "AT" && l.msg == msg) ++n;
    return n;
}

// `us` is in microseconds while the send functions take milliseconds: a time-out of 50 is looked
// up as 50000.
int countTimeouts(std::uint64_t us)
{
    int n = 0;
    for (const auto &r : hostplatform::clock_requests())
        if (r.kind == hostplatform::ClockKind::Timeout && r.us == us) ++n;
    return n;
}

// The async policy forces a thread of its own. A deferred call would not start before get(), and
// the test would wait for a command nobody had sent. The future's destructor also waits for the
// thread, so locals captured by reference must be declared before the future.
template <typename F> std::future<int> inBackground(F f)
{
    return std::async(std::launch::async, f);
}

class ATChannelTest : public testing::Test {
  protected:
    void SetUp() override
    {
        hostplatform::log_set_min_priority(ANDROID_LOG_WARN);
        hostplatform::log_capture_start();
        hostplatform::clock_set_scale(1.0, 1.0);
        hostplatform::clock_record_requests();
        /* gtest runs every test in one process unless ctest splits them: nothing a test counts
         * may carry over from the one before. */
        clearUnsolicited();
        g_readerClosedCalls = 0;
        g_timeoutCalls = 0;
        g_sendFromHandler = false;
        at_set_on_reader_closed(onReaderClosed);
        ASSERT_EQ(at_open(modem.takeTty(), onUnsolicited), 0);
    }
    void TearDown() override { at_close(); }

    /* Sends in the background, answers the command with `answer` and returns the result. */
    int exchange(const std::function<int()> &send, const std::string &command, const std::string &answer)
    {
        auto result = inBackground(send);
        // The answer may be written only after the command has been read: lines that arrive with
        // no command pending go to the handler instead.
        EXPECT_EQ(modem.expectCommand(), command);
        modem.send(answer);
        return result.get();
    }

    /* Sends `command` with at_send_command into `resp` and answers it with the framed lines. */
    int answerCommand(const char *command, const std::string &lines, ATResponseHandle &resp)
    {
        ATResponse **out = resp.out();
        return exchange([&] { return at_send_command(command, out); }, command, "\r\n" + lines + "\r\n");
    }

    PtyModem modem;
};

TEST_F(ATChannelTest, IntermediateLinesFollowTheCommandType)
{
    // `taken` are the lines kept in the response, `handed` those passed to the handler. The
    // single-line types keep the first match: NUMERIC skips "ABC", takes "12345" and hands on
    // "67890". STRING passes over "+CGMI" and takes "Ombrix". MULTILINE_NO_PREFIX keeps free text
    // but still lets the message notifications through.
    struct Case {
        ATCommandType type;
        const char *prefix;
        Lines lines, taken, handed;
    } cases[] = {
        {NO_RESULT, nullptr, {"+CSQ: 1,2"}, {}, {"+CSQ: 1,2"}},
        {NUMERIC, nullptr, {"ABC", "12345", "67890"}, {"12345"}, {"ABC", "67890"}},
        {SINGLELINE, "+CPIN:", {"+CPIN: READY", "+CPIN: SIM PIN"}, {"+CPIN: READY"}, {"+CPIN: SIM PIN"}},
        {MULTILINE, "+CMGL:", {"+CMGL: 1", "RING", "+CMGL: 2"}, {"+CMGL: 1", "+CMGL: 2"}, {"RING"}},
        {MULTILINE_NO_PREFIX, nullptr,
         {"line a", "+CMTI: \"SM\",1", "+CMT: ,23", "+CDSI: \"SM\",2", "+CDS: 25", "line b"},
         {"line a", "line b"}, {"+CMTI: \"SM\",1", "+CMT: ,23", "+CDSI: \"SM\",2", "+CDS: 25"}},
        {NO_RESPONSE, nullptr, {"anything"}, {}, {"anything"}},
        {STRING, nullptr, {"+CGMI", "Ombrix", "second"}, {"Ombrix"}, {"+CGMI", "second"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        // The handler's list grows across cases and is compared exactly, so each case starts with
        // an empty one.
        clearUnsolicited();
        std::string answer = "\r\n";
        for (const std::string &l : c.lines) answer += l + "\r\n";
        answer += "\r\nOK\r\n";
        ATResponseHandle resp;
        ATResponse **out = resp.out();
        EXPECT_EQ(exchange([&] { return at_send_command_full("AT+TEST", c.type, c.prefix, nullptr, 10000, out); },
                           "AT+TEST", answer),
                  0);
        ASSERT_TRUE(resp.ok());
        EXPECT_STREQ(resp->finalResponse, "OK");
        EXPECT_EQ(intermediates(resp.get()), c.taken);
        // No wait is needed: these lines precede the OK, so they were sorted before the send
        // returned.
        EXPECT_EQ(unsolicited(), c.handed);
    }
    EXPECT_EQ(countLogs("Unsupported AT command type 5"), 1);
}

TEST_F(ATChannelTest, FinalLinesEndTheCommandWithSuccessOrError)
{
    struct Case {
        const char *final;
        int success;
        AT_CME_Error cme;
    } cases[] = {
        {"OK", 1, CME_SUCCESS},
        {"OKAY", 1, CME_SUCCESS},
        {"CONNECT 115200", 1, CME_SUCCESS},
        {"ERROR", 0, CME_ERROR_NON_CME},
        {"+CMS ERROR: 500", 0, CME_ERROR_NON_CME},
        {"+CME ERROR: 13", 0, CME_SIM_NOT_INSERTED},
        {"+CME ERROR: 16", 0, static_cast<AT_CME_Error>(16)},
        {"+CME ERROR: bad", 0, CME_ERROR_NON_CME},
        {"NO CARRIER", 0, CME_ERROR_NON_CME},
        {"NO ANSWER", 0, CME_ERROR_NON_CME},
        {"NO DIALTONE", 0, CME_ERROR_NON_CME},
        {"BUSY", 0, CME_ERROR_NON_CME},
        {"not support", 0, CME_ERROR_NON_CME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.final);
        ATResponseHandle resp;
        EXPECT_EQ(answerCommand("ATD123;", c.final, resp), 0);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->success, c.success);
        EXPECT_STREQ(resp->finalResponse, c.final);
        EXPECT_EQ(at_get_cme_error(resp.get()), c.cme);
    }
    EXPECT_TRUE(unsolicited().empty());
}

/* NO CARRIER ends only a command that makes a connection; during any other command it is the
 * end of a call, for the handler, and the command still ends with its own answer. */
TEST_F(ATChannelTest, NoCarrierEndsOnlyACommandThatConnects)
{
    struct Case {
        const char *command;
        ATCommandType type;
        const char *prefix;
        const char *answer;
        const char *final;
        Lines taken, handed;
    } cases[] = {
        {"AT+COPS=?", SINGLELINE, "+COPS:", "NO CARRIER\r\n+COPS: (2,\"Op\",\"Op\",\"26201\",2)\r\nOK",
         "OK", {"+COPS: (2,\"Op\",\"Op\",\"26201\",2)"}, {"NO CARRIER"}},
        {"AT+CMUT?", SINGLELINE, "+CMUT:", "+CMUT: 0\r\nNO CARRIER\r\nOK", "OK", {"+CMUT: 0"}, {"NO CARRIER"}},
        {"AT+COPS=1,2,\"26201\"", NO_RESULT, nullptr, "NO CARRIER\r\n+CME ERROR: 30", "+CME ERROR: 30", {},
         {"NO CARRIER"}},
        {"AT+CMGL=0", MULTILINE_NO_PREFIX, nullptr, "NO CARRIER\r\n+CMGL: 1,0,,23\r\nABCD\r\nOK", "OK",
         {"+CMGL: 1,0,,23", "ABCD"}, {"NO CARRIER"}},
        {"ATD0301234567;", NO_RESULT, nullptr, "NO CARRIER", "NO CARRIER", {}, {}},
        {"ATD*99#", NO_RESULT, nullptr, "NO CARRIER", "NO CARRIER", {}, {}},
        {"ATA", NO_RESULT, nullptr, "NO CARRIER", "NO CARRIER", {}, {}},
        {"ata", NO_RESULT, nullptr, "NO CARRIER", "NO CARRIER", {}, {}},
        {"ATO", NO_RESULT, nullptr, "NO CARRIER", "NO CARRIER", {}, {}},
        {"AT+CGDATA=\"PPP\",1", NO_RESULT, nullptr, "NO CARRIER", "NO CARRIER", {}, {}},
        /* The other ends of a call that never connected follow the same rule. */
        {"AT+CLCC", MULTILINE, "+CLCC:", "BUSY\r\nOK", "OK", {}, {"BUSY"}},
        {"AT+CMUT?", SINGLELINE, "+CMUT:", "NO ANSWER\r\n+CMUT: 1\r\nOK", "OK", {"+CMUT: 1"}, {"NO ANSWER"}},
        {"AT+CGSN", STRING, nullptr, "NO DIALTONE\r\n356938035643809\r\nOK", "OK", {"356938035643809"},
         {"NO DIALTONE"}},
        {"ATD0301234567;", NO_RESULT, nullptr, "BUSY", "BUSY", {}, {}},
        {"ATD0301234567;", NO_RESULT, nullptr, "NO ANSWER", "NO ANSWER", {}, {}},
        {"ATD0301234567;", NO_RESULT, nullptr, "NO DIALTONE", "NO DIALTONE", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        clearUnsolicited();
        ATResponseHandle resp;
        ATResponse **out = resp.out();
        EXPECT_EQ(exchange([&] { return at_send_command_full(c.command, c.type, c.prefix, nullptr, 10000, out); },
                           c.command, std::string("\r\n") + c.answer + "\r\n"),
                  0);
        ASSERT_TRUE(resp);
        EXPECT_STREQ(resp->finalResponse, c.final);
        EXPECT_EQ(intermediates(resp.get()), c.taken);
        EXPECT_EQ(unsolicited(), c.handed);
    }
}

/* The announcement of a waiting call or of a caller's number has the shape of the answer to
 * its query but begins with the quoted number: it reaches the handler, not the query; so does
 * a ring or the end of a call during a command that takes any line. */
TEST_F(ATChannelTest, CallAnnouncementsDuringTheirQueryGoToTheHandler)
{
    struct Case {
        const char *command;
        ATCommandType type;
        const char *prefix;
        Lines lines, taken, handed;
    } cases[] = {
        {"AT+CCWA=1,2", MULTILINE, "+CCWA:", {"+CCWA: \"+491711234567\",145,1,,0", "+CCWA: 1,1", "+CCWA: 0,4"},
         {"+CCWA: 1,1", "+CCWA: 0,4"}, {"+CCWA: \"+491711234567\",145,1,,0"}},
        {"AT+CCWA=1,2", MULTILINE, "+CCWA:", {"+CCWA: 1,1", "+CCWA:\"0301234\",129,1"}, {"+CCWA: 1,1"},
         {"+CCWA:\"0301234\",129,1"}},
        {"AT+CLIP?", SINGLELINE, "+CLIP:", {"RING", "+CLIP: \"0301234567\",129,,,,0", "+CLIP: 1,1"}, {"+CLIP: 1,1"},
         {"RING", "+CLIP: \"0301234567\",129,,,,0"}},
        {"AT+CGSN", STRING, nullptr, {"RING", "+CRING: VOICE", "356938035643809"}, {"356938035643809"},
         {"RING", "+CRING: VOICE"}},
        {"AT+CMGL=0", MULTILINE_NO_PREFIX, nullptr, {"+CMGL: 1,0,,23", "RING", "HANGUP: 1", "ABCD"},
         {"+CMGL: 1,0,,23", "ABCD"}, {"RING", "HANGUP: 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.front());
        clearUnsolicited();
        std::string answer = "\r\n";
        for (const std::string &l : c.lines) answer += l + "\r\n";
        answer += "\r\nOK\r\n";
        ATResponseHandle resp;
        ATResponse **out = resp.out();
        EXPECT_EQ(exchange([&] { return at_send_command_full(c.command, c.type, c.prefix, nullptr, 10000, out); },
                           c.command, answer),
                  0);
        ASSERT_TRUE(resp.ok());
        EXPECT_EQ(intermediates(resp.get()), c.taken);
        EXPECT_EQ(unsolicited(), c.handed);
    }
}

TEST_F(ATChannelTest, LinesWithoutPendingCommandGoToTheHandler)
{
    /* Final-looking lines, and a prompt at the very end of the data without a terminator. */
    modem.send("\r\nOK\r\n\r\nNO CARRIER\r\n\r\n> ");
    ASSERT_TRUE(waitUnsolicited(3));
    EXPECT_EQ(unsolicited(), (Lines{"OK", "NO CARRIER", "> "}));

    /* A second final line is not the command's: it goes to the handler too. */
    clearUnsolicited();
    EXPECT_EQ(exchange([] { return at_send_command("AT", nullptr); }, "AT", "\r\nOK\r\n\r\nOK\r\n"), 0);
    // The second OK can be handled after the send has returned, so it has to be waited for.
    ASSERT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited(), Lines{"OK"});
}

/* Between two commands of a run the reader stays out of the tty's wait: a report that comes
 * in that gap is still the handler's, not the answer of the next command, which has the same
 * prefix; after the run the reader takes lines again, and sees the modem go away. */
TEST_F(ATChannelTest, ReportBetweenTwoCommandsGoesToTheHandlerNotToTheSecond)
{
    const int watch = ::open(modem.ttyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    clearUnsolicited();
    const int closedCalls = g_readerClosedCalls.load();
    ATResponseHandle resp;
    ASSERT_EQ(answerCommand("AT", "OK", resp), 0);
    modem.send("\r\n+CSQ: 17,99\r\n");
    /* Readable on the tty (unread, as while the reader keeps away), or read by the reader. */
    ASSERT_TRUE(eventually([watch] {
        pollfd p{watch, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 || !unsolicited().empty();
    }));
    ATResponse **out = resp.out();
    EXPECT_EQ(exchange([&] { return at_send_command_singleline("AT+CSQ", "+CSQ:", out); }, "AT+CSQ",
                       "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"),
              0);
    ::close(watch);
    EXPECT_EQ(intermediates(resp.get()), Lines{"+CSQ: 20,99"});
    EXPECT_EQ(unsolicited(), Lines{"+CSQ: 17,99"});

    modem.send("\r\n+CREG: 1\r\n");
    ASSERT_TRUE(waitUnsolicited(2));
    EXPECT_EQ(unsolicited(), (Lines{"+CSQ: 17,99", "+CREG: 1"}));
    ASSERT_EQ(answerCommand("AT", "OK", resp), 0);
    modem.hangUp();
    EXPECT_TRUE(eventually([closedCalls] { return g_readerClosedCalls.load() == closedCalls + 1; }));
}

/* A run of commands, each begun while the reader may still be waiting for the end of the one
 * before: once the run is over the reader takes lines with no command pending again. */
TEST_F(ATChannelTest, ReaderTakesLinesAgainAfterARunOfCommands)
{
    clearUnsolicited();
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        while (!stop.load() && modem.expectCommand() == "AT") modem.send("\r\nOK\r\n");
    });
    int failed = 0;
    for (int i = 0; i < 300; ++i)
        if (at_send_command("AT", nullptr) != 0) ++failed;
    stop = true;
    at_send_command_timeout("AT+STOP", 1, nullptr); /* ends the answering loop */
    answering.join();
    EXPECT_EQ(failed, 0);
    modem.send("\r\n+CREG: 1\r\n");
    EXPECT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited(), Lines{"+CREG: 1"});
}

/* An answer of many lines of every length, more than the record's own space and its first
 * chunks hold: each line arrives whole, in order, and the final line after them. */
TEST_F(ATChannelTest, LongAnswerKeepsEveryLineWholeAndInOrder)
{
    Lines lines;
    std::string answer = "\r\n";
    for (int i = 0; i < 600; ++i) {
        lines.push_back("+CPBR: " + std::to_string(i) + ",\"" + std::string(static_cast<std::size_t>(i % 190), 'x') +
                        "\",129");
        answer += lines.back() + "\r\n";
    }
    answer += "\r\n+CME ERROR: 100\r\n";
    clearUnsolicited();
    ATResponseHandle resp;
    ATResponse **out = resp.out();
    EXPECT_EQ(exchange([&] { return at_send_command_multiline("AT+CPBR=1,600", "+CPBR:", out); }, "AT+CPBR=1,600",
                       answer),
              0);
    ASSERT_TRUE(resp);
    EXPECT_EQ(intermediates(resp.get()), lines);
    EXPECT_STREQ(resp->finalResponse, "+CME ERROR: 100");
    EXPECT_TRUE(unsolicited().empty());
}

TEST_F(ATChannelTest, FinalLineAfterTimeOutGoesToTheHandler)
{
    // A recognisable address: if the time-out path wrote to the response pointer, even a null, the
    // comparison below would fail.
    ATResponse untouched{};
    ATResponse *resp = &untouched;
    auto result = inBackground([&] { return at_send_command_timeout("AT+COPS?", 50, &resp); });
    EXPECT_EQ(modem.expectCommand(), "AT+COPS?");
    EXPECT_EQ(result.get(), AT_ERROR_TIMEOUT);
    EXPECT_EQ(resp, &untouched);
    /* Without an on-time-out callback there is no probe. */
    EXPECT_EQ(modem.readAvailable(100), "");
    EXPECT_EQ(countTimeouts(50000), 1);

    // No command is pending any more, so the late answer is split into ordinary lines and its OK
    // does not end anything.
    modem.send("\r\n+COPS: 0\r\nOK\r\n");
    ASSERT_TRUE(waitUnsolicited(2));
    EXPECT_EQ(unsolicited(), (Lines{"+COPS: 0", "OK"}));

    /* The channel serves the next command normally. */
    EXPECT_EQ(exchange([] { return at_send_command("AT", nullptr); }, "AT", "\r\nOK\r\n"), 0);
    // at_send_command brings its own time-out of 10 s; the first command used 50 ms, so just one
    // such request is found.
    EXPECT_EQ(countTimeouts(10000000), 1);
}

/* A command whose time-out is long waits for its answer in a read of the tty that ends after
 * a tenth of a second of silence, so a silent modem still times it out, and the final line that
 * comes late is the handler's. */
TEST_F(ATChannelTest, LongTimeOutEndsTheWaitOnASilentModem)
{
    auto result = inBackground([] { return at_send_command_timeout("AT+COPS=?", 400, nullptr); });
    EXPECT_EQ(modem.expectCommand(), "AT+COPS=?");
    const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the sender waits for the modem to send";
    if (!ended) modem.send("\r\n");
    EXPECT_EQ(result.get(), AT_ERROR_TIMEOUT);
    EXPECT_EQ(countTimeouts(400000), 1);

    modem.send("\r\n+COPS: (2,\"OMBRIX\",\"OMB\",\"00101\")\r\nOK\r\n");
    ASSERT_TRUE(waitUnsolicited(2));
    EXPECT_EQ(unsolicited(), (Lines{"+COPS: (2,\"OMBRIX\",\"OMB\",\"00101\")", "OK"}));
    EXPECT_EQ(exchange([] { return at_send_command("AT", nullptr); }, "AT", "\r\nOK\r\n"), 0);
}

/* at_close ends the wait of a sender blocked in a read of the tty before it returns: what the
 * modem sends after it is the channel's opened next on the same port, not lost with the closed
 * one. Once no channel uses the port, its read times are what they were before. */
TEST_F(ATChannelTest, CloseEndsTheSendersReadBeforeThePortIsOpenedAgain)
{
    const int watch = ::open(modem.ttyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    auto result = inBackground([] { return at_send_command("AT+CFUN=1", nullptr); });
    EXPECT_EQ(modem.expectCommand(), "AT+CFUN=1");
    at_close();
    ASSERT_EQ(at_open(::open(modem.ttyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), onUnsolicited), 0);
    modem.send("\r\n+CREG: 1\r\n");
    EXPECT_EQ(result.get(), AT_ERROR_CHANNEL_CLOSED);
    EXPECT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited(), Lines{"+CREG: 1"});
    EXPECT_EQ(exchange([] { return at_send_command("AT", nullptr); }, "AT", "\r\nOK\r\n"), 0);

    at_close();
    ASSERT_TRUE(eventually([] { return at_test_running_readers() == 0; }));
    termios t{};
    ASSERT_EQ(::tcgetattr(watch, &t), 0);
    ::close(watch);
    /* As the modem's side set the port up: raw, one byte at least, no timer. */
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(ATChannelTest, MessageSendAnswersThePromptWithThePdu)
{
    const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    // The prompt may come with or without a line end. The channel has to recognise the first form
    // without waiting for more input, or modem and sender would wait for each other.
    for (const char *prompt : {"\r\n> ", "\r\n> \r\n"}) {
        SCOPED_TRACE(testing::PrintToString(prompt));
        ATResponseHandle resp;
        ATResponse **out = resp.out();
        auto result = inBackground([&] { return at_send_command_sms("AT+CMGS=20", pdu.c_str(), "+CMGS:", out); });
        EXPECT_EQ(modem.expectCommand(), "AT+CMGS=20");
        modem.send(prompt);
        // Octal 032 is Ctrl-Z, which ends the message text after AT+CMGS; no carriage return
        // follows the PDU.
        EXPECT_EQ(modem.readUntil('\032'), pdu + "\032");
        modem.send("\r\n+CMGS: 12\r\n\r\nOK\r\n");
        EXPECT_EQ(result.get(), 0);
        ASSERT_TRUE(resp.ok());
        EXPECT_EQ(intermediates(resp.get()), Lines{"+CMGS: 12"});
    }
    // A message send is given 60 s, requested once for each of the two prompt forms.
    EXPECT_EQ(countTimeouts(60000000), 2);
    EXPECT_TRUE(unsolicited().empty());
}

TEST_F(ATChannelTest, PromptWithoutPduIsAnOrdinaryLine)
{
    EXPECT_EQ(exchange([] { return at_send_command("AT", nullptr); }, "AT", "\r\n> \r\nOK\r\n"), 0);
    // With no PDU to write, the prompt is handed to the handler like other unexpected lines, and
    // the command still ends with its OK.
    EXPECT_EQ(unsolicited(), Lines{"> "});
    EXPECT_EQ(modem.readAvailable(100), "");
}

/* The PDU belongs to its own command: a later prompt, in the same command or the next one, gets
 * nothing written. */
TEST_F(ATChannelTest, PduIsWrittenOnceAndForgottenAfterItsPrompt)
{
    const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    ATResponseHandle resp;
    ATResponse **out = resp.out();
    auto result = inBackground([&] { return at_send_command_sms("AT+CMGS=20", pdu.c_str(), "+CMGS:", out); });
    EXPECT_EQ(modem.expectCommand(), "AT+CMGS=20");
    modem.send("\r\n> ");
    EXPECT_EQ(modem.readUntil('\032'), pdu + "\032");
    modem.send("\r\n> \r\n+CMGS: 12\r\n\r\nOK\r\n");
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(modem.readAvailable(100), "");
    // The next command carries no PDU, so a PDU left over from the first would be written at this
    // prompt.
    EXPECT_EQ(exchange([] { return at_send_command("AT", nullptr); }, "AT", "\r\n> \r\nOK\r\n"), 0);
    EXPECT_EQ(modem.readAvailable(100), "");
}

/* Only "> " itself is the prompt; other lines that begin with '>' are not. */
TEST_F(ATChannelTest, LinesThatOnlyBeginWithTheCaretAreNoPrompt)
{
    const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    ATResponseHandle resp;
    ATResponse **out = resp.out();
    auto result = inBackground([&] { return at_send_command_sms("AT+CMGS=20", pdu.c_str(), "+CMGS:", out); });
    EXPECT_EQ(modem.expectCommand(), "AT+CMGS=20");
    // Three near misses: text after the caret, a second caret, and a caret without the space.
    modem.send("\r\n>1\r\n\r\n>> \r\n\r\n>\r\n");
    EXPECT_EQ(modem.readAvailable(200), "");
    // The real prompt afterwards proves that the near misses did not use up the PDU.
    modem.send("\r\n> ");
    EXPECT_EQ(modem.readUntil('\032'), pdu + "\032");
    modem.send("\r\n+CMGS: 3\r\n\r\nOK\r\n");
    EXPECT_EQ(result.get(), 0);
}

TEST_F(ATChannelTest, MessageReadOutReachesTheHandlerAsOnePair)
{
    ATResponseHandle resp;
    ATResponse **out = resp.out();
    // The +CMGR header and the line after it arrive in the middle of a listing. They leave as one
    // pair, and the listing goes on with "+CMGL: 2" as if they had not been there.
    EXPECT_EQ(exchange([&] { return at_send_command_multiline("AT+CMGL=4", "+CMGL:", out); }, "AT+CMGL=4",
                       "\r\n+CMGL: 1\r\n+CMGR: 0,,23\r\n0891683108200505F0\r\n+CMGL: 2\r\nOK\r\n"),
              0);
    EXPECT_EQ(intermediates(resp.get()), (Lines{"+CMGL: 1", "+CMGL: 2"}));
    EXPECT_EQ(unsolicited(), Lines{"+CMGR: 0,,23|0891683108200505F0"});

    // The same pairing with no command pending, for the other header. The list was not cleared, so
    // this pair is its second entry.
    modem.send("\r\n+CCMGR: 1\r\nABCD\r\n");
    ASSERT_TRUE(waitUnsolicited(2));
    EXPECT_EQ(unsolicited()[1], "+CCMGR: 1|ABCD");
}

/* A read of an empty location, or one the modem refuses, ends right after the header: the final
 * line completes the read, and the header reaches the handler without a PDU. */
TEST_F(ATChannelTest, ReadOutHeaderFollowedByTheFinalLineComesWithoutPdu)
{
    struct Case {
        const char *answer;
        int success;
    } cases[] = {
        {"+CMGR: 0,,0\r\nOK", 1},
        {"+CMGR: 0,,0\r\n+CMS ERROR: 321", 0},
        {"+CCMGR: 0,,0\r\nERROR", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        clearUnsolicited();
        ATResponseHandle resp;
        EXPECT_EQ(answerCommand("AT+CMGR=3", c.answer, resp), 0);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->success, c.success);
        const std::string answer = c.answer;
        const std::size_t split = answer.find("\r\n");
        EXPECT_EQ(resp->finalResponse, answer.substr(split + 2));
        EXPECT_EQ(unsolicited(), Lines{answer.substr(0, split)});
    }
}

TEST_F(ATChannelTest, MessageReadOutWithoutSecondLineEndsTheInput)
{
    modem.send("\r\n+CMGR: 0,,23\r\n");
    /* A hang-up discards input the reader has not taken yet. */
    ASSERT_TRUE(eventually([] { return countLogs("AT< +CMGR: 0,,23") == 1; }));
    modem.hangUp();
    // Once the reader has ended, the counters and the list can no longer change, which makes the
    // checks for "once" and "nothing" meaningful.
    ASSERT_TRUE(eventually([] { return at_test_running_readers() == 0; }));
    EXPECT_EQ(g_readerClosedCalls.load(), 1);
    // A header whose second line is missing is dropped, not delivered alone.
    EXPECT_TRUE(unsolicited().empty());
    EXPECT_EQ(countLogs("[TEST]the line2 is empty"), 1);
}

TEST_F(ATChannelTest, SuccessWithoutTheNeededLineIsUnusable)
{
    // `record` tells whether the caller gets a response. A type that needs one line turns a bare
    // OK into AT_ERROR_INVALID_RESPONSE without a response. With an error answer the result is 0
    // and the response carries the error. For the multi-line types an empty list is a valid
    // answer.
    struct Case {
        const char *name;
        std::function<int(ATResponse **)> send;
        const char *answer;
        int result;
        bool record;
    } cases[] = {
        {"singleline", [](ATResponse **o) { return at_send_command_singleline("AT+TEST", "+CPIN:", o); }, "OK",
         AT_ERROR_INVALID_RESPONSE, false},
        {"singleline error",
         [](ATResponse **o) { return at_send_command_singleline("AT+TEST", "+CPIN:", o); }, "+CME ERROR: 10", 0,
         true},
        {"numeric", [](ATResponse **o) { return at_send_command_numeric("AT+TEST", o); }, "OK",
         AT_ERROR_INVALID_RESPONSE, false},
        {"string", [](ATResponse **o) { return at_send_command_string("AT+TEST", o); }, "OK",
         AT_ERROR_INVALID_RESPONSE, false},
        {"multiline", [](ATResponse **o) { return at_send_command_multiline("AT+TEST", "+CMGL:", o); }, "OK", 0,
         true},
        {"no prefix", [](ATResponse **o) { return at_send_command_multiline_no_prefix("AT+TEST", o); }, "OK", 0,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ATResponseHandle resp;
        ATResponse **out = resp.out();
        EXPECT_EQ(exchange([&] { return c.send(out); }, "AT+TEST", std::string("\r\n") + c.answer + "\r\n"),
                  c.result);
        EXPECT_EQ(static_cast<bool>(resp), c.record);
    }
}

TEST_F(ATChannelTest, SecondCommandWhilePendingIsRefusedUnwritten)
{
    auto first = inBackground([] { return at_send_command("AT+CFUN=1", nullptr); });
    // Reading the command first makes sure that it is pending; otherwise the second send could win
    // the race.
    EXPECT_EQ(modem.expectCommand(), "AT+CFUN=1");
    ATResponse untouched{};
    ATResponse *resp = &untouched;
    // Sent from the test's own thread: it has to return at once, because nothing answers it.
    EXPECT_EQ(at_send_command("AT+CSQ", &resp), AT_ERROR_COMMAND_PENDING);
    EXPECT_EQ(resp, &untouched);
    modem.send("\r\nOK\r\n");
    EXPECT_EQ(first.get(), 0);
    /* The refused command never reached the modem: the next thing it reads is the next command. */
    EXPECT_EQ(exchange([] { return at_send_command("AT+CGSN", nullptr); }, "AT+CGSN", "\r\nOK\r\n"), 0);
}

TEST_F(ATChannelTest, ReaderThreadCannotSend)
{
    g_sendFromHandler = true;
    // No command is pending, so the reader's thread calls the handler. RING takes the branch that
    // sends and tries a handshake, the pair takes the other one.
    modem.send("\r\nRING\r\n\r\n+CMGR: 1\r\nAB\r\n");
    ASSERT_TRUE(waitUnsolicited(2));
    g_sendFromHandler = false;
    EXPECT_EQ(g_handlerSend.load(), AT_ERROR_INVALID_THREAD);
    EXPECT_EQ(g_handlerHandshake.load(), AT_ERROR_INVALID_THREAD);
    EXPECT_EQ(g_pairHandlerSend.load(), AT_ERROR_INVALID_THREAD);
    EXPECT_EQ(modem.readAvailable(100), "");
}

/* While a command waits, its sender reads and sorts the input itself: unsolicited lines around
 * its answer reach the handler in their order, on the sender's thread, where no command may be
 * sent either. */
TEST_F(ATChannelTest, LinesAroundAnAnswerKeepTheirOrderAndTheirHandlersCannotSend)
{
    // Back to the "no attempt" mark, so the checks below cannot be met by earlier results.
    g_handlerSend = g_handlerHandshake = g_pairHandlerSend = 1;
    g_sendFromHandler = true;
    auto result = inBackground([] { return at_send_command("AT+CSQ", nullptr); });
    EXPECT_EQ(modem.expectCommand(), "AT+CSQ");
    modem.send("\r\nRING\r\n\r\n+CMGR: 0,,23\r\n");
    // Holds back the second line until the header has been taken, so the pair is split over two
    // reads and the channel has to remember the header in between.
    ASSERT_TRUE(eventually([] { return countLogs("AT< +CMGR: 0,,23") == 1; }));
    modem.send("0891683108200505F0\r\n\r\nOK\r\n\r\n+CREG: 1\r\n");
    EXPECT_EQ(result.get(), 0);
    // +CREG follows the OK and may be delivered after the send has returned. The sending flag
    // stays on until then, so this handler call is tested too.
    ASSERT_TRUE(waitUnsolicited(3));
    g_sendFromHandler = false;
    EXPECT_EQ(unsolicited(), (Lines{"RING", "+CMGR: 0,,23|0891683108200505F0", "+CREG: 1"}));
    EXPECT_EQ(g_handlerSend.load(), AT_ERROR_INVALID_THREAD);
    EXPECT_EQ(g_handlerHandshake.load(), AT_ERROR_INVALID_THREAD);
    EXPECT_EQ(g_pairHandlerSend.load(), AT_ERROR_INVALID_THREAD);
    EXPECT_EQ(modem.readAvailable(100), "");
}

/* A read-out header taken during a command that then times out is paired with the line that
 * follows it, whoever reads that line. */
TEST_F(ATChannelTest, ReadOutHeaderOfATimedOutCommandIsPairedWithTheNextLine)
{
    auto result = inBackground([] { return at_send_command_timeout("AT+CMGR=0", 100, nullptr); });
    EXPECT_EQ(modem.expectCommand(), "AT+CMGR=0");
    modem.send("\r\n+CMGR: 0,,23\r\n");
    EXPECT_EQ(result.get(), AT_ERROR_TIMEOUT);
    // Confirms that the header was taken while the command was still waiting, which is the
    // situation under test.
    EXPECT_EQ(countLogs("AT< +CMGR: 0,,23"), 1);
    // By now no sender is left, so the reader has to join this line to a header that it may not
    // have read itself.
    modem.send("0891683108200505F0\r\n");
    ASSERT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited(), Lines{"+CMGR: 0,,23|0891683108200505F0"});
}

TEST_F(ATChannelTest, CloseWakesTheWaitingSenderAndRefusesLaterSends)
{
    ATResponseHandle resp;
    ATResponse **out = resp.out();
    auto result = inBackground([&] { return at_send_command("AT+CFUN=1", out); });
    EXPECT_EQ(modem.expectCommand(), "AT+CFUN=1");
    at_close();
    EXPECT_EQ(result.get(), AT_ERROR_CHANNEL_CLOSED);
    // A send that was already waiting still gets a response, with no final line in it; the send
    // after the close below gets none.
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->finalResponse, nullptr);

    EXPECT_EQ(at_send_command("AT", resp.out()), AT_ERROR_CHANNEL_CLOSED);
    EXPECT_FALSE(resp);
    EXPECT_EQ(at_handshake(), AT_ERROR_CHANNEL_CLOSED);

    /* The closed channel's reader reports nothing, whatever happens to the tty afterwards. */
    modem.hangUp();
    ASSERT_TRUE(eventually([] { return at_test_running_readers() == 0; }));
    // Closing on purpose is not reported; the callback is for input that ends by itself.
    EXPECT_EQ(g_readerClosedCalls.load(), 0);
}

TEST_F(ATChannelTest, EndOfInputIsReportedOnceAndWakesTheSender)
{
    auto result = inBackground([] { return at_send_command("AT+CFUN=1", nullptr); });
    EXPECT_EQ(modem.expectCommand(), "AT+CFUN=1");
    modem.hangUp();
    EXPECT_EQ(result.get(), AT_ERROR_CHANNEL_CLOSED);
    // Waiting for the reader to end gives a second report the chance to show up before the count
    // is checked.
    ASSERT_TRUE(eventually([] { return at_test_running_readers() == 0; }));
    EXPECT_EQ(g_readerClosedCalls.load(), 1);
    EXPECT_EQ(at_send_command("AT", nullptr), AT_ERROR_CHANNEL_CLOSED);
}

TEST_F(ATChannelTest, ReaderOfAClosedChannelLeavesTheNextChannelAlone)
{
    at_close();
    /* Reopened at once: the new tty usually gets the descriptor number just freed. */
    PtyModem next;
    ASSERT_EQ(at_open(next.takeTty(), onUnsolicited), 0);
    // Input for the closed channel. Both channels use the same handler, so a leaked RING would
    // appear in the list checked below.
    modem.send("\r\nRING\r\n");
    modem.hangUp();
    // One reader left means that the old one has gone and that of the new channel is still
    // running.
    ASSERT_TRUE(eventually([] { return at_test_running_readers() == 1; }));

    EXPECT_EQ(g_readerClosedCalls.load(), 0);
    auto result = inBackground([] { return at_send_command("AT", nullptr); });
    EXPECT_EQ(next.expectCommand(), "AT");
    next.send("\r\n+CREG: 1\r\nOK\r\n");
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(unsolicited(), Lines{"+CREG: 1"});

    next.hangUp();
    ASSERT_TRUE(eventually([] { return at_test_running_readers() == 0; }));
    // Two ttys hung up, one report: it comes from the channel that was open.
    EXPECT_EQ(g_readerClosedCalls.load(), 1);
}

TEST_F(ATChannelTest, OverlongLineIsDroppedWithEverythingBuffered)
{
    // The limit from both sides: 8191 characters are delivered whole, 8192 without a line end are
    // dropped, and reading goes on with the next line.
    const std::string longest(8191, 'A');
    modem.send(longest + "\r\n");
    ASSERT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited()[0], longest);

    clearUnsolicited();
    modem.send(std::string(8192, 'B'));
    modem.send("\r\nRING\r\n");
    ASSERT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited(), Lines{"RING"});
    EXPECT_EQ(countLogs("ERROR: Input line exceeded buffer"), 1);
}

TEST_F(ATChannelTest, TimeOutsEscalateToTheCallback)
{
    at_set_on_timeout(onTimeout);
    // Returns with the send still running, so the caller can answer the probe or stay silent. Each
    // use leaves the command itself unanswered for its 100 ms.
    auto timeOut = [this](const char *command) {
        auto result = inBackground([command] { return at_send_command_timeout(command, 100, nullptr); });
        EXPECT_EQ(modem.expectCommand(), command);
        return result;
    };

    /* The probe is answered: the modem is alive, nothing is counted. */
    auto first = timeOut("AT+COPS=0");
    // The probe is "AT\r" followed by a lone "\r". Both are read here, so that the next expected
    // command starts at its own first character.
    EXPECT_EQ(modem.readUntil('\r'), "AT\r");
    EXPECT_EQ(modem.readUntil('\r'), "\r");
    modem.send("\r\nOK\r\n");
    // An answered probe shows that the modem is alive but does not rescue the command: its sender
    // still gets the time-out.
    EXPECT_EQ(first.get(), AT_ERROR_TIMEOUT);
    EXPECT_EQ(countLogs(" Do we timed out? Yes, but the modem still alive...  "), 1);
    EXPECT_EQ(countTimeouts(3000000), 1);

    /* The probe times out too: the counter is armed, no callback yet. */
    hostplatform::clock_set_scale(1.0, 0.01);
    auto second = timeOut("AT+CPIN=\"1234\"");
    EXPECT_EQ(second.get(), AT_ERROR_TIMEOUT);
    EXPECT_EQ(modem.readUntil('\r'), "AT\r");
    EXPECT_EQ(modem.readUntil('\r'), "\r");
    EXPECT_EQ(g_timeoutCalls.load(), 0);
    // The password is masked in this message as well, not just where the command is logged.
    EXPECT_EQ(countLogs(" AT command TIME OUT 1, cmd: < AT+CPIN=\"****\" > "), 1);

    /* The next time-out, of any command, calls back at once without a probe. */
    auto third = timeOut("AT+CSQ");
    EXPECT_EQ(third.get(), AT_ERROR_TIMEOUT);
    EXPECT_EQ(g_timeoutCalls.load(), 1);
    EXPECT_EQ(countLogs(" AT command TIME OUT Max times "), 1);
    EXPECT_EQ(modem.readAvailable(100), "");

    /* The counter is back at 0: the next time-out probes again. */
    auto fourth = timeOut("AT+CSQ");
    EXPECT_EQ(fourth.get(), AT_ERROR_TIMEOUT);
    EXPECT_EQ(modem.readUntil('\r'), "AT\r");
    EXPECT_EQ(g_timeoutCalls.load(), 1);
    // Four time-outs but three probes: the third one went straight to the callback.
    EXPECT_EQ(countLogs(" Do we timed out? send an extra AT command...  "), 3);
}

TEST_F(ATChannelTest, HandshakeRetriesAndPausesAfterSuccess)
{
    auto result = inBackground([] { return at_handshake(); });
    // Two attempts are left unanswered and the third gets its answer, which makes the three 250 ms
    // time-outs counted below.
    EXPECT_EQ(modem.expectCommand(), "ATE0Q0V1");
    EXPECT_EQ(modem.expectCommand(), "ATE0Q0V1");
    EXPECT_EQ(modem.expectCommand(), "ATE0Q0V1");
    /* The answer, then a late one of an earlier attempt. */
    modem.send("\r\nOK\r\n\r\nOK\r\n");
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(countTimeouts(250000), 3);
    const auto requests = hostplatform::clock_requests();
    ASSERT_FALSE(requests.empty());
    // The last clock request is the pause after success. A late answer can arrive during it with
    // no command pending, so it goes to the handler and is not taken for the answer to the next
    // command.
    EXPECT_EQ(requests.back().kind, hostplatform::ClockKind::Sleep);
    EXPECT_EQ(requests.back().us, 250000u);
    ASSERT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited(), Lines{"OK"});
}

/* An "OK" that an earlier attempt's answer sends during the pause is read after it with no
 * command pending: the next command ends with its own answer. */
TEST_F(ATChannelTest, LateAnswerDuringTheHandshakePauseGoesToTheHandler)
{
    hostplatform::clock_set_scale(8.0, 1.0); /* a pause long enough to answer in */
    ATResponseHandle resp;
    ATResponse **out = resp.out();
    /* The initialisation sends its first command right after the handshake, on the same thread. */
    auto result = inBackground([&] {
        const int handshake = at_handshake();
        return handshake != 0 ? handshake : at_send_command("AT+CREG=2", out);
    });
    EXPECT_EQ(modem.expectCommand(), "ATE0Q0V1");
    EXPECT_EQ(modem.expectCommand(), "ATE0Q0V1");
    modem.send("\r\nOK\r\n");
    ASSERT_TRUE(eventually([] {
        for (const auto &r : hostplatform::clock_requests())
            if (r.kind == hostplatform::ClockKind::Sleep && r.us == 250000) return true;
        return false;
    }));
    modem.send("\r\nOK\r\n");
    EXPECT_EQ(modem.expectCommand(), "AT+CREG=2");
    modem.send("\r\nERROR\r\n");
    EXPECT_EQ(result.get(), 0);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->success, 0);
    EXPECT_STREQ(resp->finalResponse, "ERROR");
    ASSERT_TRUE(waitUnsolicited(1));
    EXPECT_EQ(unsolicited(), Lines{"OK"});
}

TEST_F(ATChannelTest, SecretsAreMaskedInTheLogButSentUnchanged)
{
    // Just the passwords are masked; the facility "SC" and the mode stay readable.
    struct {
        const char *command, *logged;
    } cases[] = {
        {"AT+CPIN=\"1234\"", "AT> AT+CPIN=\"****\""},
        {"AT+CPIN=\"87654321\",\"4321\"", "AT> AT+CPIN=\"****\",\"****\""},
        {"AT+CPWD=\"SC\",\"1234\",\"4321\"", "AT> AT+CPWD=\"SC\",\"****\",\"****\""},
        {"AT+CLCK=\"SC\",1,\"1234\"", "AT> AT+CLCK=\"SC\",1,\"****\""},
    };
    hostplatform::log_set_min_priority(ANDROID_LOG_VERBOSE);
    for (const auto &c : cases) {
        /* This modem has echo on: it repeats the command before answering. */
        EXPECT_EQ(exchange([&] { return at_send_command(c.command, nullptr); }, c.command,
                           std::string(c.command) + "\r\r\nOK\r\n"),
                  0);
        EXPECT_EQ(countLogs(c.logged), 1) << c.logged;
        // Skips the four characters of "AT> ", so the echoed command is looked up with the same
        // mask: it would otherwise give away the password on the way back.
        EXPECT_EQ(countLogs(std::string("AT< ") + (c.logged + 4)), 1);
    }
    // Searches each captured message, not just the two forms above. The 8-digit code is covered as
    // well, since "87654321" contains "4321".
    for (const auto &l : hostplatform::log_captured()) {
        EXPECT_EQ(l.msg.find("1234"), std::string::npos) << l.msg;
        EXPECT_EQ(l.msg.find("4321"), std::string::npos) << l.msg;
    }
}

/* A tty that takes only part of a write at a time (here: a non-blocking one, while the modem has
 * not read the beginning yet) still gets the whole command. */
TEST(ATChannelWrites, PartialWritesAreResumedUntilTheWholeLineIsOut)
{
    hostplatform::clock_set_scale(1.0, 1.0);
    PtyModem modem;
    const int tty = modem.takeTty();
    // Set before at_open, which is why this test does without the fixture: there the channel is
    // already open when the test body starts.
    ASSERT_EQ(fcntl(tty, F_SETFL, fcntl(tty, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_EQ(at_open(tty, onUnsolicited), 0);
    // 256 KiB, meant to be more than the tty takes in one write while nobody reads; the comparison
    // below then finds a missing or repeated part.
    const std::string command = "AT+TEST=\"" + std::string(256 * 1024, 'x') + "\"";
    auto result = inBackground([&] { return at_send_command(command.c_str(), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* let the tty fill up first */
    EXPECT_EQ(modem.expectCommand(), command);
    modem.send("\r\nOK\r\n");
    EXPECT_EQ(result.get(), 0);
    // No fixture closes this channel, and it has to be closed before `modem` goes out of scope.
    at_close();
}

} // namespace
