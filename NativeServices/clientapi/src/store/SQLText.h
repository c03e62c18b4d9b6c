// How names and values enter SQL text. A table, column or sort name is written into a statement
// only when it is a plain identifier; a name read back from the database itself is written
// double-quoted; a value is written as a string literal through `literal`, never pasted.
#pragma once

#include <string>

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

// "name" with every double quote doubled.
std::string quoteIdentifier(const std::string& name);

// SQLite's own tables ("sqlite_sequence", ...), which the store never empties or drops.
bool isInternalSQLiteTable(const std::string& name);

}  // namespace SQLText
}  // namespace QZInternal

#define QZ_CHECK_IDENTIFIER(name, what) \
    QZInternal::SQLText::checkIdentifier((name), (what), __FILE__, __LINE__)
#define QZ_CHECK_TABLE_AND_COLUMN(table, column) \
    QZInternal::SQLText::checkTableAndColumn((table), (column), __FILE__, __LINE__)
