// Position-data strings and page positions with their location strings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "GlueTestSupport.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_PagePositionEx.h"
#include "VeskU_PositionData.h"

namespace {

// Checks the two forms in which a place in a book is stored: JSON strings holding a start, an end
// and their names, and page positions that carry numbers, a kit location string or both. The
// string tests need no fixture; they write, parse back with parse and compare with expectPosition.
// The page position tests use a scripted three-page book and show which conversions need a
// document and where that document comes from. A p of -1 stands for no position throughout.
struct Parsed {
    dpdoc::PagePosition start{}, end{};
    std::string page, chapter;
};

// The outputs start as zeros, so a -1 seen by a test was written by the parser and is not a
// leftover.
Parsed parse(const std::string& text) {
    Parsed out;
    VeskU_ParsePositionDataString(text, out.start, out.end, out.page, out.chapter);
    return out;
}

// Compares p exactly, without a tolerance, because a stored position has to come back as the same
// double.
void expectPosition(const dpdoc::PagePosition& expected, const dpdoc::PagePosition& actual) {
    EXPECT_EQ(expected.p, actual.p);
    EXPECT_EQ(expected.sp1, actual.sp1);
    EXPECT_EQ(expected.sp2, actual.sp2);
}

TEST(PositionData, WritesTheFourMembersInNameOrderAndReadsThemBack) {
    const std::string text =
        VeskU_UpdateOrCreatePositionDataString("", {3.25, 10, 2}, {3.5, 44, 0}, "iv", "Preface");
    // Comparing the whole text pins the member order, the lack of spaces and the number forms: sp1
    // is written as 10, with no decimal point. The names sort as chapterName, endPagePos,
    // pageName, startPagePos, unlike the order of the arguments.
    EXPECT_EQ(
        "{\"chapterName\":\"Preface\",\"endPagePos\":{\"p\":3.5,\"sp1\":44,\"sp2\":0},"
        "\"pageName\":\"iv\",\"startPagePos\":{\"p\":3.25,\"sp1\":10,\"sp2\":2}}",
        text);
    Parsed back = parse(text);
    expectPosition({3.25, 10, 2}, back.start);
    expectPosition({3.5, 44, 0}, back.end);
    EXPECT_EQ("iv", back.page);
    EXPECT_EQ("Preface", back.chapter);
    EXPECT_TRUE(VeskU_IsPositionDataString(text));
}

TEST(PositionData, NumbersReadBackExactly) {
    // This sum needs 17 significant digits. Written shorter it would read back as 0.3, which is a
    // different double.
    const double p = 0.1 + 0.2;  // 0.30000000000000004
    // All 64 bits set, which is -1 as a signed number, while 1ull << 63 is the lowest signed
    // value. Both are written signed and must turn back into the same unsigned values.
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    // The chapter name is a backslash and a slash. JSON reads that pair as an escaped slash, so a
    // writer that left the backslash alone would get back only "/".
    const std::string text = VeskU_UpdateOrCreatePositionDataString(
        "", {p, top, 1ull << 63}, {1234567.0000000002, 0, 5}, "Caf\xc3\xa9 \"1\"", "\\/");
    Parsed back = parse(text);
    expectPosition({p, top, 1ull << 63}, back.start);
    expectPosition({1234567.0000000002, 0, 5}, back.end);
    EXPECT_EQ("Caf\xc3\xa9 \"1\"", back.page);  // UTF-8 as it is, quotes escaped
    EXPECT_NE(std::string::npos, text.find("Caf\xc3\xa9"));
    EXPECT_EQ("\\/", back.chapter);
    EXPECT_NE(std::string::npos, text.find("\"sp1\":-1"));  // written signed
}

TEST(PositionData, AnUpdateKeepsOtherMembers) {
    // An older string: its numbers are quoted, it has members the writer does not know, and an
    // extra one sits inside startPagePos.
    const std::string before =
        "{\"zz\":\"last\",\"extra\":{\"k\":[1,2.5,\"x\"]},\"pageName\":\"old\","
        "\"startPagePos\":{\"p\":\"1.000000\",\"sp1\":\"7\",\"sp2\":\"0\",\"note\":true}}";
    const std::string after =
        VeskU_UpdateOrCreatePositionDataString(before, {2.0, 1, 0}, {2.5, 2, 0}, "2", "Two");
    // Unknown members at the top survive with their nested values, but startPagePos is replaced
    // whole, so its "note" is gone. A whole p is written 2.0 and keeps its decimal point.
    EXPECT_EQ(
        "{\"chapterName\":\"Two\",\"endPagePos\":{\"p\":2.5,\"sp1\":2,\"sp2\":0},"
        "\"extra\":{\"k\":[1,2.5,\"x\"]},\"pageName\":\"2\","
        "\"startPagePos\":{\"p\":2.0,\"sp1\":1,\"sp2\":0},\"zz\":\"last\"}",
        after);
    // An XML or unparsable text starts from nothing.
    EXPECT_EQ(VeskU_UpdateOrCreatePositionDataString("", {1, 0, 0}, {1, 0, 0}, "", ""),
              VeskU_UpdateOrCreatePositionDataString("not json", {1, 0, 0}, {1, 0, 0}, "", ""));
}

TEST(PositionData, NumbersWrittenAsStringsAreRead) {
    // Covers the quoted forms: "3.250000" gives 3.25, the largest unsigned 64-bit value keeps all
    // its digits, and an empty string counts as 0. The unquoted 7 goes the other way and becomes
    // the chapter name "7".
    Parsed back = parse(
        "{\"startPagePos\":{\"p\":\"3.250000\",\"sp1\":\"10\",\"sp2\":\"2\"},"
        "\"endPagePos\":{\"p\":\"4\",\"sp1\":\"18446744073709551615\",\"sp2\":\"\"},"
        "\"pageName\":\"iv\",\"chapterName\":7}");
    expectPosition({3.25, 10, 2}, back.start);
    expectPosition({4.0, 18446744073709551615ull, 0}, back.end);
    EXPECT_EQ("7", back.chapter);
}

TEST(PositionData, WhatIsNotAPositionDataString) {
    // Valid JSON is not enough. These fail because startPagePos is missing or not an object,
    // because its p is negative, empty or absent, or because more text follows the closing brace.
    const char* notOnes[] = {
        "",
        "{}",
        "[1,2]",
        "not json at all",
        "{\"startPagePos\":{\"p\":-1,\"sp1\":0,\"sp2\":0}}",
        "{\"startPagePos\":{\"p\":\"-1\"}}",
        "{\"startPagePos\":{\"p\":\"\"}}",
        "{\"startPagePos\":{\"sp1\":4}}",
        "{\"startPagePos\":3.5}",
        "{\"title\":\"A link\",\"description\":\"Somewhere\"}",
        "{\"startPagePos\":{\"p\":1}} trailing",
    };
    for (const char* text : notOnes) {
        EXPECT_FALSE(VeskU_IsPositionDataString(text)) << text;
    }
    // Link information is a JSON object too, so it parses, but it leaves both ends at -1 and the
    // names empty.
    Parsed link = parse("{\"title\":\"A link\",\"description\":\"Somewhere\"}");
    expectPosition({-1.0, 0, 0}, link.start);
    expectPosition({-1.0, 0, 0}, link.end);
    EXPECT_EQ("", link.page);

    std::string title, description;
    VeskU_ParseLinkInfoString("{\"title\":\"A link\",\"description\":\"Somewhere\"}", title,
                              description);
    EXPECT_EQ("A link", title);
    EXPECT_EQ("Somewhere", description);
    // Both strings still hold the values from the call before, so this shows that a failed parse
    // clears them.
    VeskU_ParseLinkInfoString("{broken", title, description);
    EXPECT_EQ("", title);
    EXPECT_EQ("", description);
}

TEST(PositionData, HostileTextsParseAsNothing) {
    // 100,000 nested arrays, properly closed: a parser that recursed without a limit could run out
    // of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Well formed, but with 2 * 1,048,576 = 2,097,152 filler characters in the page name.
    const std::string big =
        "{\"startPagePos\":{\"p\":1},\"pageName\":\"" + std::string(2u << 20, 'x') + "\"}";
    // 5,000 opening braces against a single closing one, so it is both deep and incomplete.
    const std::string nested = "{\"startPagePos\":" + std::string(5000, '{') + "}";
    for (const std::string* text : {&deep, &big, &nested}) {
        EXPECT_FALSE(VeskU_IsPositionDataString(*text));
        expectPosition({-1.0, 0, 0}, parse(*text).start);
    }
}

class PagePositions : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        // The base goes first, as it sets up the store and the fake kit that ProductBook fills.
        gluetest::FakeKitTest::SetUp();
        dpfake::Book book;
        // The fake kit joins pages with a newline. The first has 17 characters, so the second
        // starts at offset 18, and offset 25, used below, lies seven characters into it.
        book.pages = {"First page words.", "Second page words.", "Third page words."};
        ProductBook(kEan, "p.epub", book);
    }
    static constexpr const char* kEan = "9780000000301";
};

