// Voice calls and the call-related supplementary services of the simulated network.
#ifndef OMBRIX_SIM_VOICE_MODEL_H
#define OMBRIX_SIM_VOICE_MODEL_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace modemsim {

// A call as +CLCC lists it (27.007 §7.18); `stat` uses the +CLCC codes.
struct VoiceCall {
    enum Stat { Active = 0, Held = 1, Dialing = 2, Alerting = 3, Incoming = 4, Waiting = 5 };
    int id = 0;
    bool mt = false;          // mobile terminated
    Stat stat = Dialing;
    bool mpty = false;        // part of a conference
    std::string number;       // empty: withheld by the caller
    int type = 129;           // 145 with a leading '+'
    unsigned serial = 0;      // tells a call from a later one with the same id
};

// One forwarding of the network (27.007 §7.11), per reason and class.
struct Forwarding {
    bool active = false;
    std::string number;
    int type = 129;
    int time = 20;            // no-reply time, reason 2 only
};

struct VoiceModel {
    // Power-on state of the modem's side (calls end with a power cycle).
    std::vector<VoiceCall> calls;
    unsigned next_serial = 1;
    int crc = 0;              // +CRC: "+CRING: VOICE" instead of "RING"
    int clir = 0;             // +CLIR <n>
    int clip = 0;             // +CLIP <n>
    std::string tones;        // the DTMF tones played with +VTS, oldest first

    // Scenario: how outgoing calls progress and what the network keeps for the subscriber.
    bool auto_progress = true;
    int dialing_ms = 300;     // dialing -> alerting
    int alerting_ms = 700;    // alerting -> active (the far end answers)
    int ring_ms = 3000;       // RING repeated while a call rings
    unsigned waiting_classes = 1;     // +CCWA: classes with call waiting on (voice)
    int clir_provisioning = 4;        // +CLIR <m>: temporary mode, presentation allowed
    std::map<std::pair<int, int>, Forwarding> forwardings;  // (reason, class bit)
    std::set<std::string> busy_numbers;  // far ends that are busy: a dial to one ends with BUSY

    void power_on_defaults()
    {
        calls.clear();
        crc = 0;
        clir = 0;
        clip = 0;
        tones.clear();
    }
};

}  // namespace modemsim

#endif
