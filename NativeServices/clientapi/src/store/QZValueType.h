// The value type of a stored field (how the text of a value is meant to be read) and the
// declared SQL type of a column.
#pragma once

namespace QZClient {

enum QZValueType {
    VALUE_NONE = 0,
    VALUE_STRING = 1,
    VALUE_INT = 2,
    VALUE_UINT64 = 3,
    VALUE_TIME = 4,
    VALUE_DOUBLE = 5,
    VALUE_FLOAT = 6,
    VALUE_BOOL = 7,
};

}  // namespace QZClient

namespace QZInternal {

enum sqlite_type {
    SQL_INTEGER = 0,
    SQL_DATE = 1,
    SQL_TEXT = 2,
    SQL_FLOAT = 3,
    SQL_NONE = 4,
};

}  // namespace QZInternal
