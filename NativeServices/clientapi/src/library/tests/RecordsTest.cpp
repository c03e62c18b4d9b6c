// Library records and the store product: single children made once under their field names,
// titles and contributors, and the members the application services read.
#include <gtest/gtest.h>

#include <functional>

#include "LibraryItem.h"
#include "LibraryItemState.h"
#include "LibraryTestSupport.h"
#include "Product.h"
#include "StoreProduct.h"

using namespace QZClient;

namespace {

class RecordsTest : public librarytest::LibraryFixture {
  protected:
    // Reduces a listing to its identifiers in list order, so that one expectation covers content,
    // order and duplicates together.
    std::vector<std::string> ids(const std::list<Contributor>& list) {
        std::vector<std::string> out;
        for (const Contributor& c : list) {
            out.push_back(c.GetID());
        }
        return out;
    }
};

// Each case runs its accessor twice on the same parent. The first call has to make the child and
// link it under the field, the second has to find that child again, so the link count stays at 1.
TEST_F(RecordsTest, EverySingleChildIsMadeOnceUnderItsField) {
    // The accessors return different record types, which std::function converts to UniqueObject.
    // The loop therefore works with what the base offers, the table name and the identifier.
    struct Case {
        std::string parentType;
        std::string field;
        std::string childType;
        std::function<UniqueObject(const std::string&)> child;
    } cases[] = {
        {"LibraryItemV2", "item", "LibraryProductV2",
         [](const std::string& id) { return LibraryItem(id).item(); }},
        {"LibraryItemStateV2", "info", "LendPartyInfo",
         [](const std::string& id) { return LibraryItemState(id).info(); }},
        {"LibraryProductV2", "image", "ImagePairV1",
         [](const std::string& id) { return LibraryProduct(id).image(); }},
        {"LibraryProductV2", "extrasInfo", "ExtrasInfoV1",
         [](const std::string& id) { return LibraryProduct(id).extrasInfo(); }},
        {"ImagePairV1", "smallImage", "ImageV1",
         [](const std::string& id) { return ImagePair(id).smallImage(); }},
        {"ImagePairV1", "largeImage", "ImageV1",
         [](const std::string& id) { return ImagePair(id).largeImage(); }},
        {"ProductV2", "images", "ImagePairV1",
         [](const std::string& id) { return StoreProduct("ean", id).getImagePair(); }},
        {"AnnotationV1", "rmsdkPostion", "AnnotationPostitionV1",
         [](const std::string& id) { return Annotation(id).position(); }},
        {"AnnotationV1", "link", "LinkV1",
         [](const std::string& id) { return Annotation(id).link(); }},
    };
    // Numbers the parents, parent-0 to parent-8. Cases that share a parent table, such as image
    // and extrasInfo, thus get different parents, and a child made by one case cannot satisfy
    // another.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parentType + "/" + c.field);
        std::string parent = "parent-" + std::to_string(n++);
        (*lib)[c.parentType][parent]["qz_temp"] = false;
        flush();
        UniqueObject first = c.child(parent);
        EXPECT_EQ(first.GetTableName(), c.childType);
        EXPECT_EQ(linkCount(c.parentType, parent, c.field, c.childType), 1);
        // Stored with its link, at once.
        EXPECT_NE(stored(c.childType, first.GetID(), "qz_uid"), "");
        // The accessor builds a new parent object from the identifier, so the same child can only
        // come from the library's records and not from a member of the first parent object.
        UniqueObject again = c.child(parent);
        EXPECT_EQ(again.GetID(), first.GetID());
        EXPECT_EQ(linkCount(c.parentType, parent, c.field, c.childType), 1);
    }
}

