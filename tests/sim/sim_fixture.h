/* The library brought up to SIM ready on a scripted modem, with helpers for the SIM requests. */
#ifndef TESTS_SIM_FIXTURE_H
#define TESTS_SIM_FIXTURE_H

#include "../bringup/bringup_fixture.h"

#include <platform/host_testing.h>

#include <optional>
#include <string>
#include <vector>

/* Tests built on this fixture begin with the library already at SIM ready and an empty list of
   modem commands. A request helper packs its arguments in the layout the library expects, sends
   them through the daemon and hands back the completion, while the test reads the commands that
   reached the modem from the scripted side. Log capture begins before start-up, so logged() also
   searches the start-up messages; the command list is cleared last, so it holds just what the test
   itself causes. */
class SimRequests : public BringUp {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        hostplatform::log_capture_start();
        start_to_sim_ready();
        modem.clear_commands();
    }

    /* A request whose data is an array of texts (nullopt: a null entry). */
    Completion strings_request(int code, const std::vector<std::optional<std::string>> &texts,
                               bool decode = false)
    {
        /* The array holds pointers into texts, which outlives the request call. No count is
           passed: the length in bytes, divided by the pointer size, gives it. */
        std::vector<char *> ptrs;
        for (const auto &t : texts) ptrs.push_back(t ? const_cast<char *>(t->c_str()) : nullptr);
        return daemon.request(code, ptrs.data(), ptrs.size() * sizeof(char *), decode);
    }

    static int int_payload(const Completion &c)
    {
        EXPECT_EQ(c.length, sizeof(int));
        int v = -99;
        /* The bytes are copied rather than cast, because the buffer need not be aligned for an
           int. A payload of another size leaves -99, which stands out in a failed comparison. */
        if (c.bytes.size() == sizeof v) std::memcpy(&v, c.bytes.data(), sizeof v);
        return v;
    }

    static std::string text_payload(const Completion &c)
    {
        return std::string(c.bytes.begin(), c.bytes.end());
    }

    /* The status words stay at -1 when no usable response came, so they cannot be taken for a real
       answer. An absent response text is kept apart from an empty one. */
    struct SimIo {
        RIL_Errno error;
        bool has_response;
        int sw1 = -1, sw2 = -1;
        std::optional<std::string> response;
    };

    SimIo sim_io(int command, int fileid, int p1, int p2, int p3, const char *hex = nullptr)
    {
        /* Zeroed first, so the fields not assigned below are null or zero. The path is the same
           for all callers. */
        RIL_SIM_IO io{};
        io.command = command;
        io.fileid = fileid;
        io.path = const_cast<char *>("3F007F10");
        io.p1 = p1;
        io.p2 = p2;
        io.p3 = p3;
        io.data = const_cast<char *>(hex);
        SimIo out{};
        Completion c = daemon.request(RIL_REQUEST_SIM_IO, &io, sizeof io, false, [&](void *r, size_t len) {
            /* A missing response or one of another size is left unread. The text is copied into a
               string here, so the result does not point into the response after the callback ends. */
            if (r == nullptr || len != sizeof(RIL_SIM_IO_Response)) return;
            const auto *sr = static_cast<const RIL_SIM_IO_Response *>(r);
            out.sw1 = sr->sw1;
            out.sw2 = sr->sw2;
            if (sr->simResponse != nullptr) out.response = sr->simResponse;
        });
        out.error = c.error;
        out.has_response = c.has_response;
        return out;
    }

    /* No log line of any tag carries the text. */
    static bool logged(const std::string &text)
    {
        /* True at the first captured message that contains the text; a test that wants something
           kept out of the log expects false. */
        for (const auto &l : hostplatform::log_captured())
            if (l.msg.find(text) != std::string::npos) return true;
        return false;
    }
};

#endif
