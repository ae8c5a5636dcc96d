// The SIM toolkit through the maker's own commands: the modem runs the card's application and
// shows each proactive command (TS 102 223 BER-TLV, upper-case hex from the tag D0) in its own
// unsolicited lines; the host answers with selection, input, confirmation and back commands.
#include "toolkit_model.h"

#include "command_helpers.h"
#include "service_area.h"
#include "ussd_model.h"

#include <cstdio>

namespace modemsim {

namespace {

// The modem's reactions come a moment after its OK, as the card takes its time.
constexpr int kCardDelayMs = 50;

// ---- proactive commands ----------------------------------------------------------------------

void tlv(std::string &out, unsigned char tag, const std::string &value)
{
    out += static_cast<char>(tag);
    if (value.size() >= 128) out += static_cast<char>(0x81);  // BER two-byte length form
    out += static_cast<char>(value.size());
    out += value;
}

bool is_ascii(const std::string &s)
{
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// TS 102 223 annex: an alpha identifier in the GSM default alphabet, or UCS2 behind 0x80.
std::string alpha(const std::string &text) { return is_ascii(text) ? text : "\x80" + ucs2_bytes(text); }
// A text string object's value: coding scheme 04 (8-bit) or 08 (UCS2), then the text.
std::string text_string(const std::string &text) { return is_ascii(text) ? "\x04" + text : "\x08" + ucs2_bytes(text); }

std::string proactive(ModemState &m, unsigned char type, unsigned char qualifier, const std::string &objects)
{
    std::string body;
    tlv(body, 0x81, std::string{static_cast<char>(m.toolkit.command_number++ & 0xFF), static_cast<char>(type),
                                static_cast<char>(qualifier)});
    tlv(body, 0x82, "\x81\x82");  // from the UICC to the terminal
    body += objects;
    std::string cmd;
    tlv(cmd, 0xD0, body);
    return upper_hex(cmd);
}

std::string menu_objects(const nlohmann::json &menu)
{
    std::string objects;
    tlv(objects, 0x85, alpha(menu.value("title", "")));
    int id = 1;
    for (const nlohmann::json &item : menu["items"])
        tlv(objects, 0x8F, static_cast<char>(id++) + alpha(item.value("label", "")));
    return objects;
}

std::string set_up_menu(ModemState &m) { return proactive(m, 0x25, 0x00, menu_objects(m.toolkit.tree)); }

// ---- the tree --------------------------------------------------------------------------------

// The menu at the end of `path` (each step an item holding a "menu"), or null.
const nlohmann::json *menu_at(const nlohmann::json &tree, const std::vector<int> &path, size_t steps)
{
    const nlohmann::json *menu = &tree;
    for (size_t i = 0; i < steps; ++i) {
        const nlohmann::json &items = (*menu)["items"];
        if (path[i] < 0 || static_cast<size_t>(path[i]) >= items.size() || !items[path[i]].contains("menu"))
            return nullptr;
        menu = &items[path[i]]["menu"];
    }
    return menu;
}

void end_session(ModemState &m)
{
    m.toolkit.screen = ToolkitScreen::Idle;
    m.toolkit.path.clear();
    m.emit("+JEND", kCardDelayMs);
}

// The card's answer to choosing item `id` (1..n) of the menu at the end of the current path.
AtReply choose(ModemState &m, size_t menu_steps, int id)
{
    const nlohmann::json *menu = menu_at(m.toolkit.tree, m.toolkit.path, menu_steps);
    if (menu == nullptr || id < 1 || static_cast<size_t>(id) > (*menu)["items"].size()) return bad_parameters();
    const nlohmann::json &item = (*menu)["items"][id - 1];
    m.toolkit.path.resize(menu_steps);
    m.toolkit.path.push_back(id - 1);
    if (item.contains("menu")) {
        m.toolkit.screen = ToolkitScreen::SubMenu;
        m.emit("+JSTI: " + proactive(m, 0x24, 0x00, menu_objects(item["menu"])), kCardDelayMs);
    } else if (item.contains("display")) {
        m.toolkit.screen = ToolkitScreen::Display;
        std::string objects;
        tlv(objects, 0x8D, text_string(item["display"].get<std::string>()));
        m.emit("+JDIST: " + proactive(m, 0x21, 0x81, objects), kCardDelayMs);  // wait for the user
    } else if (item.contains("input")) {
        m.toolkit.screen = ToolkitScreen::Input;
        const bool ucs2 = item.value("ucs2", false);
        std::string objects;
        tlv(objects, 0x8D, text_string(item["input"].get<std::string>()));
        tlv(objects, 0x91, std::string("\x01\x20", 2));  // response length 1..32
        // Qualifier bit 2: UCS2 input. The line ends with the response length object, whose
        // length byte "02" is the input code the host's library reads five from the end.
        m.emit("+JGINP: " + proactive(m, 0x23, ucs2 ? 0x02 : 0x00, objects), kCardDelayMs);
    } else {
        m.toolkit.screen = ToolkitScreen::Idle;
        m.emit("+JSMSR: 1", kCardDelayMs);
        end_session(m);
    }
    return AtReply::ok();
}

// ---- AT commands -----------------------------------------------------------------------------

// "+JSTM": the main menu as the SET UP MENU the card sent at start-up.
AtReply handle_jstm(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Action) return AtReply::error();
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    return AtReply::ok({"+JSTM: " + set_up_menu(m)});
}

// "+JSELM=<item>": the user chose an item of the main menu (the envelope MENU SELECTION).
AtReply handle_jselm(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    std::optional<int> id = single_int(c, 1, 255);
    if (c.form != AtForm::Set || !id) return bad_parameters();
    m.toolkit.path.clear();
    return choose(m, 0, *id);
}

// "+JSELI=<item>": the user chose an item of the sub-menu shown.
AtReply handle_jseli(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    std::optional<int> id = single_int(c, 1, 255);
    if (c.form != AtForm::Set || !id) return bad_parameters();
    if (m.toolkit.screen != ToolkitScreen::SubMenu) return AtReply::cme(kCmeOperationNotAllowed);
    return choose(m, m.toolkit.path.size(), *id);
}

// "+JDISTR": the user confirmed the text shown; the card ends the session.
AtReply handle_jdistr(ModemState &m, const AtCommand &c)
{
    if (c.form != AtForm::Action) return c.form == AtForm::Test ? AtReply::ok() : AtReply::error();
    if (m.toolkit.screen != ToolkitScreen::Display) return AtReply::cme(kCmeOperationNotAllowed);
    end_session(m);
    return AtReply::ok();
}

// UCS2 input as the host sends it: each character low byte first, in hex.
std::optional<std::string> ucs2_input_to_utf8(const std::string &hex)
{
    if (hex.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 4) {
        unsigned lo = 0, hi = 0;
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &lo) != 1 || std::sscanf(hex.substr(i + 2, 2).c_str(), "%2x", &hi) != 1)
            return std::nullopt;
        const unsigned u = hi << 8 | lo;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// "+JINPR=<code>,<text>": the answer to the question shown; 2 plain text, 3 UCS2 hex. The card
// shows what it made of it.
AtReply handle_jinpr(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Set) return AtReply::error();
    const size_t comma = c.args.find(',');
    if (comma == std::string::npos) return bad_parameters();
    const std::string code = c.args.substr(0, comma), text = c.args.substr(comma + 1);
    std::optional<std::string> input;
    if (code == "2") input = text;
    else if (code == "3") input = ucs2_input_to_utf8(text);
    if (!input) return bad_parameters();
    if (m.toolkit.screen != ToolkitScreen::Input) return AtReply::cme(kCmeOperationNotAllowed);
    m.toolkit.last_input = *input;
    const nlohmann::json *menu = menu_at(m.toolkit.tree, m.toolkit.path, m.toolkit.path.size() - 1);
    std::string then = menu ? (*menu)["items"][m.toolkit.path.back()].value("then", "%s") : "%s";
    if (size_t at = then.find("%s"); at != std::string::npos) then.replace(at, 2, *input);
    m.toolkit.screen = ToolkitScreen::Display;
    std::string objects;
    tlv(objects, 0x8D, text_string(then));
    m.emit("+JDIST: " + proactive(m, 0x21, 0x81, objects), kCardDelayMs);
    return AtReply::ok();
}

// "+JBK=1": back. From a nested sub-menu to its parent menu; from anything else the session ends.
AtReply handle_jbk(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    std::optional<int> v = single_int(c, 1, 1);
    if (c.form != AtForm::Set || !v) return bad_parameters();
    if (m.toolkit.screen == ToolkitScreen::SubMenu && m.toolkit.path.size() > 1) {
        m.toolkit.path.pop_back();
        const nlohmann::json *menu = menu_at(m.toolkit.tree, m.toolkit.path, m.toolkit.path.size());
        if (menu != nullptr) {
            m.emit("+JSTI: " + proactive(m, 0x24, 0x00, menu_objects(*menu)), kCardDelayMs);
            return AtReply::ok();
        }
    }
    end_session(m);
    return AtReply::ok();
}

// ---- control commands ------------------------------------------------------------------------

nlohmann::json control_stk_tree(ModemState &m, const std::vector<std::string> &args)
{
    if (args.size() != 1) return control_error("usage: stk-tree <json menu> | default");
    nlohmann::json tree = args[0] == "default" ? default_toolkit_tree() : nlohmann::json::parse(args[0], nullptr, false);
    if (std::string e = toolkit_tree_error(tree); !e.empty()) return control_error("stk-tree: " + e);
    m.toolkit.tree = std::move(tree);
    m.toolkit.screen = ToolkitScreen::Idle;
    m.toolkit.path.clear();
    return control_ok();
}

// The card by itself: a new main menu, a text to show, the end of a session, a message sent.
nlohmann::json control_stk_event(ModemState &m, const std::vector<std::string> &args)
{
    const char *usage = "usage: stk-event menu | display <text> | end | sms";
    if (args.empty()) return control_error(usage);
    if (args[0] == "menu" && args.size() == 1) {
        m.emit("+JSTM: " + set_up_menu(m));
    } else if (args[0] == "display" && args.size() == 2) {
        m.toolkit.screen = ToolkitScreen::Display;
        std::string objects;
        tlv(objects, 0x8D, text_string(args[1]));
        m.emit("+JDIST: " + proactive(m, 0x21, 0x81, objects));
    } else if (args[0] == "end" && args.size() == 1) {
        end_session(m);
    } else if (args[0] == "sms" && args.size() == 1) {
        m.emit("+JSMSR: 1");
    } else {
        return control_error(usage);
    }
    return control_ok();
}

nlohmann::json toolkit_status(const ModemState &m)
{
    static const char *const kScreens[] = {"idle", "menu", "display", "input"};
    return {{"stk_screen", kScreens[static_cast<int>(m.toolkit.screen)]},
            {"stk_path", m.toolkit.path},
            {"stk_last_input", m.toolkit.last_input}};
}

// ---- the tables ------------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+JSTM", handle_jstm},   {"+JSELM", handle_jselm}, {"+JSELI", handle_jseli}, {"+JDISTR", handle_jdistr},
    {"+JINPR", handle_jinpr}, {"+JBK", handle_jbk},
};

