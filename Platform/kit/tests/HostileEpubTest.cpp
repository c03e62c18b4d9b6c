// EPUB books made hostile or damaged inside the test: many entries, names no lookup finds, names
// that differ in case only, deflate bombs, archives over the limits and chapters nested without
// end. Each opens or is refused with an error string naming the limit, in bounded memory.
#include <gtest/gtest.h>

#include <functional>

#include "KitFixtures.h"
#include "TestSupport.h"
#include "mu/EpubArchive.h"
#include "mu/EpubStyle.h"
#include "mu/MuDocument.h"

using namespace kittest;

namespace {

const char kEpub[] = "application/epub+zip";

// Gives each test a folder of its own to write its books in.
class HostileEpubTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = qztest::MakeTempDir("hostile"); }
    // dp::setBookLimits outlasts the test that calls it, so the defaults are put back here.
    // Without this, a later test in the same process would run under a lowered limit.
    void TearDown() override { dp::setBookLimits(dp::BookLimits()); }

    // The chapters' texts come joined by a newline. Comparing the whole string shows that no
    // chapter was lost or changed on the way.
    static std::string allText(dpdoc::Document* document) {
        return utf8(document->getText(document->getBeginning(), document->getEnd()));
    }

    std::string dir;
};

// A small sound book to which each test adds its own damage. It is returned by value, so the tests
// can alter their copies freely.
EpubSpec twoChapters() {
    EpubSpec recipe;
    recipe.chapters.push_back({"Text/one.xhtml", xhtml("One", "<p>First chapter text.</p>")});
    recipe.chapters.push_back({"Text/two.xhtml", xhtml("Two", "<p>Second chapter text.</p>")});
    return recipe;
}

TEST_F(HostileEpubTest, TwentyThousandEntriesOpen) {
    EpubSpec recipe = twoChapters();
    for (int i = 0; i < 20000; ++i) {
        // The manifest doesn't name these, so they burden the archive's directory and nothing
        // else. 20,000 entries are still within the default limits.
        recipe.extra.push_back({"OEBPS/Images/i" + std::to_string(i) + ".png", "x"});
    }
    Opened book;
    openBook(book, kEpub, writeEpub(dir, "many.epub", recipe));
    ASSERT_TRUE(book.loaded());
    EXPECT_EQ("First chapter text.\nSecond chapter text.", allText(book.document));
}

