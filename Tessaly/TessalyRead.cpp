/*
 * Plays a script of reading steps against one book of the library and prints what the view shows
 * after them. RunRead reads and parses the whole script, checks the plug-in and fetches the kept
 * hits before it starts the stack; then it works out which book is meant, opens a ReadingSession
 * and hands the steps in order to a ReadRun. ReadRun turns a step into calls on the session's
 * reader or pointer events on its screen, settles the session and prints the outcome. The first
 * step that fails ends the run with status 1; a script that cannot be read or parsed gives 2.
 */
#include "TessalyRead.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "LastSearch.h"
#include "LibraryBooks.h"
#include "NoteParams.h"
#include "OmbrelModule.h"
#include "Product.h"
#include "ReadScript.h"
#include "ReaderLibrary.h"
#include "ReadingScreen.h"
#include "ReadingSession.h"
#include "SpeechEngine.h"
#include "VeskP_Speech.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "WaveFile.h"

namespace Tessaly {

namespace {

// How long reading one screen aloud may take, and how many boxes a line names.
const double kSpeakSeconds = 900;
const size_t kBoxesShown = 40;
// Note colours: highlights in the view's default highlight colour, underlines darker.
const char kHighlightColor[] = "#CBF9CB";
const char kUnderlineColor[] = "#2F6FB5";

// The text goes through OneLine first, so a title or a selection that spans several lines still
// prints within one line.
std::string quoted(const std::string& text) {
    return "\"" + OneLine(text) + "\"";
}

// At most about that many bytes of the text, cut where a character begins.
std::string shortText(const std::string& text, size_t bytes = 400) {
    if (text.size() <= bytes)
        return text;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back over them. With
    // a limit of 80 and a three-byte character at bytes 79 to 81, the cut goes from 80 to 79 and
    // the whole character is left out. The dots come on top of the limit.
    size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

// Position and size are rounded to whole numbers, as in "2 boxes: 10,20 300x18; 10,40 120x18". Of
// 43 boxes the first 40 are named and the line ends with "; 3 more"; an empty list gives "0
// boxes".
std::string boxesText(const std::vector<VeskU_BoundingBox>& boxes) {
    std::string out = std::to_string(boxes.size()) + (boxes.size() == 1 ? " box" : " boxes");
    for (size_t i = 0; i < boxes.size() && i < kBoxesShown; ++i) {
        const VeskU_BoundingBox& b = boxes[i];
        out += (i ? "; " : ": ") + std::to_string(std::lround(b.m_x)) + "," +
               std::to_string(std::lround(b.m_y)) + " " + std::to_string(std::lround(b.m_width)) +
               "x" + std::to_string(std::lround(b.m_height));
    }
    if (boxes.size() > kBoxesShown)
        out += "; " + std::to_string(boxes.size() - kBoxesShown) + " more";
    return out;
}

std::string locationText(const dp::ref<dpdoc::Location>& location) {
    if (!location)
        return "nowhere";
    // Held while the bookmark is made from the location; a missing location has been answered
    // before the lock is taken.
    VeskU_GlobalLock lock;
    return OneLine(location->getBookmark().str());
}

// Compares the bookmarks as text, so two different objects for one place count as the same, and so
// do two missing locations.
bool sameLocation(const dp::ref<dpdoc::Location>& a, const dp::ref<dpdoc::Location>& b) {
    return locationText(a) == locationText(b);
}

// Whether the location lies on the screen (its beginning included, its end not).
bool onScreen(VeskU_Reader& reader, const dp::ref<dpdoc::Location>& location) {
    dp::ref<dpdoc::Location> beginning, end;
    reader.GetCurrentScreenLocations(beginning, end);
    // A missing location counts as off the screen, which makes find navigate to its match rather
    // than stay.
    if (!location || !beginning || !end)
        return false;
    VeskU_GlobalLock lock;
    return beginning->compare(location) <= 0 && end->compare(location) > 0;
}

// Carries out the steps on a session that is already open. It keeps references to the session, its
// reader and the caller's hits, so these must outlive it. A step that returns false has set error
// and ends the run; finding nothing, or standing at the edge of the book already, is printed as a
// result and returns true.
class ReadRun {
  public:
    ReadRun(ReadingSession& session, const std::string& ean, const std::vector<KeptHit>& hits)
        : m_session(session), m_reader(session.reader()), m_ean(ean), m_hits(hits) {}

    void opened(bool placeStored) {
        std::printf("opened %s: %d pages, %s, view %d x %d, %s\n", quoted(TitleOf(m_ean)).c_str(),
                    m_reader.GetPageCount(),
                    m_reader.IsReflowable() ? "reflowable" : "fixed layout",
                    m_session.surface().width(), m_session.surface().height(),
                    placeStored ? "at its stored place" : "no place stored yet");
        screen();
    }

    // False with the reason.
    bool run(const ReadStep& step, std::string& error);

  private:
    void screen();
    // Called after a change and before its outcome is printed, so that the boxes, page and
    // location read back belong to the changed view.
    void settle() { m_session.settle(); }
    bool page(int number, std::string& error);
    bool move(int screens);
    bool contents(const ReadStep& step, std::string& error);
    bool hit(int rank, std::string& error);
    bool find(const std::string& text, bool back);
    bool findAll(const std::string& text);
    void clear();
    bool pointer(int type, int x, int y);
    void select(const ReadStep& step);
    void click(int x, int y);
    bool note(const std::string& text, bool underline, std::string& error);
    bool bookmark(const std::string& name, std::string& error);
    void notes();
    void bookmarks();
    bool speak(const std::string& path, std::string& error);
    bool png(const std::string& path, std::string& error);

    ReadingSession& m_session;
    HostedReader& m_reader;
    std::string m_ean;
    const std::vector<KeptHit>& m_hits;
};

void ReadRun::screen() {
    std::string chapter;
    m_reader.GetChapterTitleAtLocation(m_reader.GetCurrentLocation(), chapter);
    // The page index counts from 0, so index 11 prints as page 12. The quoted name after it is the
    // page's own label, which need not be that number.
    std::printf("screen: page %d of %d %s", m_reader.GetCurrentPageIndex() + 1,
                m_reader.GetPageCount(), quoted(m_reader.GetCurrentPageName()).c_str());
    if (!chapter.empty())
        std::printf(", chapter %s", quoted(chapter).c_str());
    std::printf(", at %s\n", locationText(m_reader.GetCurrentLocation()).c_str());
}

// The numbers are taken without a check of how many there are: the parser must have filled in one
// for a page, two for a click and four for a selection. Only contents accepts a step without a
// number.
bool ReadRun::run(const ReadStep& step, std::string& error) {
    const std::vector<int>& n = step.numbers;
    switch (step.kind) {
        case ReadStep::kPage:
            return page(n[0], error);
        case ReadStep::kNext:
            return move(n[0]);
        case ReadStep::kPrevious:
            // One signed count serves both directions: a previous step with the number 2 becomes
            // move(-2).
            return move(-n[0]);
        case ReadStep::kContents:
            return contents(step, error);
        case ReadStep::kHit:
            return hit(n[0], error);
        case ReadStep::kFind:
        case ReadStep::kFindBack:
            return find(step.text, step.kind == ReadStep::kFindBack);
        case ReadStep::kFindAll:
            return findAll(step.text);
        case ReadStep::kClear:
            clear();
            return true;
        case ReadStep::kSelect:
            select(step);
            return true;
        case ReadStep::kClick:
            click(n[0], n[1]);
            return true;
        case ReadStep::kMove:
            pointer(OMBREL_MOUSE_MOVED, n[0], n[1]);
            settle();
            std::printf("pointer at %d,%d\n", n[0], n[1]);
            return true;
        case ReadStep::kNote:
        case ReadStep::kUnderline:
            return note(step.text, step.kind == ReadStep::kUnderline, error);
        case ReadStep::kBookmark:
            return bookmark(step.text, error);
        case ReadStep::kNotes:
            notes();
            return true;
        case ReadStep::kBookmarks:
            bookmarks();
            return true;
        case ReadStep::kSpeak:
            return speak(step.text, error);
        case ReadStep::kRate:
            // The rate is set outside the reader and the view does not change, so this step
            // neither settles nor prints the screen.
            VeskP_Internal::SetSpeechRate(n[0]);
            std::printf("rate: %d words a minute\n", n[0]);
            return true;
        case ReadStep::kFont: {
            // The size printed is the one the reader returns, which need not be the one asked for.
            const double size = m_reader.SetFontSize(n[0]);
            settle();
            std::printf("font: %g%s\n", size,
                        m_reader.IsReflowable() ? "" : " (a fixed layout keeps its own)");
            screen();
            return true;
        }
        case ReadStep::kView:
            m_session.setViewSize(n[0], n[1]);
            settle();
            // Read back from the surface, so the line tells the size the view really has.
            std::printf("view: %d x %d\n", m_session.surface().width(),
                        m_session.surface().height());
            screen();
            return true;
        case ReadStep::kPng:
            return png(step.text, error);
        case ReadStep::kScreen:
            settle();
            screen();
            return true;
    }
    // The switch has no default: a kind without a case of its own ends up here and stops the run
    // as a failed step.
    error = "not a step";
    return false;
}

// Pages count from 1 in a script and from 0 in the reader. In a book of 120 pages, 120 goes to
// index 119 and 121 is refused. Only the upper end is checked here, so number must be at least 1.
bool ReadRun::page(int number, std::string& error) {
    const int count = m_reader.GetPageCount();
    if (number > count) {
        error = "page " + std::to_string(number) + " is past the end: the book has " +
                std::to_string(count) + " pages";
        return false;
    }
    m_reader.GotoPage(number - 1);
    settle();
    screen();
    return true;
}

bool ReadRun::move(int screens) {
    const bool forward = screens > 0;
    // Standing at the edge is no failure, so a script may ask for more screens than there are and
    // still go on. Only the starting place is tested: a move by five screens is handed to the
    // reader whole, even when fewer are left.
    if (forward ? m_reader.IsAtEnd() : m_reader.IsAtBeginning()) {
        std::printf("%s: already at the %s of the book\n", forward ? "next" : "previous",
                    forward ? "end" : "start");
        return true;
    }
    m_reader.AdvancePage(screens);
    settle();
    screen();
    return true;
}

bool ReadRun::contents(const ReadStep& step, std::string& error) {
    std::vector<VeskU_BookLocationItem> toc;
    m_reader.GetTOC(toc);
    // Without a number the step only lists the contents and the view stays where it is; the
    // numbers printed are the ones a later contents step takes.
    if (step.numbers.empty()) {
        std::printf("contents: %zu entries\n", toc.size());
        for (size_t i = 0; i < toc.size(); ++i) {
            // Level 1 is not indented and a deeper level adds two spaces, so level 3 gives 4. The
            // clamp keeps odd levels from giving a negative width and stops the indent at 16.
            const int indent = std::clamp(toc[i].m_level - 1, 0, 8) * 2;
            std::printf("  %zu. %*s%s\n", i + 1, indent, "", OneLine(toc[i].m_title).c_str());
        }
        return true;
    }
    const int entry = step.numbers[0];
    if (static_cast<size_t>(entry) > toc.size()) {
        error = "the contents have " + std::to_string(toc.size()) + " entries, no entry " +
                std::to_string(entry);
        return false;
    }
    // The reader's chapter index runs from 0 in step with the table of contents, so entry 3 is
    // index 2. The entry must be at least 1, both here and for the title below.
    m_reader.SetCurrentChapterIndex(entry - 1);
    settle();
    std::printf("contents %d: %s\n", entry,
                quoted(toc[static_cast<size_t>(entry - 1)].m_title).c_str());
    screen();
    return true;
}

bool ReadRun::hit(int rank, std::string& error) {
    const KeptHit* found = nullptr;
    // Hits are found by their rank, not by their place in the list.
    for (const KeptHit& kept : m_hits)
        if (kept.rank == rank)
            found = &kept;
    if (!found) {
        error = "the last search kept " + std::to_string(m_hits.size()) + " hits, no hit " +
                std::to_string(rank);
        return false;
    }
    // A run has one book open, so a hit of another book is refused rather than looked up in the
    // wrong text.
    if (found->ean != m_ean) {
        error = "hit " + std::to_string(rank) + " lies in " + quoted(TitleOf(found->ean)) +
                ", not in this book";
        return false;
    }
    // The kept excerpt, highlights and position are put back into the form the reader searches
    // with, so that it finds the words in the book as it is now. No section at all means that the
    // text no longer fits the hit.
    VeskU_SearchPositionData data;
    data.m_wstrText = found->excerpt;
    data.m_highlights = found->highlights;
    data.m_pagePosition = found->position;
    std::vector<VeskU_DocumentSection> sections;
    m_reader.GetHightlightLocations(data, sections);
    if (sections.empty()) {
        error = "the words of hit " + std::to_string(rank) +
                " are not in the book as it is now (index it again: tessaly index BOOK)";
        return false;
    }
    m_reader.AddNavigationHistory(sections.front().m_pStart);
    m_reader.NavigateToLocation(sections.front().m_pStart);
    settle();
    // The view has gone to the first section and settled before any is lit. The second settle
    // comes before the boxes are read, since the lighting itself changes them.
    for (const VeskU_DocumentSection& section : sections)
        m_reader.AddFindSelection(section.m_pStart, section.m_pEnd,
                                  g_HTMLDefaultFindHighlightColor);
    settle();
    std::printf("hit %d: %zu %s lit, %s\n", rank, sections.size(),
                sections.size() == 1 ? "word" : "words",
                boxesText(m_reader.GetFindSelectionBoxes()).c_str());
    screen();
    return true;
}

bool ReadRun::find(const std::string& text, bool back) {
    VeskU_FindParameters& params = m_reader.GetFindParameters();
    // The parameters stay in the reader from step to step. Only a different text marks them as
    // changed, so the same find given again, or turned round with find-back, goes on with the
    // search under way.
    if (params.m_strString != text) {
        params.m_strString = text;
        params.m_bParametersChanged = true;
    }
    params.m_bStartOnCurPage = true;
    VeskU_DocumentSection match;
    // No match is a result, not a failure. The step returns before the highlight is touched, so
    // that of an earlier match is not cleared here.
    if (!m_reader.Find(back, match)) {
        settle();
        std::printf("%s %s: no match\n", back ? "find-back" : "find", quoted(text).c_str());
        return true;
    }
    // The host shows the match: the screen goes there when it lies elsewhere.
    if (!onScreen(m_reader, match.m_pStart))
        m_reader.NavigateToLocation(match.m_pStart);
    settle();
    VeskU_Document* document = m_reader.GetDocument();
    // The earlier match's highlight goes first, so that the boxes printed below are not mixed with
    // it.
    m_reader.ClearFindHighlight();
    m_reader.AddFindHighlight(VeskU_PagePositionEx(document, match.m_pStart),
                              VeskU_PagePositionEx(document, match.m_pEnd),
                              g_HTMLDefaultFindHighlightColor);
    settle();
    std::printf("%s %s: page %d %s, %s\n", back ? "find-back" : "find", quoted(text).c_str(),
                m_reader.GetCurrentPageIndex() + 1, quoted(m_reader.GetCurrentPageName()).c_str(),
                boxesText(m_reader.GetFindSelectionBoxes()).c_str());
    return true;
}

bool ReadRun::findAll(const std::string& text) {
    // These are the parameters find uses too: after a find-all, a find for the same text sees no
    // new text and does not mark them as changed.
    VeskU_FindParameters& params = m_reader.GetFindParameters();
    params.m_strString = text;
    params.m_bParametersChanged = true;
    m_reader.FindAll();
    settle();
    std::printf("find-all %s: %s\n", quoted(text).c_str(),
                boxesText(m_reader.GetFindAllBoxes()).c_str());
    return true;
}

void ReadRun::clear() {
    m_reader.FindClear();
    m_reader.ClearFindHighlight();
    m_reader.ClearSelection();
    // Asked for once, after the three clears, so that nothing is painted that is about to go.
    m_reader.InvalidateAndRedrawWebKitArea(true);
    settle();
    std::printf("clear: no find, find-all or selection boxes\n");
}

// Sends a single event to the session's screen, in the view's coordinates, and does not settle:
// the callers send their whole gesture and settle once after it.
bool ReadRun::pointer(int type, int x, int y) {
    m_session.screen().pointer(type, VeskU_CoordinatesInfo{x, y});
    return true;
}

void ReadRun::select(const ReadStep& step) {
    const std::vector<int>& n = step.numbers;
    // As a hand does it: the pointer goes to the first point, presses, drags to the second and
    // lets go there.
    pointer(OMBREL_MOUSE_MOVED, n[0], n[1]);
    pointer(OMBREL_MOUSE_LEFT_DOWN, n[0], n[1]);
    // A drag event at the pressed point comes before the one at the far point, so the drag begins
    // where the button went down.
    pointer(OMBREL_MOUSE_DRAGGED, n[0], n[1]);
    pointer(OMBREL_MOUSE_DRAGGED, n[2], n[3]);
    pointer(OMBREL_MOUSE_LEFT_UP, n[2], n[3]);
    settle();
    dp::ref<dpdoc::Location> start, end;
    // What was selected is read back from the reader. Points that hit no text give a printed line
    // and the script goes on, but a note step after it then fails for want of a selection.
    if (!m_reader.GetSelection(&start, &end)) {
        std::printf("select: nothing selected between %d,%d and %d,%d\n", n[0], n[1], n[2], n[3]);
        return;
    }
    std::string text;
    m_reader.GetSelectionUtf8Text(text, start, end, 0);
    std::printf("selected %s: %s\n", quoted(shortText(text)).c_str(),
                boxesText(m_reader.m_selectionBoxes).c_str());
}

void ReadRun::click(int x, int y) {
    // Taken before the events are sent, since the comparison at the end tells by it whether the
    // click moved the view.
    const dp::ref<dpdoc::Location> before = m_reader.GetCurrentLocation();
    // Emptied first, so that what is printed below was told by this click and not by an earlier
    // one. When the view tells several things, the last is shown.
    m_session.news().clicks.clear();
    pointer(OMBREL_MOUSE_MOVED, x, y);
    pointer(OMBREL_MOUSE_LEFT_DOWN, x, y);
    pointer(OMBREL_MOUSE_LEFT_UP, x, y);
    settle();
    const std::vector<std::string>& clicks = m_session.news().clicks;
    std::printf("click %d,%d: %s\n", x, y,
                clicks.empty() ? "the view told nothing" : clicks.back().c_str());
    if (!sameLocation(before, m_reader.GetCurrentLocation()))
        screen();  // a link was followed
}

bool ReadRun::note(const std::string& text, bool underline, std::string& error) {
    dp::ref<dpdoc::Location> start, end;
    // The note goes over the selection the reader holds at this moment, usually left by a select
    // step before it.
    if (!m_reader.GetSelection(&start, &end)) {
        error = "no text is selected (select X1 Y1 X2 Y2 first)";
        return false;
    }
    std::string selected;
    m_reader.GetSelectionUtf8Text(selected, start, end, 0);
    VeskU_AnnotationItem item;
    item[QZClient::AnnotationParams::highlightedText] = selected;
    item[QZClient::AnnotationParams::style] = underline ? "underline:" : "solid:";
    item[QZClient::AnnotationParams::color] = underline ? kUnderlineColor : kHighlightColor;
    item[QZClient::AnnotationParams::note] = text;
    VeskU_Document* document = m_reader.GetDocument();
    {
        // The lock covers only the making of the two positions; the block ends it before AddNote
        // is called.
        VeskU_GlobalLock lock;
        item.m_startPosition = VeskU_PagePositionEx(document, start);
        item.m_endPosition = VeskU_PagePositionEx(document, end);
    }
    if (!m_reader.AddNote(item)) {
        error = "the note was not stored";
        return false;
    }
    settle();
    std::vector<VeskU_BoundingBox> boxes;
    // Asked for by the note's own ID, so the boxes are those of this note even where others
    // overlap it.
    m_reader.GetNoteBoundingBoxes(item.GetID(), boxes);
    std::printf("%s added over %s: %s\n", underline ? "underline" : "note",
                quoted(shortText(selected)).c_str(), boxesText(boxes).c_str());
    return true;
}

bool ReadRun::bookmark(const std::string& name, std::string& error) {
    // Asked before a bookmark is made: making one records its kind in the library already.
    std::vector<VeskU_BookmarkItem> here;
    if (m_reader.GetBookmarksOnCurrentScreen(here)) {
        error = "this screen has a bookmark already";
        return false;
    }
    VeskU_BookmarkItem item;
    const ReturnCode rc = m_reader.AddBookmarkOnCurrentScreen(name, item);
    // The reader may still give this answer after the question above; it is reported in the same
    // words.
    if (rc == kReturnCode_ScreenHasBookmark) {
        error = "this screen has a bookmark already";
        return false;
    }
    if (rc.failed()) {
        error = "the bookmark was not stored: " + rc.GetDescriptiveError();
        return false;
    }
    settle();
    std::printf("bookmark added on page %d %s\n", m_reader.GetCurrentPageIndex() + 1,
                quoted(m_reader.GetCurrentPageName()).c_str());
    return true;
}

void ReadRun::notes() {
    std::vector<VeskU_AnnotationItem> all;
    m_reader.GetNoteCollection(all);
    std::printf("notes: %zu\n", all.size());
    int number = 0;
    for (const VeskU_AnnotationItem& item : all) {
        // The highlighted text is cut at about 80 bytes to keep the list readable, while the
        // note's own text is printed in full, and only when there is one.
        const std::string highlighted =
            item.getValue(QZClient::AnnotationParams::highlightedText).getString();
        std::printf("  %d. %s, page %s: %s", ++number,
                    VeskU_IsUnderlineAnnotation(item) ? "underline" : "note",
                    quoted(item.m_pageName).c_str(), quoted(shortText(highlighted, 80)).c_str());
        if (!item.getNote().empty())
            std::printf(" - %s", quoted(item.getNote()).c_str());
        std::printf("\n");
    }
}

void ReadRun::bookmarks() {
    std::vector<VeskU_BookmarkItem> all;
    m_reader.GetBookmarkCollection(all);
    std::printf("bookmarks: %zu\n", all.size());
    int number = 0;
    for (const VeskU_BookmarkItem& item : all) {
        std::printf("  %d. page %s", ++number, quoted(item.getPageNumber()).c_str());
        if (!item.getName().empty())
            std::printf(", %s", quoted(item.getName()).c_str());
        std::printf("\n");
    }
}

bool ReadRun::speak(const std::string& path, std::string& error) {
    // Shared because the speech engine is given the file as its sink while this method goes on
    // using it.
    auto file = std::make_shared<WaveFile>(path);
    if (!file->opened(error))
        return false;
    ViewNews& news = m_session.news();
    // The words, the end flag and the sentences are reset before speaking starts. A screenEnd left
    // true by an earlier speak step would end the wait below at once, and old words would be
    // counted again.
    news.spokenWords.clear();
    news.screenEnd = false;
    m_reader.resetSentences();
    // The sink is in place before the first word is spoken and is taken away only after
    // StopSpeaking, before the file is finished.
    QZPlatform::SpeechEngine::shared().setSink(file);
    m_reader.StartSpeakingPage();
    // Waits until the sentences have run out or the view reports the end of the screen, whichever
    // comes first; false means the time limit passed.
    const bool done = ReadingSession::RunUntil(
        [&] { return m_reader.sentencesRanOut() || news.screenEnd; }, kSpeakSeconds);
    m_reader.StopSpeaking();
    QZPlatform::SpeechEngine::shared().setSink(nullptr);
    settle();
    if (!done) {
        // The file is finished after a time-out too. Its own error is dropped so that the time-out
        // stays the reason reported.
        std::string ignored;
        file->finish(ignored);
        error = "the screen was not read to its end in " + std::to_string(int(kSpeakSeconds)) +
                " seconds";
        return false;
    }
    if (!file->finish(error))
        return false;
    // The length is samples divided by rate: 44100 samples at 22050 Hz print as 2.0 s. A rate of 0
    // prints 0.0 instead of dividing by it.
    std::printf("speak: %zu words spoken into %s (%.1f s of audio at %d Hz)\n",
                news.spokenWords.size(), OneLine(path).c_str(),
                file->sampleRate() ? double(file->sampleCount()) / file->sampleRate() : 0.0,
                file->sampleRate());
    int number = 0;
    for (const ViewNews::Word& word : news.spokenWords)
        std::printf("  word %d %s: %s\n", ++number, quoted(word.text).c_str(),
                    boxesText(word.boxes).c_str());
    return true;
}

bool ReadRun::png(const std::string& path, std::string& error) {
    settle();
    ombrel::Bitmap shown(1, 1);
    // The file is written only when the drawing succeeded; whichever of the two fails leaves its
    // reason in error.
    if (!m_session.screen().draw(shown, error) || !WriteScreenPng(shown, path, error))
        return false;
    std::printf("png: %s (%d x %d)\n", OneLine(path).c_str(), shown.width(), shown.height());
    return true;
}

}  // namespace

std::string PlugInBundlePath(const QZPlatform::Bundle& bundle) {
    return bundle.path() + "/Contents/PlugIns/Ombrel.plugin";
}

// The argument is tried as an identifier first and as a file after that. ean is written only on
// success, which matters to RunRead, where an empty ean means that no book is settled yet.
bool ResolveBook(const std::string& book, std::string& ean, std::string& error) {
    ReaderLibrary library;
    const std::vector<std::string> eans = library.ProductEans();
    // An empty identifier never counts as a book, so a file without an entry falls through to the
    // error.
    auto live = [&eans](const std::string& candidate) {
        return !candidate.empty() && std::find(eans.begin(), eans.end(), candidate) != eans.end();
    };
    if (live(book)) {
        ean = book;
        return true;
    }
    // A file is the book of the entry that has it where it lies.
    const std::string entry = LibraryFiles().EntryOf(book);
    // An entry found for the file must also be among the library's products; having an entry is
    // not enough.
    if (live(entry)) {
        ean = entry;
        return true;
    }
    error = quoted(book) + " is no book of the library (tessaly index BOOK adds one)";
    return false;
}

int RunRead(const QZPlatform::Bundle& bundle, const Command& command,
            const std::function<bool()>& startStack) {
    const Command::Read& read = command.read;
    // The whole script first: a bad step is found before anything is opened.
    std::vector<std::string> lines = read.steps;
    std::string error;
    // Standard input is read only when the command line gave no steps.
    if (lines.empty() && !ReadScriptLines(stdin, lines, error)) {
        std::fprintf(stderr, "tessaly: %s\n", error.c_str());
        return 2;
    }
    std::vector<ReadStep> steps;
    if (!ParseReadScript(lines, steps, error)) {
        std::fprintf(stderr, "tessaly: %s\n", error.c_str());
        return 2;
    }
    std::string plugIn;
    if (read.plugin) {
        plugIn = PlugInBundlePath(bundle);
        // Loaded here so that a missing or unfit plug-in is reported before the stack starts; the
        // session is given only the path.
        const ombrel::LoadedModule module = ombrel::loadModule(plugIn);
        if (!module.table) {
            std::fprintf(stderr, "tessaly: no reader plug-in at %s: %s\n", plugIn.c_str(),
                         module.error.c_str());
            return 1;
        }
    }
    std::vector<KeptHit> hits;
    // Kept hits are needed here only for --hit, and reading them this early lets a failure end the
    // command before the stack starts.
    if (read.hit > 0 && !KeptHits(hits, error)) {
        std::fprintf(stderr, "tessaly: --hit %d: %s\n", read.hit, error.c_str());
        return 1;
    }
    if (!startStack())
        return 1;
    std::string ean;
    if (!read.book.empty() && !ResolveBook(read.book, ean, error)) {
        std::fprintf(stderr, "tessaly: %s\n", error.c_str());
        return 1;
    }
    if (read.hit > 0) {
        auto found = std::find_if(hits.begin(), hits.end(),
                                  [&](const KeptHit& hit) { return hit.rank == read.hit; });
        if (found == hits.end()) {
            std::fprintf(stderr, "tessaly: --hit %d: the last search kept %zu hits\n", read.hit,
                         hits.size());
            return 1;
        }
        // A book named on the command line goes before the hit's own. If the two differ, the named
        // book is opened and the opening hit step then fails, because the hit lies in another
        // book.
        if (ean.empty() && !ResolveBook(found->ean, ean, error)) {
            std::fprintf(stderr, "tessaly: --hit %d: its book is no longer in the library\n",
                         read.hit);
            return 1;
        }
    }
    // Asked before the session exists, so that the answer tells of an earlier reading and not of
    // this one.
    const bool placeStored = !QZClient::Product(ean).readingPosition().getRMSDKOffset().empty();
    ReadingSession session(ean, plugIn);
    if (!session.open(error)) {
        std::fprintf(stderr, "tessaly: %s could not be opened: %s\n", quoted(TitleOf(ean)).c_str(),
                     error.c_str());
        return 1;
    }
    ReadRun run(session, ean, hits);
    run.opened(placeStored);
    std::fflush(stdout);
    bool failed = false;
    std::vector<ReadStep> all = steps;
    if (read.hit > 0) {
        ReadStep opening;
        // The opening hit goes through the parser as text, such as "hit 3", so it has a source and
        // numbers like a script's own step and a failure is reported in the same way.
        ParseReadStep("hit " + std::to_string(read.hit), opening, error);
        // Put in front, so the script's own steps start from the hit.
        all.insert(all.begin(), opening);
    }
    for (size_t i = 0; i < all.size() && !failed; ++i) {
        if (!run.run(all[i], error)) {
            // What the step printed is flushed before the error is written, so the two streams
            // keep their order when they share a terminal or a file.
            std::fflush(stdout);
            std::fprintf(stderr, "tessaly: step %s failed: %s\n", quoted(all[i].source).c_str(),
                         error.c_str());
            failed = true;
        }
        std::fflush(stdout);
    }
    // Reached after a failed step as well; the session is told whether all the steps succeeded.
    session.close(!failed);
    return failed ? 1 : 0;
}

}  // namespace Tessaly
