// Library upkeep on a signed-in client with a real store file: the change-map cleanup, both
// deletions, the one-time move, other users' records, the move after an e-mail change, found
// downloads and the file-name stem of a downloaded product.
#include "File.h"
#include "LibraryTestSupport.h"
#include "List.h"
#include "RezaVadiz.h"
#include "RezaVadizProducts.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"
#include "VeskP_Text.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_Library.h"

using librarytest::WriteEpub;
using QZClient::Product;

namespace {

bool exists(const std::string& path) {
    return QZUtil::File::exists(path.c_str());
}

// Reads the stored array named "dead", where the change-map cleanup is expected to leave the path
// of a file that an upgraded product no longer uses.
std::list<std::string> deadList() {
    std::list<std::string> values;
    VeskU_GetStringValueArray("dead", values, false);
    return values;
}

// Fixture for the upkeep tests. The user signs in before the folders are asked for, because the
// user's folder path is formed from the signed-in address. The folder strings of the library end
// in a slash, so a file name is appended directly, while "outside" is a plain temporary folder and
// needs one added.
class UpkeepTest : public librarytest::LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        SignInUser("reader@example.org");
        userFolder = VeskU_GetUserLibraryFolderPath("");
        sideloaded = GetSideloadedSubFolderPath("");
        mainLibrary = VeskU_GetMainLibraryFolderPath(false);
        outside = qztest::MakeTempDir("outside");
    }
    // A sideloaded product recorded at the path (the file written there first).
    std::string sideload(const std::string& where, const std::string& name) {
        // The folder has to exist before the book is written. Folder and name both go into the
        // book's text, so two books made here differ in content even when their names are equal.
        VeskP_CreateDirectory(where);
        std::string path = WriteEpub(where, name, name, "W", "text of " + where + name);
        // The product starts without an EAN. The call below fills it in, so the EAN can only be
        // read from it afterwards.
        Product product("");
        // Dated as the sideloading dates it (0, "now", has the model read the clock under its
        // lock).
        EXPECT_EQ(
            VeskCC_AddSideLoadedContent(path, static_cast<long>(VeskCC_GetCurrentTime()), product),
            kReturnCode_OK);
        VeskCC_CommitCache();
        return product.getEan();
    }

    std::string userFolder;
    std::string sideloaded;
    std::string mainLibrary;
    std::string outside;
};

// Each EAN stands for one way the kinds can overlap. 10 is added, removed and updated at once and
// ends as upgraded only. 20 is updated and stays so. 30 is added and updated and ends as added. 40
// stands in four kinds and is dropped from all of them. 50 is removed and stays so, though it has
// no product here. 99 is updated without a product and is dropped.
TEST_F(UpkeepTest, TheChangeMapCleanupSettlesEveryKind) {
    const std::string upgradedFile = outside + "/old-version.epub";
    qztest::WriteFile(upgradedFile, "old");
    // The asset path is what sets this product apart from the other store products: it already has
    // a file when the removal and the addition arrive together, which makes it an upgrade.
    StoreProduct("9780000000010", "Upgraded")[QZClient::ProductParams::assetPath] = upgradedFile;
    StoreProduct("9780000000020", "Updated");
    StoreProduct("9780000000030", "Added");
    // The lend status is the one thing that differs from the products above, and it alone keeps
    // this EAN out of every kind in the result.
    StoreProduct("9780000000040", "Offer").state()["lendStatus"] = 10;
    VeskCC_CommitCache();
    // This EAN is in no kind of the incoming map. It reaches "productRemoved" from the pending set
    // that the cleanup drains.
    AddToDeletedSideloadedSyncEANList("sideloaded-gone");
    // Sideloaded and removed since the last cleanup: it stands in "productAdded" only.
    std::string added;
    ASSERT_EQ(VeskU_CopyFileToSideloadedLibrary(WriteEpub(outside, "New.epub", "N", "W"), false,
                                                true, false, added),
              kReturnCode_OK);
    AddToDeletedSideloadedSyncEANList(added);
    // The setup may have left marks of its own. Clearing them here means that the marks read at
    // the end come from the cleanup.
    librarytest::ClearDirtyMarks();

    VeskU_LibraryChangeMap changes;
    changes["productAdded"] = {"9780000000010", "9780000000030", "9780000000040"};
    changes["productRemoved"] = {"9780000000010", "9780000000040", "9780000000050"};
    changes["productUpdated"] = {"9780000000010", "9780000000020", "9780000000030", "9780000000099",
                                 "9780000000040"};
    changes["productUpgraded"] = {"9780000000040"};
    changes["folderRemoved"] = {"list-x"};
    VeskU_CleanupDeltaAndAddSideloadedProducts(changes);

    // The whole map is compared, so an extra or absent kind fails as well. "folderAdded" and
    // "folderUpdated" were not passed in and come back empty, while "folderRemoved" passes through
    // unchanged.
    EXPECT_EQ(changes, (VeskU_LibraryChangeMap{
                           {"productAdded", {"9780000000030", added}},
                           {"productRemoved", {"9780000000050", "sideloaded-gone"}},
                           {"productUpdated", {"9780000000020"}},
                           {"productUpgraded", {"9780000000010"}},
                           {"folderAdded", {}},
                           {"folderUpdated", {}},
                           {"folderRemoved", {"list-x"}},
                       }));
    // The replaced file is only noted for later deletion; its path comes from the product's asset
    // path set above.
    EXPECT_EQ(deadList(), std::list<std::string>{upgradedFile});
    // Both pending sets must be empty after the cleanup, or the next one would report the same
    // sideloaded products again.
    EXPECT_TRUE(VeskU_Internal::PendingAddedSideloadedEans().empty());
    EXPECT_TRUE(VeskU_Internal::PendingDeletedSideloadedEans().empty());
    std::set<std::string> marked;
    for (const auto& mark : librarytest::DirtyMarks()) {
        EXPECT_TRUE(mark.second);
        marked.insert(mark.first);
    }
    // The store EANs that survive in the result are marked. The dropped 40 and 99 are not, and
    // neither are the two sideloaded ones.
    EXPECT_EQ(marked, (std::set<std::string>{"9780000000010", "9780000000020", "9780000000030",
                                             "9780000000050"}));
}

