/*
 * Fills the store with notes and bookmarks for tests, reads single rows back and builds a small
 * fake book. The writers flush before they hand out identifiers, and the readers take those
 * identifiers to look at a row or at the records linked to it. The book and its page offsets both
 * come from one list of page texts, so they agree with each other.
 */
#include "MarksTestSupport.h"

#include <gtest/gtest.h>

#include "IDGen.h"
#include "Librarian.h"
#include "NoteParams.h"
#include "ObjectTypes.h"
#include "Product.h"
#include "RecordLinks.h"

namespace markstest {

namespace {

using QZInternal::Librarian;

const std::vector<std::string>& pages() {
    static const std::vector<std::string> texts = {
        "Alpha opens the book here.", "Beta continues with more words.",
        "Gamma sits in the middle.", "Delta comes near the end.", "Epsilon closes it all."};
    return texts;
}

}  // namespace

// Writes the rows directly through the Librarian, where AddStoredNote goes through Annotation.
// Position and link rows are made for each note whatever its strings hold, and the author is not
// written.
std::vector<std::string> AddStoredNotes(const std::string& ean,
                                        const std::vector<StoredNote>& notes) {
    std::vector<std::string> ids;
    {
        // One transaction: the link rows go to the file as they are made.
        Librarian::LibrarianAutoLockAndTransaction guard(true, true);
        Librarian& lib = guard;
        for (const StoredNote& note : notes) {
            const std::string id = idGen.GetID();
            lib[QZClient::ObjectTypes::Annotation][id][QZClient::AnnotationParams::ean] = ean;
            lib[QZClient::ObjectTypes::Annotation][id][QZClient::AnnotationParams::style] =
                note.style;
            const std::string position = idGen.GetID();
            lib[QZClient::ObjectTypes::AnnotationPosition][position]
               [QZClient::AnnotationPositionParams::startAbsOffset] = note.startOffset;
            lib[QZClient::ObjectTypes::AnnotationPosition][position]
               [QZClient::AnnotationPositionParams::endAbsOffset] = note.endOffset;
            lib.addLink(QZClient::ObjectTypes::Annotation, id,
                        QZClient::ObjectTypes::AnnotationPosition, position,
                        QZClient::LinkFields::rmsdkPostion);
            const std::string link = idGen.GetID();
            lib[QZClient::ObjectTypes::Link][link][QZClient::LinkParams::name] = note.positionData;
            lib.addLink(QZClient::ObjectTypes::Annotation, id, QZClient::ObjectTypes::Link, link,
                        QZClient::LinkFields::link);
            // Pushed in input order, so ids[i] belongs to notes[i].
            ids.push_back(id);
        }
    }
    // The guard's block has closed by now, so its transaction is over before the flush starts.
    Flush();
    return ids;
}

std::string AddStoredNote(const std::string& ean, const StoredNote& note) {
    QZClient::Annotation annotation{std::string()};
    annotation.setEan(ean);
    annotation[QZClient::AnnotationParams::style] = note.style;
    annotation["author"] = note.author;
    // One offset is enough to make the record, and both fields are then written: start "5" with an
    // empty end stores "5" and an empty string.
    if (!note.startOffset.empty() || !note.endOffset.empty()) {
        QZClient::AnnotationPosition position = annotation.position();
        position[QZClient::AnnotationPositionParams::startAbsOffset] = note.startOffset;
        position[QZClient::AnnotationPositionParams::endAbsOffset] = note.endOffset;
    }
    if (!note.positionData.empty())
        annotation.link()[QZClient::LinkParams::name] = note.positionData;
    Flush();
    return annotation.GetID();
}

std::string AddStoredBookmark(const std::string& ean, const std::string& location,
                              const std::string& snippet) {
    QZClient::Bookmark bookmark{std::string()};
    bookmark[QZClient::BookmarkParams::ean] = ean;
    bookmark[QZClient::BookmarkParams::startAbsRmsdk] = location;
    if (!snippet.empty())
        bookmark.setSnippet(snippet);
    Flush();
    return bookmark.GetID();
}

bool RowChanged(const std::string& table, const std::string& id) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    return lib[table][id].getIsModified();
}

// Searches by the same link field that AddStoredNotes passes to addLink; the two must stay in
// step.
std::string PositionRecord(const std::string& noteId) {
    return QZClient::RecordLinks::FirstChild(QZClient::ObjectTypes::Annotation, noteId,
                                             QZClient::LinkFields::rmsdkPostion);
}

std::string LinkRecord(const std::string& noteId) {
    return QZClient::RecordLinks::FirstChild(QZClient::ObjectTypes::Annotation, noteId,
                                             QZClient::LinkFields::link);
}

bool Deleted(const std::string& table, const std::string& id) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    // Only the exact text "1" counts as deleted.
    return lib[table][id]["qz_deleted"].getText() == "1";
}

dpfake::Book FivePages() {
    dpfake::Book book;
    book.pages = pages();
    // One name for each text in pages(): the page at index 2 is called "1".
    book.pageNames = {"i", "ii", "1", "2", "3"};
    book.toc = {
        {1, "Opening", PageStart(0)}, {1, "Middle", PageStart(2)}, {1, "End", PageStart(4)}};
    return book;
}

// Each page counts its text plus one. The first two texts have 26 and 31 characters, so
// PageStart(2) is 27 + 32 = 59. The page must not exceed 5, since a larger one would index past
// the list.
int64_t PageStart(int page) {
    int64_t at = 0;
    for (int i = 0; i < page; ++i) at += static_cast<int64_t>(pages()[i].size()) + 1;
    return at;
}

}  // namespace markstest
