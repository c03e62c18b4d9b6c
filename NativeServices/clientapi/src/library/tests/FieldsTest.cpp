// Field views: what each setter stores and records, how each getter reads stored text, user
// and internal changes with their ancestors.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>

#include "LibraryTestSupport.h"
#include "UniqueObject.h"

using QZClient::QZValue;

namespace {

// The helpers read the column types and the recorded value types straight from the database file,
// so a test must flush before it uses them.
class FieldsTest : public librarytest::LibraryFixture {
  protected:
    std::string declaredType(const std::string& table, const std::string& column) {
        storetest::RawDb raw(path);
        for (const auto& row : raw.rows("PRAGMA table_info(" + table + ")")) {
            if (row[1] == column) {
                return row[2];
            }
        }
        return "<missing>";
    }
    std::string recordedType(const std::string& table, const std::string& field) {
        storetest::RawDb raw(path);
        return raw.value("SELECT value FROM qz_value_types_table WHERE class = '" + table +
                         "' AND field = '" + field + "'");
    }
};

TEST_F(FieldsTest, SetterTable) {
    // One write with the three things it leaves behind: the text, the declared column type and the
    // recorded value type. The last two are separate. An unsigned 42 is stored in a TEXT column
    // but recorded as 2, the same as a signed integer. A double keeps six significant digits, so
    // 3.14159265 becomes "3.14159".
    struct Case {
        std::string field;
        std::function<void(const QZValue&)> write;
        std::string text;
        std::string columnType;
        int valueType;
    } cases[] = {
        {"s", [](const QZValue& v) { v = std::string("text"); }, "text", "TEXT", 1},
        {"cs", [](const QZValue& v) { v = "c text"; }, "c text", "TEXT", 1},
        {"i", [](const QZValue& v) { v = -42; }, "-42", "INTEGER", 2},
        {"u", [](const QZValue& v) { v = 42u; }, "42", "TEXT", 2},
        {"ull", [](const QZValue& v) { v = 18446744073709551615ull; }, "18446744073709551615",
         "TEXT", 3},
        {"ll", [](const QZValue& v) { v = -1234567890123ll; }, "-1234567890123", "DATE", 4},
        {"ms", [](const QZValue& v) { v.setTimeMS(1000); }, "1000000", "DATE", 4},
        // Past 2038: 64-bit seconds keep their digits.
        {"ms64", [](const QZValue& v) { v.setTimeMS(4102444800ll); }, "4102444800000", "DATE", 4},
        {"d", [](const QZValue& v) { v = 3.14159265; }, "3.14159", "FLOAT", 5},
        {"f", [](const QZValue& v) { v = 2.5f; }, "2.5", "FLOAT", 6},
        {"b", [](const QZValue& v) { v = true; }, "1", "INTEGER", 7},
        {"nb", [](const QZValue& v) { v = false; }, "0", "INTEGER", 7},
        // int64_t and size_t take the 64-bit forms.
        {"l", [](const QZValue& v) { v = int64_t{-7}; }, "-7", "DATE", 4},
        {"ul", [](const QZValue& v) { v = size_t{7}; }, "7", "TEXT", 3},
    };
    const std::string table = "SetterProbeV1";
    for (const Case& c : cases) {
        // The view holds only the table, row and field it stands for, so assigning to a temporary
        // one still writes the stored field.
        c.write(QZValue(table, "row", c.field));
    }
    flush();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(stored(table, "row", c.field), c.text);
        EXPECT_EQ(declaredType(table, c.field), c.columnType);
        EXPECT_EQ(recordedType(table, c.field), std::to_string(c.valueType));
        EXPECT_EQ(QZValue(table, "row", c.field).getValueType(), c.valueType);
    }
}