// With no input the cleanup still creates six kinds. "folderRemoved" is not among them: it appears
// only when the caller passes it, as in the test above.
TEST_F(UpkeepTest, AnEmptyMapGetsTheSixKindsAndTheDrainedSets) {
    AddToDeletedSideloadedSyncEANList("sideloaded-gone");
    VeskU_LibraryChangeMap changes;
    VeskU_CleanupDeltaAndAddSideloadedProducts(changes);
    EXPECT_EQ(changes, (VeskU_LibraryChangeMap{{"productAdded", {}},
                                               {"productRemoved", {"sideloaded-gone"}},
                                               {"productUpdated", {}},
                                               {"productUpgraded", {}},
                                               {"folderAdded", {}},
                                               {"folderUpdated", {}}}));
}

// Items whose EAN has 12 characters are taken out, while those with 13 and 64 characters stay.
// This happens only in lists named under "folderAdded" or "folderUpdated"; the third list keeps
// its three items.
TEST_F(UpkeepTest, ListItemsWithShortEansLeaveTheListsNamed) {
    QZClient::List added("");
    QZClient::List updated("");
    QZClient::List untouched("");
    const std::string sideloadedEan(64, 'a');
    // The loop goes over pointers so that the items are added to the three lists themselves and
    // not to copies.
    for (QZClient::List* list : {&added, &updated, &untouched}) {
        ASSERT_EQ(list->AddItem("978000000001", 0, "twelve"), kReturnCode_OK);
        ASSERT_EQ(list->AddItem("9780000000011", 0, "thirteen"), kReturnCode_OK);
        ASSERT_EQ(list->AddItem(sideloadedEan, 0, "sixty-four"), kReturnCode_OK);
    }
    VeskU_LibraryChangeMap changes;
    changes["folderAdded"] = {added.GetID()};
    changes["folderUpdated"] = {updated.GetID()};
    VeskU_CleanupDeltaAndAddSideloadedProducts(changes);
    auto eans = [](const QZClient::List& list) {
        std::set<std::string> out;
        for (const QZClient::ListItem& item : list.GetContents()) out.insert(item.getEan());
        return out;
    };
    const std::set<std::string> kept{"9780000000011", sideloadedEan};
    EXPECT_EQ(eans(added), kept);
    EXPECT_EQ(eans(updated), kept);
    EXPECT_EQ(eans(untouched).size(), 3u);
}

// The second argument decides only whether the EAN is queued for the next change-map cleanup. The
// file and the record go in both rounds.
TEST_F(UpkeepTest, DeletingASideloadedProductTakesFileAndRecordsAndListsItWhenAsked) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed);
        const std::string ean = sideload(sideloaded, listed ? "Listed.epub" : "Quiet.epub");
        // The path must be read before the deletion, since the record that holds it is gone
        // afterwards.
        const std::string path = AssetPath(ean);
        ASSERT_EQ(VeskU_DeleteProductFromLibrary(ean, listed), kReturnCode_OK);
        EXPECT_FALSE(exists(path));
        EXPECT_FALSE(Product(ean).hasItem());
        EXPECT_EQ(VeskU_Internal::PendingDeletedSideloadedEans().count(ean), listed ? 1u : 0u);
    }
}

