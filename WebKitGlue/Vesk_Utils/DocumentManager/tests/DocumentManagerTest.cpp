// The registry of open books over the scripted kit: documents per reader, the marker file,
// primary readers and lookups.
#include "VeskU_DocumentManager.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "File.h"
#include "GlueTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "VeskU_Document.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"

namespace {

using gluetest::RecordingReader;

// Both EANs are valid file names, so each can have a marker such as "9780000000011.txt". They
// differ so that a test can hold one book open while it opens, refuses or releases the other.
const char kEpub[] = "9780000000011";
const char kPdf[] = "9780000000028";

// The single subdocument is the resource for which the kit asks the reader's custom style sheet
// while the book opens, and this is what runs the onCustomCss hooks in the tests below.
dpfake::Book smallBook() {
    dpfake::Book book;
    book.pages = {"One page of text.", "Another page."};
    book.subdocuments = {"OEBPS/c1.xhtml"};
    return book;
}

bool exists(const std::string& path) {
    return QZUtil::File::exists(path.c_str());
}

// GetReadersForEan appends to the vector it is given, so each call starts from an empty one and
// the sizes compared below are exact.
std::vector<VeskU_IDocumentReader*> readersOf(const std::string& ean, bool includeOpening) {
    std::vector<VeskU_IDocumentReader*> readers;
    VeskU_DocumentManager::GetReadersForEan(ean, readers, includeOpening);
    return readers;
}

// Only names ending in ".txt" and longer than that suffix are kept, so a marker moved aside to
// "<EAN>.txt.crashed" is not counted. The length test comes first because compare would throw on a
// start position past the end of a shorter name.
std::vector<std::string> appDataFiles() {
    std::vector<std::string> names;
    DIR* dir = opendir(VeskU_GetApplicationDataFolderPath(true).c_str());
    // A folder that cannot be opened gives a null dir, which ends the loop at once and yields an
    // empty list.
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".txt") == 0)
            names.push_back(name);
    }
    if (dir)
        closedir(dir);
    return names;
}

class DocumentManager : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        gluetest::FakeKitTest::SetUp();
        m_epubPath = ProductBook(kEpub, "book.epub", smallBook());
        m_pdfPath = ProductBook(kPdf, "book.pdf", smallBook());
    }

    // Opens without a password and stores the outcome in the reader, null included after a
    // failure. The reader's document field is set only once GetDocument has returned, so callbacks
    // made during the open still see its earlier value.
    VeskU_Document* Get(const std::string& ean, RecordingReader& reader, ReturnCode& result) {
        VeskU_Document* document =
            VeskU_DocumentManager::GetDocument(ean, &reader, "", false, result);
        reader.document = document;
        return document;
    }

    std::string m_epubPath, m_pdfPath;
};

TEST_F(DocumentManager, EpubReadersGetADocumentEachUnderOneRecordAndMarker) {
    RecordingReader r1("one"), r2("two");
    ReturnCode result(kReturnCode_GenericErrorException, "", 0);
    VeskU_Document* d1 = Get(kEpub, r1, result);
    ASSERT_TRUE(d1) << result.GetDescriptiveError();
    VeskU_Document* d2 = Get(kEpub, r2, result);
    ASSERT_TRUE(d2);
    // Reflowable books are not shared: the second reader gets a document of its own, while the
    // checks below find one marker and one record listing both readers.
    EXPECT_NE(d1, d2);
    EXPECT_EQ(kEpub, d1->GetEan());
    const std::string marker = VeskU_DocumentManager::MarkerFilePath(kEpub);
    EXPECT_EQ(kEpub, qztest::ReadFile(marker));
    EXPECT_EQ(std::vector<std::string>{std::string(kEpub) + ".txt"}, appDataFiles());
    EXPECT_EQ(2u, readersOf(kEpub, false).size());
    // Asking again keeps the reader's document.
    EXPECT_EQ(d1, Get(kEpub, r1, result));

    // The marker belongs to the EAN and not to a reader: it survives the first release because r2
    // still has the book open, and goes with the last one.
    VeskU_DocumentManager::ReleaseDocument(kEpub, &r1);
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(std::vector<VeskU_IDocumentReader*>{&r2}, readersOf(kEpub, false));
    VeskU_DocumentManager::ReleaseDocument(kEpub, &r2);
    EXPECT_FALSE(exists(marker));
    EXPECT_TRUE(readersOf(kEpub, true).empty());
    VeskU_DocumentManager::ReleaseDocument(kEpub, &r2);  // nothing open: nothing happens
    VeskU_DocumentManager::ReleaseDocument("9789999999999", &r2);
}

