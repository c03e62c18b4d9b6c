// One column value of a cached row: its text, the SQL type its column is given and the value
// type it is read as. Every change of the text is reported to the owning row.
#pragma once

#include <string>

#include "QZValueType.h"

namespace QZInternal {

class DBRow;

class DBValue {
  public:
    explicit DBValue(DBRow* row = nullptr);
    DBValue(const std::string& value, DBRow* row);
    DBValue(const char* value, DBRow* row);
    DBValue(int value, DBRow* row);
    DBValue(unsigned int value, DBRow* row);
    DBValue(long long value, DBRow* row);
    DBValue(unsigned long long value, DBRow* row);
    DBValue(double value, DBRow* row);
    DBValue(float value, DBRow* row);
    DBValue(bool value, DBRow* row);
    // A value as read from the database, with its types; reports nothing to the row (the
    // reader reports the row's change once).
    DBValue(std::string&& stored, DBRow* row, sqlite_type sqlType, QZClient::QZValueType valueType);
    DBValue(const DBValue&) = delete;
    DBValue& operator=(const DBValue&) = delete;

    // userChange true: a change made for the user (the row is stamped when saved).
    void set(const std::string& value, bool userChange);
    void set(const char* value, bool userChange);
    void set(int value, bool userChange);
    void set(unsigned int value, bool userChange);
    void set(long value, bool userChange) { set(static_cast<long long>(value), userChange); }
    void set(long long value, bool userChange);
    void set(unsigned long value, bool userChange) {
        set(static_cast<unsigned long long>(value), userChange);
    }
    void set(unsigned long long value, bool userChange);
    void set(double value, bool userChange);
    void set(float value, bool userChange);
    void set(bool value, bool userChange);
    // Seconds stored as milliseconds.
    void setTimeMS(long seconds, bool userChange);

    template <typename T>
    DBValue& operator=(T value) {
        set(value, true);
        return *this;
    }

    std::string getString() const { return m_value; }
    const std::string& getText() const { return m_value; }
    int getInt() const;
    unsigned int getUint32() const;
    unsigned long long getUint64() const;
    long long getTime() const;
    long getTimeMS() const;
    double getDouble() const;
    float getFloat() const;
    bool getBool() const;

    sqlite_type getType() const { return m_sqlType; }
    QZClient::QZValueType getValueType() const { return m_valueType; }
    void setType(sqlite_type type) { m_sqlType = type; }
    void setValueType(QZClient::QZValueType type) { m_valueType = type; }

    // Takes a text as read, with its types, reporting nothing (as the constructor of a read
    // value).
    void load(std::string&& stored, sqlite_type sqlType, QZClient::QZValueType valueType) {
        m_value = std::move(stored);
        m_sqlType = sqlType;
        m_valueType = valueType;
    }
    void notify(bool userChange);
    // Back to empty and untyped without telling anyone (the shared missing value).
    void reset();

  private:
    void store(const std::string& text, sqlite_type sqlType, QZClient::QZValueType valueType,
               bool userChange);

    DBRow* m_row;
    std::string m_value;
    sqlite_type m_sqlType;
    QZClient::QZValueType m_valueType;
};

// Same text, byte for byte, and the same SQL type.
bool operator==(const DBValue& a, const DBValue& b);

}  // namespace QZInternal