// MuPDF looks each spine item up with a walk of the manifest, under the kit lock: spines and
// manifests past their bounds are refused before it sees them.
TEST_F(HostileEpubTest, SpinesAndManifestsPastTheirBoundsAreRefused) {
    EpubSpec longSpine = twoChapters();
    // Hrefs given here take the place of the default spine, so the count is 20,000 and not 20,002.
    // They all name one file: repeats count towards the bound.
    for (int i = 0; i < 20000; ++i) longSpine.spineHrefs.push_back("Text/one.xhtml");
    EpubSpec longManifest = twoChapters();
    // Together with the two chapters this makes the 60,002 items of the error string. The items
    // share one href, which needs no file behind it.
    for (int i = 0; i < 60000; ++i)
        longManifest.manifestItems.emplace_back("m" + std::to_string(i), "m.xml");
    const struct {
        const char* name;
        // A reference, so the recipes above must outlive the table.
        const EpubSpec& recipe;
        const char* error;
    } cases[] = {
        {"20,000 spine items", longSpine,
         "F_BOOK_LIMIT maxSpineItems OEBPS/content.opf lists 20000 spine items, more than 4096"},
        {"60,000 manifest items", longManifest,
         "F_BOOK_LIMIT maxManifestItems OEBPS/content.opf lists 60002 manifest items, more than "
         "50000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Opened book;
        openBook(book, kEpub, writeEpub(dir, "long.epub", c.recipe));
        EXPECT_FALSE(book.loaded());
        const std::vector<std::string> errors = errorStrings(book.document);
        ASSERT_FALSE(errors.empty());
        // The last error is compared whole, including the count found and the bound.
        EXPECT_EQ(c.error, errors.back());
    }
    // The bounds are settings: at the bound a book opens, one more is refused.
    dp::BookLimits limits;
    // The bound is inclusive: the two-chapter book opens with it and the three-chapter one does
    // not.
    limits.maxSpineItems = 2;
    dp::setBookLimits(limits);
    Opened atBound;
    openBook(atBound, kEpub, writeEpub(dir, "two.epub", twoChapters()));
    EXPECT_TRUE(atBound.loaded());
    EpubSpec three = twoChapters();
    three.chapters.push_back({"Text/three.xhtml", xhtml("Three", "<p>Third.</p>")});
    Opened past;
    openBook(past, kEpub, writeEpub(dir, "three.epub", three));
    EXPECT_FALSE(past.loaded());
}

TEST_F(HostileEpubTest, UnusedEntriesWithNamesNoLookupFindsAreLeftAlone) {
    EpubSpec recipe = twoChapters();
    // An absolute path, a doubled slash, a dot part, a climb out of the archive, and a folder name
    // that carries content. Nothing in the package names them, so they must not keep the book from
    // opening.
    for (const char* name : {"/abs/x", "a//b", "a/./b", "../../up", "OEBPS/Text/"}) {
        recipe.extra.push_back({name, "unused"});
    }
    Opened book;
    openBook(book, kEpub, writeEpub(dir, "odd.epub", recipe));
    ASSERT_TRUE(book.loaded()) << ::testing::PrintToString(errorStrings(book.document));
    EXPECT_EQ("First chapter text.\nSecond chapter text.", allText(book.document));
}

TEST_F(HostileEpubTest, DamagedEntriesNoChapterNeedsAreLeftOut) {
    EpubSpec recipe = twoChapters();
    recipe.extra.push_back({"OEBPS/Images/far.png", "listed outside the file"});
    recipe.extra.push_back({"OEBPS/Images/bad.png", "its local header is gone"});
    // The book is written soundly first and then damaged in memory, because the writer is not
    // asked for broken offsets.
    std::string bytes = qztest::ReadFile(writeEpub(dir, "damaged.epub", recipe));
    // The directory record of each: far.png's header offset past the end, bad.png's local
    // header signature broken.
    auto record = [&](const std::string& name) {
        // The name stands in the local header and again in the central directory at the end of the
        // file, so the last match is the directory's. A directory record has 46 fixed bytes before
        // its name, hence the step back.
        size_t at = bytes.rfind(name);
        EXPECT_NE(std::string::npos, at);
        return at - 46;
    };
    // Bytes 42 to 45 of the record hold the local header's offset, lowest byte first. These four
    // make 0x7FFFFFF0, far past the end of this file.
    bytes.replace(record("OEBPS/Images/far.png") + 42, 4, "\xF0\xFF\xFF\x7F", 4);
    const size_t bad = record("OEBPS/Images/bad.png");
    // Reads the same field back for the other entry. The three low bytes are enough for any offset
    // under 16 MiB.
    const size_t header = static_cast<unsigned char>(bytes[bad + 42]) |
                          static_cast<unsigned char>(bytes[bad + 43]) << 8 |
                          static_cast<unsigned char>(bytes[bad + 44]) << 16;
    // Overwrites the first byte of the local header's signature, so the directory entry is intact
    // but what it points at is not a header.
    bytes[header] = 'X';
    qztest::WriteFile(dir + "/damaged.epub", bytes);
    Opened book;
    openBook(book, kEpub, dir + "/damaged.epub");
    ASSERT_TRUE(book.loaded());
    EXPECT_EQ("First chapter text.\nSecond chapter text.", allText(book.document));
    std::vector<std::string> errors = errorStrings(book.document);
    // Each damaged entry must be named in a warning; other warnings are allowed beside them.
    for (const char* name : {"OEBPS/Images/far.png", "OEBPS/Images/bad.png"}) {
        EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(),
                                          std::string("W_PKG_ENTRY_DAMAGED ") + name));
    }
}

