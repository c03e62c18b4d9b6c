// Page texts read for the index give exactly the units and positions of the kit's text model
// walked with flags 0x17 (the model's chapters built from the same UTF-8).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TextModel.h"
#include "TextPagesSource.h"

using namespace QzIndexer;

namespace {

struct Walked {
    std::string unit;
    dpdoc::PagePosition before;
};

class ModelPages : public qzkit::TextSource {
  public:
    explicit ModelPages(const std::vector<TextPage>& pages) : m_pages(pages) {
        for (const TextPage& page : pages)
            m_texts.push_back(
                std::make_shared<qzkit::ChapterText>(qzkit::chapterFromUtf8(page.text)));
    }
    uint32_t chapterCount() override { return static_cast<uint32_t>(m_texts.size()); }
    std::shared_ptr<const qzkit::ChapterText> chapter(uint32_t c) override { return m_texts[c]; }

    // The model's walk, each unit at the caret before the step, placed by the page model.
    std::vector<Walked> walk() {
        std::vector<Walked> out;
        if (m_texts.empty())
            return out;
        qzkit::TextWalker walker(*this, qzkit::Caret());
        std::u32string fragment;
        for (;;) {
            const qzkit::Caret start = walker.caret();
            if (!walker.next(0x17, fragment))
                break;
            const qzkit::ChapterText& text = *m_texts[start.c];
            const qzkit::Canonical at = qzkit::canonicalAt(start.c, text, start.index);
            const uint64_t page = m_pages[start.c].index;
            Walked w;
            w.unit = qzkit::toUtf8(fragment);
            w.before.p = static_cast<double>(page) +
                         static_cast<double>(at.n) / (static_cast<double>(text.length()) + 1.0);
            w.before.sp1 = ((page + 1) << 32) | at.n;
            w.before.sp2 = at.w;
            out.push_back(w);
        }
        return out;
    }

  private:
    std::vector<TextPage> m_pages;
    std::vector<std::shared_ptr<qzkit::ChapterText>> m_texts;
};

void expectWalked(const std::vector<Walked>& expected, const std::vector<Walked>& got,
                  const std::string& name) {
    ASSERT_EQ(expected.size(), got.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(expected[i].unit, got[i].unit) << name << " unit " << i;
        EXPECT_EQ(expected[i].before.p, got[i].before.p) << name << " unit " << i;
        EXPECT_EQ(expected[i].before.sp1, got[i].before.sp1) << name << " unit " << i;
        EXPECT_EQ(expected[i].before.sp2, got[i].before.sp2) << name << " unit " << i;
    }
}

// Both ways of walking a source: the units as strings, and as bytes (mostly where they lie in
// the page, whose copy in the source is held with no room to spare), each short unit loaded
// whole as the writer loads it: a load past a page's bytes fails under the address sanitizer.
void expectSameWalk(const std::vector<TextPage>& pages, const std::string& name) {
    const std::vector<Walked> expected = ModelPages(pages).walk();
    const uint32_t pageCount = pages.empty() ? 0 : pages.back().index + 1;
    TextPagesSource source(pages, pageCount);
    std::vector<Walked> got;
    Walked w;
    while (source.NextUnit(w.unit, w.before)) got.push_back(w);
    expectWalked(expected, got, name);

    TextPagesSource bytesSource(pages, pageCount);
    got.clear();
    const char* text = nullptr;
    size_t length = 0;
    while (bytesSource.NextUnitBytes(text, length, w.before)) {
        if (length <= IndexSource::kShortUnitLoad) {
            char loaded[IndexSource::kShortUnitLoad];
            std::memcpy(loaded, text, sizeof loaded);
            EXPECT_EQ(std::string(text, length), std::string(loaded, length)) << name;
        }
        got.push_back(Walked{std::string(text, length), w.before});
    }
    expectWalked(expected, got, name + " (bytes)");
}

std::vector<TextPage> numbered(const std::vector<std::string>& texts) {
    std::vector<TextPage> pages;
    for (size_t i = 0; i < texts.size(); ++i)
        pages.push_back(TextPage{static_cast<uint32_t>(i * 2), texts[i]});
    return pages;
}

TEST(TextPages, UnitsAndPositionsAreTheModels) {
    const std::vector<std::vector<std::string>> books = {
        {},
        {""},
        {"Hello, world. Hello!"},
        {"well-known don't A1 2011 \u00E9t\u00E9 \u00D7 \u0387x"},
        {"soft\u00ADhyphen \u00ADlead trail\u00AD\u00AD next ,\u00AD, 1\u00AD2 a\u00ADb"},
        {"ctrl\x01inside \x02\x7F lead trail\x03 \x1F", "\t\n\r\v\f  "},
        {"bad \xFF\xFE bytes \xC3 cut \xE2\x82 x \xED\xA0\x80 surrogate \xF4\x90\x80\x80 big"},
        {"", "  ", "first", "", "second page", "   "},
        {"\u65E5\u672C\u8A9E\u306E\u6587 mixed\u65E5\u672C"},
        {"\u0391\u03B8\u03AE\u03BD\u03B1 \u041C\u043E\u0441\u043A\u0432\u0430 \u1E9E\u1EF9 "
         "\u0482\u048A"},
        {"end\xC2\xAD",
         "\xC2\xAD"
         "start",
         "\xC2\x85nel\xC2\xA0nbsp"},
        {"[brackets]_^`\\ a`b Z[a"},
        // Pages of more than a string's own room, ending in short units of each kind.
        {"a page that ends in a word", "and one that ends in a digit 7", "and one in punctuation!",
         "and one in a bad byte \xFF", "and a letter \xC3\xA9",
         "ends\x01in\x02"
         "controls",
         "breaks\xC2\xAD"
         "at a soft hyphen a\xC2\xAD"},
    };
    for (size_t i = 0; i < books.size(); ++i)
        expectSameWalk(numbered(books[i]), "book " + std::to_string(i));
    EXPECT_EQ(6u, ModelPages(numbered(books[2])).walk().size());
}

TEST(TextPages, RandomTextsWalkAsTheModelDoes) {
    // Pieces the rules tell apart, mixed at random, with stray bytes.
    const std::vector<std::string> pieces = {
        "a",
        "Zq",
        "09",
        "7",
        " ",
        "\t",
        "\n\n",
        "\x01",
        "\x7F",
        ",",
        "-",
        "'",
        "\xC2\xAD",
        "\xC3\xA9",
        "\xC3\x97",
        "\xCE\x86",
        "\xCE\x87",
        "\xD0\x96",
        "\xD2\x82",
        "\xE1\xB8\x80",
        "\xE6\x97\xA5",
        "\xF0\x9F\x98\x80",
        "\xFF",
        "\xC3",
        "\xE2\x82",
        "\xC2\x9F",
        "\xEF\xBF\xBD",
        "_",
        "`",
        "[",
    };
    std::mt19937 random(11);
    for (int book = 0; book < 200; ++book) {
        std::vector<std::string> texts(1 + random() % 4);
        for (std::string& text : texts) {
            const int count = static_cast<int>(random() % 60);
            for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
        }
        expectSameWalk(numbered(texts), "random book " + std::to_string(book));
    }
}

}  // namespace
