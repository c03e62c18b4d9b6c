// The ordering of a search: a column of the searched table (or of a table below it), ascending
// or descending. Without a field name there is no ordering.
#pragma once

#include <string>

namespace QZClient {

enum SortOrder {
    SORT_ASC = 0,
    SORT_DESC = 1,
};

class SortCriteria {
  public:
    SortCriteria(std::string table, std::string field, SortOrder order)
        : m_table(std::move(table)), m_field(std::move(field)), m_order(order) {}

    bool IsValid() const { return !m_field.empty(); }

    std::string m_table;
    std::string m_field;
    SortOrder m_order;
};

}  // namespace QZClient
