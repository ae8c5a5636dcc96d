// Calls and the call-related settings (27.007 §6, §7), and the maker's audio channel.
//
// Outgoing calls go dialing -> alerting -> active on the simulator's clock (or wait for the far
// end under "call progress manual"); the modem announces neither step, as with +COLP=0, so the
// host sees them only in +CLCC. Incoming calls ring with "RING" (or "+CRING: VOICE") every few
// seconds; a call arriving while another is in progress waits and is announced by "+CCWA:". The far
// end hanging up or refusing is "NO CARRIER". A busy far end is "BUSY": the dial was answered OK
// when it went out (V.250 §6.3.1, ';' returns to command state), so the network's busy comes
// later, unsolicited, and the call is gone from +CLCC.
#include "voice_model.h"

#include "command_helpers.h"
#include "service_area.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace modemsim {

namespace {

using Stat = VoiceCall::Stat;

constexpr int kMaxCalls = 7;  // +CLCC ids 1..7 (22.030 §6.5.5.1)
constexpr int kDefaultClasses = 7;  // voice, data, fax (27.007 §7.11)
constexpr int kVoiceClass = 1;
constexpr int kClassBits[] = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr std::string_view kDialDigits = "0123456789*#+ABCD";
// V.250 dial modifiers: "," pause, T tone, P pulse, "!" flash, W wait for dial tone, "@" wait for
// quiet answer. A GSM modem accepts and ignores them (27.007 §6.2): "0301P123" dials 0301123.
constexpr std::string_view kDialModifiers = ",TtPp!Ww@";

// 145 marks an international number with its '+', 129 any other. An empty number gives 129 here;
// add_call sets 128 for a withheld caller itself.
int type_of(const std::string &number) { return !number.empty() && number[0] == '+' ? 145 : 129; }

// A number the network could present: digits with an optional leading '+'.
bool is_phone_number(const std::string &number)
{
    if (number.empty() || number.size() > 40) return false;
    for (size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        // A '+' counts only in first place, while '*' and '#' may stand anywhere.
        if (!((c >= '0' && c <= '9') || (c == '+' && i == 0) || c == '*' || c == '#')) return false;
    }
    return true;
}

// ---- calls -------------------------------------------------------------------------------------

VoiceCall *call_by_serial(ModemState &m, unsigned serial)
{
    // The serial is the lasting handle of a call. Ids are reused and the vector is sorted and
    // erased from, so timers and multi-step code keep the serial and look the call up again; null
    // means it has ended.
    for (VoiceCall &c : m.voice.calls)
        if (c.serial == serial) return &c;
    return nullptr;
}

// Finds a call by the number the host sees in +CLCC. It names a call only while that call lasts,
// since free_id gives it out again afterwards.
VoiceCall *call_by_id(ModemState &m, int id)
{
    for (VoiceCall &c : m.voice.calls)
        if (c.id == id) return &c;
    return nullptr;
}

// The calls are sorted by id, so this is the matching call with the lowest id; the order of the
// states in the list has no influence.
VoiceCall *first_in(ModemState &m, std::initializer_list<Stat> stats)
{
    for (VoiceCall &c : m.voice.calls)
        if (std::find(stats.begin(), stats.end(), c.stat) != stats.end()) return &c;
    return nullptr;
}

size_t count_in(const ModemState &m, Stat stat)
{
    return static_cast<size_t>(
        std::count_if(m.voice.calls.begin(), m.voice.calls.end(), [&](const VoiceCall &c) { return c.stat == stat; }));
}

// Takes the lowest gap: with ids 1 and 3 in use the next call gets 2. 0 means that no id is left.
int free_id(const ModemState &m)
{
    for (int id = 1; id <= kMaxCalls; ++id)
        if (std::none_of(m.voice.calls.begin(), m.voice.calls.end(), [&](const VoiceCall &c) { return c.id == id; }))
            return id;
    return 0;
}

// The caller must have checked that free_id is not 0. The returned reference holds only until the
// list of calls changes again.
VoiceCall &add_call(ModemState &m, bool mt, Stat stat, const std::string &number)
{
    VoiceCall c;
    c.id = free_id(m);
    c.mt = mt;
    c.stat = stat;
    c.number = number;
    // A withheld number has its own type, 128, which the +CCWA line of a waiting call reports.
    c.type = number.empty() ? 128 : type_of(number);
    c.serial = m.voice.next_serial++;
    m.voice.calls.push_back(c);
    // A reused id can belong further forward: with calls 2 and 3 present the new call gets id 1
    // and moves to the front. That is why the call is then looked up by serial rather than taken
    // from the back.
    std::sort(m.voice.calls.begin(), m.voice.calls.end(), [](const VoiceCall &a, const VoiceCall &b) { return a.id < b.id; });
    return *call_by_serial(m, c.serial);
}

// The common condition for calls in both directions: handle_dial answers an error without it, and
// arrive turns the caller away.
bool can_call(const ModemState &m) { return m.cfun == 1 && m.sim == SimState::Ready && (m.net.cs.stat == 1 || m.net.cs.stat == 5); }

// Rings while the call is still incoming.
void ring(ModemState &m, unsigned serial)
{
    // This check ends the chain of rings. Answering, refusing or hanging up need not cancel a
    // timer, because the next round finds the call gone or in another state.
    VoiceCall *c = call_by_serial(m, serial);
    if (c == nullptr || c->stat != Stat::Incoming) return;
    m.emit(m.voice.crc == 1 ? "+CRING: VOICE" : "RING");
    if (m.voice.clip == 1)
        m.emit(c->number.empty() ? "+CLIP: \"\",128,,,,2" : "+CLIP: \"" + c->number + "\"," + std::to_string(c->type));
    // Captures the serial, not the pointer, which may no longer be valid when the timer fires.
    m.after(m.voice.ring_ms, [serial](ModemState &s) { ring(s, serial); });
}

// A conference of one is a plain call again.
void settle(ModemState &m)
{
    // Counts the members left after a release or a split. When one of two parties leaves, the
    // other still has mpty set and would be shown as a conference in +CLCC.
    size_t in_conference = 0;
    for (const VoiceCall &c : m.voice.calls) in_conference += c.mpty ? 1 : 0;
    if (in_conference == 1)
        for (VoiceCall &c : m.voice.calls) c.mpty = false;
    // With nothing else in progress a waiting call rings as an incoming one.
    VoiceCall *waiting = first_in(m, {Stat::Waiting});
    // A size of 1 means the waiting call is the only one. While a held call remains, it keeps
    // waiting.
    if (waiting != nullptr && m.voice.calls.size() == 1) {
        // The state must change first, since ring does nothing for a call that is not Incoming.
        waiting->stat = Stat::Incoming;
        ring(m, waiting->serial);
    }
}

// Removes the matching calls, then lets settle repair what remains. Pointers and references into
// the list are invalid afterwards, so callers copy the serial beforehand. Where every call ends at
// once, the list is cleared directly instead, as nothing is left to settle.
void release_if(ModemState &m, const std::function<bool(const VoiceCall &)> &pred)
{
    auto &calls = m.voice.calls;
    calls.erase(std::remove_if(calls.begin(), calls.end(), pred), calls.end());
    settle(m);
}

void release_in(ModemState &m, std::initializer_list<Stat> stats)
{
    release_if(m, [&](const VoiceCall &c) { return std::find(stats.begin(), stats.end(), c.stat) != stats.end(); });
}

// Moves calls one way only. Exchanging two states with two of these would merge them: after Active
// to Held, the step back would catch the former held calls as well. +CHLD=2 therefore has its own
// loop.
void set_all(ModemState &m, Stat from, Stat to)
{
    for (VoiceCall &c : m.voice.calls)
        if (c.stat == from) c.stat = to;
}

// The far end answers after a while, unless the scenario holds outgoing calls where they are.
void progress(ModemState &m, unsigned serial)
{
    // In manual mode no timer is started; the control commands "call alert" and "call answer" move
    // the call instead.
    if (!m.voice.auto_progress) return;
    VoiceCall *c = call_by_serial(m, serial);
    if (c == nullptr) return;
    if (c->stat == Stat::Dialing) {
        m.after(m.voice.dialing_ms, [serial](ModemState &s) {
            VoiceCall *d = call_by_serial(s, serial);
            // Everything may have changed during the delay: the call may have ended, been moved on
            // by a control command, or the mode switched to manual. In each case the timer lapses
            // without effect.
            if (d == nullptr || d->stat != Stat::Dialing || !s.voice.auto_progress) return;
            d->stat = Stat::Alerting;
            // Starts the second delay from here, so an undisturbed call is active after dialing_ms
            // plus alerting_ms.
            progress(s, serial);
        });
    } else if (c->stat == Stat::Alerting) {
        m.after(m.voice.alerting_ms, [serial](ModemState &s) {
            VoiceCall *d = call_by_serial(s, serial);
            if (d == nullptr || d->stat != Stat::Alerting || !s.voice.auto_progress) return;
            d->stat = Stat::Active;
        });
    }
}

// The network finds the called party busy (24.008 cause 17, user busy): the call ends while dialing.
void end_busy(ModemState &m, unsigned serial)
{
    m.emit("BUSY");
    release_if(m, [serial](const VoiceCall &v) { return v.serial == serial; });
}

// A dial to a busy far end gets its answer when a dialing call would start to alert, whether or
// not the scenario holds other outgoing calls: the network, not the far end, says so.
void refuse_when_busy(ModemState &m, unsigned serial)
{
    m.after(m.voice.dialing_ms, [serial](ModemState &s) {
        VoiceCall *d = call_by_serial(s, serial);
        if (d != nullptr && d->stat == Stat::Dialing) end_busy(s, serial);
    });
}

std::string clcc_line(const VoiceCall &c)
{
    // The state is printed as its enum value, so the order of the Stat enumerators is part of what
    // the host reads. An active outgoing call 1 to +123 gives +CLCC: 1,0,0,0,0,"+123",145.
    std::string line = "+CLCC: " + std::to_string(c.id) + "," + (c.mt ? "1" : "0") + "," +
                       std::to_string(static_cast<int>(c.stat)) + ",0," + (c.mpty ? "1" : "0");
    // A withheld number is left out with its type.
    if (!c.number.empty()) line += ",\"" + c.number + "\"," + std::to_string(c.type);
    return line;
}

// ---- call control ------------------------------------------------------------------------------

// "ATD<number>[I|i][G|g];" (27.007 §6.2): a voice call. Without the ';' it is a data call, which
// this model does not make.
AtReply handle_dial(ModemState &m, const AtCommand &c)
{
    std::string dial = c.args;
    if (dial.empty() || dial.back() != ';') return AtReply::error();
    dial.pop_back();
    while (!dial.empty() && std::string_view("IiGg").find(dial.back()) != std::string_view::npos) dial.pop_back();
    if (dial.find_first_not_of(std::string(kDialDigits) + std::string(kDialModifiers)) != std::string::npos)
        return AtReply::error();
    std::erase_if(dial, [](char ch) { return kDialModifiers.find(ch) != std::string_view::npos; });
    if (dial.empty()) return AtReply::error();
    if (!can_call(m)) return AtReply::cme(kCmeNoNetworkService);
    // A supplementary-service string (22.030 §6.5) is served by the network without a call.
    if ((dial[0] == '*' || dial[0] == '#') && dial.back() == '#') return AtReply::ok();
    // "*31#" / "#31#" before the number choose the presentation for this call only.
    if (dial.rfind("*31#", 0) == 0 || dial.rfind("#31#", 0) == 0) dial.erase(0, 4);
    if (dial.empty()) return AtReply::error();
    if (first_in(m, {Stat::Dialing, Stat::Alerting, Stat::Incoming}) != nullptr || free_id(m) == 0 ||
        (count_in(m, Stat::Active) > 0 && count_in(m, Stat::Held) > 0))
        return AtReply::cme(kCmeOperationNotAllowed);
    set_all(m, Stat::Active, Stat::Held);
    const unsigned serial = add_call(m, false, Stat::Dialing, dial).serial;
    if (m.voice.busy_numbers.contains(dial)) refuse_when_busy(m, serial);
    else progress(m, serial);
    return AtReply::ok();
}

AtReply handle_answer(ModemState &m, const AtCommand &)
{
    // Takes the ringing call only; a waiting one is accepted with +CHLD. The ringing stops by
    // itself once the state is Active.
    VoiceCall *c = first_in(m, {Stat::Incoming});
    if (c == nullptr) return AtReply::error();
    c->stat = Stat::Active;
    return AtReply::ok();
}

// "ATH" ends every call; the maker's "ATH=\"BUSY\"" refuses the ringing or waiting one as busy.
AtReply handle_hook(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Set) {
        if (c.args != "\"BUSY\"") return AtReply::error();
        // At most one of the two exists: arrive admits no further call beside a ringing or waiting
        // one, and settle turns the one into the other.
        VoiceCall *refused = first_in(m, {Stat::Waiting});
        if (refused == nullptr) refused = first_in(m, {Stat::Incoming});
        if (refused == nullptr) return AtReply::error();
        // Copied because release_if moves the elements, after which the pointer could show another
        // call.
        const unsigned serial = refused->serial;
        release_if(m, [serial](const VoiceCall &v) { return v.serial == serial; });
        return AtReply::ok();
    }
    if (!c.args.empty() && c.args != "0") return AtReply::error();
    // Takes the waiting call too, unlike +CHUP, so nothing rings afterwards. Timers still pending
    // no longer find their serials.
    m.voice.calls.clear();
    return AtReply::ok();
}

