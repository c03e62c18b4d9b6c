// The real Corvina in a reader bundle, on the indexer's copy of a reader's store holding books
// sideloaded where they lie: a packaged EPUB in its package's folder, a packaged PDF, and books
// made here. One run indexes them all, draws their page images and writes their extras caches;
// books side by side in book workers write what one book at a time writes, a worker killed on
// its book costs that book only, the memory budget holds books back, and small books share
// what the largest one took alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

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

namespace {

// A library of made books, sideloaded into a fresh reader layout.
struct MadeLibrary {
    ReaderLayout layout;
    std::vector<std::string> paths;
    std::vector<std::string> eans;
};

// Books alternate PDF and EPUB; the first PDF has firstPages pages when that is given.
MadeLibrary MakeLibrary(int books, int pages, int firstPages = 0) {
    // Books of one content are one book to the store of this process: each library's are its own.
    static int libraries = 0;
    const std::string tag = " in library " + std::to_string(++libraries);
    MadeLibrary library;
    library.layout = MakeReader(CORVINA_PROGRAM, "Mac-eVantor", "", true, true);
    WriteReaderConfig(library.layout);
    const std::string folder = library.layout.root + "/My Books";
    ::mkdir(folder.c_str(), 0700);
    for (int b = 0; b < books; ++b) {
        if (b % 2) {
            kittest::EpubSpec recipe = kittest::standardBook();
            recipe.chapters.push_back(
                {"end.xhtml", kittest::xhtml("End", "<p>Book " + std::to_string(b) + tag +
                                                        " of the wombat.</p>")});
            library.paths.push_back(
                kittest::writeEpub(folder, "made" + std::to_string(b) + ".epub", recipe));
        } else {
            kittest::PdfSpec pdf;
            for (int i = 0; i < (b == 0 && firstPages ? firstPages : pages); ++i) {
                pdf.pages.push_back("Book " + std::to_string(b) + tag + " page " +
                                    std::to_string(i + 1) + "\nof the wombat and the quokka");
            }
            library.paths.push_back(
                kittest::writePdf(folder, "made" + std::to_string(b) + ".pdf", pdf));
        }
    }
    library.eans = SideloadForIndexing(library.layout, library.paths);
    return library;
}

struct IndexerRun {
    int exitCode = -1;
    // Per EAN its statuses in order; and the order in which statuses of all books came.
    std::map<std::string, std::vector<std::string>> statuses;
    std::vector<std::pair<std::string, std::string>> heard;  // (status, EAN)
};

// Runs Corvina on the library until status 2; onStatus sees each status as it comes.
IndexerRun RunIndexer(
    const MadeLibrary& library, const std::map<std::string, std::string>& settings,
    const std::function<void(const std::string&, const std::string&, pid_t)>& onStatus = nullptr) {
    IndexerRun run;
    auto parent = StartParent(library.layout);
    NotificationLog statuses("INDEXER_STATUS_NOTIFICATION");
    Process corvina(CorvinaProgramIn(library.layout), {},
                    CorvinaEnvironment(library.layout, 0.05, settings));
    size_t seen = 0;
    auto finished = [&] {
        const auto entries = statuses.from(corvina.pid());
        for (; seen < entries.size(); ++seen) {
            const auto& info = entries[seen].notification.userInfo;
            const std::string status = info.at("status");
            const std::string ean = info.count("param") ? info.at("param") : "";
            run.heard.emplace_back(status, ean);
            if (!ean.empty())
                run.statuses[ean].push_back(status);
            if (onStatus)
                onStatus(status, ean, corvina.pid());
            if (status == "2")
                return true;
        }
        return false;
    };
    EXPECT_TRUE(statuses.runUntil(finished, 600)) << qztest::ReadFile(library.layout.logPath);
    run.exitCode = corvina.wait(60);
    return run;
}

// The book workers of a Corvina: its children started as "--book-worker".
std::vector<pid_t> BookWorkersOf(pid_t corvina) {
    std::vector<pid_t> workers;
    const std::string proc = "/proc";
    DIR* dir = ::opendir(proc.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string status = qztest::ReadFile(proc + "/" + entry->d_name + "/status");
        const std::string cmdline = qztest::ReadFile(proc + "/" + entry->d_name + "/cmdline");
        if (status.find("\nPPid:\t" + std::to_string(corvina) + "\n") != std::string::npos &&
            cmdline.find("--book-worker") != std::string::npos) {
            workers.push_back(pid);
        }
    }
    if (dir)
        ::closedir(dir);
    return workers;
}

// Whether the process holds the file open.
bool HasOpen(pid_t pid, const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string wanted = real ? real : path;
    ::free(real);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    bool found = false;
    while (dirent* entry = dir && !found ? ::readdir(dir) : nullptr) {
        char target[4096];
        const ssize_t length =
            ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        found = length > 0 && std::string(target, static_cast<size_t>(length)) == wanted;
    }
    if (dir)
        ::closedir(dir);
    return found;
}

const std::vector<std::string> kBookStatuses{"9", "10", "7", "8", "3", "4"};

}  // namespace

