/*
 * Prepares the state that the library tests run on and reads back what they assert. The fixture
 * starts the base client, makes a reader bundle and then starts the glue; sign-in keys and store
 * products are added afterwards, when a test asks for them. A store product is written as raw
 * records, committed, and only then opened through the product class. The two list readers sort
 * their result, so a test can compare whole vectors whatever order the store or the directory
 * gives. The book writers fill in a spec and leave the file format to the kit fixtures.
 */
#include "LibraryTestSupport.h"

#include <dirent.h>

#include <algorithm>

#include "KitFixtures.h"
#include "Librarian.h"
#include "RezaVadiz.h"
#include "RezaVadizProducts.h"
#include "UniqueObject.h"
#include "VeskU_Folders.h"

namespace librarytest {

namespace {
// Drops trailing slashes, so "/tmp/a//" becomes "/tmp/a". The size check keeps "/" as it is and
// lets an empty string through.
std::string bare(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}
}  // namespace

void LibraryFixture::SetUp() {
    GlueClient::SetUp();
    bundle = gluetest::MakeReaderBundle("Tessaly");
    StartGlue();
}

void LibraryFixture::TearDown() {
    GlueClient::TearDown();
}

void LibraryFixture::SignInUser(const std::string& email) {
    SetKey("deviceAuthToken", "DEVICE-TOKEN-VALUE");
    SetKey("accountAuthToken", "ACCOUNT-TOKEN-VALUE");
    SignIn(email);
}

QZClient::Product LibraryFixture::StoreProduct(const std::string& ean, const std::string& title) {
    // Item, state and catalogue record share the identifier, as the synchronisation stores them.
    const std::string item = QZClient::UniqueObject("").GetID();
    const std::string& state = item;
    {
        QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
        QZInternal::Librarian& l = *lib;
        l["LibraryItemV2"][item]["qz_ean"] = ean;
        l["LibraryItemV2"][item]["qz_sideloaded"] = false;
        l["LibraryItemStateV2"][state]["qz_ean"] = ean;
        l["LibraryItemStateV2"][state]["ean"] = ean;
        l["LibraryItemStateV2"][state]["status"] = 1;
        l["LibraryProductV2"][item]["ean"] = ean;
        EXPECT_EQ(l.addLink("LibraryItemV2", item, "LibraryProductV2", item, "item"),
                  kReturnCode_OK);
        // The commit and the release come before the product is opened below, since its hasItem()
        // check has to find these rows in the store.
        EXPECT_EQ(l.commit(true), kReturnCode_OK);
        lib->release();
    }
    QZClient::Product product(ean);
    EXPECT_TRUE(product.hasItem());
    if (!title.empty()) {
        product.setTitles({title});
    }
    return product;
}

std::vector<std::string> LibraryFixture::SideloadedEans() {
    std::list<QZClient::Product> products;
    VeskCC_GetAllSideloadedProducts(products);
    std::vector<std::string> eans;
    for (const QZClient::Product& product : products) eans.push_back(product.getEan());
    std::sort(eans.begin(), eans.end());
    return eans;
}

std::string LibraryFixture::AssetPath(const std::string& ean) {
    QZClient::Product product(ean);
    return product[QZClient::ProductParams::assetPath].getString();
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, so a caller cannot tell a missing folder
    // from an empty one.
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string WriteEpub(const std::string& dir, const std::string& name, const std::string& title,
                      const std::string& creator, const std::string& body) {
    kittest::EpubSpec spec;
    // The body goes between the paragraph tags without escaping here, so markup characters in it
    // would count as markup.
    spec.chapters = {{"c1.xhtml", kittest::xhtml("One", "<p>" + body + "</p>")}};
    spec.title = title;
    spec.creator = creator;
    return kittest::writeEpub(bare(dir), name, spec);
}

std::string WritePdf(const std::string& dir, const std::string& name, const std::string& text) {
    kittest::PdfSpec spec;
    spec.pages = {text};
    return kittest::writePdf(bare(dir), name, spec);
}

}  // namespace librarytest