// "+CHUP" ends the calls in progress; a waiting call then rings.
AtReply handle_chup(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Action) return AtReply::error();
    // Waiting is left out on purpose: release_if then calls settle, which finds that call alone
    // and makes it ring.
    release_in(m, {Stat::Active, Stat::Held, Stat::Dialing, Stat::Alerting, Stat::Incoming});
    return AtReply::ok();
}

// "+CHLD=<n>" (27.007 §7.13, 22.030 §6.5.5.1).
AtReply handle_chld(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+CHLD: (0,1,1x,2,2x,3)"});
    if (c.form != AtForm::Set) return AtReply::error();
    const std::string &n = c.args;
    // Read once before any state changes, as the branches below turn a waiting call into an active
    // one.
    const bool has_waiting = first_in(m, {Stat::Waiting}) != nullptr;
    if (n == "0") {
        // The waiting call is refused (busy); without one the held calls end.
        if (has_waiting) release_in(m, {Stat::Waiting});
        else release_in(m, {Stat::Held});
        return AtReply::ok();
    }
    if (n == "1") {
        // The active calls end and the waiting (or else the held) call takes their place.
        std::vector<unsigned> ending;
        // The calls to end are noted by serial before another takes their place. Chosen by state
        // afterwards, the newly active call would be released with them.
        for (const VoiceCall &v : m.voice.calls)
            if (v.stat == Stat::Active || v.stat == Stat::Dialing || v.stat == Stat::Alerting) ending.push_back(v.serial);
        // Comes before the release, because settle would otherwise find the waiting call alone and
        // let it ring. With call 1 active and call 2 waiting, 1 is noted, 2 becomes active, then 1
        // is removed and 2 goes on.
        if (has_waiting) set_all(m, Stat::Waiting, Stat::Active);
        else if (first_in(m, {Stat::Incoming}) == nullptr) set_all(m, Stat::Held, Stat::Active);
        release_if(m, [&](const VoiceCall &v) { return std::find(ending.begin(), ending.end(), v.serial) != ending.end(); });
        return AtReply::ok();
    }
    if (n == "2") {
        if (count_in(m, Stat::Active) == 0 && count_in(m, Stat::Held) == 0 && !has_waiting)
            return AtReply::cme(kCmeOperationNotAllowed);
        // One pass changes each call at most once, which makes the exchange of active and held
        // possible. With a call waiting, that one becomes active, the active calls join the held
        // ones, and those already on hold stay there.
        for (VoiceCall &v : m.voice.calls) {
            if (v.stat == Stat::Active) v.stat = Stat::Held;
            else if (v.stat == Stat::Held && !has_waiting) v.stat = Stat::Active;
            else if (v.stat == Stat::Waiting) v.stat = Stat::Active;
        }
        return AtReply::ok();
    }
    if (n == "3") {
        // Joins two sides, so both must be there. A waiting call is not drawn in.
        if (count_in(m, Stat::Active) == 0 || count_in(m, Stat::Held) == 0) return AtReply::cme(kCmeOperationNotAllowed);
        for (VoiceCall &v : m.voice.calls)
            if (v.stat == Stat::Active || v.stat == Stat::Held) {
                v.stat = Stat::Active;
                v.mpty = true;
            }
        return AtReply::ok();
    }
    // The second character is a call id as listed by +CLCC: "13" ends call 3. 8 and 9 pass this
    // test but match no call, since ids end at 7.
    if (n.size() == 2 && (n[0] == '1' || n[0] == '2') && n[1] >= '1' && n[1] <= '9') {
        VoiceCall *x = call_by_id(m, n[1] - '0');
        if (x == nullptr) return AtReply::cme(kCmeOperationNotAllowed);
        if (n[0] == '1') {
            const unsigned serial = x->serial;
            release_if(m, [serial](const VoiceCall &v) { return v.serial == serial; });
            return AtReply::ok();
        }
        // "2x": every call but x on hold, x out of the conference and active.
        if (x->stat != Stat::Active && x->stat != Stat::Held) return AtReply::cme(kCmeOperationNotAllowed);
        const unsigned serial = x->serial;
        // From a conference of 1, 2 and 3, "22" leaves 2 active on its own and puts 1 and 3 on
        // hold, still joined to each other.
        for (VoiceCall &v : m.voice.calls) {
            if (v.serial == serial) {
                v.stat = Stat::Active;
                v.mpty = false;
            } else if (v.stat == Stat::Active) {
                v.stat = Stat::Held;
            }
        }
        // Nothing was released, but splitting a conference of two leaves a single member whose
        // mpty flag must go.
        settle(m);
        return AtReply::ok();
    }
    return AtReply::cme(kCmeOperationNotSupported);
}