TEST_F(RecordsTest, FirstChildIsTheSmallestIdentifier) {
    // The larger identifier is linked first, so an answer in the order of linking would be
    // "b-image" and fail. "0-large" sorts before both but hangs under the other field, so a lookup
    // that ignored the field name would return it for the small image.
    link("ImagePairV1", "pair", "ImageV1", "b-image", "smallImage");
    link("ImagePairV1", "pair", "ImageV1", "a-image", "smallImage");
    link("ImagePairV1", "pair", "ImageV1", "0-large", "largeImage");
    ImagePair pair("pair");
    // The flag chooses the field: true reads smallImage, false reads largeImage.
    EXPECT_EQ(pair.getImageUid(true), "a-image");
    EXPECT_EQ(pair.smallImage().GetID(), "a-image");
    EXPECT_EQ(pair.getImageUid(false), "0-large");
    EXPECT_TRUE(pair.hasSmallImage());
    // Without links: nothing, and nothing made.
    EXPECT_EQ(ImagePair("lonely").getImageUid(true), "");
    EXPECT_FALSE(ImagePair("lonely").hasLargeImage());
    EXPECT_EQ(LibraryItem("lonely").getItemUid(), "");
    // Only links were stored above, no image rows. A count of zero shows that following an
    // existing link makes no row either, just as asking for a missing one does not.
    EXPECT_EQ(rowCount("ImageV1"), 0);
}

TEST_F(RecordsTest, TitlesAccumulateInIdentifierOrder) {
    librarytest::ProductRecords records = addProduct("ean-t");
    Product product("ean-t");
    // The list starts with an entry because getTitles appends to what the caller passes in.
    // Callers that want only the product's titles have to clear the list first, as is done further
    // down.
    std::list<std::string> titles{"kept"};
    EXPECT_EQ(product.getTitles(titles), kReturnCode_OK);
    EXPECT_EQ(titles, std::list<std::string>{"kept"});

    EXPECT_EQ(product.setTitles({"Moby Dick"}), kReturnCode_OK);
    // setTitles adds and does not replace: one title, then two, then none make three rows, with
    // "Moby Dick" among them twice. The empty list in the next call removes nothing.
    EXPECT_EQ(product.setTitles({"Moby Dick", "The Whale"}), kReturnCode_OK);
    EXPECT_EQ(product.setTitles({}), kReturnCode_OK);
    flush();
    titles.clear();
    EXPECT_EQ(product.getTitles(titles), kReturnCode_OK);
    EXPECT_EQ(titles.size(), 3u);
    // The order is that of the rows' identifiers, not of the calls.
    storetest::RawDb raw(path);
    // The title rows get their identifiers when they are made, so the expected order cannot be
    // written down here. It is read from the file, through the link table, sorted by the child's
    // identifier.
    std::list<std::string> expected;
    for (const auto& row : raw.rows("SELECT t.titles FROM qzr_titles t JOIN qz_internal_link_table "
                                    "l ON l.c_id = t.qz_uid WHERE l.p_id = '" +
                                    records.item +
                                    "' AND l.p_fieldname = 'titles' ORDER BY "
                                    "t.qz_uid")) {
        expected.push_back(row[0]);
    }
    EXPECT_EQ(titles, expected);
}

TEST_F(RecordsTest, ContributorsAddedOnceListedAndRemovedSoftly) {
    librarytest::ProductRecords records = addProduct("ean-c");
    Product product("ean-c");
    EXPECT_EQ(product.addContributors({}), kReturnCode_OK);
    EXPECT_EQ(product.removeContributors({}), kReturnCode_OK);

    // An empty identifier makes the object take a new one, which the checks below get from
    // GetID().
    Contributor author("");
    author["firstName"] = "Herman";
    author["middleName"] = "not copied";
    author["lastName"] = "Melville";
    author["role"] = "Author";
    EXPECT_EQ(product.addContributors({author}), kReturnCode_OK);
    // Adding the same contributor again must not make a second link; the count below stays at 1.
    EXPECT_EQ(product.addContributors({author}), kReturnCode_OK);
    flush();
    EXPECT_EQ(linkCount("LibraryProductV2", records.item, "contributors", "ContributorV1"), 1);
    EXPECT_EQ(stored("ContributorV1", author.GetID(), "lastName"), "Melville");

    std::list<Contributor> listed{Contributor("kept")};
    EXPECT_EQ(product.getContributors(listed), kReturnCode_OK);
    EXPECT_EQ(ids(listed), (std::vector<std::string>{"kept", author.GetID()}));
    // The listed object has the author's identifier and so reads the same record, middle name
    // included. "not copied" is merely the value stored there.
    EXPECT_EQ(listed.back().getFullName(), "Herman not copied Melville");

    // For a product that is not sideloaded, removal only sets qz_deleted on the row and leaves the
    // link. The listing goes by links, so whoever shows contributors still receives the removed
    // one.
    EXPECT_EQ(product.removeContributors({author}), kReturnCode_OK);
    EXPECT_EQ(stored("ContributorV1", author.GetID(), "qz_deleted"), "1");
    EXPECT_EQ(linkCount("LibraryProductV2", records.item, "contributors", "ContributorV1"), 1);
    listed.clear();
    product.getContributors(listed);
    EXPECT_EQ(ids(listed), std::vector<std::string>{author.GetID()});  // still linked
}