TEST(CorvinaProgram, BooksSideBySideWriteWhatOneAtATimeWrites) {
    MadeLibrary library = MakeLibrary(6, 12);
    const std::string data = library.layout.readerFolder + "/";
    // Side by side first; what they wrote is kept and taken away, and one at a time redoes it.
    const IndexerRun three = RunIndexer(library, {{"QZ_INDEXER_BOOKS", "3"}});
    EXPECT_EQ(0, three.exitCode);
    std::map<std::string, std::string> written;
    std::set<std::string> writers;
    std::istringstream log(qztest::ReadFile(data + "indices/QZClientLog.txt"));
    for (std::string line; std::getline(log, line);) {
        if (line.find("Creating extras cache for EAN") != std::string::npos) {
            std::istringstream fields(line);
            std::string date, time, pid;
            fields >> date >> time >> pid;
            writers.insert(pid);
        }
    }
    for (const std::string& ean : library.eans) {
        for (const std::string& file :
             {"indices/" + ean + "-11.qzx", "extras/" + ean + ".xml", "thumbs/" + ean + "/0.jpg",
              "thumbs/" + ean + "/done.txt"}) {
            written[file] = qztest::ReadFile(data + file);
            ::unlink((data + file).c_str());
        }
    }
    const IndexerRun one = RunIndexer(library, {{"QZ_INDEXER_BOOKS", "1"}});
    EXPECT_EQ(0, one.exitCode);
    for (size_t i = 0; i < library.eans.size(); ++i) {
        const std::string& ean = library.eans[i];
        SCOPED_TRACE(library.paths[i]);
        // Each book's statuses in its own order, whatever came between them.
        EXPECT_EQ(kBookStatuses, three.statuses.at(ean));
        EXPECT_EQ(kBookStatuses, one.statuses.at(ean));
        EXPECT_FALSE(written["indices/" + ean + "-11.qzx"].empty());
        EXPECT_EQ(written["thumbs/" + ean + "/done.txt"], ean);
        EXPECT_FALSE(exists(data + "indices/" + ean + ".txt"));
    }
    for (const auto& [file, bytes] : written)
        EXPECT_EQ(bytes, qztest::ReadFile(data + file)) << file;
    // The books were done by workers, in processes of their own: the log's lines carry their
    // process ids.
    EXPECT_EQ(writers.size(), library.eans.size());
}

TEST(CorvinaProgram, AWorkerThatEndsEarlyCostsItsBookOnly) {
    // The victim's page images take long enough that its worker is still drawing when the
    // status that they began is heard, even on a loaded machine.
    MadeLibrary library = MakeLibrary(4, 60, 240);
    const std::string victim = library.eans[0];
    bool killed = false;
    const IndexerRun run =
        RunIndexer(library, {{"QZ_INDEXER_BOOKS", "2"}},
                   [&](const std::string& status, const std::string& ean, pid_t corvina) {
                       // Its page images under way: the worker on it is killed.
                       if (killed || status != "7" || ean != victim)
                           return;
                       // The worker that has the victim's file open, drawing its pages.
                       for (pid_t worker : BookWorkersOf(corvina)) {
                           if (!killed && HasOpen(worker, library.paths[0])) {
                               ::kill(worker, SIGKILL);
                               killed = true;
                           }
                       }
                   });
    ASSERT_TRUE(killed);
    EXPECT_EQ(0, run.exitCode);
    const std::string data = library.layout.readerFolder + "/";
    EXPECT_FALSE(exists(data + "indices/" + victim + "-11.qzx"));
    EXPECT_FALSE(exists(data + "thumbs/" + victim + "/done.txt"));
    for (size_t i = 1; i < library.eans.size(); ++i) {
        SCOPED_TRACE(library.paths[i]);
        EXPECT_TRUE(exists(data + "indices/" + library.eans[i] + "-11.qzx"));
        EXPECT_EQ(kBookStatuses, run.statuses.at(library.eans[i]));
    }
    EXPECT_NE(qztest::ReadFile(data + "indices/QZClientLog.txt")
                  .find("The book worker on EAN " + victim + " ended"),
              std::string::npos);
}

