// The text model under both kits: chapter text, canonical carets, units, walking and search.
#include <gtest/gtest.h>

#include <random>

#include "Kit.h"
#include "KitObjects.h"
#include "TextModel.h"

using namespace qzkit;

namespace {

// Feeds plain strings to the text model as chapters and checks the pieces, carets, positions and
// matches it gives. Expected results are either written out by hand or taken from a second walk
// that uses the simpler calls. A caret is a chapter and an index into its text, while the
// canonical form counts the characters that are not whitespace. Chapters builds its texts once and
// hands out the same objects, whereas PositionedBook can build a new one at each request, so that
// a walker relying on a chapter's address is found out.
class Chapters : public TextSource {
  public:
    explicit Chapters(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            m_chapters.push_back(std::make_shared<const ChapterText>(chapterFromUtf8(text)));
        }
    }
    uint32_t chapterCount() override { return static_cast<uint32_t>(m_chapters.size()); }
    std::shared_ptr<const ChapterText> chapter(uint32_t c) override { return m_chapters.at(c); }

  private:
    std::vector<std::shared_ptr<const ChapterText>> m_chapters;
};

// Collects pieces until the walker reports that there are no more, so it runs to the end of the
// book, or to its beginning when backward. Backward pieces come last first, but each one still
// reads forwards.
std::vector<std::string> walk(TextSource& source, const Caret& from, unsigned int flags,
                              bool backward = false) {
    TextWalker walker(source, from);
    std::vector<std::string> out;
    std::u32string piece;
    while (backward ? walker.previous(flags, piece) : walker.next(flags, piece)) {
        out.push_back(toUtf8(piece));
    }
    return out;
}

TEST(ChapterText, WhitespaceRunsBecomeOneAndEndsAreTrimmed) {
    ChapterTextBuilder builder;
    // The two leading spaces vanish, and the run of space, tab and space becomes one space, giving
    // "a b". The line break then counts as whitespace too and puts one space before c.
    for (char32_t c : std::u32string(U"  a \t b")) builder.add(c);
    builder.lineBreak();
    builder.add(U'c');
    // A block break and a line break in a row leave a single newline, the stronger of the two.
    builder.blockBreak();
    builder.lineBreak();
    builder.add(U'd');
    builder.add(U'\x01');
    builder.add(U' ');
    builder.blockBreak();
    ChapterText text = builder.finish();
    EXPECT_EQ(U"a b c\nd", text.text);
    // The places of a, b, c and d in the finished text; the spaces at 1 and 3 and the newline at 5
    // are left out.
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 4, 6}), text.nonSpace);
}

TEST(ChapterText, CanonicalCaretsRoundTrip) {
    ChapterText text = chapterFromUtf8("ab cd");
    // n counts the non-space characters before the caret, and w tells the caret after whitespace
    // from the one before it. In "ab cd" indexes 2 and 3 both have n 2, with w 0 and 1.
    struct Case {
        uint32_t index, n, w;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 2, 1}, {4, 3, 0}, {5, 4, 0}};
    for (const Case& c : cases) {
        Canonical at = canonicalAt(0, text, c.index);
        EXPECT_EQ(c.n, at.n) << c.index;
        EXPECT_EQ(c.w, at.w) << c.index;
        EXPECT_EQ(c.index, caretIndex(text, at.n, at.w));
    }
    // w only counts after whitespace, and n is clamped to the chapter.
    EXPECT_EQ(1u, caretIndex(text, 1, 1));
    // n 99 is cut to the four non-space characters there are, which is index 5, the end. No
    // whitespace follows, so w adds nothing.
    EXPECT_EQ(5u, caretIndex(text, 99, 1));
}

TEST(TextUnits, LetterRangesAreTheFixedOnes) {
    // Mostly the ends of the ranges, so a bound moved by one shows up. The bracket and the
    // backquote count as letters because A to z is taken as one run.
    for (char32_t c :
         {U'A', U'Z', U'[', U'`', U'a', U'z', U'\u00C0', U'\u00FF', U'\u0386', U'\u03FF', U'\u0400',
          U'\u0481', U'\u048A', U'\u052F', U'\u1E00', U'\u1EFF'}) {
        EXPECT_TRUE(isUnitLetter(c)) << static_cast<uint32_t>(c);
    }
    // The neighbours just outside the ranges, and the holes inside them, such as the
    // multiplication and division signs among the Latin letters.
    for (char32_t c : {U'@', U'{', U'\u00D7', U'\u00F7', U'\u00BF', U'\u0387', U'\u0385', U'\u0482',
                       U'\u0489', U'\u0530', U'\u1F00', U'0', U'\u00A0'}) {
        EXPECT_FALSE(isUnitLetter(c)) << static_cast<uint32_t>(c);
    }
    // Whitespace is the ASCII kind only; a no-break space or an em space is a character like any
    // other.
    EXPECT_TRUE(isSpace(U'\r') && isSpace(U' ') && !isSpace(U'\u00A0') && !isSpace(U'\u2003'));
}

