/*
 * Turns text into the steps of a reading run, either from command arguments or from the lines of a
 * stream. ParseReadArguments sorts arguments into options, book and raw step texts, while
 * ReadScriptLines splits a stream into lines; ParseReadScript then turns such a list into steps,
 * one ParseReadStep a line. What a step may look like is held in one table, verbs(), which gives
 * each verb its kind, the form of what follows and the bounds of its numbers. Failures are
 * reported by returning false with a message for the user, and nothing is printed here.
 */
#include "ReadScript.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "TessalyApp.h"

namespace Tessaly {

namespace {

// What follows a verb.
enum class Takes {
    kNothing,
    kCount,        // an optional count
    kNumber,       // one number
    kMaybeNumber,  // nothing or one number
    kPoint,        // two coordinates
    kTwoPoints,    // four coordinates
    kSize,         // width and height
    kText,         // a text (the rest of the line)
    // As kText, but nothing may follow either; the step's text is then empty.
    kMaybeText,
    // The rest of the line, as for a text, so a file name may hold blanks without quotes.
    kFile,
};

// One row of the table. The bounds are inclusive and hold for each number of the step; rows that
// take no number have 0 and 0, which are not looked at.
struct Verb {
    ReadStep::Kind kind;
    Takes takes;
    int low, high;  // the numbers' bounds
    const char* usage;
};

// Built on the first call and kept. A verb is found by its exact spelling, so \"Page\" is unknown.
// A new verb needs a row here and its line in ReadStepsHelp, which is written separately.
const std::map<std::string, Verb>& verbs() {
    static const int kSide = 16384;  // the largest view side, and coordinates within it
    static const std::map<std::string, Verb> table = {
        {"page", {ReadStep::kPage, Takes::kNumber, 1, 10000000, "page N"}},
        {"next", {ReadStep::kNext, Takes::kCount, 1, 1000000, "next [N]"}},
        {"previous", {ReadStep::kPrevious, Takes::kCount, 1, 1000000, "previous [N]"}},
        {"contents", {ReadStep::kContents, Takes::kMaybeNumber, 1, 1000000, "contents [N]"}},
        {"hit", {ReadStep::kHit, Takes::kNumber, 1, 1000000, "hit N"}},
        {"find", {ReadStep::kFind, Takes::kText, 0, 0, "find TEXT"}},
        {"find-back", {ReadStep::kFindBack, Takes::kText, 0, 0, "find-back TEXT"}},
        {"find-all", {ReadStep::kFindAll, Takes::kText, 0, 0, "find-all TEXT"}},
        {"clear", {ReadStep::kClear, Takes::kNothing, 0, 0, "clear"}},
        {"select", {ReadStep::kSelect, Takes::kTwoPoints, -kSide, kSide, "select X1 Y1 X2 Y2"}},
        {"click", {ReadStep::kClick, Takes::kPoint, -kSide, kSide, "click X Y"}},
        {"move", {ReadStep::kMove, Takes::kPoint, -kSide, kSide, "move X Y"}},
        {"note", {ReadStep::kNote, Takes::kMaybeText, 0, 0, "note [TEXT]"}},
        {"underline", {ReadStep::kUnderline, Takes::kMaybeText, 0, 0, "underline [TEXT]"}},
        {"bookmark", {ReadStep::kBookmark, Takes::kMaybeText, 0, 0, "bookmark [NAME]"}},
        {"notes", {ReadStep::kNotes, Takes::kNothing, 0, 0, "notes"}},
        {"bookmarks", {ReadStep::kBookmarks, Takes::kNothing, 0, 0, "bookmarks"}},
        {"speak", {ReadStep::kSpeak, Takes::kFile, 0, 0, "speak FILE.wav"}},
        {"rate", {ReadStep::kRate, Takes::kNumber, 80, 450, "rate WPM"}},
        {"font", {ReadStep::kFont, Takes::kNumber, 1, 1000, "font SIZE"}},
        {"view", {ReadStep::kView, Takes::kSize, 16, kMaxViewSide, "view W H"}},
        {"png", {ReadStep::kPng, Takes::kFile, 0, 0, "png FILE"}},
        {"screen", {ReadStep::kScreen, Takes::kNothing, 0, 0, "screen"}},
    };
    return table;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        // Blanks at the end of the text leave an empty run here, which is not a word: \"page  12
        // \" gives \"page\" and \"12\".
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Accepts an optional minus and one to nine digits, within the bounds; \"-\", \"+5\" and \"1.5\"
// are refused, and `out` is then left as it was.
bool number(const std::string& word, int low, int high, int& out) {
    size_t digits = word[0] == '-' ? 1 : 0;
    // Nine digits make at most 999999999, which fits a 32-bit int, so neither strtol nor the cast
    // below can overflow.
    if (word.size() == digits || word.size() - digits > 9 ||
        word.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    const long value = std::strtol(word.c_str(), nullptr, 10);
    if (value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

// Takes blanks off both ends, and at the end also carriage returns, so a line ended by CR LF reads
// like any other.
std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && (blank(text[end - 1]) || text[end - 1] == '\r')) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

// Looks only at the verb: \"page x\" counts as a step here and is refused later by ParseReadStep.
// Text of several words must begin with the verb itself, so \" page 3\" with a leading blank does
// not count.
bool LooksLikeStep(const std::string& text) {
    const std::vector<std::string> w = words(text);
    return !w.empty() && verbs().count(w[0]) && (w.size() == 1 || text.find(w[0]) == 0);
}

// Checks the raw line, finds the verb's row and reads what follows in the form the row asks for.
// Until the verb is known `step` is untouched; after that a failure may leave it partly filled, so
// it is of use only when the result is true.
bool ParseReadStep(const std::string& line, ReadStep& step, std::string& error) {
    if (line.size() > kMaxStepBytes) {
        error = "longer than " + std::to_string(kMaxStepBytes) + " bytes";
        return false;
    }
    // Taken as unsigned so that the bytes of UTF-8 text, 0x80 and up, pass; as signed chars they
    // could be negative and count as below 0x20.
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
            error = "a control character in the step";
            return false;
        }
    }
    const std::string text = trimmed(line);
    const std::vector<std::string> w = words(text);
    if (w.empty()) {
        error = "an empty step";
        return false;
    }
    auto found = verbs().find(w[0]);
    if (found == verbs().end()) {
        error = "unknown step \"" + OneLine(w[0]) + "\"";
        return false;
    }
    const Verb& verb = found->second;
    step = ReadStep();
    step.kind = verb.kind;
    step.source = text;
    // The text is trimmed, so it starts with the verb and cutting off the verb's length leaves
    // what follows. Blanks inside are kept: \"find a  b\" looks for \"a  b\" with both blanks,
    // which joining the words again would lose.
    const std::string rest = trimmed(text.substr(w[0].size()));
    const size_t args = w.size() - 1;
    // Returns false so that a case can report and fail in one expression. The usage is added to
    // the reason: \"clear 1\" gives \"nothing may follow (clear)\".
    auto bad = [&](const std::string& why) {
        error = why + " (" + verb.usage + ")";
        return false;
    };
    // Wants exactly `count` numbers, each within the row's bounds, and appends them in the order
    // written. \"page 0\" fails with \"0\" is no number from 1 to 10000000.
    auto numbers = [&](size_t count) {
        if (args != count)
            return bad(count == 1 ? "one number expected"
                                  : std::to_string(count) + " numbers expected");
        for (size_t i = 1; i <= count; ++i) {
            int value = 0;
            if (!number(w[i], verb.low, verb.high, value))
                return bad("\"" + OneLine(w[i]) + "\" is no number from " +
                           std::to_string(verb.low) + " to " + std::to_string(verb.high));
            step.numbers.push_back(value);
        }
        return true;
    };
    switch (verb.takes) {
        case Takes::kNothing:
            return args == 0 || bad("nothing may follow");
        case Takes::kCount:
            if (args == 0) {
                // A missing count is stored as 1, so \"next\" and \"next 1\" give the same step.
                // For kMaybeNumber the list stays empty instead, which keeps \"contents\" apart
                // from \"contents 1\".
                step.numbers.push_back(1);
                return true;
            }
            return numbers(1);
        case Takes::kNumber:
            return numbers(1);
        case Takes::kMaybeNumber:
            return args == 0 || numbers(1);
        case Takes::kPoint:
        case Takes::kSize:
            return numbers(2);
        case Takes::kTwoPoints:
            return numbers(4);
        case Takes::kText:
            if (rest.empty())
                return bad("a text expected");
            step.text = rest;
            return true;
        case Takes::kMaybeText:
            step.text = rest;
            return true;
        case Takes::kFile:
            if (rest.empty())
                return bad("a file expected");
            step.text = rest;
            return true;
    }
    // Each form above returns by itself; this gives the function a result for a value outside the
    // enumeration.
    return bad("not understood");
}

// Stops at the first bad line. The steps before it stay in `steps`, so the list is to be used only
// when the result is true.
bool ParseReadScript(const std::vector<std::string>& lines, std::vector<ReadStep>& steps,
                     std::string& error) {
    steps.clear();
    size_t number = 0;
    for (const std::string& line : lines) {
        // Counted before blank lines and comments are skipped, so the number in a message is the
        // line's place in the input: after a comment and an empty line, the first step is step 3.
        ++number;
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        // Tested only for a line that would add a step, so comments and blank lines do not use up
        // the limit.
        if (steps.size() == kMaxSteps) {
            error = "more than " + std::to_string(kMaxSteps) + " steps";
            return false;
        }
        ReadStep step;
        std::string why;
        if (!ParseReadStep(line, step, why)) {
            error =
                "step " + std::to_string(number) + " (" + OneLine(text.substr(0, 80)) + "): " + why;
            return false;
        }
        steps.push_back(step);
    }
    return true;
}

// Reads byte by byte and checks the limits on the way, so an overlong stream is given up early
// instead of being held in memory whole.
bool ReadScriptLines(FILE* in, std::vector<std::string>& lines, std::string& error) {
    lines.clear();
    std::string current;
    size_t total = 0;
    // An int, as fgetc returns, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(in)) != EOF) {
        if (++total > kMaxScriptBytes) {
            error = "the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes";
            return false;
        }
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
            // More lines than steps are let through because blank lines and comments are dropped
            // only later.
            if (lines.size() > kMaxSteps * 4) {
                error = "the script has too many lines";
                return false;
            }
            continue;
        }
        if (c == '\0') {
            error = "a NUL byte in the script, line " + std::to_string(lines.size() + 1);
            return false;
        }
        current += static_cast<char>(c);
    }
    // fgetc returns EOF for a failed read as well as at the end; without this test a script cut
    // short by an error would pass as complete.
    if (std::ferror(in)) {
        error = "the script could not be read";
        return false;
    }
    // A last line without a line end still counts, while a final line end adds no empty line:
    // \"a\\nb\" and \"a\\nb\\n\" both give two lines.
    if (!current.empty())
        lines.push_back(current);
    return true;
}

}  // namespace Tessaly

