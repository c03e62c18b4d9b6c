// The real Corvina in a reader bundle, on the indexer's copy of a reader's store holding books
// sideloaded where they lie: a packaged EPUB in its package's folder, a packaged PDF, and books
// made here. One run indexes them all, draws their page images and writes their extras caches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "CorvinaTestSupport.h"
#include "IndexReader.h"
#include "KitFixtures.h"
#include "PackagedBooks.h"
#include "TestSupport.h"

using namespace corvinatest;

namespace {

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

struct Book {
    std::string path;
    std::string word;  // a word the book holds
    std::string ean;
};

size_t Hits(const std::string& ean, const std::string& index, const std::string& word) {
    QzIndexer::DocumentSearch search(ean, index, nullptr);
    std::string failure;
    EXPECT_TRUE(search.Load(&failure) != nullptr) << failure;
    std::vector<QzIndexer::Result> results;
    unsigned long terms = 0;
    search.Query({word}, false, results, terms);
    return results.size();
}

}  // namespace

TEST(CorvinaProgram, IndexesASideloadedLibraryWhereItLies) {
    ReaderLayout layout = MakeReader(CORVINA_PROGRAM, "Mac-eVantor", "", true, true);
    WriteReaderConfig(layout);
    const std::string folder = layout.root + "/My Books";
    ::mkdir(folder.c_str(), 0700);

    std::vector<Book> books;
    for (const qztest::PackagedBook& packaged : qztest::packagedBooks()) {
        if (packaged.epub && packaged.path.find("live-manual.en.") != std::string::npos) {
            books.push_back({packaged.path, "Debian", ""});
        } else if (packaged.gzipped && packaged.path.find("packaging-guide") != std::string::npos) {
            books.push_back({qztest::gunzipInto(packaged.path, folder), "package", ""});
        }
    }
    ASSERT_EQ(books.size(), 2u) << "the book packages of scripts/install-deps.sh are missing";
    kittest::EpubSpec recipe = kittest::standardBook();
    recipe.chapters.push_back(
        {"end.xhtml", kittest::xhtml("End", "<p>The marmoset closes the book.</p>")});
    books.push_back({kittest::writeEpub(folder, "made.epub", recipe), "marmoset", ""});
    kittest::PdfSpec pages;
    for (int i = 0; i < 7; ++i) {
        pages.pages.push_back("Page " + std::to_string(i + 1) + "\nof the axolotl");
    }
    books.push_back({kittest::writePdf(folder, "made.pdf", pages), "axolotl", ""});

    const std::string data = layout.readerFolder + "/";
    std::vector<std::string> paths;
    for (const Book& book : books) {
        paths.push_back(book.path);
    }
    const std::vector<std::string> eans = SideloadForIndexing(layout, paths);
    for (size_t i = 0; i < books.size(); ++i) {
        books[i].ean = eans[i];
    }
    std::map<std::string, std::string> before;
    for (const Book& book : books) {
        before[book.path] = qztest::ReadFile(book.path);
    }

    auto parent = StartParent(layout);
    NotificationLog statuses("INDEXER_STATUS_NOTIFICATION");
    Process corvina(CorvinaProgramIn(layout), {}, CorvinaEnvironment(layout, 0.05));
    auto finished = [&] {
        for (const auto& entry : statuses.from(corvina.pid())) {
            if (entry.notification.userInfo.at("status") == "2") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(statuses.runUntil(finished, 600)) << qztest::ReadFile(layout.logPath);
    EXPECT_EQ(corvina.wait(60), 0);

    std::map<std::string, int> indexed;  // status 4 per EAN
    std::vector<std::string> heard;
    for (const auto& entry : statuses.from(corvina.pid())) {
        const auto& info = entry.notification.userInfo;
        heard.push_back(info.at("status"));
        if (info.at("status") == "4") {
            ++indexed[info.at("param")];
        }
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "1");
    EXPECT_EQ(heard.back(), "2");

    // The client's log of the run, in the indices folder: the driver's lines and page counts.
    const std::string log = qztest::ReadFile(data + "indices/QZClientLog.txt");
    for (const Book& book : books) {
        SCOPED_TRACE(book.path);
        EXPECT_EQ(indexed[book.ean], 1);
        EXPECT_GE(Hits(book.ean, data + "indices/" + book.ean + "-11.qzx", book.word), 1u);
        EXPECT_FALSE(exists(data + "indices/" + book.ean + ".txt"));

        const std::string extras = qztest::ReadFile(data + "extras/" + book.ean + ".xml");
        EXPECT_EQ(extras.compare(0, 5, "<?xml"), 0) << extras.substr(0, 80);
        EXPECT_NE(extras.find("</pageInfos></docExtras>"), std::string::npos);

        std::smatch match;
        const std::regex line("Creating page thumbnails for EAN " + book.ean +
                              " \\((\\d+) pages\\)");
        ASSERT_TRUE(std::regex_search(log, match, line));
        const int count = std::stoi(match[1]);
        EXPECT_GT(count, 0);
        const std::string thumbs = data + "thumbs/" + book.ean + "/";
        EXPECT_EQ(qztest::ReadFile(thumbs + "done.txt"), book.ean);
        int images = 0;
        for (int page = 0; page < count; ++page) {
            const std::string image = qztest::ReadFile(thumbs + std::to_string(page) + ".jpg");
            if (!image.empty()) {
                ++images;
                EXPECT_EQ(image.substr(0, 2), "\xFF\xD8") << page;
                EXPECT_EQ(image.substr(image.size() - 2), "\xFF\xD9") << page;
            } else {
                EXPECT_EQ(qztest::ReadFile(thumbs + std::to_string(page) + ".txt"), ".") << page;
            }
        }
        EXPECT_GE(images, 1);
        // The book stays where it lay, untouched.
        EXPECT_EQ(qztest::ReadFile(book.path), before[book.path]);
    }
}
