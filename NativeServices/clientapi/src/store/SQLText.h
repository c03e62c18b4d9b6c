// How names and values enter SQL text. A table, column, index or sort name is written into a
// statement only when it is a plain identifier, and then always as a quoted identifier
// (`quoteIdentifier`), so names that are SQL keywords ("limit", "default", "in") work; a name read
// back from the database itself is written quoted too. A value is bound as a parameter or written
// as a string literal through `literal`, never pasted.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ReturnCode.h"

namespace QZInternal {
namespace SQLText {

// [A-Za-z_][A-Za-z0-9_]*
bool isIdentifier(const std::string& name);

// 1000 for a plain identifier; otherwise 1008, logged at ERROR with what it was meant for.
ReturnCode checkIdentifier(const std::string& name, const char* what, const char* file, int line);

// checkIdentifier of a table name, then of a column name; the first refusal is the result.
ReturnCode checkTableAndColumn(const std::string& table, const std::string& column,
                               const char* file, int line);

// Both names of "table.column" (or a lone name) are plain identifiers.
bool isQualifiedIdentifier(const std::string& name);

// 'text' with every single quote doubled. A text holding a NUL byte is written as
// CAST(X'..' AS TEXT) so that no byte of it is lost.
std::string literal(const std::string& value);

// "name" with every double quote doubled: the one form in which the store writes a table,
// column or index name into a statement, after the name passed isIdentifier.
std::string quoteIdentifier(const std::string& name);
// "table"."column".
std::string qualifiedName(const std::string& table, const std::string& column);

// The text as a JSON string, for lists of values bound as one JSON array (json_each): quotes,
// backslashes and control characters escaped, other bytes as they are (SQLite's JSON reader
// keeps them). A text holding a NUL byte has no such form; the caller looks it up alone.
void appendJsonString(std::string& out, std::string_view text);
// The texts as one JSON array of strings, in the order given; false when one holds a NUL byte.
bool jsonArray(const std::set<std::string>& texts, std::string& out);
bool jsonArray(const std::vector<std::string_view>& texts, std::string& out);

// SQLite's own tables ("sqlite_sequence", ...), which the store never empties or drops.
bool isInternalSQLiteTable(const std::string& name);

// Orders names as SQLite matches them: without regard to the case of ASCII letters, so that
// "NAME" and "name" are one column.
struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

}  // namespace SQLText
}  // namespace QZInternal

#define QZ_CHECK_IDENTIFIER(name, what) \
    QZInternal::SQLText::checkIdentifier((name), (what), __FILE__, __LINE__)
// Whether the name is refused (logged as QZ_CHECK_IDENTIFIER does); an accepted name costs
// only the check, no return code.
#define QZ_REFUSED_IDENTIFIER(name, what) \
    (!QZInternal::SQLText::isIdentifier(name) && QZ_CHECK_IDENTIFIER((name), (what)).failed())
#define QZ_CHECK_TABLE_AND_COLUMN(table, column) \
    QZInternal::SQLText::checkTableAndColumn((table), (column), __FILE__, __LINE__)
