// A library search over real books shows what making every book's every hit a Result, scoring
// and ordering them all would show: the same best hits in the same order (ties between copies
// of one book and between a book's own hits included), the same parts, the same count; and a
// book's hits scored and ordered without their Results come out as its Results do.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "FolderLibrary.h"
#include "IndexReader.h"
#include "IndexTestSupport.h"
#include "LibrarySearch.h"
#include "PackagedBooks.h"
#include "TestSupport.h"
#include "VeskU_Search.h"

using namespace QzIndexer;

namespace {

// A folder library with a note over the first pages of one book (the others have none).
class NotedLibrary : public FolderLibrary {
  public:
    using FolderLibrary::FolderLibrary;
    std::string noted;
    bool GetNotes(const std::string& ean, std::vector<SearchNote>& notes) override {
        notes.clear();
        if (ean == noted)
            notes.push_back(SearchNote{{0.0, 0, 0}, {3.0, 0, 0}, "yellow"});
        return true;
    }
};

// What a shown hit is, as far as the user or a later step sees it.
struct Shown {
    size_t book;
    std::string ean;
    double score;
    uint32_t from, to, hitIndex;
    std::wstring excerpt;
    std::vector<std::pair<uint16_t, uint16_t>> highlights;
    std::string page, chapter;
    dpdoc::PagePosition windowStart, firstHit;
    size_t noteSpans;

    bool operator==(const Shown& o) const {
        auto same = [](const dpdoc::PagePosition& a, const dpdoc::PagePosition& b) {
            return a.p == b.p && a.sp1 == b.sp1 && a.sp2 == b.sp2;
        };
        return book == o.book && ean == o.ean && score == o.score && from == o.from && to == o.to &&
               hitIndex == o.hitIndex && excerpt == o.excerpt && highlights == o.highlights &&
               page == o.page && chapter == o.chapter && same(windowStart, o.windowStart) &&
               same(firstHit, o.firstHit) && noteSpans == o.noteSpans;
    }
};

void PrintTo(const Shown& s, std::ostream* out) {
    *out << s.ean << " #" << s.book << " score " << s.score << " [" << s.from << ", " << s.to
         << "] hit " << s.hitIndex << " page " << s.page;
}

Shown shownOf(const Result& result, size_t book) {
    Shown s{book,
            result.ean(),
            result.score(),
            result.firstWordIndex(),
            result.lastWordIndex(),
            result.hitIndex(),
            result.excerpt(),
            {},
            result.hitPageName(),
            result.hitChapterName(),
            result.windowStartPosition(),
            result.firstHitPosition(),
            result.noteSpans().size()};
    for (const HighlightStartStopPair& pair : result.highlights())
        s.highlights.emplace_back(pair.start, pair.end);
    return s;
}

// The best hits the plain way: every book's every hit a Result, each book's scored and sorted,
// the best of all by score, then library order, then the book's own order.
std::vector<Shown> plainBest(SearchLibrary& library, const std::vector<std::string>& terms,
                             bool phrase, size_t best, size_t& hits) {
    const std::vector<std::string> eans = library.ProductEans();
    std::map<std::string, SortedResults*> found;
    EXPECT_TRUE(VeskU_SearchProducts(terms, eans, phrase, nullptr, nullptr, found));
    std::vector<VeskU_RefCounted<SortedResults>> sets;
    std::vector<size_t> bookOf;
    for (size_t b = 0; b < eans.size(); ++b) {
        auto it = found.find(eans[b]);
        if (it == found.end())
            continue;
        sets.emplace_back(it->second);
        bookOf.push_back(b);
    }
    VeskU_SortSearchResultsOf(sets, kSearchResultsSortOrder_Relevance);
    struct Candidate {
        const Result* result;
        size_t book, rank;
    };
    std::vector<Candidate> all;
    hits = 0;
    for (size_t s = 0; s < sets.size(); ++s) {
        hits += sets[s]->m_results.size();
        for (size_t r = 0; r < sets[s]->m_results.size(); ++r)
            all.push_back({&sets[s]->m_results[r], bookOf[s], r});
    }
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        if (a.result->score() != b.result->score())
            return a.result->score() > b.result->score();
        return a.book != b.book ? a.book < b.book : a.rank < b.rank;
    });
    all.resize(std::min(best, all.size()));
    std::vector<const Result*> shown;
    for (const Candidate& c : all) shown.push_back(c.result);
    const std::vector<bool> made = MakeResultParts(shown);
    std::vector<Shown> out;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(made[i]);
        out.push_back(shownOf(*all[i].result, all[i].book));
    }
    return out;
}

