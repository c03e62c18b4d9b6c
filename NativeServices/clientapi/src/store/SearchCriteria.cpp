/*
 * Turns search terms into the text of one SELECT. The constructor renders a single condition,
 * Combine joins two of them and finds the table both can be reached from, and GetSql adds the
 * joins that tie the other tables to it through the link table. BuildWhereClause instead climbs
 * the link table from the criteria's table along a given path. A refused name or operator clears a
 * flag that combinations inherit, and rendering then gives an empty text.
 */
#include "SearchCriteria.h"

#include <list>
#include <mutex>

#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"

using QZInternal::Librarian;
namespace SQLText = QZInternal::SQLText;

namespace QZClient {

// Empty until the first term is constructed, which fills it before looking up its operator.
std::map<SearchOpcode, std::string> SearchCriteria::m_searchOpcodeStrings;

namespace {

std::once_flag s_opcodesFilled;

void fillOpcodes() {
    // Terms may be built on several threads at once; the flag lets one fill the map while the
    // others wait, and lookups here need no lock since the map is only read afterwards.
    std::call_once(s_opcodesFilled, [] {
        SearchCriteria::m_searchOpcodeStrings = {
            {SEARCH_EQUAL, "="},          {SEARCH_NOT_EQUAL, "<>"}, {SEARCH_GREATER, ">"},
            {SEARCH_GREATER_EQUAL, ">="}, {SEARCH_LESS, "<"},       {SEARCH_LESS_EQUAL, "<="},
            {SEARCH_IS_NULL, "IS NULL"},  {SEARCH_LIKE, "LIKE"},    {SEARCH_NOT_LIKE, "NOT LIKE"},
        };
    });
}

// Only logs; the caller has to clear m_renderable or return an empty text itself.
void refuse(const char* what, const std::string& name) {
    QZ_LOG("Search/Sort", QZUtil::kLogLevel_Error, "refused %s name [%s]: not a plain identifier",
           what, name.c_str());
}

}  // namespace

SearchCriteria::SearchCriteria() : m_renderable(true) {}

SearchCriteria::SearchCriteria(const std::string& table, const std::string& field, SearchOpcode op,
                               const std::string& value)
    : m_from(table), m_renderable(true) {
    // Recorded so that GetSql knows which tables the condition mentions and have to be joined.
    m_tables.insert(table);
    fillOpcodes();
    if (!SQLText::isIdentifier(table) || !SQLText::isIdentifier(field)) {
        refuse("search term", table + "." + field);
        m_renderable = false;
        return;
    }
    auto text = m_searchOpcodeStrings.find(op);
    if (text == m_searchOpcodeStrings.end()) {
        QZ_LOG("Search/Sort", QZUtil::kLogLevel_Error, "unknown search operator %d",
               static_cast<int>(op));
        m_renderable = false;
        return;
    }
    m_where = SQLText::qualifiedName(table, field) + " " + text->second;
    // IS NULL takes no right-hand side, so the value is ignored for it.
    if (op != SEARCH_IS_NULL) {
        m_where += " " + SQLText::literal(value);
    }
}

SearchCriteria SearchCriteria::Combine(const SearchCriteria& left, std::string word,
                                       const SearchCriteria& right) {
    SearchCriteria combined;
    if (word != "AND" && word != "OR") {
        refuse("operator", word);
        combined.m_renderable = false;
        return combined;
    }
    // One refused side spoils the whole combination, since dropping its condition would change
    // which rows match.
    combined.m_renderable = left.m_renderable && right.m_renderable;
    // The parentheses keep the grouping of the calls: (a OR b) combined by AND with c must not
    // become a OR (b AND c), as AND binds tighter in SQL.
    combined.m_where = "(" + left.m_where + ") " + word + " (" + right.m_where + ")";
    combined.m_tables = left.m_tables;
    combined.m_tables.insert(right.m_tables.begin(), right.m_tables.end());
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    // Filled by the lookup but not used here; GetSql asks for the paths again once the final table
    // is known.
    std::list<std::string> leftPath;
    std::list<std::string> rightPath;
    combined.m_from = guard->findCommonParent(left.m_from, right.m_from, leftPath, rightPath);
    return combined;
}

SearchCriteria SearchCriteria::operator&(const SearchCriteria& other) const {
    return Combine(*this, "AND", other);
}

SearchCriteria SearchCriteria::operator|(const SearchCriteria& other) const {
    return Combine(*this, "OR", other);
}

std::string SearchCriteria::GetSql(const SortCriteria& sort) const {
    if (!m_renderable || !SQLText::isIdentifier(m_from)) {
        refuse("search table", m_from);
        return std::string();
    }
    // An ordering without a field is skipped, and one without a table sorts by a column of m_from.
    if (sort.IsValid() && (!SQLText::isIdentifier(sort.m_field) ||
                           (!sort.m_table.empty() && !SQLText::isIdentifier(sort.m_table)))) {
        refuse("sort", sort.m_table + "." + sort.m_field);
        return std::string();
    }
    const std::string from = SQLText::quoteIdentifier(m_from);
    std::string head = "SELECT " + SQLText::qualifiedName(m_from, "qz_uid") + " FROM " + from;
    // A copy, as the sort table is added for this statement only. Being a set, it joins a table
    // once even if both a term and the ordering use it.
    std::set<std::string> tables = m_tables;
    if (sort.IsValid() && !sort.m_table.empty()) {
        tables.insert(sort.m_table);
    }
    std::string joins;
    {
        Librarian::LibrarianAutoLockAndTransaction guard(false, false);
        guard.lock();
        for (const std::string& table : tables) {
            if (table == m_from) {
                continue;
            }
            std::list<std::string> path;
            std::list<std::string> otherPath;
            // The join works only downwards from m_from, so each other table must have m_from
            // itself as the common parent.
            if (guard->findCommonParent(table, m_from, path, otherPath) != m_from) {
                QZ_LOG("Search/Sort", QZUtil::kLogLevel_Error,
                       "m_from %s not common parent of child table %s", m_from.c_str(),
                       table.c_str());
                return std::string();
            }
            // The path's types come out of the link table: values here, and names nowhere
            // unless they are plain identifiers.
            for (const std::string& type : path) {
                if (!SQLText::isIdentifier(type)) {
                    refuse("stored link type", type);
                    return std::string();
                }
            }
            std::string previous;
            std::string subquery;
            // Walks from m_from down to the joined table, nesting one link lookup per step. For
            // the path B, A, R with R as m_from, the first pass only remembers R; the second
            // selects the A children of the current R row; the third selects the B children whose
            // p_id is in that result.
            for (auto e = path.rbegin(); e != path.rend(); ++e) {
                if (!previous.empty()) {
                    std::string link = "(SELECT c_id FROM qz_internal_link_table WHERE p_name=" +
                                       SQLText::literal(previous) +
                                       " AND c_name=" + SQLText::literal(*e) + " AND p_id";
                    subquery = previous == m_from
                                   ? link + "=" + SQLText::qualifiedName(previous, "qz_uid") + ")"
                                   : link + " IN " + subquery + ")";
                }
                previous = *e;
            }
            // An inner join: a row of m_from with no linked row in this table is left out, even
            // when the table is there only for the ordering.
            joins += " JOIN " + SQLText::quoteIdentifier(table) + " ON " +
                     SQLText::qualifiedName(table, "qz_uid") + " IN " + subquery;
        }
        guard.unlock();
    }
    std::string order;
    if (sort.IsValid()) {
        order = "ORDER BY " +
                SQLText::qualifiedName(sort.m_table.empty() ? m_from : sort.m_table, sort.m_field) +
                (sort.m_order == SORT_DESC ? " DESC" : " ASC");
    }
    return head + " " + joins + " WHERE " + m_where + " " + order;
}

// Selects the ids of the last table on the path whose descendants match the criteria; with an
// empty path, the matching rows themselves. No joins are added, so the condition may name only
// columns of m_from.
std::string SearchCriteria::BuildWhereClause(SearchCriteria criteria, std::list<std::string> path) {
    if (!criteria.m_renderable || !SQLText::isIdentifier(criteria.m_from)) {
        refuse("search table", criteria.m_from);
        return std::string();
    }
    std::string result = "SELECT qz_uid FROM " + SQLText::quoteIdentifier(criteria.m_from) +
                         " WHERE (" + criteria.m_where + ")";
    std::string current = criteria.m_from;
    for (const std::string& table : path) {
        if (!SQLText::isIdentifier(table)) {
            refuse("path table", table);
            return std::string();
        }
        // The path may begin with the criteria's own table, which needs no link step.
        if (table == current) {
            continue;
        }
        // Each step wraps the previous select, going from children to parents. For criteria on C
        // and the path C, B, A, the C ids give their B parents, and those give their A parents.
        result =
            "SELECT p_id FROM qz_internal_link_table WHERE p_name = " + SQLText::literal(table) +
            " AND c_name = " + SQLText::literal(current) + " AND c_id IN (" + result + ")";
        current = table;
    }
    return result;
}

}  // namespace QZClient
