// Notes and bookmarks of an open book over the scripted kit and a real store: items, order,
// loading every form a note may come in, changes, removal, snippets.
#include <gtest/gtest.h>

#include <memory>

#include "MarksTestSupport.h"
#include "NoteParams.h"
#include "ObjectTypes.h"
#include "Product.h"
#include "VeskU_AnnotationCollection.h"
#include "VeskU_BookmarkCollection.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentProduct.h"
#include "VeskU_GlueNames.h"
#include "VeskU_PositionData.h"

namespace {

using markstest::PageStart;
using markstest::StoredNote;

const char kEan[] = "9780000000401";

// The scripted kit's location strings are plain decimal offsets, so a test can name a place by
// number.
std::string at(int64_t offset) {
    return std::to_string(offset);
}

class Marks : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        gluetest::FakeKitTest::SetUp();
        const std::string path = BookFile("marks.epub", markstest::FivePages());
        markstest::AddLibraryProduct(kEan, path);
        ReturnCode result(kReturnCode_OK, "", 0);
        m_document.reset(VeskU_Document::CreateFromEan(kEan, "", "", false, false, false, result));
        ASSERT_TRUE(m_document) << result.GetDescriptiveError();
    }

    dp::ref<dpdoc::Location> Loc(int64_t offset) {
        return m_document->getLocationFromBookmark(at(offset));
    }
    // A new note from offset a to b, added to the collection and the product.
    VeskU_AnnotationItem Add(VeskU_AnnotationCollection& notes, int64_t a, int64_t b,
                             const std::string& style = "solid:FF0000") {
        VeskU_AnnotationItem item;
        item[QZClient::AnnotationParams::style] = style;
        // AddOrdered takes the item by reference and fills it in, so the item returned carries the
        // index, names and positions it was given.
        EXPECT_TRUE(notes.AddOrdered(m_document.get(), Loc(a), Loc(b), item, kEan));
        return item;
    }
    std::vector<std::string> Order(VeskU_AnnotationCollection& notes) {
        std::vector<VeskU_AnnotationItem> items;
        notes.Copy(items);
        std::vector<std::string> ids;
        for (size_t i = 0; i < items.size(); ++i) {
            // Reading the order also checks that the indices run 0, 1, 2 without a gap, so the
            // tests using this need no separate check.
            EXPECT_EQ(static_cast<int>(i), items[i].m_index);
            ids.push_back(items[i].GetID());
        }
        return ids;
    }

    std::unique_ptr<VeskU_Document> m_document;
};

TEST_F(Marks, ItemsNameTheirRow) {
    // Two default items get different identifiers, while a copy keeps its source's and so names
    // the same row. An index of -1 means not yet placed in a collection.
    VeskU_AnnotationItem a, b;
    EXPECT_NE(a.GetID(), b.GetID());
    VeskU_AnnotationItem copy = a;
    EXPECT_EQ(a.GetID(), copy.GetID());
    EXPECT_EQ(-1, a.m_index);

    // A default StoredNote has no position data, so both positions come out at zero with empty
    // names, and building the item must not make a position record.
    const std::string id = markstest::AddStoredNote(kEan, StoredNote{});
    VeskU_AnnotationItem stored{QZClient::Annotation(id)};
    EXPECT_EQ(0.0, stored.m_startPosition.p);
    EXPECT_EQ(0.0, stored.m_endPosition.p);
    EXPECT_TRUE(stored.m_pageName.empty() && stored.m_chapterName.empty());
    EXPECT_TRUE(markstest::PositionRecord(id).empty());
    EXPECT_EQ("", stored.getStartOffset());  // makes the record, empty and linked
    EXPECT_FALSE(markstest::PositionRecord(id).empty());

    // The string holds a start at page 2.5 and an end at 3.25; the third value of the end, 2, must
    // read back as its sp2.
    const std::string placed = markstest::AddStoredNote(
        kEan,
        {"", "",
         VeskU_UpdateOrCreatePositionDataString("", {2.5, 7, 0}, {3.25, 1, 2}, "1", "Middle")});
    VeskU_AnnotationItem parsed{QZClient::Annotation(placed)};
    EXPECT_EQ(2.5, parsed.m_startPosition.p);
    EXPECT_EQ(2u, parsed.m_endPosition.sp2);
    EXPECT_EQ("1", parsed.m_pageName);
    EXPECT_EQ("Middle", parsed.m_chapterName);
}