TEST_F(DocumentManager, PdfReadersShareOneDocument) {
    RecordingReader r1("one"), r2("two");
    ReturnCode result(kReturnCode_OK, "", 0);
    VeskU_Document* d1 = Get(kPdf, r1, result);
    ASSERT_TRUE(d1);
    // Reset to a failure so that the OK expected below can only come from the second GetDocument
    // call, which has to report success even though it creates nothing.
    result = ReturnCode(kReturnCode_GenericErrorException, "", 0);
    EXPECT_EQ(d1, Get(kPdf, r2, result));
    EXPECT_EQ(kReturnCode_OK, result.GetBaseCode());
    EXPECT_EQ(1u, gluetest::KitCalls("createDocument").size());
    VeskU_DocumentManager::ReleaseDocument(kPdf, &r1);
    EXPECT_TRUE(d1->IsLoaded());  // still alive for the second reader
    EXPECT_TRUE(exists(VeskU_DocumentManager::MarkerFilePath(kPdf)));
    VeskU_DocumentManager::ReleaseDocument(kPdf, &r2);
    EXPECT_FALSE(exists(VeskU_DocumentManager::MarkerFilePath(kPdf)));
}

TEST_F(DocumentManager, AMarkerLeftByAnEarlierRunAsksForARetryThatOpens) {
    const std::string marker = VeskU_DocumentManager::MarkerFilePath(kEpub);
    // Written directly and not through the manager, so the EAN is not among the markers this
    // process owns and the open must be refused.
    qztest::WriteFile(marker, kEpub);
    RecordingReader reader;
    ReturnCode result(kReturnCode_OK, "", 0);
    qztest::LogCapture log;
    EXPECT_FALSE(Get(kEpub, reader, result));
    EXPECT_EQ(kReturnCode_GenericErrorExceptionPleaseRetry, result.GetBaseCode());
    EXPECT_FALSE(exists(marker));
    EXPECT_EQ(kEpub, qztest::ReadFile(marker + ".crashed"));
    EXPECT_EQ(1u, log.matching("was open when an earlier run ended").size());
    // The refusal comes before the kit is asked for anything, so no document has to be undone.
    EXPECT_TRUE(gluetest::KitCalls("createDocument").empty());

    // Another EAN is not held up, and the retry opens the book.
    RecordingReader other;
    // With the old marker moved aside the name is free again, so the second attempt for the same
    // EAN succeeds and writes a marker of this process.
    EXPECT_TRUE(Get(kPdf, other, result));
    EXPECT_TRUE(Get(kEpub, reader, result));
    EXPECT_TRUE(exists(marker));
    VeskU_DocumentManager::ReleaseDocument(kEpub, &reader);
    VeskU_DocumentManager::ReleaseDocument(kPdf, &other);
}

TEST_F(DocumentManager, ABadEanOpensNothingAndNamesNoFile) {
    // Covers the empty name, path separators, leading dots and a control character. The log
    // capture is made anew for each EAN, so exactly one message is expected per refusal.
    for (const char* ean : {"", "../../x", "a/b", "..", ".x", "e\nx"}) {
        qztest::LogCapture log;
        RecordingReader reader;
        ReturnCode result(kReturnCode_OK, "", 0);
        EXPECT_FALSE(Get(ean, reader, result));
        EXPECT_EQ(kReturnCode_IllegalArgumentException, result.GetBaseCode());
        EXPECT_EQ(1u, log.matching("not a file name").size());
    }
    EXPECT_TRUE(appDataFiles().empty());
    EXPECT_TRUE(dpfake::FakeKit::callLog().empty());
}