TEST_F(HostileEpubTest, NamesDifferingInCaseKeepTheirOwnBytes) {
    EpubSpec recipe;
    // The two paths are the same apart from letter case. A lookup that ignores case would give one
    // chapter's text twice, which the text comparison below would show.
    recipe.chapters.push_back({"Text/ch.xhtml", xhtml("Lower", "<p>The lower case file.</p>")});
    recipe.chapters.push_back({"Text/CH.xhtml", xhtml("Upper", "<p>The UPPER case file.</p>")});
    Opened book;
    openBook(book, kEpub, writeEpub(dir, "case.epub", recipe));
    ASSERT_TRUE(book.loaded());
    EXPECT_EQ("The lower case file.\nThe UPPER case file.", allText(book.document));
    // The warning is looked for on the second of the two names.
    std::vector<std::string> errors = errorStrings(book.document);
    EXPECT_NE(errors.end(),
              std::find(errors.begin(), errors.end(), "W_PKG_NAME_CASE OEBPS/Text/CH.xhtml"));
    // Location strings keep the book's own paths.
    EXPECT_EQ("qzk1|e|1|17|0|OEBPS/Text/CH.xhtml", utf8(book.document->getEnd()->getBookmark()));
}

struct LimitCase {
    const char* name;
    // Called for every case, so it must be set.
    std::function<void(EpubSpec&)> change;
    // May be null, in which case the default limits hold.
    std::function<void(dp::BookLimits&)> limits;
    const char* error;  // the start of the last error string
};

TEST_F(HostileEpubTest, ArchivesOverTheLimitsAreRefusedBeforeInflating) {
    // The peak is reset and the starting size noted, so the check at the end measures what this
    // test added. Its bound of 400 MiB is well below the 1 and 2 GiB that the bombs would inflate
    // to.
    const long resident = resetPeakResident();
    // 64 bits wide so that 2 * kGiB, which is 2147483648, doesn't overflow an int.
    const uint64_t kGiB = uint64_t(1) << 30;
    const LimitCase cases[] = {
        {"an entry listed at 2 GiB",
         [&](EpubSpec& r) { r.raw.push_back(zeroBomb("OEBPS/Images/bomb.bin", 2 * kGiB)); },
         nullptr, "F_BOOK_LIMIT maxEntryBytes OEBPS/Images/bomb.bin inflates to 2147483648"},
        {"an entry that inflates a thousandfold",
         [](EpubSpec& r) { r.raw.push_back(zeroBomb("OEBPS/Images/zeros.bin", 8 << 20)); }, nullptr,
         "F_BOOK_LIMIT maxCompressionRatio OEBPS/Images/zeros.bin"},
        {"too many entries",
         [](EpubSpec& r) {
             // These 30 and the book's own five entries make the 35 of the error string.
             for (int i = 0; i < 30; ++i) r.extra.push_back({"e" + std::to_string(i), "x"});
         },
         [](dp::BookLimits& l) { l.maxArchiveEntries = 20; },
         "F_BOOK_LIMIT maxArchiveEntries 35 entries, more than 20"},
        {"too much in all",
         [](EpubSpec& r) {
             // Three files of 1 MiB, each a run of a single letter: 3 MiB against a total of 2
             // MiB, though no single file is over it.
             for (int i = 0; i < 3; ++i)
                 r.extra.push_back({"big" + std::to_string(i), std::string(1 << 20, 'a' + i)});
         },
         [](dp::BookLimits& l) {
             l.maxTotalBytes = 2 << 20;
             // Long runs of one letter compress extremely well. The ratio limit is raised out of
             // the way so that the total is what refuses the book.
             l.maxCompressionRatio = 100000;
         },
         "F_BOOK_LIMIT maxTotalBytes"},
        {"a chapter that inflates past its listed size",
         [&](EpubSpec& r) {
             // The directory lists 4096 bytes for data that inflates to 1 GiB, so checks on listed
             // sizes pass and the inflating itself has to stop. It is put in the spine because the
             // kit must read it for that to happen.
             RawEntry liar = zeroBomb("OEBPS/Text/liar.xhtml", kGiB);
             liar.listedSize = 4096;
             r.raw.push_back(liar);
             r.spineHrefs = {"Text/one.xhtml", "Text/liar.xhtml"};
         },
         nullptr, "F_BAD_DOCUMENT damaged archive: OEBPS/Text/liar.xhtml inflates past"},
    };
    for (const LimitCase& c : cases) {
        EpubSpec recipe = twoChapters();
        c.change(recipe);
        // Fresh limits each round, set before the book is opened, so that one case's settings
        // don't reach the next.
        dp::BookLimits limits;
        if (c.limits)
            c.limits(limits);
        dp::setBookLimits(limits);
        Opened book;
        openBook(book, kEpub, writeEpub(dir, "limit.epub", recipe));
        // Exactly one state report, the failed one: no book gets as far as loading first.
        EXPECT_EQ(std::vector<int>{3}, book.client.states) << c.name;
        std::vector<std::string> errors = errorStrings(book.document);
        ASSERT_FALSE(errors.empty()) << c.name;
        // A find result of 0 means the error starts with the expected text; what follows may vary.
        EXPECT_EQ(0u, errors.back().find(c.error)) << c.name << ": " << errors.back();
        ASSERT_FALSE(book.client.errors.empty());
        // The error list and the client's callback must end with the same error.
        EXPECT_EQ(errors.back(), book.client.errors.back());
    }
    // Nothing was inflated past a limit: the process never came near the bombs' size.
    EXPECT_LT(peakResidentKiB() - resident, 400 * 1024);
}