// A store product is never queued as a deleted sideloaded one, even though the call asks for
// listing with true. An empty EAN is refused with an argument error.
TEST_F(UpkeepTest, DeletingAStoreProductSoftDeletesItThenItsFile) {
    const std::string file = WriteEpub(userFolder, "bought.epub", "B", "W");
    StoreProduct("9780000000010", "Bought")[QZClient::ProductParams::assetPath] = file;
    VeskCC_CommitCache();
    ASSERT_EQ(VeskU_DeleteProductFromLibrary("9780000000010", true), kReturnCode_OK);
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(Product("9780000000010").hasItem());  // no live item: marked deleted
    EXPECT_TRUE(VeskU_Internal::PendingDeletedSideloadedEans().empty());
    EXPECT_EQ(VeskU_DeleteProductFromLibrary("", false), kReturnCode_IllegalArgumentException);
}

// Three products cover the cases: one that can move, one whose name is already taken in the target
// folder, and one that is in place already. A fourth, added after the first run, shows that the
// second run does nothing.
TEST_F(UpkeepTest, TheOneTimeMoveNeverReplacesAndRunsOnce) {
    const std::string loose = sideload(userFolder, "Loose.epub");
    const std::string taken = sideload(userFolder, "Taken.epub");
    qztest::WriteFile(sideloaded + "Taken.epub", "someone else's");
    const std::string inPlace = sideload(sideloaded, "Placed.epub");

    MoveAllSideloadedFilesLocatedInTheUserFolderIntoSideloadedSubFolder();
    EXPECT_EQ(AssetPath(loose), sideloaded + "Loose.epub");
    EXPECT_TRUE(exists(sideloaded + "Loose.epub"));
    EXPECT_FALSE(exists(userFolder + "Loose.epub"));
    // A product that could not move keeps both its place and its recorded path, so the record
    // still leads to its own book and not to the stranger's file of the same name.
    EXPECT_EQ(AssetPath(taken), userFolder + "Taken.epub");
    EXPECT_EQ(qztest::ReadFile(sideloaded + "Taken.epub"), "someone else's");
    EXPECT_EQ(AssetPath(inPlace), sideloaded + "Placed.epub");
    // The key is set although "Taken.epub" was left behind, so that book is not tried again on a
    // later run.
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("sideloadedFilesMovedToSideloadedFolder", 0), 1);

    const std::string later = sideload(userFolder, "Later.epub");
    MoveAllSideloadedFilesLocatedInTheUserFolderIntoSideloadedSubFolder();
    EXPECT_EQ(AssetPath(later), userFolder + "Later.epub");
}

TEST_F(UpkeepTest, TheMoveSetsItsKeyInAnEmptyLibrary) {
    MoveAllSideloadedFilesLocatedInTheUserFolderIntoSideloadedSubFolder();
    EXPECT_EQ(VeskCC_GetNumericValueForKey<int>("sideloadedFilesMovedToSideloadedFolder", 0), 1);
}

// The location of the file decides. A folder named for an address directly below the main library
// counts as a user's, and so does anything deeper in it; the current user's sideloaded folder, the
// main library itself and places outside it do not.
TEST_F(UpkeepTest, OtherUsersRecordsGoAndTheirFilesStay) {
    struct Case {
        std::string folder;
        bool kept;
    };
    const std::vector<Case> cases = {
        {mainLibrary + "other@example.org/", false},
        {mainLibrary + "other@example.org/sub/", false},
        {userFolder, false},  // directly in the user's folder: counts as another's
        {sideloaded, true},
        {mainLibrary, true},
        {outside + "/", true},
    };
    std::vector<std::string> eans;
    for (size_t i = 0; i < cases.size(); ++i) {
        eans.push_back(sideload(cases[i].folder, "Book" + std::to_string(i) + ".epub"));
    }
    RemoveAllSideloadedProductRecordsForFilesLocatedInOtherUsersEmailFolders();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].folder);
        EXPECT_EQ(Product(eans[i]).hasItem(), cases[i].kept);
        EXPECT_TRUE(exists(cases[i].folder + "Book" + std::to_string(i) + ".epub"));
        // Each removed record is also queued as a deleted sideloaded product, so the next
        // change-map cleanup reports it.
        EXPECT_EQ(VeskU_Internal::PendingDeletedSideloadedEans().count(eans[i]),
                  cases[i].kept ? 0u : 1u);
    }
}

