// The process-wide gateway to the database: one lock in front of the connection, transactions
// that nest, and statement operations that read and write rows as maps of column name to text.
// Its lock comes after the librarian's and before the connection's; initCS is innermost
// (see Librarian.h for the whole order).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "CriticalSection.h"
#include "QZValueType.h"
#include "ReturnCode.h"
#include "StoreVersion.h"

namespace QZInternal {

class SQLiteDatabase;
class SQLiteQuery;

typedef std::map<std::string, std::string> RowMap;
typedef std::map<std::string, RowMap> RowsMap;

class DataStore {
  public:
    // Obtains the instance and counts a reference; releases it when done.
    class DataStoreAutoTransaction {
      public:
        explicit DataStoreAutoTransaction(bool transaction);
        ~DataStoreAutoTransaction();
        DataStoreAutoTransaction(const DataStoreAutoTransaction&) = delete;
        DataStoreAutoTransaction& operator=(const DataStoreAutoTransaction&) = delete;

        ReturnCode startTransaction();
        ReturnCode commitTransaction();
        DataStore* getDataStore() const { return m_ds; }
        operator DataStore*() const { return m_ds; }
        DataStore* operator->() const { return m_ds; }

      private:
        DataStore* m_ds;
        bool m_active;
    };

    // Holds the store lock for a scope: a caller that binds a statement it keeps, or gives one
    // back, does so under it, as every use of the connection runs (SQLiteDatabase::setGuard).
    class Hold {
      public:
        explicit Hold(DataStore& ds) : m_guard(ds.m_cs) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        QZUtil::AutoScopedCriticalSection m_guard;
    };

    static DataStore* getDataStore();
    void release();
    static ReturnCode deleteInstance();
    // The instance when one exists; counts no reference.
    static DataStore* peekInstance();

    // Opens the file (SQLiteDatabase::openDatabaseFile). On failure nothing is open and the
    // store answers 1042; an open database is closed first, and when it cannot be the open
    // fails and it stays.
    ReturnCode init(const std::string& path);
    // How long a statement waits for another program's lock on the file (5 s by default);
    // applies to the open connection and to the next init.
    void setBusyTimeout(int milliseconds);
    int getBusyTimeout();
    // Closes the connection; the store then answers 1042 until the next init.
    ReturnCode shutdown();
    bool isOpen();

    // Reads that the calling thread makes between holdReads and the matching releaseReads,
    // outside a transaction, share one held read of the connection (SQLiteDatabase), so a run
    // of them takes SQLite's file lock once. The librarian holds reads while its lock is held.
    // Another program cannot commit while a held read is open; any write ends it first.
    static void holdReads();
    static void releaseReads();

    // begin enters the store lock and keeps it; commit and rollback leave it once. With
    // continueHeldRead, an open held read becomes the transaction (*continued says so).
    ReturnCode begin(bool continueHeldRead = false, bool* continued = nullptr);
    // SQLiteDatabase::readEpoch of the open connection; 0 without one.
    unsigned long long readEpoch();
    // SQLiteDatabase::version and stillHolds of the open connection; without one, a version
    // that nothing holds.
    StoreVersion version();
    bool stillHolds(const StoreVersion& taken);
    // SQLiteDatabase::isWritingTransaction and writeCount of the open connection.
    bool isWritingTransaction();
    unsigned long long writeCount();
    // The rowid of the row the connection inserted last.
    long long lastInsertRowid();
    ReturnCode commit();
    ReturnCode rollback();

    static ReturnCode getSQLiteType(sqlite_type type, std::string& out);
    static ReturnCode createColumnStatement(const std::string& table, const std::string& column,
                                            sqlite_type type, std::string& out);
    static ReturnCode createTableStatement(const std::string& table,
                                           std::map<std::string, sqlite_type>& columns,
                                           std::string& out);

    ReturnCode createTable(const std::string& table, std::map<std::string, sqlite_type>& columns);
    ReturnCode createColumn(const std::string& table, const std::string& column, sqlite_type type);
    bool checkTable(const std::string& table);
    ReturnCode getTableNames(std::list<std::string>& out);
    ReturnCode getColumnNames(const std::string& table, std::list<std::string>& out);
    ReturnCode getBasicColumnInfo(const std::string& table,
                                  std::list<std::pair<std::string, std::string>>& out);

