// Shared by the library services' tests: the glue client on a real store file, signed in on
// the service double, with a reader bundle and its HTML folder; and the test host's controls:
// the host's sideloaded EAN, the note upgrade the reader glue will supply (reporting state 3)
// and a recorder of the document manager's dirty marks.
#pragma once

#include <string>
#include <vector>

#include "GlueTestSupport.h"
#include "Product.h"

namespace librarytest {

class LibraryFixture : public gluetest::GlueClient {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Device and account rows of a signed-in user of that address.
    void SignInUser(const std::string& email);
    // A product of the store (not sideloaded) with a library item, titled.
    QZClient::Product StoreProduct(const std::string& ean, const std::string& title);
    // The sideloaded products' EANs, sorted.
    std::vector<std::string> SideloadedEans();
    std::string AssetPath(const std::string& ean);

    gluetest::ReaderBundle bundle;
};

// An EPUB (title and creator as given, empty leaves the element out) or a PDF (no metadata).
std::string WriteEpub(const std::string& dir, const std::string& name, const std::string& title,
                      const std::string& creator, const std::string& body = "Chapter text");
std::string WritePdf(const std::string& dir, const std::string& name, const std::string& text);

// The names in a folder (not "." and ".."), sorted.
std::vector<std::string> NamesIn(const std::string& folder);

// The test host's controls and records.
void SetHostEan(const std::string& ean);  // VeskUH_GetSideloadedEan's answer
std::vector<std::pair<std::string, bool>> DirtyMarks();
void ClearDirtyMarks();
int NoteUpgrades();

}  // namespace librarytest