AtReply handle_clcc(ModemState &m, const AtCommand &c)
{
    std::vector<std::string> lines;
    // The list is kept sorted, so the lines come in order of id; without calls there are none.
    for (const VoiceCall &v : m.voice.calls) lines.push_back(clcc_line(v));
    return info_lines(c, std::move(lines));
}

// "+VTS=<tone>" (27.007 §C.2.11): only while a call is connected.
AtReply handle_vts(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+VTS: (0-9,*,#,A-D)"});
    std::string tone = c.args;
    // The tone may come with or without quotes; unquote gives nothing for a bare one, which is
    // then used as it is.
    if (std::optional<std::string> quoted = unquote(tone)) tone = *quoted;
    if (c.form != AtForm::Set || tone.size() != 1 || std::string_view("0123456789*#ABCD").find(tone[0]) == std::string_view::npos)
        return bad_parameters();
    if (count_in(m, Stat::Active) == 0) return AtReply::cme(kCmeOperationNotAllowed);
    // Tones add up over all calls and are shown by voice_status, so a scenario can check what the
    // host sent.
    m.voice.tones += tone;
    return AtReply::ok();
}

// The maker's flash, sent after a "*" tone: accepted during a call.
AtReply handle_wfsh(ModemState &m, const AtCommand &c)
{
    // Any call will do here, even one still dialing or ringing, whereas +VTS asks for an active
    // one.
    if (c.form != AtForm::Action) return AtReply::error();
    return m.voice.calls.empty() ? AtReply::cme(kCmeOperationNotAllowed) : AtReply::ok();
}

// ---- supplementary services --------------------------------------------------------------------

std::vector<int> classes_of(int cls)
{
    // Splits a class sum into its single bits: 7 gives 1, 2 and 4. Settings are kept and reported
    // per bit.
    std::vector<int> out;
    for (int bit : kClassBits)
        if ((cls & bit) != 0) out.push_back(bit);
    return out;
}

AtReply handle_ccwa(ModemState &m, const AtCommand &c)
{
    if (c.form != AtForm::Set) return int_setting<&AtSettings::ccwa, 0, 1>(m, c);
    std::vector<std::string> a = split_args(c.args);
    // These defaults stand for parameters left out: n keeps the present setting, and mode -1 means
    // that the network's side is not addressed at all.
    int n = m.at.ccwa, mode = -1, cls = kDefaultClasses;
    if (a.size() > 3 || !optional_int(a, 0, 0, 1, n) || !optional_int(a, 1, 0, 2, mode) ||
        !optional_int(a, 2, 1, 255, cls))
        return bad_parameters();
    m.at.ccwa = n;
    if (mode < 0) return AtReply::ok();
    // Only the network part needs the SIM; the presentation setting has already been stored by
    // now.
    if (std::optional<AtReply> locked = require_sim_ready(m)) return *locked;
    // Lists each asked class that is on. With only class 1 on, a query for 7 gives the single line
    // +CCWA: 1,1; with none on it gives +CCWA: 0,7.
    if (mode == 2) {
        std::vector<std::string> lines;
        for (int bit : classes_of(cls))
            if ((m.voice.waiting_classes & static_cast<unsigned>(bit)) != 0) lines.push_back("+CCWA: 1," + std::to_string(bit));
        if (lines.empty()) lines.push_back("+CCWA: 0," + std::to_string(cls));
        return AtReply::ok(std::move(lines));
    }
    // Other classes keep their state: switching off class 1 when the mask is 7 leaves 6, and
    // arrive then reports callers as busy.
    if (mode == 1) m.voice.waiting_classes |= static_cast<unsigned>(cls);
    else m.voice.waiting_classes &= ~static_cast<unsigned>(cls);
    return AtReply::ok();
}

// The reasons a +CCFC reason stands for: 4 all, 5 all conditional.
std::vector<int> reasons_of(int reason)
{
    if (reason == 4) return {0, 1, 2, 3};
    if (reason == 5) return {1, 2, 3};
    return {reason};
}

std::string ccfc_line(int cls, const Forwarding &f, int reason)
{
    std::string line = "+CCFC: 1," + std::to_string(cls) + ",\"" + f.number + "\"," + std::to_string(f.type);
    // The time belongs to reason 2 alone. The extra commas stand for the empty subaddress and its
    // type, as in +CCFC: 1,1,"+123",145,,,20.
    if (reason == 2) line += ",,," + std::to_string(f.time);
    return line;
}

// "+CCFC=<reason>,<mode>[,<number>[,<type>[,<class>[,<subaddr>[,<satype>[,<time>]]]]]]"
// (27.007 §7.11).
AtReply handle_ccfc(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+CCFC: (0-5)"});
    if (c.form != AtForm::Set) return AtReply::error();
    std::vector<std::string> a = split_args(c.args);
    // The -1 values reveal a reason or mode left empty, which the range checks alone would let
    // pass. Type 0 means that it is derived from the number further down.
    int reason = -1, mode = -1, type = 0, cls = kDefaultClasses, time = 20;
    if (a.size() < 2 || a.size() > 8 || !optional_int(a, 0, 0, 5, reason) || !optional_int(a, 1, 0, 4, mode) ||
        reason < 0 || mode < 0 || !optional_int(a, 3, 0, 255, type) || !optional_int(a, 4, 1, 255, cls) ||
        !optional_int(a, 7, 1, 30, time))
        return bad_parameters();
    std::string number;
    if (a.size() > 2 && !a[2].empty()) {
        std::optional<std::string> quoted = unquote(a[2]);
        if (!quoted || (!quoted->empty() && !is_phone_number(*quoted))) return bad_parameters();
        number = *quoted;
    }
    if (std::optional<AtReply> locked = require_sim_ready(m)) return *locked;
    if (type == 0) type = type_of(number);

    if (mode == 2) {
        // A query is about one reason; the collective reasons 4 and 5 can only be used for
        // changes.
        if (reason > 3) return AtReply::cme(kCmeOperationNotAllowed);
        std::vector<std::string> lines;
        for (int bit : classes_of(cls)) {
            auto it = m.voice.forwardings.find({reason, bit});
            // A forwarding that is registered but switched off is not listed, so the host sees it
            // as inactive.
            if (it != m.voice.forwardings.end() && it->second.active) lines.push_back(ccfc_line(bit, it->second, reason));
        }
        if (lines.empty()) lines.push_back("+CCFC: 0," + std::to_string(cls));
        return AtReply::ok(std::move(lines));
    }
    // Enabling needs a number, given now or registered before.
    if (mode == 3 && number.empty()) return AtReply::cme(kCmeOperationNotAllowed);
    // Every reason is combined with every class: reason 5 with the default classes covers 3 times
    // 3, nine entries.
    for (int r : reasons_of(reason))
        for (int bit : classes_of(cls)) {
            auto key = std::make_pair(r, bit);
            if (mode == 4) {
                m.voice.forwardings.erase(key);
                continue;
            }
            // Creates an empty entry when there is none yet; the branch for a missing number below
            // removes it again.
            Forwarding &f = m.voice.forwardings[key];
            // Without a new number the stored one stays with its type and time, so mode 1 can
            // switch a registered forwarding back on.
            if (!number.empty()) {
                f.number = number;
                f.type = type;
                f.time = time;
            }
            if (mode == 0) {
                // Switching off keeps the number for a later mode 1; only mode 4 deletes the
                // entry.
                f.active = false;
            } else if (f.number.empty()) {
                m.voice.forwardings.erase(key);
                return AtReply::cme(kCmeOperationNotAllowed);
            } else {
                f.active = true;
            }
        }
    return AtReply::ok();
}

AtReply handle_crc(ModemState &m, const AtCommand &c)
{
    return int_field_setting<VoiceModel, &VoiceModel::crc, 0, 1>(m.voice, c);
}

AtReply handle_clir(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Query)
        return AtReply::ok({"+CLIR: " + std::to_string(m.voice.clir) + "," + std::to_string(m.voice.clir_provisioning)});
    return int_field_setting<VoiceModel, &VoiceModel::clir, 0, 2>(m.voice, c);
}

