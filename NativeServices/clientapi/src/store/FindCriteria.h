// Column-equality conditions per table for the librarian's finders.
#pragma once

#include <map>
#include <string>

namespace QZInternal {

typedef std::map<std::string, std::map<std::string, std::string>> FindCriteriaMap;

class FindCriteria {
  public:
    FindCriteria() = default;
    FindCriteria(const std::string& table, const std::string& column, const std::string& value) {
        add(table, column, value);
    }

    // Requires the column of the table to hold the text; replaces an earlier value.
    void add(const std::string& table, const std::string& column, const std::string& value) {
        m_criteria[table][column] = value;
    }
    void clear() { m_criteria.clear(); }
    const FindCriteriaMap& getMap() const { return m_criteria; }

  private:
    FindCriteriaMap m_criteria;
};

}  // namespace QZInternal