TEST(CorvinaProgram, TheMemoryBudgetKeepsBooksOneAtATime) {
    MadeLibrary library = MakeLibrary(4, 8);
    const IndexerRun run =
        RunIndexer(library, {{"QZ_INDEXER_BOOKS", "4"}, {"QZ_INDEXER_MEMORY_MIB", "1"}});
    EXPECT_EQ(0, run.exitCode);
    // A budget no book fits: a book starts only once the one before it has ended, so each
    // book's statuses come together.
    std::vector<std::string> order;
    for (const auto& [status, ean] : run.heard) {
        if (!ean.empty() && (order.empty() || order.back() != ean))
            order.push_back(ean);
    }
    EXPECT_EQ(library.eans.size(), order.size());
    for (const std::string& ean : library.eans) EXPECT_EQ(kBookStatuses, run.statuses.at(ean));
}

namespace {

// The files a run wrote for a book: its index, its extras cache and every file of its page
// images, by their names under the reader's folder.
std::map<std::string, std::string> BookFiles(const std::string& data, const std::string& ean) {
    std::map<std::string, std::string> files;
    for (const std::string& file : {"indices/" + ean + "-11.qzx", "extras/" + ean + ".xml"}) {
        if (exists(data + file))
            files[file] = qztest::ReadFile(data + file);
    }
    const std::string thumbs = "thumbs/" + ean + "/";
    DIR* dir = ::opendir((data + thumbs).c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            files[thumbs + name] = qztest::ReadFile(data + thumbs + name);
    }
    if (dir)
        ::closedir(dir);
    return files;
}

void RemoveBookFiles(const std::string& data, const std::map<std::string, std::string>& files) {
    for (const auto& entry : files) EXPECT_EQ(0, ::unlink((data + entry.first).c_str()));
}

}  // namespace