const ControlRow kControls[] = {
    {"stk-tree", "stk-tree <json menu>|default  (the card's menu tree; see toolkit_model.h)", control_stk_tree},
    {"stk-event", "stk-event menu|display <text>|end|sms  (the card speaks by itself)", control_stk_event},
};

std::string item_error(const nlohmann::json &item, int depth);

std::string menu_error(const nlohmann::json &menu, int depth)
{
    if (depth > 8) return "menus nested too deep";
    if (!menu.is_object() || !menu.contains("items") || !menu["items"].is_array()) return "a menu needs \"items\"";
    if (menu.contains("title") && !menu["title"].is_string()) return "a title is text";
    if (menu["items"].empty() || menu["items"].size() > 32) return "a menu has 1 to 32 items";
    for (const nlohmann::json &item : menu["items"])
        if (std::string e = item_error(item, depth); !e.empty()) return e;
    return "";
}

std::string item_error(const nlohmann::json &item, int depth)
{
    if (!item.is_object() || !item.contains("label") || !item["label"].is_string()) return "an item needs a \"label\"";
    if (item.contains("menu")) return menu_error(item["menu"], depth + 1);
    if (item.contains("display")) return item["display"].is_string() ? "" : "\"display\" is text";
    if (item.contains("input")) return item["input"].is_string() ? "" : "\"input\" is text";
    if (item.contains("sms")) return "";
    return "an item needs \"menu\", \"display\", \"input\" or \"sms\"";
}

}  // namespace

nlohmann::json default_toolkit_tree()
{
    return nlohmann::json::parse(R"({
        "title": "Toolkit",
        "items": [
            {"label": "Balance", "display": "Balance: 12.50 EUR"},
            {"label": "Services", "menu": {"title": "Services", "items": [
                {"label": "News", "display": "No news today"},
                {"label": "Top up", "input": "Voucher code", "then": "Voucher %s accepted"},
                {"label": "Name", "input": "Your name", "ucs2": true, "then": "Hello %s"}
            ]}},
            {"label": "Send report", "sms": true}
        ]
    })");
}

std::string toolkit_tree_error(const nlohmann::json &tree) { return menu_error(tree, 0); }

extern const ServiceArea toolkit_area = {"toolkit", kCommands, kControls, toolkit_status};

}  // namespace modemsim
