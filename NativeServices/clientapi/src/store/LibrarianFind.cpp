// Finding objects by column equality, in the cache and in the database.
#include <algorithm>
#include <cstdlib>

#include "Librarian.h"
#include "Logger.h"
#include "QueryBuilder.h"
#include "SQLText.h"
#include "SearchCriteria.h"

namespace QZInternal {

namespace {

// "a = 'x' AND b = 'y'" in column order; false when a column is no plain identifier. With
// binds, "a = ? AND b = ?" and the values in binds, so that the statement can be reused.
bool equalityConditions(const std::map<std::string, std::string>& conditions, std::string& out,
                        std::list<std::string>* binds = nullptr) {
    for (const auto& condition : conditions) {
        // A column name cannot be bound as a parameter, so it is checked before it enters the
        // text. On false, out and binds may already hold the conditions handled before the bad
        // one, and both callers then return without using them.
        if (!SQLText::isIdentifier(condition.first) &&
            QZ_CHECK_IDENTIFIER(condition.first, "column").failed()) {
            return false;
        }
        // The separator depends on out being empty on entry: for conditions on a and b, the first
        // pass writes none and the second puts AND before b.
        if (!out.empty()) {
            out += " AND ";
        }
        out += SQLText::quoteIdentifier(condition.first);
        if (binds) {
            out += " = ?";
            // Pushed in the same pass that writes the placeholder, so the nth value belongs to the
            // nth question mark.
            binds->push_back(condition.second);
        } else {
            out += " = " + SQLText::literal(condition.second);
        }
    }
    return true;
}

}  // namespace

std::list<std::string> Librarian::find(const FindCriteria& criteria) {
    return find(criteria.getMap());
}

// Gathers uids from the table's cache and from one source of stored rows, then merges them. Only
// the first entry of the criteria is searched, and empty criteria give an empty list.
std::list<std::string> Librarian::find(const FindCriteriaMap& criteria) {
    ScopedLock lock(this);
    std::list<std::string> result;
    if (!criteria.empty()) {
        const auto& first = *criteria.begin();
        auto cached = m_tables.find(first.first);
        const TableSnapshot* snapshot = nullptr;
        if (cached != m_tables.end() && cached->second) {
            cached->second->find(first.second, result);
        }
        // The stored rows as an open batch pinned them, else as the table's snapshot holds
        // them, else as the database answers.
        BatchView* view = first.second.size() == 1 ? batch() : nullptr;
        // The empty branches are intended: a condition that holds has already put its uids in the
        // result, and one that fails passes the search to the next source. Pinned finds are kept
        // by one column and one value, so view is null unless there is exactly one condition,
        // which also makes the begin() calls here valid.
        if (view && view->find(first.first, first.second.begin()->first,
                               first.second.begin()->second, result)) {
        } else if (cached != m_tables.end() && cached->second &&
                   (snapshot = cached->second->lookupSnapshot()) != nullptr &&
                   snapshot->select(first.second, result)) {
        } else {
            // The return code is dropped: if the statement fails, say because the table is not
            // made yet, the uids found in the cache still stand.
            _find(first.first, first.second, result, "qz_uid");
        }
    }
    // unique() removes only neighbouring duplicates, so the sort must come first: b, a, b becomes
    // a, b, b and then a, b.
    result.sort();
    result.unique();
    return result;
}

std::string Librarian::findFirst(const FindCriteria& criteria) {
    return findFirst(criteria.getMap());
}

// Gives the smallest uid in string order, because find() sorts, and not the row stored first; an
// empty string means no match.
std::string Librarian::findFirst(const FindCriteriaMap& criteria) {
    std::list<std::string> found = find(criteria);
    return found.empty() ? std::string() : found.front();
}

ReturnCode Librarian::_find(const std::string& table,
                            const std::map<std::string, std::string>& conditions,
                            std::list<std::string>& out, const std::string& column) const {
    ReturnCode rc = QZ_CHECK_TABLE_AND_COLUMN(table, column);
    if (rc.failed()) {
        return rc;
    }
    std::string where;
    std::list<std::string> binds;
    if (!equalityConditions(conditions, where, &binds)) {
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    QueryBuilder query;
    query.Select()
        .Expression(SQLText::quoteIdentifier(column))
        .From()
        .Expression(SQLText::quoteIdentifier(table));
    // Without conditions the WHERE is left out and every row of the table is selected.
    if (!where.empty()) {
        query.Where().Expression(where);
    }
    DataStore::DataStoreAutoTransaction ds(false);
    return ds->read(query.toString(), binds, out);
}

// Values come back with duplicates kept and in no promised order. An empty list can mean a
// rejected name, a failed read or a table without rows.
std::list<std::string> Librarian::getAll(const std::string& table, const std::string& column) {
    std::list<std::string> result;
    if (table.empty() || column.empty() || QZ_CHECK_IDENTIFIER(table, "table").failed() ||
        QZ_CHECK_IDENTIFIER(column, "column").failed()) {
        return result;
    }
    QueryBuilder query;
    query.Select()
        .Expression(SQLText::quoteIdentifier(column))
        .From()
        .Expression(SQLText::quoteIdentifier(table));
    DataStore::DataStoreAutoTransaction ds(false);
    if (ds->read(query.toString(), result).failed()) {
        result.clear();
    }
    return result;
}

// Reads the link table only. The condition values are written into the statement as literals,
// since no bind list is handed to readAllEx. Rejected names and failed reads both give an empty
// map.
RowsMap Librarian::lookup(const std::list<std::string>& columns,
                          const std::map<std::string, std::string>& conditions,
                          const std::string& keyColumn) const {
    RowsMap rows;
    std::string selected;
    for (const std::string& column : columns) {
        if (QZ_CHECK_IDENTIFIER(column, "column").failed()) {
            return rows;
        }
        selected += (selected.empty() ? "" : ", ") + SQLText::quoteIdentifier(column);
    }
    std::string where;
    if (selected.empty() || !equalityConditions(conditions, where)) {
        return rows;
    }
    QueryBuilder query;
    query.Select().Expression(selected).From().Expression(
        SQLText::quoteIdentifier(m_linkTableName));
    if (!where.empty()) {
        query.Where().Expression(where);
    }
    DataStore::DataStoreAutoTransaction ds(false);
    if (ds->readAllEx(query.toString(), rows, keyColumn).failed()) {
        rows.clear();
    }
    return rows;
}

std::pair<std::string, std::list<std::string>> Librarian::search(
    const QZClient::SearchCriteria& criteria, const QZClient::SortCriteria& sort) const {
    // Declared before ds and so destroyed after it: the guard outlasts the use of the store.
    LibrarianAutoLockAndTransaction guard(true, false);
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::string> uids;
    std::string sql = criteria.GetSql(sort);
    ReturnCode rc = ds->read(sql, uids);
    // A failure is only logged; the caller still gets the pair and cannot tell the failure from a
    // search without matches by its form.
    if (rc.failed()) {
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error,
               "[Librarian::search]  error attempting to execute DataStore::read(), err: %s",
               rc.GetDescriptiveError().c_str());
        QZ_LOG("Librarian", QZUtil::kLogLevel_Error, "[Librarian::search]  ...sql: [%s]",
               sql.c_str());
    }
    return std::make_pair(criteria.m_from, uids);
}

int Librarian::getCount(const QZClient::SearchCriteria& criteria) {
    std::string sql = criteria.GetSql(QZClient::SortCriteria("", "", QZClient::SORT_ASC));
    // The statement becomes a subquery, and a semicolon inside the parentheses would be a syntax
    // error.
    if (!sql.empty() && sql.back() == ';') {
        sql.pop_back();
    }
    DataStore::DataStoreAutoTransaction ds(false);
    std::list<std::string> counted;
    ds->read("SELECT count(*) FROM (" + sql + ")", counted);
    // Zero stands for no matching rows and also for a count that could not be read.
    return counted.empty() ? 0 : std::atoi(counted.front().c_str());
}

}  // namespace QZInternal