// The same location loses its record in the test above. Here nobody is signed in, so there is no
// user folder to compare with and the record must stay.
TEST_F(UpkeepTest, WithoutAUserFolderNoRecordIsRemoved) {
    const std::string ean = sideload(mainLibrary + "other@example.org/", "Theirs.epub");
    SignIn("");
    RemoveAllSideloadedProductRecordsForFilesLocatedInOtherUsersEmailFolders();
    EXPECT_TRUE(Product(ean).hasItem());
}

// Two kinds of book move. The sideloaded one has a record whose path and size must follow the
// file. The bought one has a product without a path, which is matched by the file name: "bought"
// from the title, an underscore and the EAN.
TEST_F(UpkeepTest, TheOldAddressesBooksMoveAndTheProductsFindThem) {
    const std::string oldUser = VeskU_GetUserLibraryFolderPath("old@example.org");
    const std::string oldSideloaded = GetSideloadedSubFolderPath("old@example.org");
    const std::string mine = sideload(oldSideloaded, "Mine.epub");
    const std::string bought = WriteEpub(oldUser, "bought_9780000000010.epub", "B", "W");
    StoreProduct("9780000000010", "Bought");
    VeskCC_CommitCache();

    MoveUserContentFromOldDirectory("old@example.org");
    EXPECT_FALSE(exists(oldSideloaded + "Mine.epub"));
    EXPECT_EQ(AssetPath(mine), sideloaded + "Mine.epub");
    EXPECT_EQ(Product(mine)["fileSize"].getUInt(), GetFileSizeInBytes(sideloaded + "Mine.epub"));
    EXPECT_EQ(AssetPath("9780000000010"), userFolder + "bought_9780000000010.epub");
    (void)bought;

    MoveUserContentFromOldDirectory("");  // nothing
}

// The stem is the title in lower case without spaces, cut to 20 characters, then an underscore and
// the EAN. "theadventuresoftomsawyer" is therefore cut after "theadventuresoftomsa".
TEST_F(UpkeepTest, FoundDownloadsMatchTheStemExactlyCaseIncluded) {
    StoreProduct("9780000000010", "The Adventures of Tom Sawyer");
    StoreProduct("9780000000020", "Lost");
    VeskCC_CommitCache();
    Product sawyer("9780000000010");
    EXPECT_EQ(VeskU_MakeProductFileNameWithouthExtension(sawyer),
              "theadventuresoftomsa_9780000000010");
    qztest::WriteFile(userFolder + "theadventuresoftomsa_9780000000010.pdf", "pdf bytes");
    // Neither of these two files may be taken for the second product: the first differs from the
    // stem only in its capital letter, the second has the right stem but not the extension of a
    // book.
    qztest::WriteFile(userFolder + "Lost_9780000000020.epub", "upper case");
    qztest::WriteFile(userFolder + "lost_9780000000020.txt", "not a book");

    EXPECT_TRUE(VeskU_CheckForProductsThatAreAlreadyDownloaded());
    EXPECT_EQ(AssetPath("9780000000010"), userFolder + "theadventuresoftomsa_9780000000010.pdf");
    EXPECT_EQ(Product("9780000000010")["fileSize"].getUInt(), 9u);
    EXPECT_EQ(AssetPath("9780000000020"), "");
    // The first product now has a path and is no longer looked for, and the second still has no
    // matching file, so the second pass finds nothing.
    EXPECT_FALSE(VeskU_CheckForProductsThatAreAlreadyDownloaded());  // nothing missing is found
}

// The first title is one single-byte character and ten of two bytes, 21 bytes in all. A cut at 20
// bytes would split the last character, so the whole character goes and 19 bytes remain.
TEST_F(UpkeepTest, TheStemIsCutOnACharacterBoundary) {
    struct Case {
        std::string title;
        std::string stem;
    };
    const std::vector<Case> cases = {
        {"a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"Short", "short"},
        {"", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Twelve digits and the running number make a 13-digit EAN, which holds for up to ten
        // cases.
        const std::string ean = "978000000001" + std::to_string(n++);
        Product product = StoreProduct(ean, "");
        // An empty title is set as no title at all. The name then starts with the underscore.
        product.setTitles(c.title.empty() ? std::list<std::string>{}
                                          : std::list<std::string>{c.title});
        const std::string name = VeskU_MakeProductFileNameWithouthExtension(product);
        EXPECT_EQ(name, c.stem + "_" + ean);
        // Half a character would not survive the way to wide characters and back, so equality
        // shows that the cut left whole ones.
        EXPECT_EQ(VeskP_WideToUtf8(VeskP_Utf8ToWide(name.c_str()).c_str()), name);  // valid UTF-8
    }
}

}  // namespace
