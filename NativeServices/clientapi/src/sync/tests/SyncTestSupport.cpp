/*
 * Drives sync rounds on a started client whose "sync" command a model answers, and reads the
 * outcome back from the store file. Edits go through the librarian while its lock is held. Reads
 * open a SQLite connection of their own, so they see committed rows and not what the client still
 * has in memory. A request can also be parked inside the model's hook on one thread while the test
 * changes the store on another. For comparing runs, stored objects are turned into texts that
 * leave out generated identifiers and the run's prefix.
 */
#include "SyncTestSupport.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "Librarian.h"
#include "SyncPayloads.h"
#include "TimeService.h"

namespace synctest {

// The hook runs on the thread that answers the request and blocks it there. The wait gives up
// m_lock while it sleeps, which is what lets WaitUntilHeld and Release take the same lock.
RequestHold::RequestHold(SyncModel& model) : m_model(model) {
    m_model.onRequest = [this](const qzsync::SyncRequestV1&) {
        std::unique_lock<std::mutex> hold(m_lock);
        // m_open is not set back to false, so one hold serves one release: a request that comes
        // afterwards returns here without marking an arrival.
        if (m_open) {
            return;
        }
        m_arrived = true;
        // One condition variable serves both directions, the arrival and the opening; each
        // waiter's predicate tells which of the two it was woken for.
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return m_open; });
    };
}

RequestHold::~RequestHold() {
    // Opening comes first, so that a parked request can leave the wait before the hook, which
    // captures this object, is taken away.
    Release();
    m_model.onRequest = nullptr;
}

bool RequestHold::WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(m_lock);
    // The predicate is checked before sleeping, so a request that arrived before this call counts
    // too. After the timeout the result is m_arrived, hence false if no request came.
    return m_changed.wait_for(hold, std::chrono::seconds(60), [this] { return m_arrived; });
}

void RequestHold::Release() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_open = true;
    m_changed.notify_all();
}

void SyncFixture::SetUp() {
    ClientFixture::SetUp();
    // The handler is in place before Start, so that a sync command sent as soon as the client runs
    // already reaches the model.
    server.HandleCommand("sync", [this](const envelope::EnvelopeRequestV1& envelope) {
        return model.Answer(envelope);
    });
    Start();
}

ReturnCode SyncFixture::Round(unsigned int mask) {
    return service().Synchronize(callback, mask, 0);
}

ReturnCode SyncFixture::RoundWithRequestHeld(unsigned int mask,
                                             const std::function<void()>& meanwhile) {
    RequestHold held(model);
    // The async policy forces a second thread. A deferred round would not begin until get(), and
    // the wait below would run out its 60 seconds.
    auto round = std::async(std::launch::async, [this, mask] { return Round(mask); });
    if (held.WaitUntilHeld()) {
        meanwhile();
    } else {
        // A non-fatal failure, so that control still reaches the release and the join below.
        ADD_FAILURE() << "the request never reached the service";
    }
    // The order matters: get() waits for a round whose request stays parked until the release. It
    // also ends the round before held goes out of scope and removes the hook.
    held.Release();
    return round.get();
}

void SyncFixture::Edit(const std::string& table, const std::string& uid, const Fields& fields) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
    QZInternal::DBRow& row = store.getLib()[table][uid];
    for (const auto& field : fields) {
        row[field.first] = field.second;
    }
    // A fatal assertion returns from this helper only; the calling test runs on unless it checks
    // for the failure itself.
    ASSERT_EQ(store.getLib().commit(true), kReturnCode_OK);
}

void SyncFixture::Link(const std::string& parentTable, const std::string& parent,
                       const std::string& childTable, const std::string& child,
                       const std::string& field) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
    ASSERT_EQ(store.getLib().addLink(parentTable, parent, childTable, child, field),
              kReturnCode_OK);
}

void SyncFixture::Delete(const std::string& table, const std::string& uid) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
    ASSERT_EQ(store.getLib().markDeleted(table, uid, true), kReturnCode_OK);
    store.getLib().commit(true);
}

std::string SyncFixture::DatabasePath() const {
    // Joined without a separator, so the folder or the name has to bring one.
    return params.databaseFolder + QZClient::DatabaseName;
}

std::vector<std::string> SyncFixture::Query(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed;
        // closing a null one does nothing.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << DatabasePath();
        return out;
    }
    // Waits up to 5 seconds for a lock the client holds on the file instead of giving up at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    // A statement that does not prepare, for instance on a table that does not exist, gives an
    // empty result and no test failure. Callers rely on this for tables made on demand.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            out.push_back(text ? reinterpret_cast<const char*>(text) : "<NULL>");
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

std::map<std::string, int> SyncFixture::RowCounts() {
    std::map<std::string, int> out;
    for (const std::string& table :
         Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
               "'sqlite%'")) {
        // The statement yields one "1" per row, so the size of the result is the row count. The
        // name pattern above leaves out SQLite's own tables.
        out[table] = static_cast<int>(Query("SELECT 1 FROM \"" + table + "\"").size());
    }
    return out;
}

