// Shared helpers of the store tests: a private database path per test, a second plain SQLite
// connection to look at what the store wrote, and a log file to look for the store's lines.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace QZInternal {
class Librarian;
}

namespace storetest {

// A second connection to the file, independent of the store.
class RawDb {
  public:
    explicit RawDb(const std::string& path);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Every row as its column texts ("<NULL>" for SQL NULL). Fails the test on an error.
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // The first column of the first row, or "" when there is none.
    std::string value(const std::string& sql);
    // The SQLite code of running the text.
    int exec(const std::string& sql);
    sqlite3* handle() const { return m_db; }

  private:
    sqlite3* m_db = nullptr;
};

// Starts the process logger on a file of its own, at the most verbose level.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    // Waits until everything logged so far is written, then tells whether a line holds text.
    bool contains(const std::string& text);
    std::string text();

  private:
    void sync();
    std::string m_path;
};

// A fresh database path in a new temporary folder.
std::string NewDatabasePath(const std::string& name = "store.db");

// Shuts the librarian down and ends the singleton, so that the next test starts from nothing.
void ResetLibrarian();

// A librarian opened on a fresh database file for each test, ended after it.
class LibrarianFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Closes and opens the same file again, as a restart of the program would.
    void reopen();
    // Inserts a link row directly (parent type, parent uid, child type, child uid, field).
    void link(const std::string& p_name, const std::string& p_id, const std::string& c_name,
              const std::string& c_id, const std::string& field = "");
    // Rows "r0" ... of LinkV1 named "name <i % 10>", stored behind the cache's back; with
    // families, each "rK" (K even) the parent of "rK+1" under "child".
    void storeLinkRows(int count, bool families = false);
    // The store's own connection.
    sqlite3* handle();

    std::string path = NewDatabasePath();
    QZInternal::Librarian* lib = nullptr;
};

// Statements the connection runs, as SQLite traces them.
class StatementTrace {
  public:
    explicit StatementTrace(sqlite3* db);
    ~StatementTrace();
    // Statements whose text begins with the prefix.
    int count(const std::string& prefix) const;
    std::vector<std::string> statements;

  private:
    sqlite3* m_db;
};

}  // namespace storetest