TEST(TextUnits, SoftHyphensJoinUnderTheirFlag) {
    // The literals are split because the digits 3 and 4 would be read as part of the hex escape
    // before them. The text is 21 characters long, so the caret {0, 21} used for the backward walk
    // is its end.
    Chapters book(
        {"tele\xC2\xADvision 12\xC2\xAD"
         "34 \xC2\xAD x"});
    // With 0x10 a soft hyphen disappears inside a word or a number, and the one standing alone
    // between spaces gives no piece. Without that flag each soft hyphen is a piece of its own.
    EXPECT_EQ((std::vector<std::string>{"television", "1234", "x"}), walk(book, {}, 0x17));
    EXPECT_EQ((std::vector<std::string>{"tele", "\xC2\xAD", "vision", "12", "\xC2\xAD", "34",
                                        "\xC2\xAD", "x"}),
              walk(book, {}, 0x07));
    EXPECT_EQ((std::vector<std::string>{"x", "1234", "television"}),
              walk(book, {0, 21}, 0x17, true));
}

// What a searcher types is cut as the index writer's walk cuts the same text in a book.
TEST(TextUnits, TypedTextSplitsAsTheWalkCutsIt) {
    const char* texts[] = {
        "read.table",
        "C++ std::cout",
        "live-boot l'invite e-mail",
        "2.1.2 don't A1 2011",
        "\xE3\x82\xB7\xE3\x82\xB9\xE3\x83\x86\xE3\x83\xA0",  // four katakana
        "\xC3\x9C"
        "BER f\xC3\xBC"
        "r \xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",
        "  tele\xC2\xADvision\t\x01x\xC2\xA0y ",
        "",
    };
    for (const char* text : texts) {
        Chapters book({text});
        // The same text goes through both paths: splitUnits as a typed query, and the walker as a
        // chapter of a book.
        std::vector<std::string> split;
        for (const std::u32string& unit : splitUnits(text)) split.push_back(toUtf8(unit));
        EXPECT_EQ(walk(book, {}, 0x17), split) << text;
    }
    std::vector<std::string> split;
    for (const std::u32string& unit : splitUnits("std::cout x\xC2\xA0y"))
        split.push_back(toUtf8(unit));
    // Written out by hand, because the loop above would also pass if both paths were wrong in the
    // same way. Each colon is a unit, and so is the no-break space, which is not whitespace here.
    EXPECT_EQ((std::vector<std::string>{"std", ":", ":", "cout", "x", "\xC2\xA0", "y"}), split);
}

TEST(TextWalker, CrossesChaptersWithOneNewlineAndSkipsEmptyOnes) {
    Chapters book({"ab", "", "  ", "cd", ""});
    // Two empty chapters lie between ab and cd, the second emptied by trimming, and still only one
    // newline comes out.
    EXPECT_EQ((std::vector<std::string>{"ab", "\n", "cd"}), walk(book, {}, 0x13));
    // The flag 0x4 leaves whitespace pieces out, the newline between chapters among them.
    EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), walk(book, {}, 0x17));
    EXPECT_EQ((std::vector<std::string>{"cd", "\n", "ab"}), walk(book, {3, 2}, 0x13, true));
    EXPECT_EQ(U"ab\ncd", textBetween(book, {0, 0}, {3, 2}));
    EXPECT_EQ(U"b\nc", textBetween(book, {0, 1}, {3, 1}));
    // A range whose end comes before its start gives no text.
    EXPECT_EQ(U"", textBetween(book, {3, 1}, {0, 1}));
    // Carets at chapter ends and starts are distinct positions.
    TextWalker walker(book, {0, 2});
    std::u32string piece;
    ASSERT_TRUE(walker.next(0, piece));
    EXPECT_EQ(U"\n", piece);
    // The step over the newline lands in chapter 3 at once, not in one of the empty chapters
    // between.
    EXPECT_EQ(3u, walker.caret().c);
}

