/*
 * Gives the store tests their surroundings: a librarian on a database file in a temporary folder,
 * a plain SQLite connection to prepare or check that file, a log file to search and a trace of the
 * statements a connection runs. The fixture opens the singleton before a test and ends it
 * afterwards, so no state passes from one test to the next through it. RawDb works on a file that
 * exists already, so it is created after the librarian's init. Errors in opening, reading and
 * waiting are recorded as gtest failures, while exec leaves its SQLite code to the caller.
 */
#include "StoreTestSupport.h"

#include <chrono>
#include <thread>

#include "DataStore.h"
#include "Librarian.h"
#include "Logger.h"
#include "SQLiteDatabase.h"
#include "TestSupport.h"

namespace storetest {

RawDb::RawDb(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of giving an empty new database
    // that would make later checks misleading.
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
    }
    // The store holds its own connection to the file, so a lock is waited for up to five seconds
    // before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(m_db, 5000);
}

RawDb::~RawDb() {
    sqlite3_close(m_db);
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot prepare " << sql << ": " << sqlite3_errmsg(m_db);
        return out;
    }
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            // The byte count belongs to the text fetched just before, so the text call has to come
            // first. Passing the length keeps texts with embedded zero bytes whole.
            row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                             sqlite3_column_bytes(statement, i))
                               : "<NULL>");
        }
        out.push_back(row);
    }
    if (code != SQLITE_DONE) {
        ADD_FAILURE() << "cannot step " << sql << ": " << sqlite3_errmsg(m_db);
    }
    sqlite3_finalize(statement);
    return out;
}

std::string RawDb::value(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() || all[0].empty() ? std::string() : all[0][0];
}

int RawDb::exec(const std::string& sql) {
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
}

LogCapture::LogCapture() : m_path(qztest::MakeTempDir("log") + "/store.log") {
    QZUtil::Logger::initializeLoggerInstance(m_path.c_str(), QZUtil::kLogLevel_Hex,
                                             QZUtil::kLogType_File);
}

LogCapture::~LogCapture() {
    QZUtil::Logger::shutdownLoggerInstance();
}

void LogCapture::sync() {
    // The counter is shared by all captures of the process, so a marker is new each time and one
    // written earlier cannot end the wait too soon.
    static int n = 0;
    std::string marker = "store-sync-marker-" + std::to_string(++n);
    QZ_LOG("Sync", QZUtil::kLogLevel_Succ, "%s", marker.c_str());
    // A deadline, not a count of naps: a loaded machine may hold the writer for seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (qztest::ReadFile(m_path).find(marker) != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "log writer did not catch up";
}

std::string LogCapture::text() {
    sync();
    return qztest::ReadFile(m_path);
}

bool LogCapture::contains(const std::string& needle) {
    return text().find(needle) != std::string::npos;
}

std::string NewDatabasePath(const std::string& name) {
    return qztest::MakeTempDir("db") + "/" + name;
}

// Takes a reference of its own and gives it back before the instance is deleted. Callers that hold
// lib release theirs first, as TearDown does. The data store goes last, after the librarian has
// shut down.
void ResetLibrarian() {
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    lib->clear();
    lib->shutdown(false);
    lib->release();
    QZInternal::Librarian::deleteInstance();
    QZInternal::DataStore::deleteInstance();
}

void LibrarianFixture::SetUp() {
    lib = QZInternal::Librarian::getInstance();
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
}

void LibrarianFixture::TearDown() {
    lib->release();
    ResetLibrarian();
}

void LibrarianFixture::reopen() {
    lib->clear();
    ASSERT_EQ(lib->shutdown(false), kReturnCode_OK);
    ASSERT_EQ(lib->init(path), kReturnCode_OK);
}

void LibrarianFixture::link(const std::string& p_name, const std::string& p_id,
                            const std::string& c_name, const std::string& c_id,
                            const std::string& field) {
    ASSERT_EQ(lib->addLink(p_name, p_id, c_name, c_id, field), kReturnCode_OK);
}

namespace {
int onTrace(unsigned, void* context, void* statement, void*) {
    auto* trace = static_cast<StatementTrace*>(context);
    // The expanded text has the bound values filled in and belongs to the caller, who frees it
    // with sqlite3_free. It is null when SQLite cannot build it, and that statement is then left
    // out.
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (text) {
        trace->statements.push_back(text);
        sqlite3_free(text);
    }
    return 0;
}
}  // namespace

StatementTrace::StatementTrace(sqlite3* db) : m_db(db) {
    // SQLite keeps the address of this object as the callback's context, so the object must stay
    // where it is. A connection has one trace callback; a second trace on it replaces the first.
    sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, &onTrace, this);
}

StatementTrace::~StatementTrace() {
    sqlite3_trace_v2(m_db, 0, nullptr, nullptr);
}

int StatementTrace::count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& statement : statements) {
        // The comparison adds 1 or 0. A statement shorter than the prefix does not match, and case
        // and leading blanks count.
        n += statement.compare(0, prefix.size(), prefix) == 0;
    }
    return n;
}

void LibrarianFixture::storeLinkRows(int count, bool families) {
    RawDb raw(path);
    // One transaction spares a commit for each row. If an ASSERT returns early, closing the raw
    // connection rolls the rows back.
    ASSERT_EQ(raw.exec("BEGIN"), SQLITE_OK);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(raw.exec("INSERT INTO LinkV1 (qz_uid, qz_deleted, name) VALUES ('r" +
                           std::to_string(i) + "', 0, 'name " + std::to_string(i % 10) + "')"),
                  SQLITE_OK);
        // Odd rows hang under the even row before them: a count of 5 links r0 to r1 and r2 to r3,
        // and leaves r4 alone.
        if (families && i % 2 == 1) {
            ASSERT_EQ(raw.exec("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, "
                               "p_fieldname) VALUES ('LinkV1', 'r" +
                               std::to_string(i - 1) + "', 'LinkV1', 'r" + std::to_string(i) +
                               "', 'child')"),
                      SQLITE_OK);
        }
    }
    ASSERT_EQ(raw.exec("COMMIT"), SQLITE_OK);
}

sqlite3* LibrarianFixture::handle() {
    return QZInternal::DataStore::peekInstance()->getDatabase()->getHandle();
}

}  // namespace storetest