// "+CLIP?": the presentation setting and the network's provisioning (1: provisioned).
AtReply handle_clip(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Query) return AtReply::ok({"+CLIP: " + std::to_string(m.voice.clip) + ",1"});
    return int_field_setting<VoiceModel, &VoiceModel::clip, 0, 1>(m.voice, c);
}

// ---- control commands --------------------------------------------------------------------------

nlohmann::json call_json(const VoiceCall &c)
{
    // Indexed by the enum value, so the names must stay in the order of the Stat enumerators.
    static const char *const kStats[] = {"active", "held", "dialing", "alerting", "incoming", "waiting"};
    return {{"id", c.id}, {"direction", c.mt ? "incoming" : "outgoing"}, {"stat", kStats[c.stat]},
            {"number", c.number}, {"mpty", c.mpty}};
}

// A call from the far end: rings, or waits while another call is in progress.
nlohmann::json arrive(ModemState &m, const std::string &who, bool must_wait)
{
    // From here on an empty number means a withheld one. An argument that was itself empty is told
    // apart in the next check.
    const std::string number = who == "withheld" ? "" : who;
    if (number.empty() && who != "withheld") return control_error("a number or \"withheld\"");
    if (!number.empty() && !is_phone_number(number)) return control_error("not a phone number: " + who);
    if (!can_call(m)) return control_error("the modem is not registered");
    if (free_id(m) == 0) return control_error("no free call id");
    const bool busy = !m.voice.calls.empty();
    if (must_wait && !busy) return control_error("no call in progress to wait behind");
    if (!busy) {
        VoiceCall &c = add_call(m, true, Stat::Incoming, number);
        ring(m, c.serial);
        return control_ok({{"call", call_json(c)}});
    }
    // Keeps to one ringing or waiting call at a time, which the refusal in handle_hook and settle
    // build on.
    if (first_in(m, {Stat::Incoming, Stat::Waiting}) != nullptr) return control_error("a call is already waiting");
    // Without call waiting the network gives the caller a busy tone.
    if ((m.voice.waiting_classes & kVoiceClass) == 0) return control_ok({{"busy", true}});
    VoiceCall &c = add_call(m, true, Stat::Waiting, number);
    // The host's setting decides only about the announcement. The call waits either way and can be
    // found in +CLCC.
    if (m.at.ccwa == 1)
        m.emit("+CCWA: \"" + c.number + "\"," + std::to_string(c.type) + "," + std::to_string(kVoiceClass));
    return control_ok({{"call", call_json(c)}});
}