namespace {

// An object with its columns (but the identifiers and stamps the store makes) and its
// children by field, sorted, as one text with the run's prefix taken out.
std::string render(sqlite3* db, const std::string& table, const std::string& uid,
                   const std::string& prefix, int depth) {
    // With one column and one child the text is built as "T{" + "a=1;" + "rows=1" + ",f:C{rows=0}"
    // + "}", where f is the field that links the child.
    std::string out = table + "{";
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\" WHERE qz_uid = ?").c_str(), -1, &row,
                       nullptr);
    sqlite3_bind_text(row, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
    int found = 0;
    while (row && sqlite3_step(row) == SQLITE_ROW) {
        ++found;
        for (int i = 0; i < sqlite3_column_count(row); ++i) {
            std::string name = sqlite3_column_name(row, i);
            if (name == "qz_uid" || name == "id" || name == "qz_modified" || name == "qz_created") {
                continue;
            }
            const unsigned char* text = sqlite3_column_text(row, i);
            out += name + "=" + (text ? reinterpret_cast<const char*>(text) : "<NULL>") + ";";
        }
    }
    sqlite3_finalize(row);
    // The count makes damage visible in a comparison: a link to a row that is gone shows as
    // rows=0, a doubled identifier as rows=2.
    out += "rows=" + std::to_string(found);
    std::vector<std::string> children;
    sqlite3_stmt* links = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT c_name, c_id, p_fieldname FROM qz_internal_link_table WHERE "
                       "p_name = ? AND p_id = ?",
                       -1, &links, nullptr);
    sqlite3_bind_text(links, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(links, 2, uid.c_str(), -1, SQLITE_TRANSIENT);
    // The object itself is at depth 0, so links are followed from depths 0 to 7 and an object at
    // depth 8 is shown without children. This also ends the recursion when links form a circle.
    while (depth < 8 && links && sqlite3_step(links) == SQLITE_ROW) {
        auto text = [links](int i) {
            const unsigned char* value = sqlite3_column_text(links, i);
            return std::string(value ? reinterpret_cast<const char*>(value) : "<NULL>");
        };
        children.push_back(text(2) + ":" + render(db, text(0), text(1), prefix, depth + 1));
    }
    sqlite3_finalize(links);
    // Links come in no fixed order and fresh identifiers differ between runs. The children's texts
    // already have the prefix removed, so it does not affect how they sort.
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
        out += "," + child;
    }
    out += "}";
    // The search resumes where it erased, so adjacent copies go too: with "r-", "r-r-a" becomes
    // "a". The prefix must not be empty, as an empty match would not advance the loop.
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at)) {
        out.erase(at, prefix.size());
    }
    return out;
}

}  // namespace

std::vector<std::string> SyncFixture::Objects(const std::string& prefix,
                                              const std::vector<std::string>& tables) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    for (const std::string& table : tables) {
        // The prefix becomes part of a LIKE pattern, so a "%" or "_" in it acts as a wildcard.
        for (const std::string& uid :
             Query("SELECT qz_uid FROM " + table + " WHERE guid LIKE '" + prefix + "%'")) {
            out.push_back(render(db, table, uid, prefix, 0));
        }
    }
    sqlite3_close(db);
    std::sort(out.begin(), out.end());
    return out;
}

int SyncFixture::Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error, not a new empty database.
    int code = sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (code == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return code;
}

std::string SyncFixture::Stored(const std::string& table, const std::string& uid,
                                const std::string& column) {
    std::vector<std::string> found =
        Query("SELECT \"" + column + "\" FROM \"" + table + "\" WHERE qz_uid = '" + uid + "'");
    return found.empty() ? "<none>" : found.front();
}

std::string SyncFixture::Internal(const std::string& key) {
    std::string value = Stored("qz_internal", key, "value");
    // "12.0" becomes "12", while "1.5" stays; the size check keeps a bare ".0" from becoming
    // empty.
    if (value.size() > 2 && value.compare(value.size() - 2, 2, ".0") == 0) {
        value.resize(value.size() - 2);
    }
    return value;
}

ReturnCode SyncFixture::Merge(const std::vector<qzsync::SyncItem>& items) {
    QZInternal::SyncService& sync = service();
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
    std::vector<const qzsync::SyncItem*> pointers = Pointers(items);
    ReturnCode result = sync.HandleSyncItems(pointers.data(), static_cast<int>(pointers.size()));
    // Commits whatever the result was, and the caller gets that result afterwards.
    store.getLib().commitSync();
    store.getLib().clear();
    return result;
}

QZClient::LibraryChangeMap SyncFixture::Changes() {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
    // The returned map is built before store is destroyed, so the lock is still held while it is
    // read.
    return service().LibraryChanges();
}

void SyncFixture::StartOfSecond() {
    // Rows are stamped by time(), requests by the time service's finer clock, and time() can
    // lag that clock by a tick at a boundary: wait until both have left their second.
    QZClient::TimeService* clock = QZClient::TimeService::GetInstance();
    time_t rows = std::time(nullptr);
    long requests = clock->GetTime();
    // Either clock still in its old second keeps the loop going: with both at 100 at the start,
    // time() at 100 and the service at 101 is not enough.
    while (std::time(nullptr) == rows || clock->GetTime() == requests) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::pair<std::string, int>> ItemsOf(const qzsync::SyncRequestV1& request) {
    std::vector<std::pair<std::string, int>> out;
    for (const qzsync::SyncItem& item : request.items()) {
        out.emplace_back(item.luid(), item.action());
    }
    return out;
}

std::vector<int> CategoriesOf(const qzsync::SyncRequestV1& request) {
    std::vector<int> out;
    for (const qzsync::SyncCategory& category : request.category()) {
        out.push_back(category.categorytype());
    }
    return out;
}

}  // namespace synctest
