// A typed view of one field of one stored row, named by table, identifier and field. Every read
// and write goes to the store's cached row under the librarian lock; nothing is cached here, so
// two views of one field always agree. Writing a field whose name does not begin with "qz_" is
// a user change: the row and every ancestor in the link table are marked for synchronisation.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "QZValueType.h"

namespace QZClient {

class QZValue {
  public:
    QZValue(const std::string& table, const std::string& id, const std::string& field);
    QZValue(const QZValue& other) = default;
    // Assigning one field view to another copies the text, as a reference would; it never
    // re-targets the view.
    const QZValue& operator=(const QZValue& other) const;

    bool getBool() const;
    int32_t getInt() const;
    uint32_t getUInt() const;
    uint64_t getUInt64() const;
    double getDouble() const;
    // The text as decimal seconds.
    int64_t getTime() const;
    // The text as milliseconds, in seconds (0 for an empty text).
    int64_t getTimeMS() const;
    std::string getString() const;
    operator std::string() const { return getString(); }
    // The type the store records for (table, field); none for a pair it did not know.
    QZValueType getValueType() const;

    const QZValue& operator=(bool value) const;
    const QZValue& operator=(int value) const;
    const QZValue& operator=(unsigned int value) const;
    const QZValue& operator=(unsigned long long value) const;
    const QZValue& operator=(long long value) const;
    // int64_t and size_t are long and unsigned long here; they take the 64-bit forms.
    const QZValue& operator=(long value) const;
    const QZValue& operator=(unsigned long value) const;
    const QZValue& operator=(double value) const;
    const QZValue& operator=(float value) const;
    const QZValue& operator=(const std::string& value) const;
    const QZValue& operator=(const char* value) const;
    // Seconds stored as milliseconds.
    const QZValue& setTimeMS(int64_t seconds) const;

    bool operator==(const std::string& text) const;
    bool operator!=(const std::string& text) const { return !(*this == text); }

    const std::string& GetTableName() const { return m_tableName; }
    const std::string& GetID() const { return m_id; }
    const std::string& GetFieldName() const { return m_fieldName; }

  private:
    template <typename Read>
    auto read(Read reader) const;
    template <typename T>
    const QZValue& write(const T& value) const;

    std::string m_fieldName;
    std::string m_tableName;
    std::string m_id;
};

bool operator==(const std::string& text, const QZValue& value);
std::ostream& operator<<(std::ostream& out, const QZValue& value);

}  // namespace QZClient