// Runs searchText and counts how often it polls. The callback answers false once the count passes
// allowed, which makes the search give up; -1 sets no limit. The end of the match is dropped, as
// these tests look only at where it starts.
bool search(TextSource& book, const Caret& start, const Caret& end, unsigned int flags,
            const std::string& pattern, Caret* at, int* polls = nullptr, int allowed = -1) {
    Caret endOfMatch;
    int count = 0;
    bool found = searchText(
        book, start, end, flags, pattern,
        [&] {
            ++count;
            return allowed < 0 || count <= allowed;
        },
        at, &endOfMatch);
    if (polls)
        *polls = count;
    return found;
}

TEST(TextSearch, LongChaptersAreSearchedAcrossPollingChunks) {
    std::string filler(9000, 'a');
    Chapters book({filler + " needle " + filler});
    Caret at;
    int polls = 0;
    // The end caret lies far past the chapter's 18008 characters and must be taken as its end.
    ASSERT_TRUE(search(book, {}, {0, 30000}, 0, "needle", &at, &polls));
    // 9000 letters and a space come before the word.
    EXPECT_EQ(9001u, at.index);
    EXPECT_GE(polls, 2);
    // The flag 2 searches backwards, so the start caret is the later of the two.
    ASSERT_TRUE(search(book, {0, 30000}, {0, 0}, 2, "needle", &at));
    EXPECT_EQ(9001u, at.index);
    // Only one poll is allowed, and the match lies too far in to be reached before the second, so
    // the search ends with nothing found.
    EXPECT_FALSE(search(book, {}, {0, 30000}, 0, "needle", &at, &polls, 1));
    // A match that straddles a chunk boundary is found.
    Chapters straddle({std::string(4094, 'b') + "xyzw"});
    // The match covers 4094 to 4098, so a chunk that ends at 4096 cuts it in two.
    ASSERT_TRUE(search(straddle, {}, {0, 4098}, 0, "xyzw", &at));
    EXPECT_EQ(4094u, at.index);
}

TEST(TextSearch, OverlappingAndWholeWordMatches) {
    Chapters book({"aaaa cat catalog cat"});
    Caret at;
    // Starting at 1, inside the run of four letters, the match at 1 counts, although it overlaps
    // the one at 0.
    ASSERT_TRUE(search(book, {0, 1}, {0, 20}, 0, "aa", &at));
    EXPECT_EQ(1u, at.index);
    // The flag 4 wants whole words, so the start of catalog at 9 is passed over and the word at 17
    // found.
    ASSERT_TRUE(search(book, {0, 6}, {0, 20}, 4, "cat", &at));
    EXPECT_EQ(17u, at.index);
    // Backwards from 17 the word starting there is not a candidate, as it lies after the caret.
    // catalog is passed over again, which leaves the word at 5.
    ASSERT_TRUE(search(book, {0, 17}, {0, 0}, 2 | 4, "cat", &at));
    EXPECT_EQ(5u, at.index);
    // From 5 down to 0 there are only the four letters a and a space.
    EXPECT_FALSE(search(book, {0, 5}, {0, 0}, 2 | 4, "cat", &at));
}

// A book over chapter texts whose page position says the caret whole. With fresh set, every
// chapter is made again each time it is asked for, as an engine's cache may drop and rebuild
// it (the walker's chapter then changes address under the same number, or takes a freed one).
class PositionedBook : public BookCore {
  public:
    PositionedBook(const std::vector<std::string>& texts, bool fresh)
        : m_texts(texts), m_fresh(fresh) {
        for (const std::string& text : texts)
            m_chapters.push_back(std::make_shared<const ChapterText>(chapterFromUtf8(text)));
    }
    uint32_t chapterCount() override { return static_cast<uint32_t>(m_chapters.size()); }
    std::shared_ptr<const ChapterText> chapter(uint32_t c) override {
        if (m_fresh)
            return std::make_shared<const ChapterText>(chapterFromUtf8(m_texts.at(c)));
        return m_chapters.at(c);
    }
    dp::String bookmark(const Canonical&) override { return dp::String(""); }
    // The fraction stays below 1 because n is at most the length, so p never reaches the next
    // chapter's number. In chapter 2, with length 5 and n 3, p is 2 + 3/6 = 2.5, the upper half of
    // the second value is 3 and its lower half 3. With w as the third value nothing of the caret
    // is lost.
    dpdoc::PagePosition pagePosition(const Canonical& at) override {
        const double length = m_chapters.at(at.c)->length();
        return dpdoc::PagePosition{at.c + at.n / (length + 1.0), (uint64_t(at.c) + 1) << 32 | at.n,
                                   at.w};
    }
    void resolveToc(TocNode&) override {}

