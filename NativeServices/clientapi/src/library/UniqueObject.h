// A light view of one stored record: the table that holds its row and the row's identifier
// (qz_uid). A view owns nothing stored and holds no lock; any number of views may name one row.
#pragma once

#include <set>
#include <string>

#include "QZValue.h"

namespace QZClient {

class UniqueObject {
  public:
    // The identifier that means no object.
    inline static const std::string ID_NONE = "None";

    // An empty identifier is replaced by a new one from the process-wide generator; any other
    // text, "None" included, is kept as it is.
    explicit UniqueObject(const std::string& id);
    UniqueObject(const UniqueObject& other) = default;
    UniqueObject& operator=(const UniqueObject& other) = default;
    ~UniqueObject() = default;

    std::string GetTableName() const { return m_tableName; }
    std::string GetID() const { return m_id; }
    // Replaces the identifier unchanged; no new one is drawn for an empty text.
    void SetID(std::string id) { m_id = std::move(id); }
    bool HasID() const { return !m_id.empty() && m_id != ID_NONE; }

    QZValue getValue(const std::string& field) const { return QZValue(m_tableName, m_id, field); }
    QZValue operator[](const std::string& field) const { return getValue(field); }

    // The names of the row's fields without the store's system fields. Naming a row that is
    // not stored yet makes the store hold an empty one.
    std::set<std::string> getKeys() const;

  protected:
    // Record classes set their own table after the base is made, also over a copied view.
    void setTableName(const std::string& name) { m_tableName = name; }

  private:
    std::string m_tableName;
    std::string m_id;
};

}  // namespace QZClient
