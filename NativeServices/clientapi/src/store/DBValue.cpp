/*
 * Turns typed values into the text a cell holds, and that text back into typed values. A setter
 * formats its argument and passes the text to store with an SQL type and a value type; store drops
 * an unchanged text, and otherwise keeps it and tells the owning row through notify. The getters
 * parse the kept text at each call, so the text is the one copy of the value and nothing else has
 * to be kept in step with it.
 */
#include "DBValue.h"

#include <cstdlib>
#include <locale>
#include <sstream>

#include "DBRow.h"
#include "StringUtils.h"

namespace QZInternal {

namespace {

// Reads leading digits and stops at the first other character, so "12abc" gives 12. Text without a
// number, or a number too large for T, sets the stream's fail bit and gives 0.
template <typename T>
T readUnsigned(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    // A leading sign is no number of these: "-1" must not wrap to a huge value.
    in >> std::ws;
    if (in.peek() == '-' || in.peek() == '+') {
        return 0;
    }
    T value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

}  // namespace

DBValue::DBValue(DBRow* row) : m_row(row), m_sqlType(SQL_NONE), m_valueType(QZClient::VALUE_NONE) {}

// The members are untyped and empty before set runs, so an empty text equals m_value and leaves
// the new value at SQL_NONE, with no notice to the row.
#define QZ_DBVALUE_CTOR(T)                                                     \
    DBValue::DBValue(T value, DBRow* row)                                      \
        : m_row(row), m_sqlType(SQL_NONE), m_valueType(QZClient::VALUE_NONE) { \
        set(value, false);                                                     \
    }
QZ_DBVALUE_CTOR(const std::string&)
QZ_DBVALUE_CTOR(const char*)
QZ_DBVALUE_CTOR(int)
QZ_DBVALUE_CTOR(unsigned int)
QZ_DBVALUE_CTOR(long long)
QZ_DBVALUE_CTOR(unsigned long long)
QZ_DBVALUE_CTOR(double)
QZ_DBVALUE_CTOR(float)
QZ_DBVALUE_CTOR(bool)
#undef QZ_DBVALUE_CTOR

DBValue::DBValue(std::string&& stored, DBRow* row, sqlite_type sqlType,
                 QZClient::QZValueType valueType)
    : m_row(row), m_value(std::move(stored)), m_sqlType(sqlType), m_valueType(valueType) {}

void DBValue::store(const std::string& text, sqlite_type sqlType, QZClient::QZValueType valueType,
                    bool userChange) {
    // Text alone decides: setting "5" over "5" leaves the old types in place too.
    if (text == m_value) {
        return;
    }
    m_value = text;
    m_sqlType = sqlType;
    // The first value type sticks. A value set from an int and then from a string becomes SQL_TEXT
    // but is still VALUE_INT.
    if (m_valueType == QZClient::VALUE_NONE) {
        m_valueType = valueType;
    }
    // The row is told last, so that it sees the new text and types.
    notify(userChange);
}

void DBValue::set(const std::string& value, bool userChange) {
    store(value, SQL_TEXT, QZClient::VALUE_STRING, userChange);
}

void DBValue::set(const char* value, bool userChange) {
    store(value ? value : "", SQL_TEXT, QZClient::VALUE_STRING, userChange);
}

void DBValue::set(int value, bool userChange) {
    store(QZUtil::int_to_string(value), SQL_INTEGER, QZClient::VALUE_INT, userChange);
}

void DBValue::set(unsigned int value, bool userChange) {
    store(std::to_string(value), SQL_TEXT, QZClient::VALUE_INT, userChange);
}

// A long long is taken as a time, not as a count, and so is a long, whose overload forwards here.
void DBValue::set(long long value, bool userChange) {
    store(QZUtil::time_to_str(value), SQL_DATE, QZClient::VALUE_TIME, userChange);
}

void DBValue::set(unsigned long long value, bool userChange) {
    store(std::to_string(value), SQL_TEXT, QZClient::VALUE_UINT64, userChange);
}

void DBValue::set(double value, bool userChange) {
    store(QZUtil::double_to_string(value), SQL_FLOAT, QZClient::VALUE_DOUBLE, userChange);
}

// The stream keeps its default six significant digits: 1.2345678f is stored as "1.23457".
void DBValue::set(float value, bool userChange) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    store(out.str(), SQL_FLOAT, QZClient::VALUE_FLOAT, userChange);
}

void DBValue::set(bool value, bool userChange) {
    store(QZUtil::bool_to_string(value), SQL_INTEGER, QZClient::VALUE_BOOL, userChange);
}

void DBValue::setTimeMS(long seconds, bool userChange) {
    store(QZUtil::time_to_str_ms(seconds), SQL_DATE, QZClient::VALUE_TIME, userChange);
}

int DBValue::getInt() const {
    return std::atoi(m_value.c_str());
}

unsigned int DBValue::getUint32() const {
    return readUnsigned<unsigned int>(m_value);
}

unsigned long long DBValue::getUint64() const {
    return readUnsigned<unsigned long long>(m_value);
}

long long DBValue::getTime() const {
    return QZUtil::str_to_time(m_value.c_str());
}

long DBValue::getTimeMS() const {
    return static_cast<long>(QZUtil::str_to_time_ms(m_value.c_str()));
}

double DBValue::getDouble() const {
    return std::strtod(m_value.c_str(), nullptr);
}

float DBValue::getFloat() const {
    return static_cast<float>(std::atof(m_value.c_str()));
}

bool DBValue::getBool() const {
    return QZUtil::atobool(m_value.c_str());
}

void DBValue::notify(bool userChange) {
    if (m_row) {
        m_row->notify(this, userChange);
    }
}

void DBValue::reset() {
    m_value.clear();
    m_sqlType = SQL_NONE;
    // With the value type cleared, the next store can choose it anew.
    m_valueType = QZClient::VALUE_NONE;
}

// The value type and the row take no part in the comparison.
bool operator==(const DBValue& a, const DBValue& b) {
    return a.getText() == b.getText() && a.getType() == b.getType();
}

}  // namespace QZInternal
