// A product's annotations and bookmarks: listings, adding with its stamps, removal of the
// family, the searches and the bookmark's field map.
#include <gtest/gtest.h>

#include "LibraryTestSupport.h"
#include "Product.h"

using namespace QZClient;

namespace {

// Follows a product's annotations and bookmarks from creation to removal, through the object model
// on one side and the rows of the file on the other. Views write into the shared row cache; adding
// a mark through its product looks up the library item, fills in the EAN and the times, and
// commits the cache. Listings then pick marks by EAN and leave out deleted ones, while the
// searches go by whatever criteria they are given. Tests that need a state the model does not
// produce change the file directly after a flush.
const char* const kEan = "9781111111111";

class NotesTest : public librarytest::LibraryFixture {
  protected:
    // Keeps the order of the list, so comparing the result also checks the sorting.
    template <typename View>
    std::vector<std::string> ids(const std::list<View>& list) {
        std::vector<std::string> out;
        for (const View& view : list) {
            out.push_back(view.GetID());
        }
        return out;
    }
};

TEST_F(NotesTest, ListingsHoldLiveMarksOfTheProductInIdentifierOrder) {
    addProduct(kEan);
    Product product(kEan);
    // The lists start with an element of their own, to show that a listing appends and that
    // finding nothing leaves the list as it was.
    std::list<Annotation> notes{Annotation("kept")};
    std::list<Bookmark> marks{Bookmark("kept")};
    EXPECT_EQ(product.getAnnotations(notes), kReturnCode_NotFoundException);
    EXPECT_EQ(product.getBookmarks(marks), kReturnCode_NotFoundException);
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_EQ(marks.size(), 1u);

    QZInternal::Librarian& l = *lib;
    // n-b is written before n-a, so the expected order can only come from sorting by identifier.
    for (const char* id : {"n-b", "n-a", "n-deleted"}) {
        l["AnnotationV1"][id]["ean"] = kEan;
    }
    l["AnnotationV1"]["n-other"]["ean"] = "another";
    l["BookMarkV1"]["m-1"]["ean"] = kEan;
    flush();
    // Written straight to the file. The flush above has emptied the row cache, so no cached copy
    // can hide the change.
    storetest::RawDb(path).exec(
        "UPDATE AnnotationV1 SET qz_deleted = 1 WHERE qz_uid = 'n-deleted'");

    EXPECT_EQ(product.getAnnotations(notes), kReturnCode_OK);
    EXPECT_EQ(ids(notes), (std::vector<std::string>{"kept", "n-a", "n-b"}));
    EXPECT_EQ(product.getBookmarks(marks), kReturnCode_OK);
    EXPECT_EQ(ids(marks), (std::vector<std::string>{"kept", "m-1"}));

    // Every annotation of every product, deleted ones too.
    std::list<Annotation> all;
    EXPECT_EQ(Annotation::GetAllAnnotations(all), kReturnCode_OK);
    std::vector<std::string> allIds = ids(all);
    // Sorted here because the order of GetAllAnnotations is not part of what is checked.
    std::sort(allIds.begin(), allIds.end());
    EXPECT_EQ(allIds, (std::vector<std::string>{"n-a", "n-b", "n-deleted", "n-other"}));
}

TEST_F(NotesTest, NoAnnotationsAtAll) {
    storetest::LogCapture log;
    std::list<Annotation> all{Annotation("kept")};
    EXPECT_EQ(Annotation::GetAllAnnotations(all), kReturnCode_NotFoundException);
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(log.contains("No Annotations"));
}

TEST_F(NotesTest, AddingStampsEanAndEqualTimes) {
    addProduct(kEan);
    Product product(kEan);
    Annotation note("");
    note["note"] = "Call me Ishmael";
    note.position()["startAbsOffset"] = "start";
    Bookmark mark("");
    mark.setName("chapter one");
    // Must come before both adds: with the clock standing still, created and modified are equal
    // and known exactly.
    freezeClock(1700000000);
    EXPECT_EQ(product.AddAnnotation(note), kReturnCode_OK);
    EXPECT_EQ(product.AddBookmark(mark), kReturnCode_OK);

    for (const std::string table : {"AnnotationV1", "BookMarkV1"}) {
        SCOPED_TRACE(table);
        const std::string& id = table == "AnnotationV1" ? note.GetID() : mark.GetID();
        EXPECT_EQ(stored(table, id, "ean"), kEan);
        // The frozen 1700000000 seconds are stored in milliseconds, hence times 1000. The getters
        // divide again and return seconds, as checked below.
        EXPECT_EQ(stored(table, id, "created"), "1700000000000");
        EXPECT_EQ(stored(table, id, "modified"), "1700000000000");
        // Not sideloaded: neither flag written.
        EXPECT_EQ(stored(table, id, "qz_sideloaded"), "<NULL>");
    }
    EXPECT_EQ(stored("AnnotationV1", note.GetID(), "note"), "Call me Ishmael");
    EXPECT_EQ(stored("BookMarkV1", mark.GetID(), "name"), "chapter one");
    EXPECT_EQ(mark.getCreated(), 1700000000);
    EXPECT_EQ(mark.getModified(), 1700000000);
    // The position was written before the add, so its pending fields must have been committed
    // together with the note.
    EXPECT_EQ(note.position().getStartAbsOffset(), "start");
}

TEST_F(NotesTest, SideloadedProductsMarkTheirNotes) {
    addProduct(kEan, true);
    Product product(kEan);
    Annotation note("");
    Bookmark mark("");
    EXPECT_EQ(product.AddAnnotation(note), kReturnCode_OK);
    EXPECT_EQ(product.AddBookmark(mark), kReturnCode_OK);
    // The casts give both elements the common base type, without which the braced list would have
    // no single type to deduce.
    for (const UniqueObject* view :
         {static_cast<const UniqueObject*>(&note), static_cast<const UniqueObject*>(&mark)}) {
        EXPECT_TRUE((*view)["isSideLoaded"].getBool());
        EXPECT_TRUE((*view)["qz_sideloaded"].getBool());
    }
    // A product that is not sideloaded leaves a flag the caller set alone.
    addProduct("other-ean");
    Annotation flagged("");
    // Set before the add, to show that the flag is only ever raised from the product and not reset
    // to false.
    flagged["isSideLoaded"] = true;
    EXPECT_EQ(Product("other-ean").AddAnnotation(flagged), kReturnCode_OK);
    EXPECT_TRUE(flagged["isSideLoaded"].getBool());
}

// The lookup of the library item comes first and a deleted item counts as none. On failure the EAN
// and times stay unset, while what the caller wrote stays pending, so the call can be repeated
// once the item exists.
TEST_F(NotesTest, AddingWithoutLibraryItemChangesNothing) {
    storetest::LogCapture log;
    addProduct("deleted-ean");
    // Needs no WHERE, as the table holds a single item here.
    storetest::RawDb(path).exec("UPDATE LibraryItemV2 SET qz_deleted = 1");
    for (const char* ean : {kEan, "deleted-ean"}) {
        Bookmark mark("");
        mark.setSnippet("snippet");
        EXPECT_EQ(Product(ean).AddBookmark(mark), kReturnCode_DataStoreException);
        EXPECT_TRUE(log.contains(std::string("Can't find LibraryProductV2 with ean=") + ean));
        EXPECT_EQ(mark.getEan(), "");
        EXPECT_EQ(mark.getCreated(), 0);
        EXPECT_EQ(mark.getModified(), 0);
        EXPECT_EQ(mark.getSnippet(), "snippet");  // still pending in the cache
        Annotation note("");
        EXPECT_EQ(Product(ean).AddAnnotation(note), kReturnCode_DataStoreException);
        EXPECT_EQ(note.getEan(), "");
    }
    // Neither failed add has committed the bookmarks, which exist only in the row cache.
    EXPECT_EQ(rowCount("BookMarkV1"), 0);
}

// An add commits the whole shared cache, not just its own mark. Unfinished changes to unrelated
// records go to the file with it, and later reads load their rows anew.
TEST_F(NotesTest, AddingCommitsOtherPendingRecordsAndEmptiesTheCache) {
    addProduct(kEan);
    (*lib)["ListSyncV1"]["pending"]["name"] = "To read";
    EXPECT_EQ(Product(kEan).AddBookmark(Bookmark("")), kReturnCode_OK);
    EXPECT_EQ(stored("ListSyncV1", "pending", "name"), "To read");
    EXPECT_TRUE(lib->getTables().empty());
}

TEST_F(NotesTest, RemovingMarksTheFamilyAndKeepsLinks) {
    addProduct(kEan);
    Product product(kEan);
    Annotation note("");
    AnnotationPosition position = note.position();
    Link link = note.link();
    // The link row exists as soon as position() has been called, before the note itself is added.
    EXPECT_EQ(linkCount("AnnotationV1", note.GetID(), "rmsdkPostion", "AnnotationPostitionV1"), 1);
    EXPECT_EQ(product.AddAnnotation(note), kReturnCode_OK);
    // Taken as the lower bound for the stamps of the whole family. The comparison below allows
    // equality, because the removal may fall in the same millisecond.
    std::string before = stored("AnnotationV1", note.GetID(), "qz_modified");
    EXPECT_EQ(product.RemoveAnnotation(note), kReturnCode_OK);
    const std::pair<std::string, std::string> family[] = {
        {"AnnotationV1", note.GetID()},
        {"AnnotationPostitionV1", position.GetID()},
        {"LinkV1", link.GetID()}};
    for (const auto& member : family) {
        SCOPED_TRACE(member.first);
        EXPECT_EQ(stored(member.first, member.second, "qz_deleted"), "1");
        // Stamped in milliseconds.
        EXPECT_GE(std::stoll(stored(member.first, member.second, "qz_modified")),
                  std::stoll(before));
    }
    EXPECT_EQ(linkCount("AnnotationV1", note.GetID(), "rmsdkPostion", "AnnotationPostitionV1"), 1);
    EXPECT_EQ(linkCount("AnnotationV1", note.GetID(), "link", "LinkV1"), 1);
    std::list<Annotation> listed;
    // The rows and links are all still there; only the deleted mark keeps the note out of the
    // listing.
    EXPECT_EQ(product.getAnnotations(listed), kReturnCode_NotFoundException);

    // A bookmark of another product is removed all the same; an unknown one is no failure.
    addProduct("other-ean");
    Bookmark foreign("");
    EXPECT_EQ(Product("other-ean").AddBookmark(foreign), kReturnCode_OK);
    // Removal goes by the bookmark's identifier alone and does not compare its EAN with that of
    // the product.
    EXPECT_EQ(product.RemoveBookmark(foreign), kReturnCode_OK);
    EXPECT_EQ(stored("BookMarkV1", foreign.GetID(), "qz_deleted"), "1");
    EXPECT_EQ(product.RemoveBookmark(Bookmark("no-such-bookmark")), kReturnCode_OK);
}

TEST_F(NotesTest, FindFollowsTheSearch) {
    EXPECT_TRUE(Annotation::Find(SearchCriteria(), SortCriteria("", "", SORT_ASC)).empty());
    QZInternal::Librarian& l = *lib;
    l["AnnotationV1"]["a2"]["note"] = "whale";
    l["AnnotationV1"]["a1"]["note"] = "white whale";
    l["AnnotationV1"]["a3"]["note"] = "ship";
    l["BookMarkV1"]["b1"]["snippet"] = "whale";
    flush();
    std::list<Annotation> found =
        Annotation::Find(SearchCriteria("AnnotationV1", "note", SEARCH_LIKE, "%whale%"),
                         SortCriteria("AnnotationV1", "note", SORT_DESC));
    EXPECT_EQ(ids(found), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(found.front().getNote(), "white whale");
    // An identifier without annotation row gives an empty annotation of that identifier.
    found = Annotation::Find(SearchCriteria("BookMarkV1", "snippet", SEARCH_EQUAL, "whale"),
                             SortCriteria("", "", SORT_ASC));
    // The search yields identifiers from whichever table it names, and these are wrapped as
    // annotations without checking that such a row exists.
    EXPECT_EQ(ids(found), std::vector<std::string>{"b1"});
    EXPECT_EQ(found.front().getNote(), "");
}

TEST_F(NotesTest, BookmarkGettersOfEmptyFields) {
    Bookmark mark("");
    EXPECT_EQ(mark.getId(), 0u);
    EXPECT_EQ(mark.getCreated(), 0);
    // Above 2^53, so a conversion by way of double would lose the last digits. The number must
    // survive the round trip exactly.
    mark["qz_id_field"] = 7349817230498712345ull;
    EXPECT_EQ(mark.getId(), 7349817230498712345ull);
    mark["qz_id_field"] = "not a number";
    // Text that is no number reads as 0, the same as an unset field.
    EXPECT_EQ(mark.getId(), 0u);
    for (auto getter : {&Bookmark::getColor, &Bookmark::getStyle, &Bookmark::getStartAbs,
                        &Bookmark::getStartAbsRmsdk, &Bookmark::getEan, &Bookmark::getPageNumber,
                        &Bookmark::getName, &Bookmark::getSnippet}) {
        EXPECT_EQ((mark.*getter)(), "");
    }
}

TEST_F(NotesTest, FieldMaps) {
    // The map is shared by all bookmarks. Making six objects, three of them by conversion, must
    // leave its eleven keys as they are, with empty values.
    for (int i = 0; i < 3; ++i) {
        Bookmark mark("");
        // The braces matter: with parentheses the line would declare a function taking a parameter
        // named mark.
        Bookmark copy{UniqueObject(mark)};
    }
    const std::map<std::string, std::string> expected = {
        {"qz_id_field", ""}, {"ean", ""},           {"created", ""}, {"modified", ""},
        {"startAbs", ""},    {"startAbsRmsdk", ""}, {"style", ""},   {"color", ""},
        {"snippet", ""},     {"pageNumber", ""},    {"name", ""}};
    EXPECT_EQ(BookmarkParams::params, expected);
    Annotation note("");
    // The annotation's own map stays empty even after an explicit call, so unlike the bookmark's
    // it cannot serve as a list of fields.
    Annotation::initParamMap(AnnotationParams::params);
    EXPECT_TRUE(AnnotationParams::params.empty());
}

}  // namespace
