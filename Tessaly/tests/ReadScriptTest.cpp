// The read command's arguments and its step script: what each step takes, what is refused
// with which reason, and the bounds of a script read from a stream.
#include <gtest/gtest.h>

#include <cstdio>

#include "ReadScript.h"
#include "TessalyApp.h"

namespace {

using Tessaly::ReadStep;

// Drives the read command's parsers from tables and short texts, without opening a book.
// ParseReadStep turns one line into a kind with its numbers or text; ParseReadScript takes a list
// of lines, passes over blank ones and comments, and stops at the first bad one; ReadScriptLines
// cuts a stream into lines under limits of bytes and lines. ParseCommand sorts the program's
// arguments into a book, a hit and steps, which stay plain strings there. Refusals are mostly
// matched by a piece of their message, so changed wording can fail these tests.
TEST(ReadScript, EachStepWithWhatItTakes) {
    struct Case {
        const char* line;
        ReadStep::Kind kind;
        std::vector<int> numbers;
        const char* text;
    };
    // What may be left out differs by step: next and previous alone count as 1, while contents
    // alone keeps an empty list and so can be told from contents 7. Blanks around the parts are
    // dropped, but those inside a text stay, as in live  system; the carriage return of a Windows
    // line end goes too. select takes negative coordinates.
    const Case cases[] = {
        {"page 3", ReadStep::kPage, {3}, ""},
        {"  page   12  ", ReadStep::kPage, {12}, ""},
        {"next", ReadStep::kNext, {1}, ""},
        {"next 4", ReadStep::kNext, {4}, ""},
        {"previous", ReadStep::kPrevious, {1}, ""},
        {"contents", ReadStep::kContents, {}, ""},
        {"contents 7", ReadStep::kContents, {7}, ""},
        {"hit 2", ReadStep::kHit, {2}, ""},
        {"find live  system", ReadStep::kFind, {}, "live  system"},
        {"find-back the", ReadStep::kFindBack, {}, "the"},
        {"find-all R", ReadStep::kFindAll, {}, "R"},
        {"clear", ReadStep::kClear, {}, ""},
        {"select 10 20 300 -5", ReadStep::kSelect, {10, 20, 300, -5}, ""},
        {"click 1 2", ReadStep::kClick, {1, 2}, ""},
        {"move 0 0", ReadStep::kMove, {0, 0}, ""},
        {"note", ReadStep::kNote, {}, ""},
        {"note what \"this\" means", ReadStep::kNote, {}, "what \"this\" means"},
        {"underline see below", ReadStep::kUnderline, {}, "see below"},
        {"bookmark", ReadStep::kBookmark, {}, ""},
        {"bookmark chapter one\r", ReadStep::kBookmark, {}, "chapter one"},
        {"notes", ReadStep::kNotes, {}, ""},
        {"bookmarks", ReadStep::kBookmarks, {}, ""},
        {"speak /tmp/a b.wav", ReadStep::kSpeak, {}, "/tmp/a b.wav"},
        {"rate 450", ReadStep::kRate, {450}, ""},
        {"font 18", ReadStep::kFont, {18}, ""},
        {"view 612 792", ReadStep::kView, {612, 792}, ""},
        {"png out.png", ReadStep::kPng, {}, "out.png"},
        {"screen", ReadStep::kScreen, {}, ""},
    };
    for (const Case& c : cases) {
        // A fresh step for each case, so nothing from the last one can make a missing value look
        // right.
        ReadStep step;
        std::string error;
        ASSERT_TRUE(Tessaly::ParseReadStep(c.line, step, error)) << c.line << ": " << error;
        EXPECT_EQ(c.kind, step.kind) << c.line;
        EXPECT_EQ(c.numbers, step.numbers) << c.line;
        EXPECT_EQ(c.text, step.text) << c.line;
    }
}

TEST(ReadScript, BadStepsAreRefusedWithTheirReason) {
    struct Case {
        std::string line;
        const char* reason;
    };
    // Names are matched with their case, and numbers must be whole: 3x is refused, not read as 3.
    // 99999999999 does not fit a 32-bit int and must not wrap into a valid page. The last line has
    // 5005 bytes against a limit of 4096.
    const Case cases[] = {
        {"", "an empty step"},
        {"   ", "an empty step"},
        {"turn 3", "unknown step \"turn\""},
        {"Page 3", "unknown step \"Page\""},
        {"page", "one number expected (page N)"},
        {"page 0", "\"0\" is no number from 1 to"},
        {"page -2", "is no number"},
        {"page 3 4", "one number expected"},
        {"page 3x", "\"3x\" is no number"},
        {"page 99999999999", "is no number"},
        {"next many", "is no number"},
        {"select 1 2 3", "4 numbers expected (select X1 Y1 X2 Y2)"},
        {"select 1 2 3 99999", "is no number from -16384 to 16384"},
        {"view 10 800", "\"10\" is no number from 16 to 4096"},
        {"rate 1000", "from 80 to 450"},
        {"find", "a text expected (find TEXT)"},
        {"png", "a file expected (png FILE)"},
        {"speak   ", "a file expected"},
        {"clear now", "nothing may follow (clear)"},
        {"notes 2", "nothing may follow"},
        {"find a\x01b", "a control character"},
        {"find " + std::string(5000, 'a'), "longer than 4096 bytes"},
    };
    for (const Case& c : cases) {
        ReadStep step;
        std::string error;
        EXPECT_FALSE(Tessaly::ParseReadStep(c.line, step, error)) << c.line;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.line << ": " << error;
    }
}

TEST(ReadScript, AScriptSkipsCommentsAndNamesItsFirstBadLine) {
    std::vector<ReadStep> steps;
    std::string error;
    ASSERT_TRUE(Tessaly::ParseReadScript({"# the third page", "", "page 3", "  ", "png p.png"},
                                         steps, error))
        << error;
    ASSERT_EQ(2u, steps.size());
    EXPECT_EQ(ReadStep::kPage, steps[0].kind);
    EXPECT_EQ("png p.png", steps[1].source);
    EXPECT_FALSE(Tessaly::ParseReadScript({"page 3", "# fine", "pages 4", "frob"}, steps, error));
    // The number counts the entries of the list, comment included, so pages 4 is the third. The
    // bad frob after it is not mentioned.
    EXPECT_EQ("step 3 (pages 4): unknown step \"pages\"", error);
    const std::vector<std::string> many(Tessaly::kMaxSteps + 1, "next");
    EXPECT_FALSE(Tessaly::ParseReadScript(many, steps, error));
    EXPECT_NE(std::string::npos, error.find("more than 10000 steps")) << error;
}

std::vector<std::string> linesOf(const std::string& text, bool& ok, std::string& error) {
    // The length is passed along, so a NUL byte inside the text reaches the reader. The stream
    // reads straight from the string's memory, which mode r leaves unchanged, and is closed before
    // the caller's text can go away.
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::vector<std::string> lines;
    ok = Tessaly::ReadScriptLines(in, lines, error);
    std::fclose(in);
    return lines;
}

TEST(ReadScript, AScriptFromAStreamIsBounded) {
    bool ok = false;
    std::string error;
    // The blank line is kept, so a line's place in the list matches its place in the script, and
    // the last line counts without a line end.
    EXPECT_EQ((std::vector<std::string>{"page 3", "", "png a.png"}),
              linesOf("page 3\n\npng a.png", ok, error));
    EXPECT_TRUE(ok);
    // The count of 16 is needed because a plain C string would end at the NUL: 7 bytes for the
    // first line, 9 for the second.
    linesOf(std::string("page 3\nfind a\0b\n", 16), ok, error);
    EXPECT_FALSE(ok);
    EXPECT_EQ("a NUL byte in the script, line 2", error);
    linesOf(std::string(Tessaly::kMaxScriptBytes + 1, 'x'), ok, error);
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, error.find("longer than")) << error;
    // With 10000 steps allowed this is 40002 line ends, and the limit on lines has to be the one
    // that stops them, not the one on bytes.
    linesOf(std::string(Tessaly::kMaxSteps * 4 + 2, '\n'), ok, error);
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, error.find("too many lines")) << error;
}