TEST_F(HostileEpubTest, EntriesTheKitDoesNotReadAreCopiedAsStored) {
    const long resident = resetPeakResident();
    // A file no chapter names that would inflate to a gibibyte, behind a header that lies.
    EpubSpec recipe = twoChapters();
    // The same lie as in the refused chapter above, but nothing in the package names this file.
    // The kit has no need to inflate it, so the book opens.
    RawEntry liar = zeroBomb("OEBPS/Images/liar.bin", uint64_t(1) << 30);
    liar.listedSize = 4096;
    recipe.raw.push_back(liar);
    const std::string file = writeEpub(dir, "copied.epub", recipe);
    Opened book;
    openBook(book, kEpub, file);
    ASSERT_TRUE(book.loaded());
    EXPECT_EQ("First chapter text.\nSecond chapter text.", allText(book.document));
    // The rebuilt archive holds the stored bytes as they were.
    auto* mu = dynamic_cast<qzkit::MuDocument*>(book.document);
    // The archive is reached through the concrete class, since the test needs the rebuilt bytes.
    const std::string rebuilt = mu->book()->archive()->bytes();
    // Finding the deflated bytes unbroken shows that they were copied and not inflated and packed
    // again. The size check below allows the rebuild 1024 bytes of growth.
    EXPECT_NE(std::string::npos, rebuilt.find(liar.deflated));
    EXPECT_LT(rebuilt.size(), qztest::ReadFile(file).size() + 1024);
    EXPECT_LT(peakResidentKiB() - resident, 400 * 1024);
}

// Puts the word "deep" inside the given number of div elements. All closing tags are alike, so
// their order needs no care.
std::string nested(int depth) {
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<div>";
        close += "</div>";
    }
    return open + "deep" + close;
}