TEST_F(RecordsTest, ContributorsOfASideloadedProductGoForGood) {
    librarytest::ProductRecords records = addProduct("ean-s", true);
    Product product("ean-s");
    Contributor a("contributor-a");
    Contributor b("contributor-b");
    a["lastName"] = "A";
    b["lastName"] = "B";
    product.addContributors({a, b});
    flush();
    // Without arguments all contributors go. As the product is sideloaded, rows and links are
    // really deleted, and the counts below see it without a flush.
    EXPECT_EQ(product.info().removeContributors(), kReturnCode_OK);
    EXPECT_EQ(rowCount("ContributorV1"), 0);
    EXPECT_EQ(linkCount("LibraryProductV2", records.item, "contributors", "ContributorV1"), 0);
    std::list<Contributor> listed;
    product.getContributors(listed);
    EXPECT_TRUE(listed.empty());
    // Nothing left to remove.
    EXPECT_EQ(product.info().removeContributors(), kReturnCode_OK);
    // An empty identifier is refused by the store, and the rest is left alone.
    storetest::LogCapture log;
    Contributor later("contributor-c");
    later["lastName"] = "C";
    flush();
    // Constructing with an empty identifier would produce a new one, so the blank is set
    // afterwards.
    Contributor blank("x");
    blank.SetID("");
    // The blank stands first: if the loop went on after the error, contributor-c would be deleted
    // as well.
    EXPECT_EQ(product.removeContributors({blank, later}), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(stored("ContributorV1", "contributor-c", "lastName"), "C");
}

TEST_F(RecordsTest, MembersTheApplicationServicesRead) {
    librarytest::ProductRecords records = addProduct("ean-m", true);
    Product product("ean-m");
    EXPECT_TRUE(product.item().getIsSideloaded());
    EXPECT_FALSE(LibraryItem(addProduct("ean-n").item).getIsSideloaded());
    // The stored number is the enumerator's own value, so the numbers of DisplayStatus are part of
    // the stored format.
    for (int status : {1, 2, 3}) {
        product.state()["status"] = status;
        EXPECT_EQ(product.state().getStatus(), static_cast<DisplayStatus>(status));
    }
    EXPECT_EQ(records.state, product.state().GetID());

    // A blank separates the parts unless the first name already ends with one, and an empty part
    // adds none. A first name alone keeps its trailing blank, "John ", and only three empty parts
    // give "Anonymous".
    struct Case {
        const char* first;
        const char* middle;
        const char* last;
        const char* full;
    } cases[] = {
        {"John", "", "Smith", "John Smith"},
        {"John ", "", "Smith", "John Smith"},
        {"John", "Q", "Smith", "John Q Smith"},
        {"", "", "Smith", "Smith"},
        {"", "Q", "Smith", "Q Smith"},
        {"John", "", "", "John "},
        {"", "", "", "Anonymous"},
    };
    for (const Case& c : cases) {
        Contributor person("");
        person["firstName"] = c.first;
        person["middleName"] = c.middle;
        person["lastName"] = c.last;
        EXPECT_EQ(person.getFullName(), c.full);
    }
}

TEST_F(RecordsTest, StoreProductPairTitlesAndContributors) {
    // As the details load leaves it: the row, two titles, a contributor, a pair with a large
    // image.
    QZInternal::Librarian& l = *lib;
    l["ProductV2"]["store"]["ean"] = "9780000000002";
    l["qzr_titles"]["t1"]["titles"] = "First";
    l["qzr_titles"]["t2"]["titles"] = "Second";
    l["ContributorV1"]["c1"]["lastName"] = "Writer";
    l["ImageV1"]["large"]["url"] = "http://covers/large.jpg";
    flush();
    // t2 is linked before t1, yet "First" is expected before "Second": here too the identifiers
    // decide the order.
    link("ProductV2", "store", "qzr_titles", "t2", "titles");
    link("ProductV2", "store", "qzr_titles", "t1", "titles");
    link("ProductV2", "store", "ContributorV1", "c1", "contributors");
    link("ProductV2", "store", "ImagePairV1", "pair", "images");
    link("ImagePairV1", "pair", "ImageV1", "large", "largeImage");

    StoreProduct product("9780000000002", "store");
    EXPECT_EQ(product.getEan(), "9780000000002");
    EXPECT_EQ(product["ean"].getString(), "9780000000002");
    EXPECT_EQ(product["noSuchField"].getString(), "");
    EXPECT_EQ(product.largeImage().getURL(), "http://covers/large.jpg");
    // The one row is the image "large" written above. The pair exists only as a target of links,
    // and reading through it must not give it a row.
    EXPECT_EQ(rowCount("ImagePairV1") + rowCount("ImageV1"), 1);  // nothing made
    std::list<std::string> titles{"kept"};
    EXPECT_EQ(product.getTitles(titles), kReturnCode_OK);
    EXPECT_EQ(titles, (std::list<std::string>{"kept", "First", "Second"}));
    std::list<Contributor> contributors{Contributor("kept")};
    EXPECT_EQ(product.getContributors(contributors), kReturnCode_OK);
    EXPECT_EQ(ids(contributors), (std::vector<std::string>{"kept", "c1"}));

    // Details without images: a pair is made once, and below it a new image without address.
    StoreProduct bare("9780000000003", "bare");
    ImagePair pair = bare.getImagePair();
    EXPECT_EQ(linkCount("ProductV2", "bare", "images", "ImagePairV1"), 1);
    EXPECT_EQ(bare.getImagePair().GetID(), pair.GetID());
    EXPECT_EQ(bare.largeImage().getURL(), "");
    // largeImage() went through the pair made before: the new image hangs under that same
    // identifier, not under a second pair.
    EXPECT_EQ(linkCount("ImagePairV1", pair.GetID(), "largeImage", "ImageV1"), 1);

    // Made from an empty identifier: a new one without row, and nothing to list.
    StoreProduct fresh("9780000000004", "");
    EXPECT_TRUE(fresh.HasID());
    titles.clear();
    contributors.clear();
    EXPECT_EQ(fresh.getTitles(titles), kReturnCode_OK);
    EXPECT_EQ(fresh.getContributors(contributors), kReturnCode_OK);
    EXPECT_TRUE(titles.empty());
    EXPECT_TRUE(contributors.empty());
}

TEST_F(RecordsTest, HostileLinksEndAndReadEmpty) {
    // A stored file whose links loop and point at rows that are not there.
    librarytest::ProductRecords records = addProduct("ean-h");
    // The links lead from the item to loop-a, on to loop-b and back to loop-a. The walk has to
    // stop at a contributor it has already seen. It lists loop-b too, which has no row, is linked
    // only from loop-a and hangs under the field "x".
    link("LibraryProductV2", records.item, "ContributorV1", "loop-a", "contributors");
    link("ContributorV1", "loop-a", "ContributorV1", "loop-b", "x");
    link("ContributorV1", "loop-b", "ContributorV1", "loop-a", "x");
    // A linked title without a row is not skipped; it is listed as an empty string.
    link("LibraryProductV2", records.item, "qzr_titles", "missing-title", "titles");
    storetest::RawDb(path).exec(
        "INSERT INTO ContributorV1 (qz_uid, qz_deleted, firstName) VALUES "
        "('loop-a', 0, X'00FF')");
    Product product("ean-h");
    std::list<Contributor> contributors;
    EXPECT_EQ(product.getContributors(contributors), kReturnCode_OK);
    EXPECT_EQ(ids(contributors), (std::vector<std::string>{"loop-a", "loop-b"}));
    std::list<std::string> titles;
    EXPECT_EQ(product.getTitles(titles), kReturnCode_OK);
    EXPECT_EQ(titles, std::list<std::string>{""});
    // The name begins with a zero byte, so passing it through a C string would lose both bytes.
    // The blank is the one that follows a first name without a last name.
    EXPECT_EQ(contributors.front().getFullName().size(), 3u);  // two bytes and a blank
}

}  // namespace
