// The stand-in's command line.
#include <gtest/gtest.h>

#include "TessalyApp.h"

namespace {

using Tessaly::Command;

// One table checks the kind and the message of each command line; the checks after it look at the
// parsed fields, which the table does not cover.
TEST(TessalyCommand, ParsesEachCommand) {
    struct Case {
        std::vector<std::string> args;
        Command::Kind kind;
        const char* error;  // part of the message for kBad
    };
    // The count of -n has a lower and an upper limit: 0 and 9999999 are refused with the same
    // message as a missing count.
    const Case cases[] = {
        {{}, Command::kResident, ""},
        {{"index", "a.epub", "dir"}, Command::kIndex, ""},
        {{"index", "--open", "9780000000001,,9780000000002", "a.pdf"}, Command::kIndex, ""},
        {{"index"}, Command::kBad, "needs a book"},
        {{"index", "--open"}, Command::kBad, "--open needs"},
        {{"index", "--frob", "a.pdf"}, Command::kBad, "unknown option --frob"},
        {{"index", "--", "--odd.pdf"}, Command::kIndex, ""},
        {{"search", "--phrase", "--notes", "-n", "3", "big", "dog"}, Command::kSearch, ""},
        {{"search", "-n", "0", "x"}, Command::kBad, "positive count"},
        {{"search", "-n", "9999999", "x"}, Command::kBad, "positive count"},
        {{"search", "-n"}, Command::kBad, "positive count"},
        {{"search"}, Command::kBad, "needs a word"},
        {{"list"}, Command::kList, ""},
        {{"list", "x"}, Command::kBad, "list takes no argument"},
        {{"remove", "9780000000001", "a.pdf"}, Command::kRemove, ""},
        {{"remove"}, Command::kBad, "needs a book's identifier or file"},
        {{"remove", "-f", "a.pdf"}, Command::kBad, "unknown option -f"},
        {{"remove", "--", "-f.pdf"}, Command::kRemove, ""},
        {{"update"}, Command::kUpdate, ""},
        {{"update", "--from-menu"}, Command::kUpdate, ""},
        {{"update", "now"}, Command::kBad, "unknown option now"},
        {{"frob\n"}, Command::kBad, "unknown command frob\\x0a"},
        {{"help"}, Command::kHelp, ""},
    };
    for (const Case& c : cases) {
        const Command command = Tessaly::ParseCommand(c.args);
        // The first case has no arguments, so args[0] may be read only after the check for empty.
        EXPECT_EQ(c.kind, command.kind) << (c.args.empty() ? "(none)" : c.args[0]);
        // The expected text may stand anywhere in the message, so the words around it can change
        // without breaking a case.
        EXPECT_NE(command.error.find(c.error), std::string::npos) << command.error;
    }
    const Command index =
        Tessaly::ParseCommand({"index", "--open", "9780000000001,,9780000000002", "a.pdf"});
    // The empty item between the two commas is dropped, so three comma-separated items give two
    // identifiers.
    EXPECT_EQ((std::vector<std::string>{"9780000000001", "9780000000002"}), index.open);
    EXPECT_EQ(std::vector<std::string>{"a.pdf"}, index.books);
    const Command search =
        Tessaly::ParseCommand({"search", "--phrase", "--notes", "-n", "3", "big", "dog"});
    EXPECT_TRUE(search.phrase && search.notes);
    EXPECT_EQ(3, search.count);
    EXPECT_EQ((std::vector<std::string>{"big", "dog"}), search.words);
    EXPECT_TRUE(Tessaly::ParseCommand({"update", "--from-menu"}).fromMenu);
    // Identifiers and files share one list and keep the order of the command line.
    EXPECT_EQ((std::vector<std::string>{"9780000000001", "a.pdf"}),
              Tessaly::ParseCommand({"remove", "9780000000001", "a.pdf"}).books);
    // After -- a word that begins with a dash is taken as a book; without it, -f is refused as an
    // unknown option.
    EXPECT_EQ(std::vector<std::string>{"-f.pdf"},
              Tessaly::ParseCommand({"remove", "--", "-f.pdf"}).books);
}

TEST(TessalyCommand, OneLineEscapesControls) {
    // Newline, escape and delete each become \x and two lower-case hex digits, so a name can
    // neither break the line nor steer the terminal. The two-byte é passes unchanged, so bytes
    // above 0x7f must not be taken for controls.
    EXPECT_EQ("qz://a\\x0ab\\x1b[2J\\x7f é", Tessaly::OneLine("qz://a\nb\x1b[2J\x7f é"));
}

}  // namespace