nlohmann::json control_call(ModemState &m, const std::vector<std::string> &args)
{
    const std::string sub = args.empty() ? "" : args[0];
    if ((sub == "incoming" || sub == "waiting") && args.size() == 2) return arrive(m, args[1], sub == "waiting");
    if (sub == "alert" && args.size() == 1) {
        VoiceCall *c = first_in(m, {Stat::Dialing});
        if (c == nullptr) return control_error("no outgoing call dialing");
        c->stat = Stat::Alerting;
        progress(m, c->serial);
        return control_ok({{"call", call_json(*c)}});
    }
    if (sub == "answer" && args.size() == 1) {
        VoiceCall *c = first_in(m, {Stat::Dialing, Stat::Alerting});
        if (c == nullptr) return control_error("no outgoing call to answer");
        c->stat = Stat::Active;
        return control_ok({{"call", call_json(*c)}});
    }
    if (sub == "reject" && args.size() == 1) {
        if (first_in(m, {Stat::Dialing, Stat::Alerting}) == nullptr) return control_error("no outgoing call to reject");
        m.emit("NO CARRIER");
        release_in(m, {Stat::Dialing, Stat::Alerting});
        return control_ok();
    }
    if (sub == "busy" && args.size() == 1) {
        VoiceCall *c = first_in(m, {Stat::Dialing});
        if (c == nullptr) return control_error("no outgoing call dialing");
        end_busy(m, c->serial);
        return control_ok();
    }
    if (sub == "busy" && args.size() == 2) {
        if (args[1] == "none") m.voice.busy_numbers.clear();
        else if (is_phone_number(args[1])) m.voice.busy_numbers.insert(args[1]);
        else return control_error("not a phone number: " + args[1]);
        return control_ok({{"busy", m.voice.busy_numbers}});
    }
    if (sub == "hangup" && args.size() <= 2) {
        if (m.voice.calls.empty()) return control_error("no call");
        // Said before a waiting call left alone starts to ring.
        if (args.size() == 2) {
            std::optional<int> id = parse_int(args[1]);
            VoiceCall *c = id ? call_by_id(m, *id) : nullptr;
            if (c == nullptr) return control_error("no call " + args[1]);
            const unsigned serial = c->serial;
            m.emit("NO CARRIER");
            release_if(m, [serial](const VoiceCall &v) { return v.serial == serial; });
        } else {
            m.emit("NO CARRIER");
            m.voice.calls.clear();
        }
        return control_ok();
    }
    if (sub == "progress" && args.size() == 2 && (args[1] == "auto" || args[1] == "manual")) {
        m.voice.auto_progress = args[1] == "auto";
        for (const VoiceCall &c : m.voice.calls) progress(m, c.serial);
        return control_ok();
    }
    return control_error("usage: call incoming|waiting <number>|withheld, call alert|answer|reject|busy, "
                         "call busy <number>|none, call hangup [id], call progress auto|manual");
}