// "underline:solid:red" shows that only the start of the style counts, and "soli:d" that the whole
// prefix must match, colon included.
TEST_F(Marks, StyleTestsAndTagCounts) {
    const std::pair<const char*, int> styles[] = {
        // 1 solid, 2 underline, 0 neither
        {"SOLID:FFEE00", 1}, {"solid:", 1}, {"underline:solid:red", 2},
        {"Underline:x", 2},  {"", 0},       {"soli:d", 0},
    };
    for (const auto& c : styles) {
        VeskU_AnnotationItem item;
        item[QZClient::AnnotationParams::style] = c.first;
        EXPECT_EQ(c.second == 1, VeskU_IsSolidAnnotation(item)) << c.first;
        EXPECT_EQ(c.second == 2, VeskU_IsUnderlineAnnotation(item)) << c.first;
    }
    std::list<QZClient::Annotation> notes;
    // The first string yields "work" and " home", the second "work" and "travel", the last
    // nothing; the empty pieces between commas are dropped.
    for (const char* tags : {",work,, home,", "work,travel", ""}) {
        QZClient::Annotation note{std::string()};
        note[QZClient::AnnotationParams::tags] = tags;
        notes.push_back(note);
    }
    // The map starts with 5 for "work" to show that counts are added to it: 5 plus one from each
    // of two notes gives 7.
    std::map<std::string, int> counts{{"work", 5}};
    VeskU_ExtractTagsFromAnnotations(notes, counts);
    EXPECT_EQ((std::map<std::string, int>{{" home", 1}, {"travel", 1}, {"work", 7}}), counts);
}

// Derives the expected value from each property's own constant name, so one that departs from the
// rule fails unless it is listed as an exception.
TEST_F(Marks, GlueNamesFollowTheRule) {
    const std::map<std::string, std::string> exceptions = {
        {"OBJECT_PROPERTY_NAME_XPOS", "x"},
        {"OBJECT_PROPERTY_NAME_YPOS", "y"},
        {"OBJECT_PROPERTY_NAME_RAW_XPOS", "rawX"},
        {"OBJECT_PROPERTY_NAME_RAW_YPOS", "rawY"},
        {"OBJECT_PROPERTY_STATECODE", "stateCode"},
        {"OBJECT_PROPERTY_COUNTRYCODE", "countryCode"},
        {"OBJECT_PROPERTY_NAME_TRANSFORM_A", "a"},
        {"OBJECT_PROPERTY_NAME_TRANSFORM_B", "b"},
        {"OBJECT_PROPERTY_NAME_TRANSFORM_C", "c"},
        {"OBJECT_PROPERTY_NAME_TRANSFORM_D", "d"},
        {"OBJECT_PROPERTY_NAME_TRANSFORM_E", "e"},
        {"OBJECT_PROPERTY_NAME_TRANSFORM_F", "f"},
        {"OBJECT_PROPERTY_NAME_DATE_CREATED", "date_created"},
        {"OBJECT_PROPERTY_NAME_ANNOTATION_COLOR", "color"},
    };
    int properties = 0;
    for (const VeskU_GlueName& name : VeskU_GlueNames()) {
        if (!name.property)
            continue;
        ++properties;
        std::string words = name.constant;
        // The longer prefix is tried first because it begins with the shorter one; 21 is its
        // length.
        const std::string prefix = words.compare(0, 21, "OBJECT_PROPERTY_NAME_") == 0
                                       ? "OBJECT_PROPERTY_NAME_"
                                       : "OBJECT_PROPERTY_";
        words.erase(0, prefix.size());
        std::string camel;
        bool upper = false;
        for (char c : words) {
            // An underscore is dropped and the letter after it keeps its capital, so PAGE_NUMBER
            // becomes pageNumber.
            if (c == '_') {
                upper = true;
            } else {
                camel += upper ? c : static_cast<char>(tolower(c));
                upper = false;
            }
        }
        auto exception = exceptions.find(name.constant);
        EXPECT_EQ(exception == exceptions.end() ? camel : exception->second, *name.value)
            << name.constant;
    }
    EXPECT_EQ(94, properties);
    EXPECT_EQ(QZClient::BookmarkParams::startAbsRmsdk, OBJECT_PROPERTY_NAME_START_ABS_RMSDK);
    EXPECT_EQ(QZClient::AnnotationParams::color, OBJECT_PROPERTY_NAME_ANNOTATION_COLOR);
    EXPECT_EQ("Bookmark", CLASS_NAME_BOOOKMARK);
    EXPECT_EQ("RezaVadiz::synchronize_or_databaseupgrade",
              g_strSynchronizeAndUpgradeExclusiveThreadName);
    EXPECT_EQ("onDocumentCustomCss", EVENT_NAME_DOCUMENT_CUSTOM_CSS);
    EXPECT_EQ(94u + 11u + 15u + 28u, VeskU_GlueNames().size());
}

