// The docExtras file: its exact bytes, reading it back, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "File.h"
#include "GlueTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"

namespace {

using gluetest::KitCalls;

// The library product, its book and the path of the docExtras file all hang on this one ean.
const char kEan[] = "9780306406157";

// Two chapters on three pages; the first title holds every character the file escapes and a
// form feed.
dpfake::Book contentsBook() {
    // The second entry's offset is counted through the text: 19 characters and a page break, then
    // 17 and another, make 38, the first character of page three. The last page name is empty on
    // purpose, to show that it is kept empty and not filled from the page number.
    dpfake::Book book;
    book.pages = {"Opening words here.", "More of the same.", "Second part begins."};
    book.pageNames = {"i", "ii", ""};
    book.toc = {{1, "A<&\"/\\\f'>Z", 0}, {2, "Caf\xc3\xa9", 38}};
    return book;
}

// The exact bytes for contentsBook. Markup characters, quotes and slashes become hexadecimal
// references, the form feed becomes a blank, and the UTF-8 bytes of the accented letter stay as
// they are. The sp1 of an entry is its page counted from 1 times 2^32, so page three gives 3 *
// 4294967296 = 12884901888. Pages 1 and 2 carry chapter 1, and page 3, where the second entry
// starts, carries chapter 2.
const char kWritten[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras version=\"2\"><toc>"
    "<tocItem level=\"1\" pageNumber=\"0\" pagePosition_p=\"0\" pagePosition_sp1=\"4294967296\" "
    "pagePosition_sp2=\"0\" title=\"A&#x3c;&#x26;&#x22;&#x2f;&#x5c; &#x27;&#x3e;Z\" "
    "location=\"0\" index=\"0\" />"
    "<tocItem level=\"2\" pageNumber=\"0\" pagePosition_p=\"2\" pagePosition_sp1=\"12884901888\" "
    "pagePosition_sp2=\"0\" title=\"Caf\xc3\xa9\" location=\"38\" index=\"1\" />"
    "</toc><pageInfos>"
    "<pageInfo pageName=\"i\" pageNumber=\"1\" chapterName=\"A&#x3c;&#x26;&#x22;&#x2f;&#x5c; "
    "&#x27;&#x3e;Z\" chapterNumber=\"1\" />"
    "<pageInfo pageName=\"ii\" pageNumber=\"2\" chapterName=\"A&#x3c;&#x26;&#x22;&#x2f;&#x5c; "
    "&#x27;&#x3e;Z\" chapterNumber=\"1\" />"
    "<pageInfo pageName=\"\" pageNumber=\"3\" chapterName=\"Caf\xc3\xa9\" chapterNumber=\"2\" />"
    "</pageInfos></docExtras>";

// Numbers at their limits: a 20-digit p, sp1 above 2^63, tab and line feed in a title.
const char kGolden[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras version=\"2\"><toc>"
    "<tocItem level=\"1\" pageNumber=\"0\" pagePosition_p=\"3.0049999999999998934\" "
    "pagePosition_sp1=\"18446744073709551615\" pagePosition_sp2=\"9223372036854775809\" "
    "title=\"T&#x09;1&#x0a;2\" location=\"qzk1|e|3|1|0|OEBPS&#x2f;c.xhtml\" index=\"0\" />"
    "</toc><pageInfos>"
    "<pageInfo pageName=\"xiv\" pageNumber=\"14\" chapterName=\"\" chapterNumber=\"-1\" />"
    "</pageInfos></docExtras>";

class ExtrasCache : public gluetest::FakeKitTest {
  protected:
    // A failed open is only recorded here, because a function that returns a value cannot use
    // ASSERT. The tests therefore assert on the pointer before they use it.
    std::unique_ptr<VeskU_Document> Open(bool quiet = false) {
        ReturnCode result(kReturnCode_OK, "", 0);
        std::unique_ptr<VeskU_Document> document(
            VeskU_Document::CreateFromEan(kEan, "", "", false, quiet, false, result));
        EXPECT_TRUE(document) << result.GetDescriptiveError();
        return document;
    }
    std::string Path() { return VeskU_GenerateExtrasFilePath(kEan); }
};

TEST_F(ExtrasCache, WritesTheFileAndTheNextOpenReadsEqualLists) {
    const std::string book = ProductBook(kEan, "book.epub", contentsBook());
    // Opened quietly, so the load leaves the lists empty and the call below is what builds and
    // writes them.
    std::unique_ptr<VeskU_Document> writer = Open(true);
    ASSERT_TRUE(writer);
    writer->FillTocAndPageInfo(true);
    EXPECT_EQ(kWritten, qztest::ReadFile(Path()));

    // The reset drops the writer's calls from the log, so the empty logs below speak for the
    // reader alone. It also drops the book, which has to be added again under the same URL; the
    // library product is untouched.
    dpfake::FakeKit::reset();
    dpfake::FakeKit::addBook(gluetest::UrlOf(book), contentsBook());
    std::unique_ptr<VeskU_Document> reader = Open();
    ASSERT_TRUE(reader);
    // The reader's lists therefore came from the file, although the kit could have supplied them.
    EXPECT_TRUE(KitCalls("getTocRoot").empty());
    EXPECT_TRUE(KitCalls("getPageName").empty());
    ASSERT_EQ(writer->GetTOC().size(), reader->GetTOC().size());
    for (size_t i = 0; i < writer->GetTOC().size(); ++i) {
        const VeskU_BookLocationItem& a = writer->GetTOC()[i];
        const VeskU_BookLocationItem& b = reader->GetTOC()[i];
        // The writer still holds the kit's title with its form feed. The expected title gets the
        // same replacement as the file, and the other fields are compared unchanged.
        std::string title = a.m_title;
        std::replace(title.begin(), title.end(), '\f', ' ');
        EXPECT_EQ(title, b.m_title);
        EXPECT_EQ(a.m_pagePosition.p, b.m_pagePosition.p);
        EXPECT_EQ(a.m_pagePosition.sp1, b.m_pagePosition.sp1);
        EXPECT_EQ(a.m_pagePosition.sp2, b.m_pagePosition.sp2);
        EXPECT_EQ(a.m_level, b.m_level);
        EXPECT_EQ(a.m_location, b.m_location);
        EXPECT_EQ(a.m_index, b.m_index);
    }
    // The form feed was written as a blank; the rest comes back unchanged.
    EXPECT_EQ("A<&\"/\\ '>Z", reader->GetTOC()[0].m_title);
    ASSERT_EQ(3u, reader->GetPageInfos().size());
    EXPECT_EQ("Caf\xc3\xa9", reader->GetPageInfos()[2].m_chapterName);
    EXPECT_EQ(2, reader->GetPageInfos()[2].m_chapterNumber);
    EXPECT_EQ("", reader->GetPageInfos()[2].m_pageName);
}

TEST_F(ExtrasCache, AGoldenFileReadsBackAndWritesAgainByteForByte) {
    ProductBook(kEan, "book.epub", contentsBook());
    qztest::WriteFile(Path(), kGolden);
    std::unique_ptr<VeskU_Document> document = Open();
    ASSERT_TRUE(document);
    ASSERT_EQ(1u, document->GetTOC().size());
    const VeskU_BookLocationItem& entry = document->GetTOC()[0];
    // The file's 3.0049999999999998934 is the double nearest to 3.005 printed with 20 digits, so
    // it reads back as exactly the same value and an exact comparison is right.
    EXPECT_EQ(3.005, entry.m_pagePosition.p);
    // This is 2^64 - 1 and the next one is 2^63 + 1. Neither fits a signed 64-bit integer, and a
    // detour through a double would round them to 2^64 and 2^63.
    EXPECT_EQ(18446744073709551615ull, entry.m_pagePosition.sp1);
    EXPECT_EQ(9223372036854775809ull, entry.m_pagePosition.sp2);
    EXPECT_EQ("T\t1\n2", entry.m_title);
    EXPECT_EQ("qzk1|e|3|1|0|OEBPS/c.xhtml", entry.m_location);
    ASSERT_EQ(1u, document->GetPageInfos().size());
    EXPECT_EQ(14, document->GetPageInfos()[0].m_pageNumber);
    EXPECT_EQ(-1, document->GetPageInfos()[0].m_chapterNumber);

    // Written to a path of its own, so the comparison below sees newly written bytes and not the
    // file that was read.
    const std::string again = qztest::MakeTempDir("again") + "/copy.xml";
    ASSERT_TRUE(document->SerializeTocAndPageInfo(again));
    EXPECT_EQ(kGolden, qztest::ReadFile(again));
}

TEST_F(ExtrasCache, MissingAttributesReadAsZeroAndEmpty) {
    ProductBook(kEan, "book.epub", contentsBook());
    // Starts with the current opening, so the version check lets it through and only the
    // attributes are missing. The other and extra elements are unknown names, which must be
    // skipped without spoiling the lists.
    qztest::WriteFile(Path(), std::string(kVeskU_ExtrasFileOpening) +
                                  "<toc><tocItem title=\"Only\"/></toc>"
                                  "<pageInfos><pageInfo/><other/></pageInfos><extra/></docExtras>");
    std::unique_ptr<VeskU_Document> document = Open();
    ASSERT_TRUE(document);
    ASSERT_EQ(1u, document->GetTOC().size());
    // A missing position in this file reads as 0, unlike the position-data string, where it reads
    // as -1. Likewise the missing chapter number below is 0 and not the -1 that stands for none.
    EXPECT_EQ(0.0, document->GetTOC()[0].m_pagePosition.p);
    EXPECT_EQ(0, document->GetTOC()[0].m_level);
    EXPECT_EQ("", document->GetTOC()[0].m_location);
    ASSERT_EQ(1u, document->GetPageInfos().size());
    EXPECT_EQ(0, document->GetPageInfos()[0].m_chapterNumber);
    // Gaps do not make a file damaged: it is used as it is, and the kit is not asked.
    EXPECT_TRUE(KitCalls("getTocRoot").empty());
}

TEST_F(ExtrasCache, DamagedFilesAreRemovedAndRebuiltFromTheKit) {
    const std::string good = std::string(kGolden);
    struct Case {
        const char* what;
        std::string text;
        const char* logged;
    };
    // Each case pairs the file's text with the log message it must cause. The binary text is given
    // its length of 4 because it starts with a zero byte, which would otherwise end the string at
    // once. The oversized one is well-formed XML with blanks after it, so its size alone rules it
    // out.
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() / 2), "Message:parsing error: "},
        {"cut after the last item", good.substr(0, good.find("</pageInfos>")),
         "Message:parsing error: "},
        {"not XML", "this is no XML at all", "Message:parsing error: "},
        {"binary", std::string("\0\x01\xff\xfe", 4) + "<docExtras>", "Message:parsing error: "},
        {"wrong end tag", "<docExtras><toc></pageInfos></docExtras>", "Message:parsing error: "},
        // An entity of the file's own is not expanded (nor is one that names a file).
        {"internal entity",
         "<?xml version=\"1.0\"?><!DOCTYPE docExtras [<!ENTITY x \"EXPANDED\">]>"
         "<docExtras><toc><tocItem title=\"&x;\"/></toc><pageInfos/></docExtras>",
         "Message:parsing error: "},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE docExtras [<!ENTITY x SYSTEM \"/etc/hostname\">]>"
         "<docExtras><toc><tocItem title=\"a\"/>&x;</toc><pageInfos/></docExtras>",
         "Message:parsing error: "},
        {"oversized", good + std::string(2048, ' '), "not a file of at most"},
    };
    // Leaves room for the other cases, while the oversized text, with 2048 added blanks, is 1024
    // bytes over.
    VeskU_SetExtrasFileSizeLimit(good.size() + 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the log for each case, so that the single getTocRoot call below is the one made
        // for this file.
        dpfake::FakeKit::reset();
        ProductBook(kEan, "book.epub", contentsBook());
        qztest::WriteFile(Path(), c.text);
        // Starts before the open and lives to the end of the pass, so it catches the message
        // whether the file is read by the open or by the fill.
        qztest::LogCapture log;
        std::unique_ptr<VeskU_Document> document = Open(true);
        ASSERT_TRUE(document);
        document->FillTocAndPageInfo(true);
        EXPECT_EQ(1u, KitCalls("getTocRoot").size());
        ASSERT_EQ(2u, document->GetTOC().size());
        EXPECT_EQ("A<&\"/\\\f'>Z", document->GetTOC()[0].m_title);  // the kit's own
        EXPECT_EQ(kWritten, qztest::ReadFile(Path()));              // replaced by a good one
        // Exactly one message: the damaged file is reported once and not read again by a later
        // step.
        EXPECT_EQ(1u, log.matching(c.logged).size());
    }
    // The limit is not tied to a document, so it would stay lowered for later tests. 16u << 20 is
    // 16777216 bytes.
    VeskU_SetExtrasFileSizeLimit(16u << 20);
}