TEST_F(DocumentManager, AFailedFirstOpenLeavesNoTrace) {
    dpfake::Book failing = smallBook();
    failing.fails = true;
    // Registers the failing book under the URL of the fixture's good one. The test swaps the two
    // this way to choose whether the next document creation succeeds.
    dpfake::FakeKit::addBook(gluetest::UrlOf(m_epubPath), failing);
    RecordingReader reader;
    ReturnCode result(kReturnCode_OK, "", 0);
    EXPECT_FALSE(Get(kEpub, reader, result));
    EXPECT_EQ(kReturnCode_GenericErrorException, result.GetBaseCode());
    EXPECT_FALSE(exists(VeskU_DocumentManager::MarkerFilePath(kEpub)));
    // Asked with includeOpening, so this also shows that the opening reader is forgotten after a
    // failure and not just that no record remains.
    EXPECT_TRUE(readersOf(kEpub, true).empty());

    // A further reader whose document fails leaves the record as it was.
    dpfake::FakeKit::addBook(gluetest::UrlOf(m_epubPath), smallBook());
    ASSERT_TRUE(Get(kEpub, reader, result));
    // The first reader keeps its open document. Only the second reader's creation meets the
    // failing book, because an EPUB needs a new document for each reader.
    dpfake::FakeKit::addBook(gluetest::UrlOf(m_epubPath), failing);
    RecordingReader second;
    EXPECT_FALSE(Get(kEpub, second, result));
    EXPECT_EQ(std::vector<VeskU_IDocumentReader*>{&reader}, readersOf(kEpub, true));
    VeskU_DocumentManager::ReleaseDocument(kEpub, &reader);
}

TEST_F(DocumentManager, TheOpeningReaderIsFoundFromTheFirstOpensCallbacks) {
    RecordingReader reader;
    reader.customCss = "h1{display:none}";
    // Both start at values the checks reject, so the test fails if the callback never runs.
    size_t withOpening = 0, withoutOpening = 9;
    // Runs inside GetDocument, before the record lists the reader. A lookup made from there finds
    // it only through the opening pair, hence 1 reader with includeOpening and 0 without.
    reader.onCustomCss = [&] {
        withOpening = readersOf(kEpub, true).size();
        withoutOpening = readersOf(kEpub, false).size();
    };
    ReturnCode result(kReturnCode_OK, "", 0);
    ASSERT_TRUE(Get(kEpub, reader, result));
    EXPECT_EQ(1u, withOpening);
    EXPECT_EQ(0u, withoutOpening);
    EXPECT_EQ("h1{display:none}",
              dpfake::FakeKit::answers()[gluetest::UrlOf(m_epubPath) + "/OEBPS/c1.xhtml"]);
    // The reader was asked exactly once, with an empty guide type.
    EXPECT_EQ(std::vector<std::string>{""}, reader.customCssAsked);
    VeskU_DocumentManager::ReleaseDocument(kEpub, &reader);
}

TEST_F(DocumentManager, PrimaryReadersAndLookups) {
    RecordingReader r1("first"), r2("second"), r3("elsewhere");
    ReturnCode result(kReturnCode_OK, "", 0);
    ASSERT_TRUE(Get(kPdf, r1, result));
    ASSERT_TRUE(Get(kPdf, r2, result));
    ASSERT_TRUE(Get(kEpub, r3, result));

    // Set on the reader directly, so that finding it cleared afterwards proves the manager called
    // r1 when r2 became primary. r3 reads another EAN and must not be called at all.
    r1.primary = true;
    VeskU_DocumentManager::SetPrimaryReader(true, kPdf, &r2);
    EXPECT_TRUE(r2.primary);
    EXPECT_FALSE(r1.primary);
    EXPECT_EQ(0, r3.primaryCalls);
    r1.primary = true;
    VeskU_DocumentManager::SetPrimaryReader(false, kPdf, &r2);
    EXPECT_FALSE(r2.primary);
    EXPECT_TRUE(r1.primary);                                              // left alone
    VeskU_DocumentManager::SetPrimaryReader(true, "9789999999999", &r2);  // not open
    EXPECT_FALSE(r2.primary);

    EXPECT_EQ(&r2, VeskU_DocumentManager::GetReaderWithId("second"));
    EXPECT_EQ(&r3, VeskU_DocumentManager::GetReaderWithId("elsewhere"));
    // Ids are compared with case, so "Second" does not find "second".
    EXPECT_EQ(nullptr, VeskU_DocumentManager::GetReaderWithId("Second"));
    VeskU_DocumentManager::PersistAllProductStates();
    // State is persisted once per reader and not once per document: r1 and r2 share the PDF
    // document and are both called.
    EXPECT_EQ(1, r1.persisted);
    EXPECT_EQ(1, r2.persisted);
    EXPECT_EQ(1, r3.persisted);

    VeskU_DocumentManager::ReleaseDocument(kPdf, &r1);
    VeskU_DocumentManager::ReleaseDocument(kPdf, &r2);
    VeskU_DocumentManager::ReleaseDocument(kEpub, &r3);
    EXPECT_EQ(nullptr, VeskU_DocumentManager::GetReaderWithId("second"));
}