TEST_F(Marks, NotesStandInBookOrderAndMoveWhenUpdated) {
    VeskU_AnnotationCollection notes;
    // The notes are added at PageStart 3, 1, 1 and 2, so the book order checked below has to come
    // from AddOrdered.
    VeskU_AnnotationItem n3 = Add(notes, PageStart(3), PageStart(3) + 5);
    VeskU_AnnotationItem n1 = Add(notes, PageStart(1), PageStart(1) + 4);
    VeskU_AnnotationItem n1b = Add(notes, PageStart(1), PageStart(1) + 9);  // the same start
    VeskU_AnnotationItem n2 = Add(notes, PageStart(2) + 2, PageStart(2) + 6);
    // n1b was added after n1 at the same start, and the later one stands first.
    EXPECT_EQ((std::vector<std::string>{n1b.GetID(), n1.GetID(), n2.GetID(), n3.GetID()}),
              Order(notes));
    // Every form of a new note was filled in.
    EXPECT_EQ(at(PageStart(2) + 2), n2.getStartOffset());
    EXPECT_EQ(at(PageStart(2) + 6), n2.getEndOffset());
    EXPECT_EQ("1", n2.m_pageName);
    EXPECT_EQ("Middle", n2.m_chapterName);
    // The text runs from the start offset up to but not including the end: characters 2 to 5 of
    // "Gamma sits", counted from 0, are "mma ".
    EXPECT_EQ("mma ", n2.getValue("qz_highlightedText").getString());
    EXPECT_TRUE(VeskU_IsPositionDataString(n2.link().getName()));
    EXPECT_EQ(kEan, n2.getEan());

    // Unmoved: overwritten in place.
    n2[QZClient::AnnotationParams::note] = "changed";
    ASSERT_TRUE(notes.Update(m_document.get(), n2));
    EXPECT_EQ(2, n2.m_index);
    VeskU_AnnotationItem found;
    ASSERT_TRUE(notes.Find(n2.GetID(), found));
    EXPECT_EQ("changed", found.getNote());
    // Moved past two others: after them.
    n1b.m_startPosition = VeskU_PagePositionEx(m_document.get(), Loc(PageStart(3) + 8));
    n1b.m_endPosition = VeskU_PagePositionEx(m_document.get(), Loc(PageStart(3) + 12));
    ASSERT_TRUE(notes.Update(m_document.get(), n1b));
    EXPECT_EQ((std::vector<std::string>{n1.GetID(), n2.GetID(), n3.GetID(), n1b.GetID()}),
              Order(notes));
    // The test set only the positions, so Update has to derive the offset string and the
    // highlighted text from them again.
    EXPECT_EQ(at(PageStart(3) + 8), n1b.getStartOffset());
    EXPECT_EQ("mes ", n1b.getValue("qz_highlightedText").getString());

    VeskU_AnnotationItem stranger;
    EXPECT_FALSE(notes.Update(m_document.get(), stranger));
    EXPECT_EQ(4, notes.Count());
}