nlohmann::json voice_status(const ModemState &m)
{
    nlohmann::json calls = nlohmann::json::array();
    for (const VoiceCall &c : m.voice.calls) calls.push_back(call_json(c));
    nlohmann::json forwardings = nlohmann::json::array();
    for (const auto &[key, f] : m.voice.forwardings)
        forwardings.push_back({{"reason", key.first}, {"class", key.second}, {"active", f.active}, {"number", f.number}});
    return {{"calls", calls},
            {"mute", m.at.cmut},
            {"tones", m.voice.tones},
            {"progress", m.voice.auto_progress ? "auto" : "manual"},
            {"busy", m.voice.busy_numbers},
            {"waiting_classes", m.voice.waiting_classes},
            {"clir", m.voice.clir},
            {"clip", m.voice.clip},
            {"forwardings", forwardings}};
}


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"D", handle_dial},
    {"A", handle_answer},
    {"H", handle_hook},
    {"+CHUP", handle_chup},
    {"+CHLD", handle_chld},
    {"+CLCC", handle_clcc},
    {"+VTS", handle_vts},
    {"+WFSH", handle_wfsh},
    {"+CRC", handle_crc},
    {"+CCWA", handle_ccwa},
    {"+CCFC", handle_ccfc},
    {"+CLIR", handle_clir},
    {"+CLIP", handle_clip},
    {"+CMOD", int_setting<&AtSettings::cmod, 0, 3>},
    {"+CMUT", int_setting<&AtSettings::cmut, 0, 1>},
    {"+CSSN", int_pair_setting<&AtSettings::cssn_n, 1, &AtSettings::cssn_m, 1>},
    {"+COLP", int_setting<&AtSettings::colp, 0, 1>},
    {"+JVOCCH", int_setting<&AtSettings::jvocch, 0, 3>},
};

const ControlRow kControls[] = {
    {"call",
     "call incoming|waiting <number>|withheld  (a call from the far end; it waits while another is in progress), "
     "call alert|answer|reject|busy  (the far end of the outgoing call; busy only while it dials: BUSY), "
     "call busy <number>|none  (dials to that number end with BUSY / no number busy), "
     "call hangup [id]  (the far end ends it: NO CARRIER), "
     "call progress auto|manual  (outgoing calls reach active by themselves or wait for the far end)",
     control_call},
};

}  // namespace

extern const ServiceArea voice_area = {"voice", kCommands, kControls, voice_status};

}  // namespace modemsim
