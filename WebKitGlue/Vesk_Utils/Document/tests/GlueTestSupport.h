// Shared helpers of the document glue's tests: a fixture with a real store and the scripted
// kit, book files, and a reader double that records what it is asked.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GlueStandIns.h"
#include "PlatformTestSupport.h"
#include "VeskU_IDocumentReader.h"
#include "fake/FakeKit.h"

namespace gluetest {

// A fresh store, the fake kit installed and emptied, the stand-ins reset.
class FakeKitTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A file of the name in a fresh folder (its bytes do not matter to the fake kit); with a
    // book, the fake kit serves that book at the file's URL.
    std::string BookFile(const std::string& name);
    std::string BookFile(const std::string& name, const dpfake::Book& book);
    // As BookFile, and the EAN's product names the file.
    std::string ProductBook(const std::string& ean, const std::string& name,
                            const dpfake::Book& book);

    std::unique_ptr<platformtest::RealStore> m_store;
};

// Installs the platform cipher, without which the store keeps no secure value (passwords).
void UseSecureValues();
// A library item, its state and catalogue record for the EAN, whose book file is at the path.
void AddLibraryProduct(const std::string& ean, const std::string& path);
// Commits the store and empties its row cache: what follows reads the file.
void Flush();
// Empties the library's process-wide product cache and stops the time service the store's
// stamps started: each test's store is a new one.
void ResetLibrary();

// The URL the glue gives the kit for a book file.
std::string UrlOf(const std::string& path);
// The fake kit's calls that begin with the text.
std::vector<std::string> KitCalls(const std::string& prefix);

// A reader view as the document manager and the documents' callbacks see it.
class RecordingReader : public VeskU_IDocumentReader {
  public:
    explicit RecordingReader(const std::string& id = "reader") : m_id(id) {}

    const std::string& GetReaderId() const override { return m_id; }
    void SetPrimary(bool value) override {
        primary = value;
        ++primaryCalls;
    }
    void PersistProductState() override { ++persisted; }
    void OnStateRefreshed() override { ++refreshed; }
    std::string OnDocumentCss(const std::string& css) override;
    std::string OnDocumentCustomCss(const std::string& guideType) override;
    VeskU_Document* GetDocument() override { return document; }
    void OnNoteAdded(const VeskU_AnnotationItem* item, const VeskU_AnnotationItem*) override;
    void OnNoteModified(const VeskU_AnnotationItem* item,
                        const VeskU_AnnotationItem* previous) override;
    void OnNoteRemoved(const VeskU_AnnotationItem* item, const VeskU_AnnotationItem*) override;
    void OnBookmarkAdded(const VeskU_BookmarkItem* item) override;
    void OnBookmarkRemoved(const VeskU_BookmarkItem* item) override;

    std::string m_id;
    bool primary = false;
    int primaryCalls = 0;
    int persisted = 0;
    int refreshed = 0;
    VeskU_Document* document = nullptr;
    // Style sheets it was asked to rewrite, and guide types it was asked a user style for.
    std::vector<std::string> cssAsked;
    std::vector<std::string> customCssAsked;
    // Its answers: a rewrite is prefixed to the sheet when not empty; the user style as is.
    std::string cssPrefix;
    std::string customCss;
    // Called when asked for a user style, before it answers.
    std::function<void()> onCustomCss;
    // What it was told of notes and bookmarks: "note added <id>", "note modified <id> from
    // <previous id>", "bookmark removed <id>", ...
    std::vector<std::string> told;
};

}  // namespace gluetest