TEST_F(HostileEpubTest, ChaptersNestedDeeperThanTheLimitAreRefused) {
    // Taken from the defaults, so the test follows if the default changes.
    const uint32_t limit = dp::BookLimits().maxElementDepth;
    {
        // html and body make two levels, the paragraph one more.
        EpubSpec recipe = twoChapters();
        // The three outer levels and limit - 3 divs come to exactly the limit, which is still
        // allowed.
        recipe.chapters[1].bytes = xhtml("Deep", nested(static_cast<int>(limit) - 3));
        Opened book;
        openBook(book, kEpub, writeEpub(dir, "at-limit.epub", recipe));
        ASSERT_TRUE(book.loaded()) << ::testing::PrintToString(errorStrings(book.document));
        EXPECT_EQ("First chapter text.\ndeep", allText(book.document));
    }
    const struct {
        const char* name;
        std::function<void(EpubSpec&)> change;
        const char* path;
    } cases[] = {
        {"chapter", [](EpubSpec& r) { r.chapters[1].bytes = xhtml("Deep", nested(10000)); },
         "OEBPS/Text/two.xhtml"},
        {"contents",
         [](EpubSpec& r) {
             std::string points;
             // A navPoint is opened each time and not closed, so the depth grows by one per round,
             // while the label is closed at once. Elements left open count as nesting.
             for (int i = 0; i < 10000; ++i)
                 points += "<navPoint><navLabel><text>x</text></navLabel>";
             r.extra.push_back({"OEBPS/deep.ncx", "<ncx><navMap>" + points + "</navMap></ncx>"});
             // The manifest item and the spine's toc attribute make the package use this file as
             // its contents. The href is relative to the package's folder, OEBPS.
             r.manifestItems = {{"ncx", "deep.ncx"}};
             r.spineAttributes = " toc=\"ncx\"";
         },
         "OEBPS/deep.ncx"},
    };
    for (const auto& c : cases) {
        EpubSpec recipe = twoChapters();
        c.change(recipe);
        Opened book;
        openBook(book, kEpub, writeEpub(dir, "deep.epub", recipe));
        EXPECT_EQ(std::vector<int>{3}, book.client.states) << c.name;
        std::vector<std::string> errors = errorStrings(book.document);
        ASSERT_FALSE(errors.empty());
        // The message names the offending file, so a deep contents file is told apart from a deep
        // chapter.
        EXPECT_EQ("F_BOOK_LIMIT maxElementDepth " + std::string(c.path) +
                      " nests elements deeper than " + std::to_string(limit),
                  errors.back())
            << c.name;
    }
}

TEST(ElementDepth, CountsAsTheParsersNest) {
    // The depth is that of the tree a parser builds, not a count of tags. Self-closed and void
    // elements such as br add no level; comments, CDATA, declarations, attribute values and script
    // text are skipped. An open p, li, td or tr is closed by its next sibling: three p in a body
    // give 2, not 4. An outer end tag closes an unclosed span, and "<" before a space or digit is
    // text.
    const struct {
        const char* markup;
        uint32_t depth;
    } cases[] = {
        {"<html><body><p>a</p><p>b</p></body></html>", 3},
        {"<a><b><c/></b></a>", 2},
        {"<p>line<br>next<img src='x.png'><hr></p>", 1},
        {"<!-- <a><b><c> --><x/><![CDATA[<a><b>]]>", 0},
        {"<?xml version='1.0'?><!DOCTYPE html [<!ENTITY e '<a><b>'>]><p>x</p>", 1},
        {"<a title='<b><c>' alt=\"<d>\">x</a>", 1},
        {"<body><p>one<p>two<p>three</body>", 2},
        {"<ul><li>a<li>b<ul><li>c<li>d</ul></ul>", 4},
        {"<table><tr><td>a<td>b<tr><td>c</table>", 3},
        {"<div><span>unclosed</div><div>x</div>", 2},
        {"<script>if (a<b && c<d) {}</script><p>x</p>", 1},
        {"a < b and c<3", 0},
        {"<a><b><c>never closed", 3},
    };
    // The bound of 100 is above all these depths, so the results are exact.
    for (const auto& c : cases) EXPECT_EQ(c.depth, qzkit::elementDepth(c.markup, 100)) << c.markup;
    // With a bound of 10 the count stops at 11, one past it, though the markup nests 1000 deep. A
    // result above the bound means "too deep" and not the true depth.
    EXPECT_EQ(11u, qzkit::elementDepth(nested(1000), 10));
}

}  // namespace