TEST_F(PagePositions, WithoutABook) {
    VeskU_PagePositionEx none;
    EXPECT_FALSE(none._IsNumeric());
    EXPECT_EQ("", none.GetRmsdkLocationString(nullptr));
    EXPECT_EQ(nullptr, none.GetRmsdkLocation(nullptr));
    EXPECT_EQ(-1, none.GetPageIndex());
    // Only the location string "5" is set, and turning it into a page takes a document.
    VeskU_PagePositionEx closed(dpdoc::PagePosition{-1.0, 0, 0}, kEan, "5");
    EXPECT_EQ(-1, closed.GetPageIndex());  // the book is not open anywhere

    // The fraction is the place within the page, so 12.4 is page index 12.
    EXPECT_EQ(12, VeskU_PagePositionEx({12.4, 0, 0}, "", "").GetPageIndex());
    // p is compared first, then sp1, then sp2: with p equal, 3 against 2 decides although sp2 is 0
    // against 9.
    EXPECT_EQ(1, VeskU_PagePositionEx({5.0, 3, 0}, "", "")
                     .Compare(VeskU_PagePositionEx({5.0, 2, 9}, "", ""), nullptr));
    EXPECT_EQ(-1, VeskU_PagePositionEx({4.9, 9, 9}, "", "")
                      .Compare(VeskU_PagePositionEx({5.0, 0, 0}, "", ""), nullptr));
    // With equal numbers the differing location strings play no part.
    EXPECT_EQ(0, VeskU_PagePositionEx({5.0, 2, 9}, "", "")
                     .Compare(VeskU_PagePositionEx({5.0, 2, 9}, "", "x"), nullptr));
    const double nan = std::nan("");
    // Not comparable: -1 only when the other's p is the greater.
    EXPECT_EQ(1, VeskU_PagePositionEx({nan, 0, 0}, "", "")
                     .Compare(VeskU_PagePositionEx({1.0, 0, 0}, "", ""), nullptr));
    EXPECT_EQ(1, VeskU_PagePositionEx({1.0, 0, 0}, "", "")
                     .Compare(VeskU_PagePositionEx({nan, 0, 0}, "", ""), nullptr));

    // Built from no document and no location it still counts as numeric and stands at page index
    // 0, unlike a default one, which gives -1.
    VeskU_PagePositionEx fromNull(nullptr, nullptr);
    EXPECT_TRUE(fromNull._IsNumeric());
    EXPECT_EQ(0, fromNull.GetPageIndex());
    // 0 means no page, since page numbers start at 1. The position pointer may be null as well.
    EXPECT_EQ(0, VeskU_GetPageNumberAndPositionAtLocation(nullptr, nullptr));
}