std::vector<Shown> libraryBest(FolderLibrary& library, const std::vector<std::string>& terms,
                               bool phrase, size_t best, size_t& hits) {
    LibrarySearch search(library);
    EXPECT_TRUE(search.run(terms, phrase, best));
    std::vector<Shown> out;
    for (const LibrarySearch::Ranked& ranked : search.best())
        out.push_back(shownOf(*ranked.result, ranked.book));
    hits = search.hitCount();
    return out;
}

class PackagedLibrarySearch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = qztest::MakeTempDir("packaged-library");
        s_library = new NotedLibrary(s_dir);
        // Two copies of two books: their hits tie with each other's, book order decides.
        const char* const names[] = {"/live-manual.en.epub", "/R-data.pdf", "/live-manual.de.epub",
                                     "/R-data.pdf",          "/R-FAQ.pdf",  "/live-manual.ja.epub",
                                     "/live-manual.en.epub", "/R-lang.pdf"};
        int copy = 0;
        for (const char* name : names) {
            const qztest::PackagedBook book = qztest::packagedBookEndingWith(name);
            if (book.path.empty() || book.gzipped)
                continue;
            // A copy of its own under another name, so that the library lists it again.
            const std::string file = s_dir + "/" + std::to_string(copy++) + "-" + (name + 1);
            qztest::WriteFile(file, qztest::ReadFile(book.path));
            const std::string id = s_library->add(file);
            indextest::BuildKitIndex(file, s_dir, id);
        }
        std::string error;
        ASSERT_TRUE(s_library->save(&error)) << error;
    }
    static void TearDownTestSuite() {
        delete s_library;
        s_library = nullptr;
    }
    void SetUp() override {
        if (s_library->books().size() < 4)
            GTEST_SKIP() << "the book packages are not installed";
        SetSearchLibrary(s_library);
    }
    void TearDown() override { SetSearchLibrary(nullptr); }

    static std::string s_dir;
    static NotedLibrary* s_library;
};

std::string PackagedLibrarySearch::s_dir;
NotedLibrary* PackagedLibrarySearch::s_library = nullptr;

struct Query {
    std::vector<std::string> terms;
    bool phrase;
};

const Query kQueries[] = {
    {{"the"}, false},                  // every book, thousands of tied windows
    {{"live"}, false},                 // many hits in some books, few in others
    {{"data"}, false},                 //
    {{"dwarf"}, false},                // rare
    {{"qzxabsent"}, false},            // no book
    {{"build", "system"}, false},      // two words: nearness and order count
    {{"the", "of", "and"}, false},     // stop words
    {{"boot", "image"}, true},         // a phrase
    {{"of", "the"}, true},             // a phrase of stop words
    {{"R", "data", "import"}, false},  // three words, some books hold only some
    {{"Debian"}, false},               // capitals
};

TEST_F(PackagedLibrarySearch, ShowsWhatScoringEveryHitShows) {
    for (const Query& q : kQueries) {
        for (size_t best : {size_t(1), size_t(3), size_t(10), size_t(37), size_t(400)}) {
            for (const bool noted : {false, true}) {
                // One book's note adds to the scores of its hits under it.
                s_library->noted = noted ? s_library->books()[1].id : std::string();
                size_t plainHits = 0, hits = 0;
                const std::vector<Shown> expected =
                    plainBest(*s_library, q.terms, q.phrase, best, plainHits);
                const std::vector<Shown> shown =
                    libraryBest(*s_library, q.terms, q.phrase, best, hits);
                const std::string said = q.terms.front() + (q.terms.size() > 1 ? " ..." : "") +
                                         ", best " + std::to_string(best) +
                                         (noted ? ", noted" : "");
                EXPECT_EQ(plainHits, hits) << said;
                EXPECT_EQ(expected, shown) << said;
                EXPECT_EQ(std::min(best, plainHits), shown.size()) << said;
            }
        }
    }
    s_library->noted.clear();
}