TEST_F(FieldsTest, FirstRecordedValueTypeStays) {
    // "note" is known as a string; an int written to it keeps that and sets the column type.
    QZValue note("AnnotationV1", "a", "note");
    // The two types part here: the value type recorded first remains a string, while the column's
    // SQL type follows the latest write.
    note = 5;
    EXPECT_EQ(note.getValueType(), QZClient::VALUE_STRING);
    EXPECT_EQ((*lib)["AnnotationV1"]["a"]["note"].getType(), QZInternal::SQL_INTEGER);
    // A pair the store never saw is entered as none.
    EXPECT_EQ(QZValue("AnnotationV1", "a", "neverSeen").getValueType(), QZClient::VALUE_NONE);
}

TEST_F(FieldsTest, GetterTable) {
    // One stored text with what each getter makes of it. Numbers are read from the front, so
    // "12abc" gives 12, but text that doesn't fit an unsigned type gives 0: "-1" for both of them,
    // "4102444800000" for the 32-bit one only. getTimeMS divides by 1000 and drops the rest, so
    // "1000000" gives 1000 and "1" gives 0. The largest int32_t in the column for getInt marks a
    // row where that getter isn't called.
    struct Case {
        std::string text;
        bool b;
        int32_t i;
        uint32_t u;
        uint64_t u64;
        double d;
        int64_t t;
        int64_t ms;
    } cases[] = {
        {"", false, 0, 0, 0, 0.0, 0, 0},
        {"1", true, 1, 1, 1, 1.0, 1, 0},
        {"TRUE", true, 0, 0, 0, 0.0, 0, 0},
        {"Yes", true, 0, 0, 0, 0.0, 0, 0},
        {"y", true, 0, 0, 0, 0.0, 0, 0},
        {"2", false, 2, 2, 2, 2.0, 2, 0},
        {"on", false, 0, 0, 0, 0.0, 0, 0},
        {"12abc", false, 12, 12, 12, 12.0, 12, 0},
        {"abc", false, 0, 0, 0, 0.0, 0, 0},
        {"1000000", false, 1000000, 1000000, 1000000, 1e6, 1000000, 1000},
        {"4102444800000", false, std::numeric_limits<int32_t>::max(), 0, 4102444800000ull,
         4102444800000.0, 4102444800000ll, 4102444800ll},
        {"-1", false, -1, 0, 0, -1.0, -1, 0},
        {"2.5x", false, 2, 2, 2, 2.5, 2, 0},
        // Too large for 64 bits: no number of these.
        {"99999999999999999999", false, std::numeric_limits<int32_t>::max(), 0, 0, 1e20,
         std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 1000},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("text [" + c.text + "]");
        // A row of its own for each text, so that no case reads what an earlier one wrote.
        QZValue v("GetterProbeV1", "row" + std::to_string(n++), "value");
        v = c.text;
        EXPECT_EQ(v.getBool(), c.b);
        EXPECT_EQ(v.getUInt(), c.u);
        EXPECT_EQ(v.getUInt64(), c.u64);
        EXPECT_DOUBLE_EQ(v.getDouble(), c.d);
        EXPECT_EQ(v.getTime(), c.t);
        EXPECT_EQ(v.getTimeMS(), c.ms);
        EXPECT_EQ(v.getString(), c.text);
        EXPECT_EQ(static_cast<std::string>(v), c.text);
        if (c.i != std::numeric_limits<int32_t>::max()) {  // atoi of an overflow is undefined
            EXPECT_EQ(v.getInt(), c.i);
        }
    }
}

TEST_F(FieldsTest, ComparisonIsExact) {
    QZValue v("CompareProbeV1", "row", "value");
    v = "abc";
    EXPECT_TRUE(v == "abc");
    EXPECT_TRUE(std::string("abc") == v);
    // These differ from the stored text by a trailing space, a missing letter, case and being
    // empty, so neither trimming nor folding may take place.
    for (const char* other : {"abc ", "ab", "ABC", ""}) {
        EXPECT_FALSE(v == other) << other;
    }
    std::ostringstream out;
    out << v;
    EXPECT_EQ(out.str(), "abc");
    // One field view assigned to another copies the text and keeps both targets.
    QZValue copy("CompareProbeV1", "row", "copy");
    // Assignment writes through to the field "copy" stands for; it does not make the view point at
    // v's field.
    copy = v;
    EXPECT_EQ(copy.GetFieldName(), "copy");
    EXPECT_EQ(copy.getString(), "abc");
}

