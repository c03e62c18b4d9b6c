// The EPUB rebuild before MuPDF opens a book.
#include "mu/EpubPackage.h"

#include <gtest/gtest.h>

#include <map>

#include "KitFixtures.h"
#include "TestSupport.h"
#include "mu/EpubRepair.h"
#include "mu/EpubStyle.h"

using namespace qzkit;

namespace {

// Wraps the bytes in a ByteSource and passes a fresh dp::BookLimits, so these tests run under the
// default limits whatever dp::setBookLimits was last given. The result is prepareEpub's own;
// callers stream the error string into their ASSERT so that a refusal shows its reason.
bool prepare(const std::string& original, const EpubHooks& hooks, PreparedEpub* out,
             std::string* error) {
    return prepareEpub(ByteSource::fromBytes(original), hooks, dp::BookLimits(), out, error);
}

// The rebuilt archive's files, inflated.
std::map<std::string, std::string> filesOf(const PreparedEpub& prepared) {
    // A failed read is reported with EXPECT, since ASSERT can't be used in a function that returns
    // a value; the caller then goes on with whatever entries were read. If two entries had the
    // same name, the map would keep the first.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
    EXPECT_TRUE(readWholeArchive(prepared.archive->bytes(), &entries, &error)) << error;
    return std::map<std::string, std::string>(entries.begin(), entries.end());
}

// Searches the contents and not the entry names, so a forbidden text is looked for in the package
// and style sheets as well as the chapters.
bool anyFileHas(const std::map<std::string, std::string>& files, const std::string& text) {
    for (const auto& file : files) {
        if (file.second.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(EpubPackage, SoftHyphensGoInEveryForm) {
    // The literal is broken after \xC2\xAD because a hex escape takes as many hex digits as
    // follow, and the "a" of "ample" is one. The other forms are the named entity, the decimal
    // one, and hex with either letter case and leading zeros. &amp; and &#174; stay, so other
    // references are not touched.
    EXPECT_EQ("example example example example example &amp; &#174;",
              stripSoftHyphens("ex\xC2\xAD"
                               "ample ex&shy;ample ex&#173;ample ex&#xAD;ample "
                               "ex&#x00ad;ample &amp; &#174;"));
    // The name has to end at the semicolon: &shyness; merely starts like &shy; and is kept whole.
    EXPECT_EQ("a &shyness; b", stripSoftHyphens("a &shyness; b"));
}

TEST(EpubPackage, StyleGoesBeforeTheEndOfTheHead) {
    // The end tag of the head is matched whatever its letter case. The CSS is altered where it
    // could end its own wrapping: "</style>" becomes "<\/style>", so the element stays open, and
    // "]]>" becomes "]] >", so the CDATA section does. The CDATA marks themselves sit in CSS
    // comments, which hides them from a CSS parser.
    std::string out =
        injectStyle("<html><HEAD><title>t</title></HEAD><body/></html>", "p { x: 1 } </style> ]]>");
    EXPECT_EQ(
        "<html><HEAD><title>t</title><style type=\"text/css\">/*<![CDATA[*/\n"
        "p { x: 1 } <\\/style> ]] >\n/*]]>*/</style></HEAD><body/></html>",
        out);
    // Without a head one is made right after the html tag; a find result of 0 means the output
    // starts with it. Text with no markup comes back unchanged.
    EXPECT_EQ(0u, injectStyle("<html><body>x</body></html>", "p{}").find("<html><head><style"));
    EXPECT_EQ("no markup", injectStyle("no markup", "p{}"));
}

TEST(EpubPackage, ArchivePathsAreCleanedAsMuPdfDoes) {
    // Traced: "." is dropped, ".." cancels the "Text" before it, and the doubled slash counts as
    // one. In "../a" there is nothing to cancel, so the ".." is kept.
    EXPECT_EQ("OEBPS/Text/a.xhtml", cleanArchivePath("OEBPS/./Text/../Text//a.xhtml"));
    EXPECT_EQ("a.xhtml", cleanArchivePath("./a.xhtml"));
    EXPECT_EQ("../a", cleanArchivePath("../a"));
}

TEST(EpubPackage, RebuildKeepsSizesAndRepairsTheSpine) {
    kittest::EpubSpec recipe = kittest::standardBook();
    // Four spine entries come out as two. The second is the first file again with a fragment, the
    // last names a file the book lacks; both are dropped with a warning and the remaining order is
    // kept.
    recipe.spineHrefs = {"Text/c0.xhtml", "Text/c0.xhtml#top", "Text/c1.xhtml", "Text/gone.xhtml"};
    recipe.extra.push_back(
        {"META-INF/encryption.xml",
         "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
         "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\"><enc:EncryptedData>"
         "<enc:EncryptionMethod Algorithm=\"http://www.idpf.org/2008/embedding\"/>"
         "</enc:EncryptedData></encryption>"});
    std::string dir = qztest::MakeTempDir("pkg");
    std::string original = qztest::ReadFile(kittest::writeEpub(dir, "a.epub", recipe));

    EpubHooks hooks;
    std::vector<std::string> seen;
    // This hook could change the resource through its second parameter. Here it just notes the
    // path, which shows which files are offered and in what order: the package, then the style
    // sheet, and no chapters.
    hooks.replaceResource = [&](const std::string& path, std::string&) { seen.push_back(path); };
    // Fills in the CSS and returns true. The same CSS is later looked for inside a chapter.
    hooks.userStyle = [](const std::string&, std::string& css) {
        css = "p { color: red; }";
        return true;
    };
    PreparedEpub prepared;
    std::string error;
    ASSERT_TRUE(prepare(original, hooks, &prepared, &error)) << error;
    EXPECT_EQ("OEBPS/content.opf", prepared.packagePath);
    EXPECT_EQ((std::vector<std::string>{"OEBPS/content.opf", "OEBPS/Styles/style.css"}), seen);
    ASSERT_EQ(2u, prepared.spine.size());
    EXPECT_EQ("OEBPS/Text/c0.xhtml", prepared.spine[0].path);
    // The size is that of the chapter as the book has it, before the user style is added and soft
    // hyphens are taken out, so it can differ from the size in the rebuilt archive.
    EXPECT_EQ(recipe.chapters[0].bytes.size(), prepared.spine[0].originalSize);
    EXPECT_EQ("OEBPS/Text/c1.xhtml", prepared.spine[1].path);
    // The whole list is compared, so an extra warning or another order fails the test.
    EXPECT_EQ((std::vector<std::string>{"W_PKG_SPINE_FRAGMENT Text/c0.xhtml#top",
                                        "W_PKG_SPINE_ITEM_MISSING OEBPS/Text/gone.xhtml",
                                        "W_PKG_FONT_OBFUSCATION META-INF/encryption.xml"}),
              prepared.warnings);
    EXPECT_EQ((std::vector<std::string>{"The Test Book"}), prepared.metadata["DC.title"]);
    // The rebuilt archive holds the user style and no soft hyphens.
    std::map<std::string, std::string> files = filesOf(prepared);
    // operator[] gives an empty string for an absent file, so a lost chapter fails here as a style
    // that wasn't found.
    EXPECT_NE(std::string::npos, files["OEBPS/Text/c1.xhtml"].find("p { color: red; }"));
    EXPECT_FALSE(anyFileHas(files, "\xC2\xAD"));
    EXPECT_FALSE(anyFileHas(files, "&#xAD;"));
    EXPECT_EQ(0u, files.count("META-INF/encryption.xml"));
    // It is kept compressed: hardly larger than the book.
    EXPECT_LT(prepared.archive->size(), original.size() + 2048);
}

// A spine whose items stand far down a long manifest: MuPDF's walk of the manifest for every
// spine item would be long, so the package lists the spine's items first, in spine order, and
// nothing else changes. A short walk leaves the package as the book has it.
TEST(EpubPackage, SpineItemsFarDownALongManifestAreListedFirst) {
    kittest::EpubSpec recipe;
    // The ids c0 to c1499 checked below belong to these chapters, one spine item for each.
    for (int i = 0; i < 1500; ++i) {
        recipe.chapters.push_back(
            {"Text/c" + std::to_string(i) + ".xhtml",
             kittest::xhtml("C", "<p>Chapter " + std::to_string(i) + "</p>")});
    }
    // These 3000 items stand ahead of the chapters, so a walk from the top passes all of them
    // before it meets the first spine item: over 1500 × 3000 = 4.5 million steps in all. They
    // share one href, so the archive needs no further files for them.
    for (int i = 0; i < 3000; ++i)
        recipe.leadingManifestItems.emplace_back("lead" + std::to_string(i), "Text/c0.xhtml");
    std::string dir = qztest::MakeTempDir("pkg");
    std::string original = qztest::ReadFile(kittest::writeEpub(dir, "long.epub", recipe));
    EpubHooks hooks;
    PreparedEpub prepared;
    std::string error;
    ASSERT_TRUE(prepare(original, hooks, &prepared, &error)) << error;
    ASSERT_EQ(1500u, prepared.spine.size());
    const std::string package = filesOf(prepared)["OEBPS/content.opf"];
    std::vector<std::string> ids;
    // The space after "<item" keeps the spine's "<itemref" elements out of the count.
    for (size_t at = package.find("<item "); at != std::string::npos;
         at = package.find("<item ", at + 1)) {
        // The 4 skips id=" so that the value runs from there to the next quote.
        const size_t id = package.find("id=\"", at) + 4;
        ids.push_back(package.substr(id, package.find('"', id) - id));
    }
    // 3000 leading items and 1500 chapters: moving items must neither lose nor repeat one.
    ASSERT_EQ(4500u, ids.size());
    for (int i = 0; i < 1500; ++i) EXPECT_EQ("c" + std::to_string(i), ids[i]);
    // After the 1500 moved items the rest keep their old order, so lead0 is at index 1500 and
    // lead2999 at 4499.
    EXPECT_EQ("lead0", ids[1500]);
    EXPECT_EQ("lead2999", ids[4499]);

    // One leading item makes for a short walk, so "lead" must still stand before c0 in the
    // package.
    kittest::EpubSpec shortOne = kittest::standardBook();
    shortOne.leadingManifestItems.emplace_back("lead", "Text/c0.xhtml");
    std::string plain = qztest::ReadFile(kittest::writeEpub(dir, "short.epub", shortOne));
    PreparedEpub kept;
    ASSERT_TRUE(prepare(plain, hooks, &kept, &error)) << error;
    const std::string keptPackage = filesOf(kept)["OEBPS/content.opf"];
    EXPECT_LT(keptPackage.find("id=\"lead\""), keptPackage.find("id=\"c0\""));
}

TEST(EpubPackage, UnreadablePageMapIsReported) {
    kittest::EpubSpec recipe = kittest::standardBook();
    // The spine attribute names a manifest id, and that item's href is relative to the package's
    // folder. That is why the file is added as OEBPS/page-map.xml below.
    recipe.spineAttributes = " page-map=\"map\"";
    recipe.manifestItems = {{"map", "page-map.xml"}};
    // The text breaks off inside an attribute value, so the page map can't be parsed. The book
    // still opens and reports just the one warning.
    recipe.extra.push_back({"OEBPS/page-map.xml", "<page-map><page name=\"1\" href=\"Text/c0."});
    std::string dir = qztest::MakeTempDir("map");
    std::string original = qztest::ReadFile(kittest::writeEpub(dir, "a.epub", recipe));
    PreparedEpub prepared;
    std::string error;
    // Default hooks: preparing a book works with neither function set.
    ASSERT_TRUE(prepare(original, EpubHooks(), &prepared, &error)) << error;
    EXPECT_EQ(std::vector<std::string>{"W_PKG_PAGEMAP_UNREADABLE OEBPS/page-map.xml"},
              prepared.warnings);
    // A readable one is no news.
    recipe.extra.back().bytes = "<page-map><page name=\"1\" href=\"Text/c0.xhtml\"/></page-map>";
    // The recipe is written again because the change above touches the recipe and not the bytes
    // already read.
    original = qztest::ReadFile(kittest::writeEpub(dir, "b.epub", recipe));
    PreparedEpub good;
    ASSERT_TRUE(prepare(original, EpubHooks(), &good, &error)) << error;
    EXPECT_TRUE(good.warnings.empty());
}

TEST(EpubPackage, FontsNamedByLocalPathAreCopiedIn) {
    std::string dir = qztest::MakeTempDir("fonts");
    // The content is plain text on purpose: the font is copied byte for byte without being parsed.
    qztest::WriteFile(dir + "/Reader.ttf", "not really a font");
    std::string original =
        qztest::ReadFile(kittest::writeEpub(dir, "a.epub", kittest::standardBook()));
    EpubHooks hooks;
    // The CSS names the font by its path on this machine. The rebuild has to bring the file into
    // the archive and rewrite the URL relative to the chapter: from OEBPS/Text/, "../../" climbs
    // to the archive's root.
    hooks.userStyle = [&](const std::string&, std::string& css) {
        css = "@font-face { font-family: R; src: url(\"" + dir + "/Reader.ttf\"); }";
        return true;
    };
    PreparedEpub prepared;
    std::string error;
    ASSERT_TRUE(prepare(original, hooks, &prepared, &error)) << error;
    std::map<std::string, std::string> files = filesOf(prepared);
    EXPECT_NE(std::string::npos,
              files["OEBPS/Text/c0.xhtml"].find("url(\"../../__qzkit/fonts/0-Reader.ttf\")"));
    EXPECT_EQ("not really a font", files["__qzkit/fonts/0-Reader.ttf"]);
    // The local path must be gone from all the files of the archive, not just from the chapter
    // checked above.
    EXPECT_FALSE(anyFileHas(files, dir + "/Reader.ttf"));
}

}  // namespace

namespace {

TEST(EpubPackage, TocEntriesWithFlattenedPathsAreRepointed) {
    kittest::EpubSpec recipe = kittest::standardBook();
    // As some packagers write it: the entries name the files without their folder.
    recipe.toc = {{"Opening", "Text/c0.xhtml"},
                  {"Body", "c1.xhtml"},
                  {"Second", "c1.xhtml#s2"},
                  {"Nowhere", "gone.xhtml"}};
    std::string dir = qztest::MakeTempDir("ncx");
    kittest::Opened book;
    // Goes through the whole document and not just prepareEpub, so the repair is judged by where
    // the contents entries lead.
    kittest::openBook(book, "application/epub+zip", kittest::writeEpub(dir, "a.epub", recipe));
    ASSERT_TRUE(book.loaded());
    dpdoc::ErrorList* errors = book.document->getErrorList();
    // Two entries are repaired, yet there is one warning, given for the contents file. The entry
    // that leads nowhere adds none.
    ASSERT_EQ(1u, errors->length());
    EXPECT_EQ("W_PKG_TOC_REPAIRED OEBPS/toc.ncx", errors->item(0).str());
    errors->release();
    dpdoc::TOCItem* root = book.document->getTocRoot();
    // The entry without a target stays in the tree, with a null location.
    ASSERT_EQ(4, root->getChildCount());
    std::vector<std::string> targets;
    for (int i = 0; i < 4; ++i) {
        dpdoc::TOCItem* item = root->getChild(i);
        dp::ref<dpdoc::Location> at = item->getLocation();
        // Twelve characters are enough to tell the targets apart, and they cut off what follows.
        // "c1.xhtml" and "c1.xhtml#s2" both land in chapter 1 but at different places, so the
        // fragment outlives the repair.
        targets.push_back(at ? at->getBookmark().str().substr(0, 12) : "none");
        item->release();
    }
    root->release();
    EXPECT_EQ((std::vector<std::string>{"qzk1|e|0|0|0", "qzk1|e|1|0|0", "qzk1|e|1|257", "none"}),
              targets);
}

}  // namespace