TEST_F(PagePositions, ConversionsThroughADocumentOrAnOpenReader) {
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromEan(kEan, "", "", false, true, false, result));
    ASSERT_TRUE(document);
    // The fake kit's bookmarks are plain character offsets written in decimal.
    dp::ref<dpdoc::Location> at = document->getLocationFromBookmark(std::string("25"));
    VeskU_PagePositionEx both(document.get(), at);
    EXPECT_EQ("25", both.m_locationString);
    EXPECT_EQ(kEan, both.m_ean);
    EXPECT_EQ(1, both.GetPageIndex());
    dpdoc::PagePosition numbers{};
    // The page number is one more than the page index checked above.
    EXPECT_EQ(2, VeskU_GetPageNumberAndPositionAtLocation(at, &numbers));
    expectPosition(numbers, both);

    // Numbers only, with the document: the string comes from the kit.
    VeskU_PagePositionEx numeric(numbers, kEan, "");
    EXPECT_EQ("25", numeric.GetRmsdkLocationString(document.get()));
    // A string of another engine: placed by its numbers.
    VeskU_PagePositionEx foreign(numbers, kEan, "qzk1|e|0|3|0|other.xhtml");
    ASSERT_TRUE(foreign.GetRmsdkLocation(document.get()));
    EXPECT_EQ(0, foreign.GetRmsdkLocation(document.get())->compare(at));

    // A string only, no document given: the open reader's document converts it.
    VeskU_PagePositionEx stringOnly(dpdoc::PagePosition{-1.0, 0, 0}, kEan, "25");
    // The document opened above does not help, although it is the same product: without a document
    // argument, only one opened for a reader through the manager is used.
    EXPECT_EQ(nullptr, stringOnly.GetRmsdkLocation(nullptr));
    gluetest::RecordingReader reader;
    reader.document = VeskU_DocumentManager::GetDocument(kEan, &reader, "", false, result);
    ASSERT_TRUE(reader.document);
    EXPECT_EQ(1, stringOnly.GetPageIndex());
    EXPECT_EQ(0, stringOnly.Compare(both, nullptr));
    // Offset 3 is on the first page, so it comes before offset 25; both strings are converted
    // through the reader's document.
    EXPECT_EQ(-1, VeskU_PagePositionEx(dpdoc::PagePosition{-1.0, 0, 0}, kEan, "3")
                      .Compare(stringOnly, nullptr));
    // Writes the converted numbers into the object itself, which held -1 until now.
    ASSERT_TRUE(stringOnly._EnsureNumericForm(nullptr));
    expectPosition(numbers, stringOnly);
    VeskU_PagePositionEx unresolved(dpdoc::PagePosition{-1.0, 0, 0}, kEan, "nonsense");
    EXPECT_EQ(-1, unresolved.GetPageIndex());
    // A string that does not resolve compares as equal, so a 0 does not prove that two positions
    // are the same place.
    EXPECT_EQ(0, unresolved.Compare(stringOnly, nullptr));
    VeskU_DocumentManager::ReleaseDocument(kEan, &reader);
}

}  // namespace