// A book alone has its page images drawn by a worker of their own beside the one that writes
// its extras and index: the same files, byte for byte, as the whole book in one process, its
// statuses in a book's order, its index in place only with its page images.
TEST(CorvinaProgram, ALoneBooksPageImagesGoBesideItsIndexAndWriteTheSameFiles) {
    // A book alone in its library: nothing is known of its memory, so it has the run to itself.
    MadeLibrary pdf = MakeLibrary(1, 30);
    // An EPUB of several chapters of many pages (its own content: this process's store has
    // the packaged ones).
    MadeLibrary epub = MakeLibrary(0, 0);
    kittest::EpubSpec recipe = kittest::standardBook();
    for (int chapter = 0; chapter < 4; ++chapter) {
        std::string text;
        for (int paragraph = 0; paragraph < 60; ++paragraph)
            text += "<p>Chapter " + std::to_string(chapter) + " paragraph " +
                    std::to_string(paragraph) +
                    " of the lone book, where the pangolin reads beside the tapir.</p>";
        recipe.chapters.push_back({"long" + std::to_string(chapter) + ".xhtml",
                                   kittest::xhtml("Long " + std::to_string(chapter), text)});
    }
    epub.paths = {kittest::writeEpub(epub.layout.root, "lone.epub", recipe)};
    epub.eans = SideloadForIndexing(epub.layout, epub.paths);
    for (const MadeLibrary* library : {&pdf, &epub}) {
        const std::string& ean = library->eans.at(0);
        SCOPED_TRACE(library->paths.at(0));
        const std::string data = library->layout.readerFolder + "/";
        const IndexerRun split =
            RunIndexer(*library, {{"QZ_INDEXER_BOOKS", "2"}, {"QZ_INDEXER_IMAGES_BESIDE", "1"}});
        EXPECT_EQ(0, split.exitCode);
        EXPECT_NE(qztest::ReadFile(data + "indices/QZClientLog.txt")
                      .find("The page images of EAN " + ean + " to a book worker of their own"),
                  std::string::npos);
        EXPECT_EQ(kBookStatuses, split.statuses.at(ean));
        const std::map<std::string, std::string> written = BookFiles(data, ean);
        EXPECT_EQ(1u, written.count("indices/" + ean + "-11.qzx"));
        EXPECT_EQ(1u, written.count("thumbs/" + ean + "/done.txt"));
        EXPECT_GT(written.size(), 4u);
        EXPECT_FALSE(exists(data + "indices/" + ean + ".txt"));
        RemoveBookFiles(data, written);

        const IndexerRun one = RunIndexer(*library, {{"QZ_INDEXER_BOOKS", "1"}});
        EXPECT_EQ(0, one.exitCode);
        EXPECT_EQ(kBookStatuses, one.statuses.at(ean));
        std::map<std::string, std::string> again = BookFiles(data, ean);
        ASSERT_EQ(written.size(), again.size());
        for (const auto& [file, bytes] : again) EXPECT_TRUE(written.at(file) == bytes) << file;

        // Page images gone, the rest in place: their part is the book's only work, and the
        // part with nothing to do ends without waiting for them.
        again.erase("indices/" + ean + "-11.qzx");
        again.erase("extras/" + ean + ".xml");
        RemoveBookFiles(data, again);
        const IndexerRun images =
            RunIndexer(*library, {{"QZ_INDEXER_BOOKS", "2"}, {"QZ_INDEXER_IMAGES_BESIDE", "1"}});
        EXPECT_EQ(0, images.exitCode);
        EXPECT_EQ((std::vector<std::string>{"7", "8"}), images.statuses.at(ean));
        again = BookFiles(data, ean);
        ASSERT_EQ(written.size(), again.size());
        for (const auto& [file, bytes] : again) EXPECT_TRUE(written.at(file) == bytes) << file;
    }
}

// When the worker drawing a lone book's page images ends before they are done, the book's
// index is not put in place either, as when the book's one worker ends: its marker stays.
TEST(CorvinaProgram, ALoneBookWithoutItsPageImagesGetsNoIndex) {
    // Its page images take long enough that their worker is still drawing once the book's index
    // is built, even on a loaded machine.
    MadeLibrary library = MakeLibrary(1, 10, 400);
    const std::string ean = library.eans[0];
    const std::string data = library.layout.readerFolder + "/";
    const std::string marker = data + "indices/" + ean + ".txt";
    bool killed = false;
    const IndexerRun run = RunIndexer(
        library, {{"QZ_INDEXER_BOOKS", "2"}, {"QZ_INDEXER_IMAGES_BESIDE", "1"}},
        [&](const std::string& status, const std::string& of, pid_t corvina) {
            if (killed || status != "7" || of != ean)
                return;
            // Once the index is under way (its marker written), the worker that draws the
            // page images (its log lines carry its process id) is killed.
            const std::regex drawing("^[^ ]+ [^ ]+ ([0-9]+) .*Creating page thumbnails for EAN " +
                                     ean);
            for (int tries = 0; tries < 6000 && !killed; ++tries) {
                std::istringstream log(qztest::ReadFile(data + "indices/QZClientLog.txt"));
                for (std::string line; !killed && exists(marker) && std::getline(log, line);) {
                    std::smatch found;
                    if (!std::regex_search(line, found, drawing))
                        continue;
                    const pid_t worker = static_cast<pid_t>(std::stoi(found[1]));
                    const std::vector<pid_t> workers = BookWorkersOf(corvina);
                    if (std::find(workers.begin(), workers.end(), worker) != workers.end()) {
                        ::kill(worker, SIGKILL);
                        killed = true;
                    }
                }
                if (!killed)
                    ::usleep(10000);
            }
        });
    ASSERT_TRUE(killed);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_FALSE(exists(data + "indices/" + ean + "-11.qzx"));
    EXPECT_FALSE(exists(data + "thumbs/" + ean + "/done.txt"));
    EXPECT_TRUE(exists(marker));
}

