// The product and list calls of the core-cloud API on a real store file, with products made as
// the synchronisation stores them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "GlueTestSupport.h"
#include "IDGen.h"
#include "LibraryTestSupport.h"
#include "Product.h"
#include "RezaVadizLists.h"
#include "RezaVadizProducts.h"
#include "TestSupport.h"
#include "VeskU_Folders.h"

namespace {

using QZClient::Product;

// F_OK asks only whether the path exists, not whether the file can be read.
bool FileExists(const std::string& file) {
    return ::access(file.c_str(), F_OK) == 0;
}

// A set drops order and duplicates, so the tests check the count each list call returns
// separately.
std::set<std::string> Eans(const std::list<Product>& products) {
    std::set<std::string> out;
    for (const Product& product : products) {
        out.insert(product.getEan());
    }
    return out;
}

// Add writes the records straight into the library's tables and Download attaches a real file to
// one of them, so the calls under test meet stored data they did not make themselves.
class Products : public librarytest::LibraryFixture {
  protected:
    // A product as the synchronisation stores it (item, catalogue record and state sharing one
    // identifier), its state holding these fields besides its EAN (the others absent).
    void Add(const std::string& ean, const std::map<std::string, std::string>& state,
             bool sideloaded = false) {
        // One identifier serves all three records; the link and the raw update below both rely on
        // it.
        const std::string uid = idGen.GetID();
        QZInternal::Librarian& l = *lib;
        l["LibraryItemV2"][uid]["qz_ean"] = ean;
        l["LibraryItemV2"][uid]["qz_deleted"] = 0;
        // This flag belongs to the item record. The state has its own qz_sideloaded, set only
        // through the map, so a sideloaded product in these tests passes both.
        l["LibraryItemV2"][uid]["qz_sideloaded"] = sideloaded;
        l["LibraryProductV2"][uid]["ean"] = ean;
        l["LibraryItemStateV2"][uid]["qz_ean"] = ean;
        for (const auto& field : state) {
            // The deletion mark is held back here and written by the SQL further down.
            if (field.first != "qz_deleted") {
                l["LibraryItemStateV2"][uid][field.first] = field.second;
            }
        }
        EXPECT_EQ(l.addLink("LibraryItemV2", uid, "LibraryProductV2", uid, "item"), kReturnCode_OK);
        // The state row must be in the file before the raw update runs, since an UPDATE that
        // matches no row changes nothing and reports no error.
        flush();
        // The store keeps its deletion mark itself: a soft deletion is written as the
        // synchronisation's merge leaves it.
        auto deleted = state.find("qz_deleted");
        if (deleted != state.end()) {
            // The value goes in unquoted as a number and the identifier as a quoted string:
            // {"qz_deleted", "1"} gives SET qz_deleted = 1 for that one row.
            storetest::RawDb(path).exec("UPDATE LibraryItemStateV2 SET qz_deleted = " +
                                        deleted->second + " WHERE qz_uid = '" + uid + "'");
        }
    }
    // The product's book file, named in its "AssetPath".
    std::string Download(const std::string& ean) {
        // The file is really written to disk, because the download and archiving tests check for
        // the file itself and not just its path.
        const std::string book = qztest::MakeTempDir("books") + "/" + ean + ".epub";
        qztest::WriteFile(book, "book");
        Product product(ean);
        product["AssetPath"] = book;
        flush();
        return book;
    }
};

}  // namespace

// Each product stands for one combination of lendStatus, sideloading and deletion. The two deleted
// ones may appear in no list, not even G-deleted-offer, whose lendStatus alone would make it an
// offer.
TEST_F(Products, TheFourListsOverATableOfStates) {
    Add("A-plain", {});  // the service left lendStatus and qz_sideloaded out
    Add("B-offer", {{"lendStatus", "10"}});
    Add("C-offer", {{"lendStatus", "80"}});
    Add("D-sideloaded", {{"qz_sideloaded", "1"}, {"lendStatus", "0"}}, true);
    Add("E-deleted", {{"qz_deleted", "1"}});
    Add("F-bought", {{"lendStatus", "0"}, {"qz_sideloaded", "0"}, {"qz_deleted", "0"}});
    Add("G-deleted-offer", {{"qz_deleted", "1"}, {"lendStatus", "10"}});

    std::list<Product> found{Product("stale")};
    // No table or column is given to sort by, so the results are compared as sets.
    EXPECT_EQ(VeskCC_FetchAllProducts(found, QZClient::SortCriteria("", "", QZClient::SORT_ASC)),
              3);
    EXPECT_EQ(Eans(found), (std::set<std::string>{"A-plain", "D-sideloaded", "F-bought"}));
    // A-plain has no qz_sideloaded in its state and must count as not sideloaded, just like
    // F-bought with its explicit 0. These two and the single sideloaded product make up the three
    // found above.
    EXPECT_EQ(VeskCC_GetAllNonSideloadedProducts(found), 2);
    EXPECT_EQ(Eans(found), (std::set<std::string>{"A-plain", "F-bought"}));
    EXPECT_EQ(VeskCC_GetAllSideloadedProducts(found), 1);
    EXPECT_EQ(Eans(found), std::set<std::string>{"D-sideloaded"});
    // Both 10 and 80 count as offers, while 0 or a missing lendStatus does not; this is also why
    // B-offer and C-offer are absent from the full list.
    EXPECT_EQ(VeskCC_GetAllLendOffers(found), 2);
    EXPECT_EQ(Eans(found), (std::set<std::string>{"B-offer", "C-offer"}));
}