TEST(ReadScript, TheReadCommandsArguments) {
    using Tessaly::Command;
    struct Case {
        std::vector<std::string> args;
        Command::Kind kind;
        const char* book;
        bool plugin;
        // 0 means that no hit was given, so --hit 0 has to be refused.
        int hit;
        std::vector<std::string> steps;
        const char* error;
    };
    // A bare -- ends the options, which lets a book's name start with dashes. --hit takes the
    // argument after it, so --hit alone lacks its number. A line end inside an argument would
    // bring in a second step, and is refused.
    const Case cases[] = {
        {{"read", "book.pdf"}, Command::kRead, "book.pdf", false, 0, {}, ""},
        {{"read", "book.pdf", "page 3", "png a.png"},
         Command::kRead,
         "book.pdf",
         false,
         0,
         {"page 3", "png a.png"},
         ""},
        {{"read", "--plugin", "9780000000001", "next"},
         Command::kRead,
         "9780000000001",
         true,
         0,
         {"next"},
         ""},
        // The issue's order: the book, then the hit.
        {{"read", "book.epub", "--hit", "2", "png a.png"},
         Command::kRead,
         "book.epub",
         false,
         2,
         {"png a.png"},
         ""},
        // With a hit the book may be left out: the hit names it.
        {{"read", "--hit", "1", "png a.png"}, Command::kRead, "", false, 1, {"png a.png"}, ""},
        {{"read", "--hit", "1"}, Command::kRead, "", false, 1, {}, ""},
        {{"read", "--", "--odd.pdf"}, Command::kRead, "--odd.pdf", false, 0, {}, ""},
        {{"read"}, Command::kBad, "", false, 0, {}, "read needs a book"},
        {{"read", "--hit"}, Command::kBad, "", false, 0, {}, "--hit needs a hit's number"},
        {{"read", "--hit", "0", "a.pdf"}, Command::kBad, "", false, 0, {}, "--hit needs"},
        {{"read", "--hit", "x", "a.pdf"}, Command::kBad, "", false, 0, {}, "--hit needs"},
        {{"read", "--zoom", "a.pdf"}, Command::kBad, "", false, 0, {}, "unknown option --zoom"},
        {{"read", "a.pdf", "page 3\npng a.png"}, Command::kBad, "", false, 0, {}, "one step an"},
    };
    for (const Case& c : cases) {
        const Command command = Tessaly::ParseCommand(c.args);
        EXPECT_EQ(c.kind, command.kind) << c.args.size();
        EXPECT_NE(std::string::npos, command.error.find(c.error)) << command.error;
        // A refused command is judged by its kind and message alone; what was read up to then is
        // not looked at.
        if (c.kind != Command::kRead)
            continue;
        EXPECT_EQ(c.book, command.read.book);
        EXPECT_EQ(c.plugin, command.read.plugin);
        EXPECT_EQ(c.hit, command.read.hit);
        EXPECT_EQ(c.steps, command.read.steps);
    }
}

}  // namespace