namespace {

// PDFs of made-up words, each its number of pages of 60 lines of 10 words.
MadeLibrary MakeLibraryOfSizes(const std::vector<int>& pages) {
    static int libraries = 0;
    const std::string tag = "library" + std::to_string(++libraries);
    MadeLibrary library;
    library.layout = MakeReader(CORVINA_PROGRAM, "Mac-eVantor", "", true, true);
    WriteReaderConfig(library.layout);
    const std::string folder = library.layout.root + "/My Books";
    ::mkdir(folder.c_str(), 0700);
    uint32_t state = 12345;
    auto word = [&state] {
        std::string made;
        state = state * 1103515245u + 12345u;
        for (uint32_t n = (state >> 8) % 40000 + 1; n > 0; n /= 20)
            made += static_cast<char>('a' + n % 20);
        return made;
    };
    for (size_t b = 0; b < pages.size(); ++b) {
        kittest::PdfSpec pdf;
        for (int i = 0; i < pages[b]; ++i) {
            std::string page = tag + " book " + std::to_string(b);
            for (int line = 0; line < 60; ++line) {
                page += "\n";
                for (int w = 0; w < 10; ++w) page += (w ? " " : "") + word();
            }
            pdf.pages.push_back(page);
        }
        library.paths.push_back(
            kittest::writePdf(folder, "sized" + std::to_string(b) + ".pdf", pdf));
    }
    library.eans = SideloadForIndexing(library.layout, library.paths);
    return library;
}

double mebibytesAfter(const std::string& line, const std::string& before) {
    const size_t at = line.find(before);
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + before.size());
}

}  // namespace

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A sanitizer's shadow memory and quarantine in every worker outweigh what a small book takes:
// the memory a book took says nothing of the book there.
constexpr bool kWorkersMemoryIsTheBooks = false;
#else
constexpr bool kWorkersMemoryIsTheBooks = true;
#endif

// The largest book goes first and alone; the small ones after it share what it took, side by
// side, and the workers together never hold much more than it did alone.
TEST(CorvinaProgram, SmallBooksShareWhatTheLargestBookTookAlone) {
    MadeLibrary library = MakeLibraryOfSizes({400, 12, 10, 8, 6, 4, 2});
    // No floor: these books are far smaller than what books may always share.
    const IndexerRun run =
        RunIndexer(library, {{"QZ_INDEXER_BOOKS", "4"}, {"QZ_INDEXER_FLOOR_MIB", "0"}});
    EXPECT_EQ(0, run.exitCode);
    const std::string data = library.layout.readerFolder + "/";
    for (const std::string& ean : library.eans) {
        EXPECT_TRUE(exists(data + "indices/" + ean + "-11.qzx")) << ean;
        EXPECT_EQ(kBookStatuses, run.statuses.at(ean));
    }
    const std::string& largest = library.eans[0];
    std::istringstream log(qztest::ReadFile(data + "indices/QZClientLog.txt"));
    bool largestStarted = false, largestDone = false, besideLargest = false;
    size_t sideBySide = 0;
    double together = -1, alone = -1;
    const std::regex started("EAN ([0-9a-f]+) to a book worker beside ([0-9]+) others");
    for (std::string line; std::getline(log, line);) {
        std::smatch found;
        if (std::regex_search(line, found, started)) {
            const bool isLargest = found[1] == largest;
            if (isLargest) {
                EXPECT_EQ("0", found[2]);
                EXPECT_FALSE(largestStarted) << "the largest book starts first";
                largestStarted = true;
            } else {
                EXPECT_TRUE(largestStarted) << "the largest book starts first";
                besideLargest = besideLargest || (!largestDone && found[2] != "0");
                sideBySide += found[2] != "0" ? 1 : 0;
            }
        }
        if (line.find("Book worker on EAN " + largest + " ") != std::string::npos)
            largestDone = true;
        if (line.find("Book workers held at most") != std::string::npos) {
            together = mebibytesAfter(line, "held at most ");
            alone = mebibytesAfter(line, "one book at most ");
        }
    }
    EXPECT_TRUE(largestDone);
    EXPECT_FALSE(besideLargest) << "nothing runs beside the largest book";
    ASSERT_GT(alone, 0);
    if (kWorkersMemoryIsTheBooks) {
        EXPECT_GT(sideBySide, 0u) << "small books run side by side";
        EXPECT_LE(together, alone * 1.2);
    }
}