TEST_F(Marks, LookupsAndWalks) {
    VeskU_AnnotationCollection notes;
    VeskU_AnnotationItem a = Add(notes, PageStart(0), PageStart(0) + 3);
    VeskU_AnnotationItem b = Add(notes, PageStart(4), PageStart(4) + 3);
    VeskU_AnnotationItem out = a;
    EXPECT_FALSE(notes.GetAtPosition(-1, out));
    EXPECT_FALSE(notes.GetAtPosition(2, out));
    EXPECT_EQ(a.GetID(), out.GetID());  // unchanged
    ASSERT_TRUE(notes.GetAtPosition(1, out));
    EXPECT_EQ(b.GetID(), out.GetID());

    struct Walker : VeskU_INotesIteratorHelper {
        int count = -1;
        std::vector<int> seen;
        bool Count(int n) override {
            count = n;
            return true;
        }
        // Returning false ends the walk, so of the two notes only index 0 is seen, although Count
        // was told 2.
        bool Item(int index, const VeskU_AnnotationItem&) override {
            seen.push_back(index);
            return false;
        }
    } walker;
    notes.Iterate(&walker);
    EXPECT_EQ(2, walker.count);
    EXPECT_EQ(std::vector<int>{0}, walker.seen);

    // The author is set on b, an item outside the collection, and is found all the same because
    // copies share the row. The note without an author contributes the empty string.
    b["author"] = "Ann";
    std::set<std::string> authors;
    notes.FindAllAuthors(authors);
    EXPECT_EQ((std::set<std::string>{"", "Ann"}), authors);
}

// Takes three combinations of store and list in turn: the answer is true only where both hold the
// note.
TEST_F(Marks, RemovalGoesByTheStore) {
    VeskU_AnnotationCollection notes;
    VeskU_AnnotationItem a = Add(notes, PageStart(0), PageStart(0) + 3);
    VeskU_AnnotationItem b = Add(notes, PageStart(1), PageStart(1) + 3);
    markstest::Flush();
    VeskU_AnnotationItem removed;
    // Not in the store: kept in the list.
    VeskU_AnnotationItem unstored;
    EXPECT_FALSE(notes.Remove(m_document.get(), unstored.GetID(), removed));
    EXPECT_EQ(2, notes.Count());
    // In the store only: soft-deleted there.
    const std::string storedOnly = markstest::AddStoredNote(kEan, {at(5), at(9), ""});
    EXPECT_FALSE(notes.Remove(m_document.get(), storedOnly, removed));
    EXPECT_TRUE(markstest::Deleted(QZClient::ObjectTypes::Annotation, storedOnly));
    // In both.
    ASSERT_TRUE(notes.Remove(m_document.get(), a.GetID(), removed));
    EXPECT_EQ(a.GetID(), removed.GetID());
    EXPECT_EQ((std::vector<std::string>{b.GetID()}), Order(notes));
    std::list<QZClient::Annotation> live;
    QZClient::Product(kEan).getAnnotations(live);
    EXPECT_EQ(1u, live.size());
}

