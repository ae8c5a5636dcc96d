// The SIM toolkit as the maker's own +J commands show it: the card's menu tree, and where the
// user is in it.
#ifndef OMBRIX_SIM_TOOLKIT_MODEL_H
#define OMBRIX_SIM_TOOLKIT_MODEL_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace modemsim {

// What the card's application shows. The tree is a menu:
//   {"title": "...", "items": [ITEM...]}
// and each item one of
//   {"label": "...", "menu": MENU}                      a sub-menu (SELECT ITEM)
//   {"label": "...", "display": "text"}                 a text to confirm (DISPLAY TEXT)
//   {"label": "...", "input": "prompt", "ucs2": false,  a question (GET INPUT); the answer is
//    "then": "Got %s"}                                   shown in "then", %s the text typed
//   {"label": "...", "sms": true}                       the card sends a message and ends
nlohmann::json default_toolkit_tree();

// Where a session is: nothing shown, a sub-menu, a display text or an input question.
enum class ToolkitScreen { Idle, SubMenu, Display, Input };

struct ToolkitModel {
    nlohmann::json tree = default_toolkit_tree();  // scenario: kept over power cycles
    ToolkitScreen screen = ToolkitScreen::Idle;
    std::vector<int> path;      // item indices from the main menu to the menu or item shown
    std::string last_input;     // the latest answer to a question, decoded to UTF-8
    int command_number = 1;     // of the next proactive command

    void power_on_defaults()
    {
        screen = ToolkitScreen::Idle;
        path.clear();
        command_number = 1;
    }
};

// An error text when `tree` is not a menu as above (labels and texts present, ids 1..n).
std::string toolkit_tree_error(const nlohmann::json &tree);

}  // namespace modemsim

#endif
