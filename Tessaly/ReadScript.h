// The steps of `tessaly read`: one a line of standard input or one an argument, each a verb and
// its arguments, checked whole before the book is opened.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Tessaly {

struct ReadStep {
    enum Kind {
        kPage,       // page N: the book's page N (from 1)
        kNext,       // next [N]: N screens on
        kPrevious,   // previous [N]
        kContents,   // contents [N]: the table of contents, or its entry N (from 1)
        kHit,        // hit N: hit N of the last search, its words lit
        kFind,       // find TEXT: the next match from the screen or the last match
        kFindBack,   // find-back TEXT: the previous one
        kFindAll,    // find-all TEXT: every match of the screen, until clear
        kClear,      // clear: no find, find-all or selection boxes
        kSelect,     // select X1 Y1 X2 Y2: a drag from one point to the other
        kClick,      // click X Y
        kMove,       // move X Y: the pointer there, no button down
        kNote,       // note [TEXT]: a highlight note over the selection
        kUnderline,  // underline [TEXT]: an underline note over the selection
        kBookmark,   // bookmark [NAME]: the screen bookmarked
        kNotes,      // notes: the book's notes
        kBookmarks,  // bookmarks: the book's bookmarks
        kSpeak,      // speak FILE: the screen read aloud into a WAV file
        kRate,       // rate WPM: the speaking rate, 80 to 450 words a minute
        kFont,       // font SIZE: the font size of a reflowable book
        kView,       // view W H: the view's size
        kPng,        // png FILE: the screen as it shows
        kScreen,     // screen: where the view stands
    };
    Kind kind = kScreen;
    std::vector<int> numbers;
    std::string text;    // the find text, note text, bookmark name or file
    std::string source;  // the step as written
};

// The longest side of a view (a screen of 4096 x 4096 pixels is 64 MiB, and a step holds a few).
constexpr int kMaxViewSide = 4096;

// Longest step, most steps, most bytes of a script read from a stream.
constexpr size_t kMaxStepBytes = 4096;
constexpr size_t kMaxSteps = 10000;
constexpr size_t kMaxScriptBytes = 1 << 20;

// One step; false with the reason when it is none.
bool ParseReadStep(const std::string& line, ReadStep& step, std::string& error);

// Every step of the lines (blank lines and lines starting with '#' are skipped); false with
// "step N: reason" at the first bad one.
bool ParseReadScript(const std::vector<std::string>& lines, std::vector<ReadStep>& steps,
                     std::string& error);

// The lines of a stream, to its end; false with the reason past the bounds above.
bool ReadScriptLines(FILE* in, std::vector<std::string>& lines, std::string& error);

// The steps as `tessaly help` lists them.
const char* ReadStepsHelp();

// Whether the text begins with a step's verb (a word alone or followed by a blank).
bool LooksLikeStep(const std::string& text);

}  // namespace Tessaly