// Seven notes are stored and three load: one with offsets alone, one with position data alone, and
// one whose offsets the scripted kit does not resolve but whose position data it does.
TEST_F(Marks, LoadingTakesEveryFormANoteMayComeIn) {
    const std::string positionData = VeskU_UpdateOrCreatePositionDataString(
        "", {2.0, (3ull << 32) | 4, 0}, {2.0, (3ull << 32) | 9, 0}, "1", "Middle");
    const std::string plain =
        markstest::AddStoredNote(kEan, {at(PageStart(1)), at(PageStart(1) + 4), ""});
    const std::string offsetsMissing = markstest::AddStoredNote(kEan, {"", "", positionData});
    const std::string foreign = markstest::AddStoredNote(
        kEan, {"qzk1|e|7|3|0|x.xhtml", "qzk1|e|7|9|0|x.xhtml", positionData});
    const std::string nothing = markstest::AddStoredNote(kEan, {"", "", ""});
    const std::string damaged = markstest::AddStoredNote(kEan, {"", "", "{\"startPagePos\":"});
    // A finite but huge page number must be turned down, not converted into some location.
    const std::string huge = markstest::AddStoredNote(
        kEan,
        {"", "", VeskU_UpdateOrCreatePositionDataString("", {1e300, 0, 0}, {1e300, 1, 0}, "", "")});
    // Pages 77 and 78 parse well but do not exist in a five-page book.
    const std::string beyond = markstest::AddStoredNote(
        kEan,
        {"", "", VeskU_UpdateOrCreatePositionDataString("", {77.0, 0, 0}, {78.0, 0, 0}, "", "")});

    VeskU_AnnotationCollection notes;
    ASSERT_TRUE(notes.RetrieveFromDatabase(m_document.get()));
    std::vector<std::string> order = Order(notes);
    // Only the first place is checked by order. The other two notes share a start, so they are
    // looked up by identifier.
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ(plain, order[0]);
    VeskU_AnnotationItem item;
    ASSERT_TRUE(notes.Find(offsetsMissing, item));
    EXPECT_EQ(at(PageStart(2) + 4), item.getStartOffset());  // both written
    // The end position names the last character, at 9 on the page, while the end offset is one
    // past it, at 10; the highlighted text of this range is therefore "a sits".
    EXPECT_EQ(at(PageStart(2) + 10), item.getEndOffset());   // before the blank
    ASSERT_TRUE(notes.Find(foreign, item));
    EXPECT_EQ("qzk1|e|7|3|0|x.xhtml", item.getStartOffset());  // kept as stored
    EXPECT_EQ(positionData, item.link().getName());
    EXPECT_EQ("a sits", item.getValue("qz_highlightedText").getString());
    // Edited but not moved, it keeps the forms other devices read.
    item[QZClient::AnnotationParams::note] = "edited";
    ASSERT_TRUE(notes.Update(m_document.get(), item));
    EXPECT_EQ("qzk1|e|7|3|0|x.xhtml", item.getStartOffset());
    EXPECT_EQ(positionData, item.link().getName());
    // Left out, and nothing of them written.
    for (const std::string& id : {nothing, damaged, huge, beyond}) {
        EXPECT_FALSE(notes.Find(id, item)) << id;
        // Asking for the offsets through the item would have made a position record, so its
        // absence shows that the note was turned down without that.
        EXPECT_TRUE(markstest::PositionRecord(id).empty()) << id;
    }
    EXPECT_TRUE(markstest::LinkRecord(nothing).empty());

    // Loaded once; again only after Clear.
    EXPECT_FALSE(notes.RetrieveFromDatabase(m_document.get()));
    notes.Clear();
    EXPECT_EQ(0, notes.Count());
    ASSERT_TRUE(notes.RetrieveFromDatabase(m_document.get()));
    EXPECT_EQ(3, notes.Count());
}

