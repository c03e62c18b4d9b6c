// Every packaged book yields, unit by unit, the text MuPDF's own tool extracts, split by the
// kit's text-unit rules. The tool is asked to keep what the kit keeps: characters outside the page
// box (lines that overflow the page, such as long command lines, which the tool otherwise drops
// and which would make the text depend on the page width) and no-break spaces, which are text
// units of their own. EPUB books go to the tool as the kit rebuilt them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "TestSupport.h"
#include "TextUnits.h"
#include "mu/MuDocument.h"

using namespace kittest;
using namespace qztest;

namespace {

std::string testName(const ::testing::TestParamInfo<PackagedBook>& info) {
    return testNameOf(info.param);
}

class BooksText : public ::testing::TestWithParam<PackagedBook> {};

TEST_P(BooksText, UnitsAreMuPdfsOwnTextSplitByTheKitsRules) {
    const PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("text");
    std::string path = packaged.gzipped ? gunzipInto(packaged.path, dir) : packaged.path;
    ASSERT_FALSE(path.empty());
    Opened book;
    openBook(book, packaged.epub ? "application/epub+zip" : "application/pdf", path);
    ASSERT_TRUE(book.loaded());

    std::vector<std::string> tool{"mutool", "convert"};
    if (packaged.epub) {
        // The kit's reference layout.
        tool.insert(tool.end(), {"-W", "450", "-H", "600", "-S", "12"});
        std::string rebuilt;
        {
            dp::KitLockGuard guard;
            rebuilt = dynamic_cast<qzkit::MuDocument*>(book.document)->book()->archive()->bytes();
        }
        path = dir + "/rebuilt.epub";
        qztest::WriteFile(path, rebuilt);
    }
    const std::string text = dir + "/text.txt";
    tool.insert(tool.end(),
                {"-F", "text", "-O", "preserve-whitespace,mediabox-clip=no", "-o", text, path});
    ASSERT_EQ(0, runQuietly(tool)) << "mutool convert failed on " << path;
    const std::vector<std::string> expected = textUnitsOf(qztest::ReadFile(text));

    dpdoc::ContentIterator* it =
        book.document->getContentIterator(1, book.document->getBeginning());
    ASSERT_NE(nullptr, it);
    size_t count = 0;
    for (dp::String unit = it->next(0x17); !unit.isNull(); unit = it->next(0x17), ++count) {
        if (count >= expected.size() || unit.str() != expected[count]) {
            std::string around;
            for (size_t i = count >= 5 ? count - 5 : 0; i < count + 5 && i < expected.size(); ++i)
                around += expected[i] + " ";
            ADD_FAILURE() << "unit " << count << ": kit \"" << unit.str() << "\", tool \""
                          << (count < expected.size() ? expected[count] : "(end)")
                          << "\" in the tool's \"" << around << "\"";
            break;
        }
    }
    it->release();
    EXPECT_EQ(expected.size(), count);
}

INSTANTIATE_TEST_SUITE_P(Packaged, BooksText, ::testing::ValuesIn(packagedBooks()), testName);

}  // namespace