    ReturnCode read(const std::string& sql, RowMap& row);
    ReturnCode read(const std::string& table, const std::string& uid, RowMap& row);
    ReturnCode read(const std::string& sql, std::list<std::string>& out);
    // The same with texts bound to the statement's parameters in order.
    ReturnCode read(const std::string& sql, const std::list<std::string>& binds,
                    std::list<std::string>& out);
    ReturnCode readAll(const std::string& table, RowsMap& rows);
    // Runs the statement with the uid bound to its one parameter and hands each row to onRow,
    // without a map per row. The result is SQLite's code: SQLITE_DONE after the last row.
    // *epoch (when given) receives the read epoch the statement ran in.
    int readRow(const std::string& sql, const std::string& uid,
                const std::function<void(SQLiteQuery&)>& onRow,
                unsigned long long* epoch = nullptr);
    // Runs the statement with the texts bound in order and hands each row to onRow; a failure
    // to prepare or to read every row is the result.
    ReturnCode readEach(const std::string& sql, const std::list<std::string>& binds,
                        const std::function<void(SQLiteQuery&)>& onRow);
    // Whether the table's column compares with the plain binary collation (the default); false
    // also when the column cannot be looked up.
    bool hasBinaryCollation(const std::string& table, const std::string& column);
    ReturnCode readAllEx(const std::string& sql, RowsMap& rows, const std::string& keyColumn);
    ReturnCode readAllEx(const std::string& sql, std::list<std::string>& out,
                         const std::string& column);

    ReturnCode create(const std::string& table, RowMap& values);
    // An INSERT the caller wrote (its names plain identifiers), with texts bound in order: as
    // create, without a map to build and check for every row.
    ReturnCode insert(const std::string& sql, const std::list<std::string>& binds);
    ReturnCode update(const std::string& table, const std::string& uid, RowMap& values);
    ReturnCode remove(const std::string& table, const std::string& column,
                      const std::string& value);
    ReturnCode remove(const std::string& table, const std::string& uid);
    ReturnCode execute(const std::string& sql);
    // One statement with texts bound to its parameters in order.
    ReturnCode execute(const std::string& sql, const std::list<std::string>& binds);

    // A statement kept by the caller for many runs (RowWriter). Each stepKept runs it once
    // under the store lock and resets it; *changes (when given) receives the rows it changed.
    // The caller binds it and gives it back under a Hold.
    // The result is SQLite's code (SQLITE_DONE when done); a failure is logged.
    ReturnCode prepareKept(const std::string& sql, std::unique_ptr<SQLiteQuery>& query);
    int stepKept(SQLiteQuery& query, int* changes);

    // The open connection, for diagnosis and tests; null when none is open.
    SQLiteDatabase* getDatabase() { return m_database; }

  private:
    DataStore();
    ~DataStore();

    enum PrepareFailure {
        kPrepareFailure,      // the statement's own failure is the result
        kStoreFailure,        // 1008
        kLoggedStoreFailure,  // 1008, logged as "Failed to create query - %s"
    };
    // Starts a held read when the calling thread holds reads. The caller holds the store lock.
    void holdReadIfAsked();
    // Runs a reading statement, handing every row to onRow, under the store lock.
    ReturnCode readRows(const std::string& sql, const std::list<std::string>& binds,
                        const std::function<void(SQLiteQuery&)>& onRow, PrepareFailure failure);
    // Reads the first row of a statement with bound texts into the map.
    ReturnCode readOne(const std::string& sql, const std::list<std::string>& binds, RowMap& row);
    // Prepares, binds and steps one writing statement under the store lock.
    ReturnCode runWrite(const std::string& sql, const std::list<std::string>& binds,
                        const char* failureText);

    // Deletes the connection object (closed or never opened); under the store lock.
    void closeDatabase();

    // 1008 with its reason and a log line unless no reference is counted; under initCS.
    ReturnCode checkUnreferenced() const;

    int m_refCount;
    // Set while deleteInstance closes the connection outside initCS.
    bool m_deleting;
    QZUtil::CriticalSection m_cs;
    SQLiteDatabase* m_database;
    // The open connection's writeCount, published by it as it writes (0 without one): asked
    // many times an object by a batch, it is read without the store lock.
    std::atomic<unsigned long long> m_writeCount;
    int m_busyTimeoutMs;

    static DataStore* ds_instance;
    static QZUtil::CriticalSection initCS;
};

}  // namespace QZInternal