// The first load may write, because the notes lack position data and the bookmark its page name
// and snippet. The second finds these filled in and must leave the rows unmarked, since a mark
// would send them to synchronisation again.
TEST_F(Marks, AReloadOfCompleteNotesChangesNoRow) {
    std::vector<std::string> ids;
    for (int page = 0; page < 5; ++page)
        ids.push_back(
            markstest::AddStoredNote(kEan, {at(PageStart(page) + 1), at(PageStart(page) + 6), ""}));
    const std::string bookmark = markstest::AddStoredBookmark(kEan, at(PageStart(3)));
    {
        VeskU_AnnotationCollection notes;
        VeskU_BookmarkCollection bookmarks;
        ASSERT_TRUE(notes.RetrieveFromDatabase(m_document.get()));
        ASSERT_TRUE(bookmarks.RetrieveFromDatabase(m_document.get()));
        // Proves that the helper notices a change, so the EXPECT_FALSE checks at the end mean
        // something.
        EXPECT_TRUE(markstest::RowChanged(QZClient::ObjectTypes::Bookmark, bookmark));
    }
    // Rows still marked by the first load would fail the checks below, so they are flushed before
    // the second.
    markstest::Flush();
    VeskU_AnnotationCollection notes;
    VeskU_BookmarkCollection bookmarks;
    ASSERT_TRUE(notes.RetrieveFromDatabase(m_document.get()));
    ASSERT_TRUE(bookmarks.RetrieveFromDatabase(m_document.get()));
    for (const std::string& id : ids) {
        EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::Annotation, id));
        EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::Link, markstest::LinkRecord(id)));
        EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::AnnotationPosition,
                                           markstest::PositionRecord(id)));
    }
    EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::Bookmark, bookmark));
}

// Judges the cost of opening a book with many notes by counting kit calls instead of measuring
// time.
TEST_F(Marks, ThousandsOfNotesConvertEachStartOnce) {
    // Complete notes, as a reopening finds them.
    const int count = 2000;
    std::vector<StoredNote> stored;
    for (int i = 0; i < count; ++i) {
        // The start depends on i modulo 20, giving at most 20 different places: i = 3 lies 1 past
        // PageStart(3), and i = 23 falls on the same spot. Many notes thus share a start, which is
        // why the order check at the end accepts equal neighbours.
        const int64_t start = PageStart(i % 5) + (i * 7) % 20;
        dp::ref<dpdoc::Location> from = Loc(start), to = Loc(start + 3);
        dpdoc::PagePosition a{}, b{};
        from->getPagePositionEx(&a);
        to->getPagePositionEx(&b);
        stored.emplace_back(at(start), at(start + 3),
                            VeskU_UpdateOrCreatePositionDataString("", a, b, "x", "y"));
    }
    markstest::AddStoredNotes(kEan, stored);
    // The set-up above made location calls of its own. Resetting the kit keeps them out of the
    // count, and the book has to be registered again.
    dpfake::FakeKit::reset();
    dpfake::FakeKit::addBook(gluetest::UrlOf(VeskU_AssetPathOfProduct(kEan)),
                             markstest::FivePages());
    VeskU_AnnotationCollection notes;
    ASSERT_TRUE(notes.RetrieveFromDatabase(m_document.get()));
    EXPECT_EQ(count, notes.Count());
    // Two calls for each note, one per end, make 4000; finding the insertion index must work on
    // locations already made.
    EXPECT_EQ(static_cast<size_t>(2 * count), gluetest::KitCalls("getLocationFromBookmark").size());
    EXPECT_TRUE(gluetest::KitCalls("getLocationFromPagePosition").empty());
    std::vector<VeskU_AnnotationItem> items;
    notes.Copy(items);
    for (size_t i = 1; i < items.size(); ++i)
        ASSERT_LE(items[i - 1].m_startPosition.Compare(items[i].m_startPosition, m_document.get()),
                  0);
}