TEST_F(DocumentManager, TheKitAndTheGlueShareOneLock) {
    RecordingReader reader;
    bool heldInCallback = false;
    // Starts as true, the failing value, so a callback that never ran cannot pass. The attempt is
    // made on another thread because a thread that already holds the lock could be let in again.
    bool otherThreadGotTheKitLock = true;
    reader.onCustomCss = [&] {
        heldInCallback = VeskU_HoldsGlobalLock();
        std::thread other([&] {
            otherThreadGotTheKitLock = dp::kitLock().tryLock();
            if (otherThreadGotTheKitLock)
                dp::kitLock().unlock();
        });
        other.join();
    };
    ReturnCode result(kReturnCode_OK, "", 0);
    ASSERT_TRUE(Get(kEpub, reader, result));
    EXPECT_TRUE(heldInCallback);
    EXPECT_FALSE(otherThreadGotTheKitLock);  // the kit's call holds g_globalCS itself
    EXPECT_FALSE(VeskU_HoldsGlobalLock());
    {
        // The reverse direction: the glue's own lock, taken here with no kit call running, must
        // also keep another thread out of the kit's lock.
        VeskU_GlobalLock glue;
        std::thread other([&] { otherThreadGotTheKitLock = dp::kitLock().tryLock(); });
        other.join();
        EXPECT_FALSE(otherThreadGotTheKitLock);
    }
    VeskU_DocumentManager::ReleaseDocument(kEpub, &reader);
}

// One thread repeats the lookups while this one opens and releases the EPUB, so records appear and
// vanish under them. The standing PDF reader has to be found every time, whatever happens to the
// other EAN.
TEST_F(DocumentManager, LookupsRunBesideOpeningAndClosing) {
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    RecordingReader standing("standing");
    ReturnCode result(kReturnCode_OK, "", 0);
    ASSERT_TRUE(Get(kPdf, standing, result));
    std::thread looker([&] {
        while (!stop.load()) {
            EXPECT_EQ(&standing, VeskU_DocumentManager::GetReaderWithId("standing"));
            // The result is dropped because the number of readers depends on timing; only running
            // the lookup during the changes matters.
            readersOf(kEpub, true);
            VeskU_DocumentManager::PersistAllProductStates();
            ++lookups;
        }
    });
    // The readers outlive the test's rounds: a reader a lookup hands out is the caller's to
    // keep alive.
    RecordingReader a("a"), b("b");
    // Runs at least 40 rounds and goes on until 40 lookups are done. If the other thread starts
    // late and has made only 12 by round 40, the rounds continue so that the two really overlap.
    for (int round = 0; round < 40 || lookups.load() < 40; ++round) {
        ReturnCode opened(kReturnCode_OK, "", 0);
        ASSERT_TRUE(Get(kEpub, a, opened));
        ASSERT_TRUE(Get(kEpub, b, opened));
        // Both readers are released in each round, so the next one again goes through a first
        // open, with a new record and marker.
        VeskU_DocumentManager::ReleaseDocument(kEpub, &a);
        VeskU_DocumentManager::ReleaseDocument(kEpub, &b);
    }
    stop = true;
    looker.join();
    EXPECT_GT(standing.persisted, 0);
    // Released only after the join, since the other thread expects to find this reader in each of
    // its passes.
    VeskU_DocumentManager::ReleaseDocument(kPdf, &standing);
}

}  // namespace