// A file written before contents targets inside chapters were placed at their elements (no
// version in its opening) is read as missing, and kept for the indexer; the indexer's own
// opening replaces it with a current one.
TEST_F(ExtrasCache, AFileOfTheEarlierVersionIsReadAsMissing) {
    std::string earlier = kGolden;
    // Only the opening is exchanged; the rest is still the well-formed golden text. The file is
    // thus set aside for its version and not for its contents.
    earlier.replace(0, std::string(kVeskU_ExtrasFileOpening).size(),
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras>");
    ProductBook(kEan, "book.epub", contentsBook());
    qztest::WriteFile(Path(), earlier);
    EXPECT_FALSE(VeskU_IsCurrentExtrasFile(Path()));
    qztest::LogCapture log;
    std::unique_ptr<VeskU_Document> reader = Open(true);
    ASSERT_TRUE(reader);
    // The file lists one entry and the kit's book two, so the count already tells which of them
    // was used.
    ASSERT_EQ(2u, reader->GetTOC().size());
    EXPECT_EQ("A<&\"/\\\f'>Z", reader->GetTOC()[0].m_title);  // the kit's, not the file's
    // Unlike a damaged file, which is removed on reading, this one must still be there byte for
    // byte.
    EXPECT_EQ(earlier, qztest::ReadFile(Path()));
    EXPECT_TRUE(log.matching("parsing error").empty());

    std::unique_ptr<VeskU_Document> indexer = Open(true);
    ASSERT_TRUE(indexer);
    // The reader above asked for the same lists and left the file alone; this call is the one that
    // writes.
    indexer->FillTocAndPageInfo(true);
    EXPECT_EQ(kWritten, qztest::ReadFile(Path()));
    EXPECT_TRUE(VeskU_IsCurrentExtrasFile(Path()));
    // Cut inside its opening, missing, or a folder: not current either.
    qztest::WriteFile(Path(), std::string(kVeskU_ExtrasFileOpening).substr(0, 30));
    // A file shorter than the opening must count as not current even though all its bytes agree
    // with the beginning of it.
    EXPECT_FALSE(VeskU_IsCurrentExtrasFile(Path()));
    EXPECT_FALSE(VeskU_IsCurrentExtrasFile(Path() + ".none"));
    EXPECT_FALSE(VeskU_IsCurrentExtrasFile(qztest::MakeTempDir("folder")));
}

TEST_F(ExtrasCache, AReaderNeverWritesTheFile) {
    ProductBook(kEan, "book.epub", contentsBook());
    qztest::WriteFile(Path(), "garbage");
    // Not quiet, so the load itself wants the lists, finds the garbage and turns to the kit.
    std::unique_ptr<VeskU_Document> document = Open();
    ASSERT_TRUE(document);
    EXPECT_EQ(2u, document->GetTOC().size());
    EXPECT_FALSE(QZUtil::File::exists(Path().c_str()));  // removed, for the indexer to replace
}

TEST_F(ExtrasCache, ABookOpenedByPathWritesNoFile) {
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromPath(BookFile("loose.epub", contentsBook()), true, result));
    ASSERT_TRUE(document);
    // Asked to write just as for a library book, but a document opened by path has no ean to form
    // the file's name from. The lists are still built from the kit.
    document->FillTocAndPageInfo(true);
    EXPECT_EQ(2u, document->GetTOC().size());
    EXPECT_EQ(3u, document->GetPageInfos().size());
    EXPECT_FALSE(QZUtil::File::exists(Path().c_str()));
}

}  // namespace
