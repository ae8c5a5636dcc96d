// rilc's help, completion, manual page and JSON view, driven through the functions rilc itself
// calls, with the real command table.
#include "tasks.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace rilc {
namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

const EnumName kRegistration[] = {{1, "registered, home"}, {2, "searching"}};
const Field kFields[] = {{"registration", "circuit-switched", kRegistration}, {"operator", "operator"}};

// What print and print_list write with --json, and what a capturing context keeps.
TEST(RilcJson, EnumeratedNumbersCarryTheirNamesAsTheReadableViewShowsThem)
{
    Connection unused;
    Options o;
    o.json_out = true;
    TaskContext ctx(unused, o);

    testing::internal::CaptureStdout();
    ctx.print(kFields, {{"registration", 1}, {"operator", "Ombrix"}});
    ctx.print(kFields, {{"registration", 7}, {"operator", nullptr}});  // a number the table does not name
    ctx.print(kFields, {{"registration", nullptr}});                   // no value at all
    ctx.print_list(kFields, json::array({{{"registration", 2}}}), "none");
    const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], R"({"registration":1,"registration_name":"registered, home","operator":"Ombrix"})");
    EXPECT_EQ(out[1], R"({"registration":7,"registration_name":null,"operator":null})");
    EXPECT_EQ(out[2], R"({"registration":null,"registration_name":null})");
    EXPECT_EQ(out[3], R"([{"registration":2,"registration_name":"searching"}])");

    // The readable view shows the same names.
    Options plain;
    TaskContext readable(unused, plain);
    testing::internal::CaptureStdout();
    readable.print(kFields, {{"registration", 1}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "circuit-switched:  1 (registered, home)\n");

    // Captured, nothing is printed and failures stay quiet.
    json kept;
    readable.capture(&kept);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    readable.print(kFields, {{"registration", 2}});
    fail(exits::kRefused, "not shown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kept, json({{"registration", 2}, {"registration_name", "searching"}}));
    readable.capture(nullptr);
}

TEST(RilcHelp, EveryTaskIsListedWithItsSummaryInOneColumn)
{
    const std::vector<std::string> out = lines_of(tasks_help());
    size_t column = std::string::npos;
    for (const TaskCommand *t : all_tasks()) {
        const std::string head = std::string("  rilc ") + t->usage;
        auto row = std::find_if(out.begin(), out.end(), [&](const std::string &l) { return l.rfind(head, 0) == 0; });
        ASSERT_NE(row, out.end()) << t->name << " is not listed";
        // The summary's first word, on the row or on the next line when the usage is long.
        const std::string first = std::string(t->summary).substr(0, std::string(t->summary).find(' '));
        std::string line = *row;
        size_t at = line.find(first, head.size());
        if (at == std::string::npos && row + 1 != out.end()) {
            line = *(row + 1);
            at = line.find_first_not_of(' ');
        }
        ASSERT_NE(at, std::string::npos) << t->name << ": no summary in\n" << *row;
        if (column == std::string::npos) column = at;
        EXPECT_EQ(at, column) << t->name << "'s summary is out of the column:\n" << line;
    }
    // Summaries wrap at the 80th column; only a usage too long for it stands alone on a longer line.
    const std::vector<const TaskCommand *> tasks = all_tasks();
    for (const std::string &l : out) {
        if (l.size() <= 80) continue;
        const bool usage_alone = std::any_of(tasks.begin(), tasks.end(),
                                             [&](const TaskCommand *t) { return l == std::string("  rilc ") + t->usage; });
        EXPECT_TRUE(usage_alone) << l;
    }
}

TEST(RilcHelp, ATasksHelpAndItsUsageErrorsPointToEachOther)
{
    const std::string help = task_help("listen");
    EXPECT_EQ(help.rfind("usage: rilc [options] listen [--count N] [--follow]\n", 0), 0u) << help;
    EXPECT_NE(help.find("--follow keeps listening"), std::string::npos) << help;
    EXPECT_EQ(task_help("no-such-task"), "");
    // A name with rows in two areas: both usages.
    const std::string sms = task_help("sms");
    EXPECT_NE(sms.find("usage: rilc [options] sms "), std::string::npos) << sms;
    EXPECT_NE(sms.find("\n       rilc [options] sms "), std::string::npos) << sms;

    // A usage error of the task being run ends with where to read more; other errors do not.
    set_current_task(find_task("radio"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fail(exits::kUsage, "usage: rilc radio [on|off]"), exits::kUsage);
    fail(exits::kRefused, "RADIO_POWER: RIL_E_GENERIC_FAILURE");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: usage: rilc radio [on|off]\nsee 'rilc help radio'\nerror: RADIO_POWER: RIL_E_GENERIC_FAILURE\n");
    set_current_task(nullptr);
}

// The words the completion offers come out of the usages of the table.
TEST(RilcCompletion, TaskNamesThenTheWordsTheirUsagesAllowThere)
{
    const std::string names = completions({});
    for (const TaskCommand *t : all_tasks())
        EXPECT_NE(names.find(std::string(t->name) + "\n"), std::string::npos) << t->name;
    EXPECT_EQ(completions({"radio"}), "off\non\n");          // radio [on|off]
    EXPECT_EQ(completions({"select"}), "auto\n");            // select [auto|<mcc-mnc>]
    EXPECT_EQ(completions({"stk"}), "back\ninput\nmenu\nok\nselect\n");  // menu|select <n>|input <text>|ok|back
    EXPECT_EQ(completions({"stk", "select"}), "");           // a number comes next
    EXPECT_EQ(completions({"pin"}), "change\n");             // pin <pin> | pin change <old> <new>
    EXPECT_EQ(completions({"help"}), names);
    EXPECT_EQ(completions({"help", "radio"}), "");
    EXPECT_EQ(completions({"no-such-task"}), "");
    const std::string sms = completions({"sms"});
    EXPECT_NE(sms.find("send\n"), std::string::npos) << sms;
    EXPECT_NE(sms.find("memory\n"), std::string::npos) << sms;
    EXPECT_EQ(sms.find("full\n"), std::string::npos) << "a word of the second place offered first:\n" << sms;
    EXPECT_EQ(completions({"sms", "memory"}), "available\nfull\n");
}

TEST(RilcManual, EveryTaskHasItsEntryAndNoLineIsTakenForARequest)
{
    const std::string page = manual_page("9.9.9", "options:\n  --json   for scripts\n.dotted line\n");
    const std::vector<std::string> out = lines_of(page);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], R"(.TH RILC 1 "" "ombrix 9.9.9" "User Commands")");
    for (const TaskCommand *t : all_tasks()) {
        std::string usage = t->usage;
        std::string escaped;
        for (char ch : usage) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(page.find(".B rilc " + escaped + "\n"), std::string::npos) << t->name;
    }
    // Text that begins with a dot would be read as a request: it is escaped.
    EXPECT_NE(page.find("\\&.dotted line\n"), std::string::npos) << page;
    const std::set<std::string> macros = {".TH", ".SH", ".TP", ".B", ".IP", ".PP", ".nf", ".fi", ".br"};
    for (const std::string &l : out) {
        if (!l.empty() && l[0] == '.') {
            EXPECT_EQ(macros.count(l.substr(0, l.find(' '))), 1u) << "not a macro: " << l;
        }
    }
}

}  // namespace
}  // namespace rilc
