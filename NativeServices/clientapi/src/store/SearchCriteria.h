// The filter of an object query: terms (table, field, operator, value) joined with AND and OR,
// rendered as one SELECT of the qz_uid of the matching rows of one table. Terms on other tables
// reach it through the link table. Table and field names must be plain identifiers; values
// enter the statement only as quoted literals.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "SortCriteria.h"

namespace QZClient {

enum SearchOpcode {
    SEARCH_EQUAL = 0,
    SEARCH_NOT_EQUAL = 1,
    SEARCH_GREATER = 2,
    SEARCH_GREATER_EQUAL = 3,
    SEARCH_LESS = 4,
    SEARCH_LESS_EQUAL = 5,
    SEARCH_IS_NULL = 6,
    SEARCH_LIKE = 7,
    SEARCH_NOT_LIKE = 8,
};

class SearchCriteria {
  public:
    SearchCriteria();
    SearchCriteria(const std::string& table, const std::string& field, SearchOpcode op,
                   const std::string& value);

    // word is "AND" or "OR"; the result selects from the common parent of both sides.
    static SearchCriteria Combine(const SearchCriteria& left, std::string word,
                                  const SearchCriteria& right);
    SearchCriteria operator&(const SearchCriteria& other) const;
    SearchCriteria operator|(const SearchCriteria& other) const;

    // The statement, without a terminating semicolon; empty when it cannot be rendered.
    std::string GetSql(const SortCriteria& sort) const;
    static std::string BuildWhereClause(SearchCriteria criteria, std::list<std::string> path);

    // False when a name was refused or a side of a combination was.
    bool IsRenderable() const { return m_renderable; }

    std::string m_from;
    std::string m_where;
    std::set<std::string> m_tables;
    static std::map<SearchOpcode, std::string> m_searchOpcodeStrings;

  private:
    bool m_renderable;
};

}  // namespace QZClient