// Five bookmarks are stored. The one with an empty string and the one in a form the kit does not
// resolve are left out, which leaves three.
TEST_F(Marks, BookmarksLoadOnlyWhereTheyResolve) {
    const std::string good = markstest::AddStoredBookmark(kEan, at(PageStart(2)));
    const std::string same = markstest::AddStoredBookmark(kEan, at(PageStart(2)));
    markstest::AddStoredBookmark(kEan, "");
    markstest::AddStoredBookmark(kEan, "qzk1|e|9|0|0|x.xhtml");
    // This one lies on the earlier page, so it comes first, and its stored snippet must survive
    // the load.
    const std::string kept = markstest::AddStoredBookmark(kEan, at(PageStart(1)), "my own words");
    VeskU_BookmarkCollection bookmarks;
    ASSERT_TRUE(bookmarks.RetrieveFromDatabase(m_document.get()));
    std::vector<VeskU_BookmarkItem> items;
    bookmarks.Copy(items);
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ(kept, items[0].GetID());
    EXPECT_EQ("my own words", items[0].getSnippet());
    // Equal places: the one placed later (in the store's order) first.
    std::list<QZClient::Bookmark> listed;
    QZClient::Product(kEan).getBookmarks(listed);
    std::vector<std::string> loadOrder;
    for (const QZClient::Bookmark& mark : listed) {
        if (mark.GetID() == good || mark.GetID() == same)
            loadOrder.push_back(mark.GetID());
    }
    ASSERT_EQ(2u, loadOrder.size());
    // The second to load is inserted ahead of the first, since the insertion index is the first
    // place not before the new one.
    EXPECT_EQ(loadOrder[1], items[1].GetID());
    EXPECT_EQ(loadOrder[0], items[2].GetID());
    EXPECT_EQ("1", items[2].getPageNumber());
    EXPECT_EQ("Gamma sits in the middle.", items[2].getSnippet().substr(0, 25));
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(static_cast<int>(i), items[i].m_index);

    VeskU_BookmarkItem removed;
    EXPECT_FALSE(bookmarks.Remove(m_document.get(), "no-such-bookmark", removed));
    ASSERT_TRUE(bookmarks.Remove(m_document.get(), kept, removed));
    EXPECT_TRUE(markstest::Deleted(QZClient::ObjectTypes::Bookmark, kept));
    bookmarks.Copy(items);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(0, items[0].m_index);
    EXPECT_EQ(1, items[1].m_index);
}

TEST_F(Marks, SnippetsHoldWholeCharactersAndReachOnFromTheLastPage) {
    dpfake::Book book;
    const std::string euro = "\xe2\x82\xac";  // 3 bytes
    std::string long_text;
    for (int i = 0; i < 120; ++i) long_text += euro;
    book.pages = {long_text, "Short last page of the book."};
    const std::string ean = "9780000000418";
    markstest::AddLibraryProduct(ean, BookFile("snip.epub", book));
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromEan(ean, "", "", false, true, false, result));
    ASSERT_TRUE(document);
    VeskU_BookmarkCollection bookmarks;
    auto add = [&](int64_t offset) {
        VeskU_BookmarkItem item;
        item[QZClient::BookmarkParams::startAbsRmsdk] = at(offset);
        EXPECT_TRUE(bookmarks.AddOrdered(
            document.get(), document->getLocationFromBookmark(at(offset)), item, true));
        return item.getSnippet();
    };
    // The text is 120 characters of 3 bytes. The 86th would end at byte 258, past the limit of
    // 256, so the cut comes at 85 times 3 = 255.
    EXPECT_EQ(std::string(long_text, 0, 255), add(0));  // 85 whole characters
    // The first page takes 120 offsets and one more lies between the pages, hence 121. No location
    // exists at p 2.0, so the lookup falls back to 1.9, which leaves out the last two of the
    // page's 28 characters.
    const int64_t last = 121;  // the last page's start: p 1.0, no page after it
    // To nine tenths of the page (the page's last tenth lies beyond).
    EXPECT_EQ("Short last page of the boo", add(last));
    // At the last tenth already: to the book's end.
    EXPECT_EQ("k.", add(last + 26));
    // A snippet the bookmark came with stays.
    VeskU_BookmarkItem given;
    given[QZClient::BookmarkParams::startAbsRmsdk] = at(3);
    given[QZClient::BookmarkParams::snippet] = "chosen words";
    // AddOrdered builds a snippet only when the item has none, so this text comes back unaltered
    // although the book has text at offset 3.
    EXPECT_TRUE(bookmarks.AddOrdered(document.get(), document->getLocationFromBookmark(at(3)),
                                     given, true));
    EXPECT_EQ("chosen words", given.getSnippet());
}

}  // namespace
