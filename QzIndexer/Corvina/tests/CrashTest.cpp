// Corvina killed (SIGKILL) at seeded random moments over a small sideloaded library, then run
// again until a run installs nothing: whatever a run takes as done must be whole.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "CorvinaTestSupport.h"
#include "IndexReader.h"
#include "KitBookSource.h"
#include "KitFixtures.h"
#include "LibraryFolderStack.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"

using namespace corvinatest;

namespace {

// A folder that cannot be opened gives an empty list, and the names come in no particular order.
std::vector<std::string> list(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// "-11.qzx" has 7 characters, and a name must be longer, so something has to stand before it. The
// set makes two snapshots comparable whatever the folder's order.
std::set<std::string> installedIndexes(const std::string& indices) {
    std::set<std::string> names;
    for (const std::string& name : list(indices)) {
        if (name.size() > 7 && name.compare(name.size() - 7, 7, "-11.qzx") == 0) {
            names.insert(name);
        }
    }
    return names;
}

// Builds the index in this process, undisturbed by kills, as the bytes to compare with. The opener
// ignores the EAN it is given and opens bookPath, because sideloaded books keep their own file
// names.
std::string referenceIndex(const std::string& bookPath, const std::string& ean) {
    QzIndexer::RmsdkDocument writer;
    writer.setSourceOpener(
        [&bookPath](const std::string&) -> std::unique_ptr<QzIndexer::IndexSource> {
            std::string error;
            return QzIndexer::KitBookSource::Open(bookPath, &error);
        });
    std::string path = qztest::MakeTempDir("reference") + "/" + ean + "-11.qzx";
    EXPECT_TRUE(writer.createIndex(path, ean));
    return qztest::ReadFile(path);
}

}  // namespace

TEST(CorvinaCrash, KillsAtRandomMomentsNeverInstallAnythingBroken) {
    ASSERT_TRUE(Corvina::StartKitOnce());
    ReaderLayout layout = MakeReader(CORVINA_PROGRAM, "Mac-eVantor", "", true, true);
    WriteReaderConfig(layout);
    std::string library = layout.root + "/library";
    ::mkdir(library.c_str(), 0700);
    std::vector<std::string> paths;
    for (int n = 0; n < 4; ++n) {
        kittest::EpubSpec recipe = kittest::standardBook();
        recipe.chapters.push_back(
            {"more.xhtml", kittest::xhtml("More", "<p>Book " + std::to_string(n) + ".</p>")});
        paths.push_back(kittest::writeEpub(library, "book" + std::to_string(n) + ".epub", recipe));
    }
    for (int n = 0; n < 6; ++n) {
        kittest::PdfSpec recipe;
        // From 30 pages for the first PDF to 55 for the sixth, 255 in all: enough work for kills
        // to land in.
        for (int page = 0; page < 30 + 5 * n; ++page) {
            recipe.pages.push_back("Page " + std::to_string(page) + "\nof book " +
                                   std::to_string(n) + " with words to index");
        }
        paths.push_back(kittest::writePdf(library, "book" + std::to_string(n) + ".pdf", recipe));
    }
    const std::vector<std::string> eans = SideloadForIndexing(layout, paths);
    std::map<std::string, std::string> books;  // EAN -> path
    for (size_t i = 0; i < eans.size(); ++i) {
        // Pairs by position, which holds because SideloadForIndexing returns the EANs in the order
        // of the paths.
        books[eans[i]] = paths[i];
    }
    auto parent = StartParent(layout);
    auto environment = CorvinaEnvironment(layout, 0.01);
    const std::string data = layout.dataHome + "/Tavrin & Mossel/Tessaly/";
    const std::string indices = data + "indices/";

    // GoogleTest reports seed 0 unless it shuffles, so a plain run uses 36. The same seed repeats
    // the draws, though not the exact timing of the programs.
    const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed() + 36;
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A kill falls at a random moment after a random one of the copy's status reports, so it
    // meets every phase (extras, page images, index build, installing); each copy goes on
    // where the killed one stopped.
    std::uniform_int_distribution<int> report(1, 12);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    NotificationLog statuses("INDEXER_STATUS_NOTIFICATION");
    int killedMidWork = 0;
    for (int kill = 0; kill < 40 && killedMidWork < 20; ++kill) {
        Process corvina(CorvinaProgramIn(layout), {}, environment);
        const size_t after = static_cast<size_t>(report(random));
        // Status "2" closes a run. The log outlives the copies, so entries are looked up by this
        // copy's pid.
        auto finished = [&] {
            for (const auto& entry : statuses.from(corvina.pid())) {
                if (entry.notification.userInfo.at("status") == "2") {
                    return true;
                }
            }
            return false;
        };
        // A copy with little left to do may post fewer than `after` reports; without finished() it
        // would hold the test for the full 60 seconds.
        statuses.runUntil([&] { return statuses.countFrom(corvina.pid()) >= after || finished(); },
                          60);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        killedMidWork += !finished();
        corvina.signal(SIGKILL);
        // Reaps the killed copy before the next one starts on the same folders.
        corvina.wait(10);
    }
    EXPECT_GE(killedMidWork, 5);  // the kills fell into the work, not after it
    int runs = 0;
    // One run may not be enough: a book whose marker was left by a kill is skipped while other
    // books are being installed, and built once a run finds nothing new. An unchanged set of names
    // therefore ends the loop.
    for (;; ++runs) {
        ASSERT_LT(runs, 10) << "runs keep installing";
        std::set<std::string> before = installedIndexes(indices);
        Process corvina(CorvinaProgramIn(layout), {}, environment);
        ASSERT_EQ(corvina.wait(120), 0);
        if (installedIndexes(indices) == before) {
            break;
        }
    }

    for (const auto& [ean, path] : books) {
        SCOPED_TRACE(ean);
        std::string index = indices + ean + "-11.qzx";
        QzIndexer::DocumentSearch search(ean, index, nullptr);
        std::string failure;
        EXPECT_TRUE(search.Load(&failure) != nullptr) << failure;
        // An index that loads could still lack content, so it must also equal the undisturbed
        // build byte for byte.
        EXPECT_EQ(qztest::ReadFile(index), referenceIndex(path, ean));
        EXPECT_FALSE(std::ifstream(indices + ean + ".txt").good());  // no marker left
        const std::string extras = qztest::ReadFile(data + "extras/" + ean + ".xml");
        EXPECT_EQ(extras.compare(0, 5, "<?xml"), 0);
        // "</docExtras>" has 12 characters; on a shorter text size() - 12 would wrap and substr
        // would throw, so the size is asserted first.
        ASSERT_GE(extras.size(), 24u);
        EXPECT_EQ(extras.substr(extras.size() - 12), "</docExtras>");  // whole
        std::string thumbs = data + "thumbs/" + ean + "/";
        EXPECT_EQ(qztest::ReadFile(thumbs + "done.txt"), ean);
        for (const std::string& name : list(thumbs)) {
            std::string bytes = qztest::ReadFile(thumbs + name);
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) {
                // A JPEG begins with FF D8 and ends with FF D9, so a picture cut off by a kill
                // would miss its last two bytes.
                ASSERT_GE(bytes.size(), 4u) << name;
                EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8") << name;
                EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9") << name;
            } else if (name != "done.txt") {
                EXPECT_EQ(bytes, ".") << name;  // a redirector, and nothing else
            }
        }
    }
    // Each book's index was checked above, so an equal count means that no index under another
    // name was installed.
    EXPECT_EQ(installedIndexes(indices).size(), books.size());
}