TEST_F(FieldsTest, MissingFieldReadsEmptyAndExistsAfterwards) {
    librarytest::ProductRecords ids = addProduct("9780000000001");
    QZValue v("LibraryItemV2", ids.item, "notThere");
    EXPECT_EQ(v.getString(), "");
    EXPECT_EQ(v.getInt(), 0);
    EXPECT_FALSE(v.getBool());
    // The read alone has added the column to the cached row, so looking at an unknown field isn't
    // free of effects.
    EXPECT_TRUE((*lib)["LibraryItemV2"][ids.item].hasColumn("notThere"));
    // A row that is not stored reads empty too.
    EXPECT_EQ(QZValue("LibraryItemV2", "no-such-row", "qz_ean").getString(), "");
}

TEST_F(FieldsTest, UserChangesMarkTheRowAndEveryAncestor) {
    // grand -> parent -> child, stored and then read back unchanged.
    QZInternal::Librarian& l = *lib;
    for (const char* id : {"grand", "parent", "child"}) {
        l["AnnotationV1"][id]["note"] = id;
    }
    link("AnnotationV1", "grand", "AnnotationV1", "parent", "x");
    link("AnnotationV1", "parent", "AnnotationV1", "child", "x");
    // Commits and empties the row cache, so the rows are loaded afresh and the flags below start
    // out unset.
    flush();
    // Two flags are kept apart: this one for changes to user fields, the next for changes to
    // fields with the "qz_" prefix.
    auto modified = [&](const char* id) { return l["AnnotationV1"][id].getIsModified(); };
    auto internal = [&](const char* id) { return l["AnnotationV1"][id].getIsQzModified(); };

    // An internal field sets only the internal flag, and only on the row itself; nothing travels
    // up the links.
    QZValue("AnnotationV1", "child", "qz_temp") = 5;
    EXPECT_EQ(l["AnnotationV1"]["child"]["qz_temp"].getString(), "5");
    EXPECT_TRUE(internal("child"));
    EXPECT_FALSE(modified("child"));
    EXPECT_FALSE(modified("parent"));
    EXPECT_FALSE(modified("grand"));

    // A user field marks the row and then follows the links upwards through both levels, from
    // child to parent to grand.
    QZValue("AnnotationV1", "child", "pageNumber") = 5;
    EXPECT_TRUE(modified("child"));
    EXPECT_TRUE(modified("parent"));
    EXPECT_TRUE(modified("grand"));

    // The same text again changes nothing in the row but still marks the ancestors.
    flush();
    // The text is already "5", so the row stays unmarked. The ancestors are marked whether or not
    // the text differs.
    QZValue("AnnotationV1", "child", "pageNumber") = 5;
    EXPECT_FALSE(modified("child"));
    EXPECT_TRUE(modified("parent"));
    EXPECT_TRUE(modified("grand"));

    // Names shorter than the prefix and names that only start like it are user fields.
    flush();
    // The prefix is "qz_" with its underscore: "qz" is too short for it and "qzX" has another
    // letter in its place.
    QZValue("AnnotationV1", "child", "qz") = 1;
    QZValue("AnnotationV1", "child", "qzX") = 1;
    EXPECT_TRUE(modified("child"));
}

TEST_F(FieldsTest, InternalWriteIsSavedWithoutNewStamp) {
    QZInternal::Librarian& l = *lib;
    l["AnnotationV1"]["a"]["note"] = "n";
    flush();
    std::string stamp = stored("AnnotationV1", "a", "qz_modified");
    // An internal change has to reach the file, but it must leave qz_modified alone, because that
    // stamp tells of user changes.
    QZValue("AnnotationV1", "a", "qz_archivingState") = 2;
    flush();
    EXPECT_EQ(stored("AnnotationV1", "a", "qz_archivingState"), "2");
    EXPECT_EQ(stored("AnnotationV1", "a", "qz_modified"), stamp);
}

}  // namespace