namespace Tessaly {

const char* ReadStepsHelp() {
    return "\n"
           "read: BOOK is an EAN of the library or a book's file; the steps come one an argument,\n"
           "or without any, one a line of standard input (read to its end first). --hit N opens\n"
           "at hit N of the last `tessaly search`, its words lit (BOOK may then be left out);\n"
           "--plugin shows the view through the reader plug-in. Points are view pixels from the\n"
           "top left. Steps:\n"
           "  page N | next [N] | previous [N] | contents [N] | hit N | screen\n"
           "  find TEXT | find-back TEXT | find-all TEXT | clear\n"
           "  select X1 Y1 X2 Y2 | click X Y | move X Y\n"
           "  note [TEXT] | underline [TEXT] | bookmark [NAME] | notes | bookmarks\n"
           "  speak FILE.wav | rate WPM | font SIZE | view W H | png FILE\n";
}

// Goes through all arguments for options first and splits the rest into book and steps afterwards,
// so --hit has its effect even when it stands after the steps. The steps are stored as raw text;
// their verbs and numbers are not checked here. The argument at index 0 is skipped.
bool ParseReadArguments(const std::vector<std::string>& arguments, Command& command) {
    command.kind = Command::kRead;
    Command::Read& read = command.read;
    std::vector<std::string> positional;
    bool options = true;  // anywhere until "--" (no step begins with '-')
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (options && a == "--") {
            options = false;
        } else if (options && a == "--plugin") {
            read.plugin = true;
        } else if (options && a == "--hit") {
            // The end is tested first, since the later tests read arguments[i]. At most six digits
            // keep the number within an int for atoi, and 0 is refused because a hit of 0 stands
            // for none below.
            if (++i == arguments.size() || arguments[i].empty() || arguments[i].size() > 6 ||
                arguments[i].find_first_not_of("0123456789") != std::string::npos ||
                std::atoi(arguments[i].c_str()) < 1) {
                command.error = "--hit needs a hit's number (from 1)";
                return false;
            }
            read.hit = std::atoi(arguments[i].c_str());
        } else if (options && a.size() > 1 && a[0] == '-') {
            command.error = "unknown option " + OneLine(a);
            return false;
        } else {
            positional.push_back(a);
        }
    }
    // The index of the first step: 1 when a book was taken, else 0. With --hit 3 and \"page 2\" no
    // book is set and \"page 2\" is the first step; with --hit 3 and \"notes.epub\" that is the
    // book, as it is no verb.
    size_t first = 0;
    // With a hit the book may be left out: then the first argument is already a step.
    if (!positional.empty() && !(read.hit > 0 && LooksLikeStep(positional[0])))
        read.book = positional[first++];
    if (read.book.empty() && read.hit == 0) {
        command.error = "read needs a book (an EAN of the library or a book's file)";
        return false;
    }
    read.steps.assign(positional.begin() + static_cast<long>(first), positional.end());
    for (const std::string& step : read.steps) {
        if (step.find('\n') != std::string::npos) {
            command.error = "a step argument holds a line end: give one step an argument";
            return false;
        }
    }
    return true;
}

}  // namespace Tessaly
