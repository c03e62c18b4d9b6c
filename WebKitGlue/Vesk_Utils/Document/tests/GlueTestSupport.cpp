/*
 * Sets up a fresh store and a scripted kit for each test, and puts books where the document code
 * will look for them. A book is made in up to three layers: a file on disk, its script in the fake
 * kit under the file's URL, and a library product pointing at the path. BookFile and ProductBook
 * stack these, so a test can leave a layer out to provoke an error. What happened is read back
 * from the kit's call log and from the lists of RecordingReader.
 */
#include "GlueTestSupport.h"

#include "CryptoFactory.h"
#include "IDGen.h"
#include "Librarian.h"
#include "LibraryParams.h"
#include "ObjectTypes.h"
#include "Product.h"
#include "TestSupport.h"
#include "TimeService.h"
#include "VeskP_CryptoSsl.h"
#include "VeskU_AnnotationItem.h"
#include "VeskU_GlueServices.h"

namespace gluetest {

void FakeKitTest::SetUp() {
    // The store comes first, before the steps that work on library state.
    m_store.reset(new platformtest::RealStore);
    UseSecureValues();
    ResetLibrary();
    dpfake::FakeKit::reset();
    dpfake::FakeKit::install();
    gluestandins::Reset();
}

void UseSecureValues() {
    // Once per process: the factory keeps the cipher for good.
    static const bool installed = [] {
        QZClient::CryptoFactory::GetInstance()->setDefaultCrypto(VeskP_GetCryptoProvider());
        return true;
    }();
    (void)installed;
}

// The library's cached state is cleared while the store still exists, and the store goes last.
void FakeKitTest::TearDown() {
    dpfake::FakeKit::uninstall();
    dpfake::FakeKit::reset();
    ResetLibrary();
    m_store.reset();
}

// The bytes are no real book. They only make the file exist; without a script the fake kit cannot
// open it.
std::string FakeKitTest::BookFile(const std::string& name) {
    const std::string path = qztest::MakeTempDir("book") + "/" + name;
    qztest::WriteFile(path, "book bytes");
    return path;
}

std::string FakeKitTest::BookFile(const std::string& name, const dpfake::Book& book) {
    const std::string path = BookFile(name);
    dpfake::FakeKit::addBook(UrlOf(path), book);
    return path;
}

std::string FakeKitTest::ProductBook(const std::string& ean, const std::string& name,
                                     const dpfake::Book& book) {
    const std::string path = BookFile(name, book);
    AddLibraryProduct(ean, path);
    return path;
}

// The item and product records share one id and are linked, while the state record has its own.
// The inner block ends the first guard before Flush takes another.
void AddLibraryProduct(const std::string& ean, const std::string& path) {
    using QZInternal::Librarian;
    {
        Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        Librarian& lib = guard;
        const std::string item = idGen.GetID();
        const std::string state = idGen.GetID();
        lib[QZClient::ObjectTypes::LibraryItem][item]["qz_ean"] = ean;
        lib[QZClient::ObjectTypes::LibraryItemState][state]["qz_ean"] = ean;
        lib[QZClient::ObjectTypes::LibraryItemState][state]["ean"] = ean;
        lib[QZClient::ObjectTypes::LibraryProduct][item]["ean"] = ean;
        EXPECT_EQ(kReturnCode_OK, lib.addLink(QZClient::ObjectTypes::LibraryItem, item,
                                              QZClient::ObjectTypes::LibraryProduct, item,
                                              QZClient::LinkFields::item));
    }
    // The records are committed before Product looks the ean up, and the path set through it needs
    // a second flush.
    Flush();
    QZClient::Product product(ean);
    product[QZClient::ProductParams::assetPath] = path;
    Flush();
}

void Flush() {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    QZInternal::Librarian& lib = guard;
    // The commit must come before the clear, so that pending records are stored first.
    EXPECT_EQ(kReturnCode_OK, lib.commit(true));
    lib.clear();
}

void ResetLibrary() {
    if (QZClient::TimeService* time = QZClient::TimeService::m_instance.load())
        time->Shutdown();
    // The product cache is static and outlives a test, so without this a later test with the same
    // ean could get the earlier product.
    QZUtil::AutoScopedCriticalSection lock(QZClient::Product::s_cacheCS);
    QZClient::Product::s_cache.clear();
}

std::string UrlOf(const std::string& path) {
    return VeskU_CreateUrlFromFilePath(path, "file").str();
}

std::vector<std::string> KitCalls(const std::string& prefix) {
    std::vector<std::string> calls;
    for (const std::string& call : dpfake::FakeKit::callLog()) {
        // A call shorter than the prefix does not match, and an empty prefix matches every call.
        if (call.compare(0, prefix.size(), prefix) == 0)
            calls.push_back(call);
    }
    return calls;
}

std::string RecordingReader::OnDocumentCss(const std::string& css) {
    cssAsked.push_back(css);
    // The request is recorded either way; without a prefix the answer is empty.
    return cssPrefix.empty() ? std::string() : cssPrefix + css;
}

std::string RecordingReader::OnDocumentCustomCss(const std::string& guideType) {
    customCssAsked.push_back(guideType);
    // Runs before customCss is returned, so the callback can still change the answer.
    if (onCustomCss)
        onCustomCss();
    return customCss;
}

void RecordingReader::OnNoteAdded(const VeskU_AnnotationItem* item, const VeskU_AnnotationItem*) {
    told.push_back("note added " + item->GetID());
}

void RecordingReader::OnNoteModified(const VeskU_AnnotationItem* item,
                                     const VeskU_AnnotationItem* previous) {
    told.push_back("note modified " + item->GetID() + " from " +
                   (previous ? previous->GetID() : std::string("none")));
}

void RecordingReader::OnNoteRemoved(const VeskU_AnnotationItem* item, const VeskU_AnnotationItem*) {
    told.push_back("note removed " + item->GetID());
}

void RecordingReader::OnBookmarkAdded(const VeskU_BookmarkItem* item) {
    told.push_back("bookmark added " + item->GetID());
}

void RecordingReader::OnBookmarkRemoved(const VeskU_BookmarkItem* item) {
    told.push_back("bookmark removed " + item->GetID());
}

}  // namespace gluetest