  private:
    std::vector<std::string> m_texts;
    bool m_fresh;
    std::vector<std::shared_ptr<const ChapterText>> m_chapters;
};

// Takes the packed value apart again, so a failure shows the chapter plus one and the count, not
// one large number.
std::string positionText(const dpdoc::PagePosition& at) {
    return std::to_string(at.p) + "/" + std::to_string(at.sp1 >> 32) + "." +
           std::to_string(at.sp1 & 0xFFFFFFFFu) + "/" + std::to_string(at.sp2);
}

std::string positionAfter(dpdoc::ContentIterator* it) {
    // A real position is never negative, so an iterator that gives no location cannot be mistaken
    // for one standing at the book's start.
    dpdoc::PagePosition at{-1.0, 0, 0};
    dp::ref<dpdoc::Location> here = it->getCurrentPosition();
    if (here)
        here->getPagePositionEx(&at);
    return positionText(at);
}

// nextInto gives what next and then the position after the fragment give, from any start,
// with any flags, and leaves the iterator where next would; mixed with next and previous on
// one iterator it still does.
TEST(ContentIterator, NextIntoGivesNextsFragmentAndThePositionAfterIt) {
    const std::vector<std::string> texts{
        "",
        "Hello,  wor\xC2\xAD"
        "ld 42x 3.14",
        "   ",
        "",
        "caf\xC3\xA9 \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\tline\nnext \xF0\x9F\x98\x80!",
        "soft\xC2\xAD\xC2\xAD"
        "hy \xC2\xAD lone",
        std::string(300, 'a') + " b " + std::string(200, '7'),
        "z",
        ""};
    const unsigned flagSets[] = {0x0, 0x1, 0x2, 0x3, 0x4, 0x10, 0x13, 0x14, 0x17};
    // The starts include both ends of the book, empty chapters, both sides of whitespace, the
    // middle of the 300-letter word and the caret after the last character.
    const Canonical starts[] = {{0, 0, 0}, {1, 0, 0},   {1, 3, 0}, {1, 6, 1}, {4, 4, 1},
                                {5, 5, 0}, {6, 299, 0}, {7, 1, 0}, {8, 0, 0}};
    for (bool fresh : {false, true}) {
        auto book = std::make_shared<PositionedBook>(texts, fresh);
        for (unsigned flags : flagSets) {
            for (const Canonical& start : starts) {
                SCOPED_TRACE(std::to_string(fresh) + " flags " + std::to_string(flags) + " from " +
                             std::to_string(start.c) + "." + std::to_string(start.n) + "." +
                             std::to_string(start.w));
                dp::ref<dpdoc::Location> from = makeLocation(book, start, false);
                // Two iterators from one location move in step: old makes the separate calls, lean
                // the combined one. Both have to be released at the end.
                dpdoc::ContentIterator* old = TextQueries::iterator(book, from);
                dpdoc::ContentIterator* lean = TextQueries::iterator(book, from);
                ASSERT_TRUE(old && lean);
                // Text left in the buffer must be replaced, not added to, or the first comparison
                // fails.
                std::string bytes = "left from before";
                size_t fragments = 0;
                for (;;) {
                    dp::String fragment = old->next(flags);
                    dpdoc::PagePosition after{-1.0, 0, 0};
                    const bool more = lean->nextInto(flags, bytes, &after);
                    ASSERT_EQ(!fragment.isNull(), more) << fragments;
                    if (!more)
                        break;
                    ++fragments;
                    ASSERT_EQ(fragment.str(), bytes) << fragments;
                    // Taken after old has moved, so it is the place behind the fragment. It is
                    // compared with what nextInto reported and with where lean now stands.
                    const std::string expected = positionAfter(old);
                    ASSERT_EQ(expected, positionText(after)) << fragments << " " << bytes;
                    ASSERT_EQ(expected, positionAfter(lean)) << fragments;
                    // Without a place for the position, the fragment alone.
                    if (fragments % 7 == 0) {
                        // Both iterators take this extra step, so they stay together for the next
                        // round. If it finds the end, the next round finds it again on both and
                        // leaves the loop.
                        ASSERT_EQ(!old->next(flags).isNull(),
                                  lean->nextInto(flags, bytes, nullptr));
                        ASSERT_EQ(positionAfter(old), positionAfter(lean));
                    }
                }
                old->release();
                lean->release();
            }
        }
        // One iterator walked by all three calls at random, against one walked the old way.
        std::mt19937 random(53);
        for (int round = 0; round < 40; ++round) {
            const Canonical& start = starts[random() % (sizeof starts / sizeof *starts)];
            const unsigned flags = flagSets[random() % (sizeof flagSets / sizeof *flagSets)];
            dp::ref<dpdoc::Location> from = makeLocation(book, start, false);
            dpdoc::ContentIterator* old = TextQueries::iterator(book, from);
            dpdoc::ContentIterator* mixed = TextQueries::iterator(book, from);
            std::string bytes;
            for (int step = 0; step < 400; ++step) {
                SCOPED_TRACE(std::to_string(round) + " step " + std::to_string(step));
                // Of ten values, three go backwards, two forwards with next and five through
                // nextInto, so the walk drifts forwards but keeps turning round.
                const unsigned move = random() % 10;
                if (move < 3) {
                    ASSERT_EQ(old->previous(flags).str(), mixed->previous(flags).str());
                } else if (move < 5) {
                    ASSERT_EQ(old->next(flags).str(), mixed->next(flags).str());
                } else {
                    dp::String fragment = old->next(flags);
                    dpdoc::PagePosition after{-1.0, 0, 0};
                    ASSERT_EQ(!fragment.isNull(), mixed->nextInto(flags, bytes, &after));
                    if (!fragment.isNull()) {
                        ASSERT_EQ(fragment.str(), bytes);
                        ASSERT_EQ(positionAfter(old), positionText(after));
                    }
                }
                // Checked after each step, so a wrong place shows at the call that caused it and
                // not many steps later.
                ASSERT_EQ(positionAfter(old), positionAfter(mixed));
            }
            old->release();
            mixed->release();
        }
    }
}