TEST_F(PackagedLibrarySearch, HitsScoredWithoutResultsOrderAsResultsDo) {
    const std::vector<std::string> eans = s_library->ProductEans();
    for (const Query& q : kQueries) {
        std::map<std::string, SortedResults*> found;
        ASSERT_TRUE(VeskU_SearchProducts(q.terms, eans, q.phrase, nullptr, nullptr, found));
        std::map<std::string, std::unique_ptr<BookHits>> hits;
        ASSERT_TRUE(VeskU_SearchProductsHits(q.terms, eans, q.phrase, nullptr, nullptr, hits));
        ASSERT_EQ(found.size(), hits.size()) << q.terms.front();
        for (auto& entry : found) {
            VeskU_RefCounted<SortedResults> set(entry.second);
            VeskU_SortSearchResults(set, kSearchResultsSortOrder_Relevance);
            const BookHits& book = *hits.at(entry.first);
            EXPECT_EQ(set->m_termCount, book.termCount);
            std::vector<Result> made;
            book.results(made);
            ASSERT_EQ(set->m_results.size(), made.size());
            std::vector<double> scores;
            VeskU_ScoreHits(book, scores);
            const std::vector<uint32_t> order = VeskU_RelevanceOrder(scores);
            ASSERT_EQ(made.size(), order.size());
            for (size_t r = 0; r < order.size(); ++r) {
                const Result& want = set->m_results[r];
                const Result& got = made[order[r]];
                ASSERT_EQ(want.score(), scores[order[r]]) << q.terms.front() << " rank " << r;
                ASSERT_EQ(want.firstWordIndex(), got.firstWordIndex()) << q.terms.front();
                ASSERT_EQ(want.lastWordIndex(), got.lastWordIndex());
                ASSERT_EQ(want.hitIndex(), got.hitIndex());
                ASSERT_EQ(want.source()->chunkIndex, got.source()->chunkIndex);
                ASSERT_EQ(want.matchedEnd() - want.matchedBegin(),
                          got.matchedEnd() - got.matchedBegin());
            }
        }
    }
}

// Files some seconds past their last change are answered from what is kept of them on a look
// at each (not opened once their asked postings are kept): the first search and the ones after
// show what searches that read every file whole show.
TEST_F(PackagedLibrarySearch, SettledFilesShowWhatWholeReadsShow) {
    // Waited out once: until every file of the library is some seconds past its last change.
    time_t newest = 0;
    if (DIR* folder = opendir(s_dir.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            struct stat status;
            if (::stat((s_dir + "/" + entry->d_name).c_str(), &status) == 0)
                newest = std::max(newest, status.st_ctim.tv_sec);
        }
        closedir(folder);
    }
    const time_t ready = newest + 4;
    if (time(nullptr) < ready)
        std::this_thread::sleep_for(std::chrono::seconds(ready - time(nullptr)));
    for (const Query& q : kQueries) {
        const std::string said = q.terms.front() + (q.terms.size() > 1 ? " ..." : "");
        size_t wholeHits = 0, firstHits = 0, laterHits = 0;
        SetQueriesReadWholeFiles(true);
        const std::vector<Shown> whole = libraryBest(*s_library, q.terms, q.phrase, 10, wholeHits);
        SetQueriesReadWholeFiles(false);
        ClearIndexCache();
        const std::vector<Shown> first = libraryBest(*s_library, q.terms, q.phrase, 10, firstHits);
        const uint64_t unopened = GetIndexCacheStats().unopened;
        const std::vector<Shown> later = libraryBest(*s_library, q.terms, q.phrase, 10, laterHits);
        EXPECT_EQ(wholeHits, firstHits) << said;
        EXPECT_EQ(wholeHits, laterHits) << said;
        EXPECT_EQ(whole, first) << said;
        EXPECT_EQ(whole, later) << said;
        if (wholeHits > 0) {
            EXPECT_LT(unopened, GetIndexCacheStats().unopened) << said;
        }
    }
}

}  // namespace