TEST_F(Products, ListsAreEmptiedWhenNothingMatches) {
    Add("A-plain", {});
    std::list<Product> found{Product("stale")};
    EXPECT_EQ(VeskCC_GetAllSideloadedProducts(found), 0);
    EXPECT_TRUE(found.empty());
}

TEST_F(Products, AllProductsInTheSortGiven) {
    // Stored as 2, 1, 3, which is neither of the two orders asked for below.
    Add("9780000000002", {{"lendStatus", "0"}});
    Add("9780000000001", {{"lendStatus", "0"}});
    Add("9780000000003", {{"lendStatus", "0"}});
    std::list<Product> found;
    // The second round reuses the list still holding three products from the first, so results
    // that were appended would show up as six EANs.
    for (QZClient::SortOrder order : {QZClient::SORT_ASC, QZClient::SORT_DESC}) {
        ASSERT_EQ(VeskCC_FetchAllProducts(
                      found, QZClient::SortCriteria("LibraryItemStateV2", "qz_ean", order)),
                  3);
        std::vector<std::string> eans;
        for (const Product& product : found) {
            eans.push_back(product.getEan());
        }
        std::vector<std::string> expected{"9780000000001", "9780000000002", "9780000000003"};
        if (order == QZClient::SORT_DESC) {
            std::reverse(expected.begin(), expected.end());
        }
        EXPECT_EQ(eans, expected);
    }
}

TEST_F(Products, LookUpsAndTheDownloadedFile) {
    Add("9780000000001", {});
    // The extra parentheses are needed: without them the line would declare a function named
    // product instead of an object.
    Product product((std::string()));
    EXPECT_FALSE(VeskCC_GetProductByEan("9789999999999", product));
    // ASSERT, because the rest of the test works on the product filled in here.
    ASSERT_TRUE(VeskCC_GetProductByEan("9780000000001", product));
    EXPECT_EQ(product.getEan(), "9780000000001");
    EXPECT_FALSE(VeskCC_IsProductDownloaded(product));  // no file named
    const std::string book = Download("9780000000001");
    // Download set the path through a different Product object, yet the one fetched earlier sees
    // it, so the fields are not a private copy made at lookup.
    EXPECT_TRUE(VeskCC_IsProductDownloaded(product));
    ::unlink(book.c_str());  // behind the system's back
    // AssetPath still names the book, so the answer must depend on the file being on disk and not
    // on the path alone.
    EXPECT_FALSE(VeskCC_IsProductDownloaded(product));
}

TEST_F(Products, ArchivingChangesOnlyWhatIsInTheLibraryAndKeepsSideloadedFiles) {
    Add("S-store", {{"status", "1"}});
    Add("L-sideloaded", {{"status", "1"}, {"qz_sideloaded", "1"}}, true);
    Add("X-archived", {{"status", "3"}});
    const std::string storeBook = Download("S-store");
    const std::string ownBook = Download("L-sideloaded");
    // An entry made beforehand shows that the call adds to the caller's map and does not replace
    // it.
    QZClient::LibraryChangeMap changes{{"productAdded", {"kept"}}};

    // Two products that can be archived, one that already is and one unknown EAN. The last two are
    // passed over without failing the call and are not reported as updated.
    EXPECT_EQ(VeskCC_ArchiveProducts({"S-store", "L-sideloaded", "X-archived", "N-none"}, changes),
              kReturnCode_OK);
    EXPECT_EQ(changes["productUpdated"], (std::set<std::string>{"S-store", "L-sideloaded"}));
    EXPECT_EQ(changes["productAdded"], std::set<std::string>{"kept"});
    // Archiving deletes the store book's file and empties its AssetPath, but the sideloaded book
    // stays on disk.
    EXPECT_FALSE(FileExists(storeBook));
    EXPECT_TRUE(FileExists(ownBook));
    flush();
    EXPECT_EQ(std::string(Product("S-store")["AssetPath"]), "");
    EXPECT_EQ(Product("S-store").state().getStatus(), QZClient::DISPLAY_ARCHIVED);

    QZClient::LibraryChangeMap back;
    // X-archived was stored in the archived state and S-store was archived just above; both are
    // reported, although the file of S-store is gone. The unknown EAN is again ignored.
    EXPECT_EQ(VeskCC_UnarchiveProducts({"X-archived", "S-store", "N-none"}, back), kReturnCode_OK);
    EXPECT_EQ(back["productUpdated"], (std::set<std::string>{"X-archived", "S-store"}));
    EXPECT_EQ(Product("X-archived").state().getStatus(), QZClient::DISPLAY_ACTIVE);
}