// A count kept from one chapter is never taken for another's, even where the other was made
// again at the freed chapter's address (each chapter is made afresh; their objects are of one
// size). Each character is a fragment (flags 0x4).
TEST(ContentIterator, NextIntoCountsAfreshInEachChapter) {
    auto book = std::make_shared<PositionedBook>(
        std::vector<std::string>{"abcdefghijklmnopqrst u v", "y",
                                 "a b c d e f g h i j k l m n o p q r s t"},
        true);
    // The positions after the fragments 33 to 35, walked the old way first: the second walk
    // then frees and makes its chapters alone.
    std::vector<std::string> expected;
    dpdoc::ContentIterator* old = TextQueries::iterator(book, nullptr);
    for (int i = 0; i < 35; ++i) {
        old->next(0x4);
        // i counts from 0, so 32 to 34 are fragments 33 to 35.
        if (i >= 32)
            expected.push_back(positionAfter(old));
    }
    old->release();
    // Counted 15 characters into the first chapter; then walked past the second and 9
    // characters into the third (beyond the first's counted index) without a count.
    dpdoc::ContentIterator* mixed = TextQueries::iterator(book, nullptr);
    std::string bytes;
    dpdoc::PagePosition after{};
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(mixed->nextInto(0x4, bytes, &after));
    // The first chapter has 22 letters: 7 finish it after the 15 counted, 1 is the whole second
    // chapter, and 9 reach the letter i of the third.
    for (int i = 0; i < 7 + 1 + 9; ++i) ASSERT_FALSE(mixed->next(0x4).isNull());
    for (const std::string& position : expected) {
        // Fragment 33 is the letter j, the tenth of the third chapter, whose length is 39. Its
        // position is therefore p = 2 + 10/40 = 2.25, with 3 and 10 in the packed value; a count
        // carried over from the first chapter would show here.
        ASSERT_TRUE(mixed->nextInto(0x4, bytes, &after));
        EXPECT_EQ(position, positionText(after)) << bytes;
    }
    mixed->release();
}

}  // namespace
