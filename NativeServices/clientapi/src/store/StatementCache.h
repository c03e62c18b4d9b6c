// Idle prepared statements of one connection, kept by statement text so that the per-row
// statements of the store are compiled once instead of once per row. A statement is either
// handed out (owned by one query) or idle here, never both, so two queries of the same text
// never share one statement. Shared with the queries it hands out, so that a query outliving
// its connection object gives back nothing to a closed cache. Its lock comes after the store's
// and the connection's and before SQLite's own: nothing but SQLite is called under it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CriticalSection.h"

namespace QZInternal {

class StatementCache {
  public:
    explicit StatementCache(size_t capacity);
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Texts worth keeping: one query or data-change statement that carries its values as
    // parameters. A text holding a quoted or numeric literal is made for one use and would only
    // push the reusable statements out.
    static bool isCacheable(const std::string& sql);
    // Longer texts are composed for one occasion and never kept.
    static constexpr size_t kLongestCachedText = 4096;
    // Whether running the text (a script, perhaps) may remove or rename a table or column that
    // a kept statement refers to: anything but one row statement, CREATE or ALTER TABLE ... ADD.
    static bool mayRemoveSchema(const std::string& sql);

    // The idle statement of the text, taken out of the cache; null when there is none.
    // *generation receives the cache generation the statement belongs to; *kept (when a
    // statement is found) the text it was kept under, to be given back with it.
    sqlite3_stmt* take(const std::string& sql, unsigned long long* generation, std::string* kept,
                       unsigned long long* serial);
    // The generation that a newly prepared statement belongs to.
    unsigned long long generation();
    // A number for a newly prepared statement that no other statement of the process ever
    // had, so that what a caller learnt of a statement is not taken for another's.
    static unsigned long long newSerial();
    // Takes back a statement that a query is done with: reset, its bindings cleared, and kept
    // for the next query of the text; finalized instead when it is not worth keeping (cacheable
    // is isCacheable(sql), as found when it was asked for; sql is needed only then), when it
    // ended in an error, when its generation is over or when the text already has an idle
    // statement. A statement that may have removed part of the schema ends the generation. The
    // result is what finalizing the statement would have returned: its last step's error, if any.
    int give(std::string sql, bool cacheable, sqlite3_stmt* statement,
             unsigned long long generation, unsigned long long serial);
    // Finalizes every idle statement and ends the generation, so that statements still handed
    // out are finalized when they come back. Called when part of the schema may be gone and
    // before the connection is closed or opened again.
    void clear();
    // Like clear, and every statement given back from now on is finalized.
    void close();
    // Opens a closed cache again for a new connection.
    void open();

    size_t size();

    // The lock that every use of the connection and of its statements must run under, when
    // its owner opens it without SQLite's own locking (SQLiteDatabase::setGuard); null for
    // none. Set before the connection opens; cleared when the cache closes.
    void setGuard(const QZUtil::CriticalSection* guard) { m_guard.store(guard); }
    // Whether the calling thread may use the connection now: no guard is set, or it holds it.
    bool mayUse() const {
        const QZUtil::CriticalSection* guard = m_guard.load(std::memory_order_relaxed);
        return !guard || guard->heldByThisThread();
    }
    // In a build with checks, stops the program when the calling thread may not use the
    // connection now; what names the use. Nothing in a release build.
    void checkUse(const char* what) const {
#ifndef NDEBUG
        if (!mayUse()) {
            unguardedUse(what);
        }
#else
        (void)what;
#endif
    }

  private:
    [[noreturn]] static void unguardedUse(const char* what);

    struct Entry {
        std::string sql;
        sqlite3_stmt* statement;
        unsigned long long serial;
    };
    typedef std::list<Entry> Entries;

    void clearLocked();

    std::mutex m_mutex;
    std::atomic<const QZUtil::CriticalSection*> m_guard;
    size_t m_capacity;
    bool m_closed;
    unsigned long long m_generation;
    // Most recently given back first. The index keys are views of the entries' texts, so a
    // statement goes in and out without its text being copied.
    Entries m_entries;
    std::unordered_map<std::string_view, Entries::iterator> m_index;
};

}  // namespace QZInternal