TEST_F(Products, TheImageUrlFindsNoSubscription) {
    Add("9780000000001", {});
    Add("9780000000002", {});
    Product own("9780000000001");
    own.largeImage()["url"] = std::string("https://images.invalid/own.jpg");
    Product subscribed("9780000000002");
    // The subscription mark sits on the item and the image URL on the large image, so the lookup
    // has to take both into account.
    subscribed.item()["isSubscription"] = std::string("TRUE");
    subscribed.largeImage()["url"] = std::string("https://images.invalid/subscribed.jpg");
    flush();
    Product found((std::string()));
    ASSERT_TRUE(VeskCC_GetProductByImageUrl("https://images.invalid/own.jpg", found));
    EXPECT_EQ(found.getEan(), "9780000000001");
    Product untouched("kept");
    // This URL is stored, but on a subscribed product, so it must fail just like the unknown URL
    // below and leave the object unchanged.
    EXPECT_FALSE(VeskCC_GetProductByImageUrl("https://images.invalid/subscribed.jpg", untouched));
    EXPECT_FALSE(VeskCC_GetProductByImageUrl("https://images.invalid/none.jpg", untouched));
    EXPECT_EQ(untouched.getEan(), "kept");
}

TEST_F(Products, ListsTheirPlacesAndEntries) {
    std::list<QZClient::List> lists{QZClient::List("stale")};
    // Having no lists is a success with an empty result, not an error.
    EXPECT_EQ(VeskCC_GetAllLists(lists, QZClient::LIST_CATEGORY_SHELF), kReturnCode_OK);
    EXPECT_TRUE(lists.empty());

    std::vector<std::string> ids;
    for (const char* name : {"first", "second", "third"}) {
        QZClient::List list("");
        list["name"] = std::string(name);
        list["category"] = std::to_string(QZClient::LIST_CATEGORY_SHELF);
        ASSERT_EQ(VeskCC_CreateList(list), kReturnCode_OK);
        // Identifiers are kept in creation order, so ids[0] to ids[2] stand for first, second and
        // third below.
        ids.push_back(list.GetID());
    }
    // Places count from 1: moving the third list to place 1 pushes the others back, giving third,
    // first, second.
    ASSERT_EQ(VeskCC_MoveList(ids[2], 1), kReturnCode_OK);
    EXPECT_EQ(VeskCC_GetAllLists(lists, QZClient::LIST_CATEGORY_SHELF), kReturnCode_OK);
    std::vector<std::string> order;
    for (const QZClient::List& list : lists) {
        order.push_back(list.GetID());
    }
    EXPECT_EQ(order, (std::vector<std::string>{ids[2], ids[0], ids[1]}));

    // An unknown list: the lookup's failure, unreported; a bad place: the store's, reported.
    EXPECT_EQ(VeskCC_MoveList("no-such-list", 1), kReturnCode_NotFoundException);
    EXPECT_EQ(VeskCC_RemoveList("no-such-list"), kReturnCode_NotFoundException);
    EXPECT_FALSE(gluetest::AnalyticsContain("MoveList returned"));
    // Place 9 lies beyond the three lists. Analytics had no such entry just before, so the one
    // found next comes from this call.
    EXPECT_TRUE(VeskCC_MoveList(ids[0], 9).failed());
    EXPECT_TRUE(gluetest::AnalyticsContain("MoveList returned"));
    EXPECT_TRUE(gluetest::AnalyticsContain("Client.MoveList"));

    QZClient::List shelf(ids[0]);
    QZClient::ListItem one(""), two("");
    one["ean"] = std::string("9780000000001");
    two["ean"] = std::string("9780000000002");
    ASSERT_EQ(VeskCC_AddItemToList(shelf, one), kReturnCode_OK);
    ASSERT_EQ(VeskCC_AddItemToList(shelf, two), kReturnCode_OK);
    std::list<QZClient::ListItem> items{QZClient::ListItem("stale")};
    EXPECT_EQ(VeskCC_GetListContents(shelf, items), kReturnCode_OK);
    EXPECT_EQ(items.size(), 2u);
    // An unknown entry is refused and the list keeps both of its entries.
    EXPECT_EQ(VeskCC_RemoveListItem(shelf, "no-such-item"), kReturnCode_IllegalArgumentException);
    VeskCC_GetListContents(shelf, items);
    EXPECT_EQ(items.size(), 2u);
    ASSERT_EQ(VeskCC_RemoveListItem(shelf, one.GetID()), kReturnCode_OK);
    VeskCC_GetListContents(shelf, items);
    // ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().getEan(), "9780000000002");
    flush();
    // Read from the stored row, hence the flush before it. The entry added second takes place 1
    // once the first is gone.
    EXPECT_EQ(stored("ListItemSyncV1", two.GetID(), "listpos"), "1");  // renumbered

    ASSERT_EQ(VeskCC_RemoveList(ids[2]), kReturnCode_OK);
    VeskCC_GetAllLists(lists, QZClient::LIST_CATEGORY_SHELF);
    EXPECT_EQ(lists.size(), 2u);
}
