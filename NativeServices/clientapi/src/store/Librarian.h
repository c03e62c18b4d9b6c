// The single access path to stored objects: a process-wide singleton that caches tables and
// rows over the data store, writes them back in one transaction and serialises every caller
// through one recursive lock.
//
// The store's one lock order: this lock, then the data store's lock (a transaction holds it
// from begin to commit), then the connection's, then its statement cache's. The instance locks
// of the librarian and of the data store (initCS) are innermost: nothing that takes another
// lock of the store runs under them, so their deleteInstance shuts down between two holds.
#pragma once

#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BatchView.h"
#include "CriticalSection.h"
#include "DBTable.h"
#include "DataStore.h"
#include "FindCriteria.h"
#include "KVTree.h"
#include "LinkSnapshot.h"
#include "ObjectEntry.h"
#include "QZValueType.h"
#include "ReturnCode.h"
#include "SQLiteQuery.h"

namespace QZClient {
class SearchCriteria;
class SortCriteria;
}  // namespace QZClient

namespace QZInternal {

typedef std::map<std::string, DBTable*> TableMap;
// (uid, type) of a stored object.
typedef std::pair<std::string, std::string> ObjectRef;
typedef std::map<std::string, std::map<std::string, QZClient::QZValueType>> ValueTypeMap;

class Librarian {
  public:
    // The guard of every store access: the librarian lock and, on request, a data-store
    // transaction, both held for the guard's scope. It gives back the reference it counts.
    class LibrarianAutoLockAndTransaction {
      public:
        LibrarianAutoLockAndTransaction(bool lock, bool transaction);
        ~LibrarianAutoLockAndTransaction();
        LibrarianAutoLockAndTransaction(const LibrarianAutoLockAndTransaction&) = delete;
        LibrarianAutoLockAndTransaction& operator=(const LibrarianAutoLockAndTransaction&) = delete;

        void lock();
        void unlock();
        ReturnCode startTransaction();
        ReturnCode commitTransaction();
        Librarian& getLib() const { return *m_lib; }
        operator Librarian&() const { return *m_lib; }
        Librarian* operator->() const { return m_lib; }

      private:
        Librarian* m_lib;
        DataStore::DataStoreAutoTransaction m_dsTransaction;
        bool m_inTransaction;
        bool m_locked;
    };

    // The most write statements (by text) an open batch keeps prepared besides its link INSERTs.
    static constexpr size_t kBatchStatementsKept = 64;

    // A batch of changes (a merge): opened by a caller that holds the lock and a transaction
    // for the batch's life. The links and rows the caller pins are read in a bounded number
    // of statements and lookups of them answered from that view (BatchView), which the
    // librarian's own writes keep up to date; a write it did not follow ends the view. Without
    // the lock and a transaction held, nothing is opened and everything asks the database.
    class Batch {
      public:
        explicit Batch(Librarian& lib);
        ~Batch();
        // Commits the sync cache inside the batch (a large change pinned and stored a part at
        // a time), as commitSync does. The view goes on with the links it knows, which a
        // commit does not write, and nothing known of rows or finds; the statements the batch
        // keeps prepared stay. A view that had ended, or a failed commit, starts it afresh.
        ReturnCode commitSync();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        Librarian& m_lib;
        bool m_opened;
    };

    // Holds a librarian's lock for a scope; a null librarian locks nothing.
    class ScopedLock {
      public:
        explicit ScopedLock(Librarian* lib) : m_lib(lib) {
            if (m_lib) {
                m_lib->lock();
            }
        }
        ~ScopedLock() {
            if (m_lib) {
                m_lib->unlock();
            }
        }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

      private:
        Librarian* m_lib;
    };

    // Singleton; every getInstance counts a reference that release gives back.
    static Librarian* getInstance();
    void release();
    static ReturnCode deleteInstance();

    // While the lock is held, the holder's reads share one held read of the database
    // (DataStore::holdReads): a run of lookups takes SQLite's file lock once.
    void lock();
    void unlock();

    // Tables: made (with their SQLite table) on first use; the shared empty table while no
    // database is open or for a name that is no plain identifier.
    DBTable& operator[](const std::string& tableName);
    const DBTable& operator[](const std::string& tableName) const;
    DBTable* getTableFromMap(const std::string& tableName, TableMap& cache);
    void setFromMap(std::map<std::string, RowsMap>& data);

    // Writing back, as one transaction (joining an outer one): the first failure of the rows'
    // writes or of the commit is the result, nothing of the commit is stored then, and the
    // rows stay flagged for the next commit.
    ReturnCode save(TableMap& cache, bool stamp);
    ReturnCode commit(bool stamp);
    ReturnCode commitSync();
    void _clear(TableMap& cache);
    void clear();

    unsigned int getRowMax() const { return m_rowMax; }
    unsigned int getRowCount() const { return m_rowCount; }
    void setRowCount(unsigned int count) { m_rowCount = count; }
    void incRowCount(unsigned int n) { m_rowCount += n; }
    void decRowCount(unsigned int n) { m_rowCount = n > m_rowCount ? 0 : m_rowCount - n; }
    ReturnCode setRowMax(unsigned int rows);
    bool checkRowCount();
    void notify(DBTable*) {}

    // Life cycle.
    ReturnCode init(const std::string& path);
    ReturnCode setDatabase(const std::string& path);
    ReturnCode shutdown(bool dropDatabase);
    ReturnCode removeDatabase();
    ReturnCode dropAllTables(bool all);
    // Empties every table, in one transaction, but the key/value table (unless asked) and
    // sideloaded rows (unless asked); pending cached rows are stored first, and when they
    // cannot be nothing is emptied.
    ReturnCode flushAll(bool includeSideloaded, bool includeKeyValueTable);
    // The same, keeping the given rows with their descendants and the links below them.
    ReturnCode flushAllExcept(bool includeSideloaded, bool includeKeyValueTable,
                              const std::set<ObjectRef>& keep);
    // The uids of the table's rows stamped after afterMs (milliseconds).
    std::list<std::string> changedAfter(const std::string& table, long long afterMs);
    ReturnCode flushTemp();

    // Value types.
    ReturnCode initValueTypesTable();
    QZClient::QZValueType getValueType(const std::string& className, const std::string& field);
    void setValueType(const std::string& className, const std::string& field,
                      QZClient::QZValueType type);
    std::map<std::string, QZClient::QZValueType> getValueTypesForTable(
        const std::string& className);
    // The recorded type without recording anything; VALUE_NONE when there is none.
    QZClient::QZValueType findValueType(const std::string& className,
                                        const std::string& field) const;
    // The recorded types of a class by field, or null: for a caller that looks up many.
    const std::map<std::string, QZClient::QZValueType>* findValueTypes(
        const std::string& className) const;
    // Changes whenever a recorded type changes, for caches of findValueType.
    unsigned long long getValueTypesGeneration() const { return m_valueTypesGeneration; }

    // Pinning for the open batch (nothing without one), each in a bounded number of
    // statements: the links of the objects as parents and as children and those of all their
    // descendants; stored rows by uid (the others known absent); the uids that an equality
    // find on a text column selects for each value; an object with a new identifier, which
    // has no row and no link.
    void pinFamilies(const std::set<ObjectRef>& objects);
    void pinRows(const std::string& table, const std::set<std::string>& uids);
    void pinFind(const std::string& table, const std::string& column,
                 const std::set<std::string>& values);
    void pinFresh(const std::string& table, const std::string& uid);
    // The stored rows in the tables given of every descendant of the objects the view holds
    // links of, in one statement per table: what a merge would replace is compared with what
    // replaces it.
    void pinDescendantRows(const std::set<ObjectRef>& objects, const std::set<std::string>& tables);
    // The state of a row the open batch knows of (BatchView::kUnknown without a batch).
    BatchView::Row batchRow(const std::string& table, const std::string& uid);
    // The record the open batch knows the file to hold for the row, while its view holds;
    // null otherwise. Asked inside a commit, it ends no view.
    const StoredRecord* heldRecord(const std::string& table, const std::string& uid) const;
    // Whether an open batch's view holds now (to be asked before a write it is to follow).
    bool batchHolds() { return batch() != nullptr; }
    // A row written by a lone save, of a batch whose view held before the write: the view
    // follows it.
    void rowWritten(bool held, const std::string& table, const std::string& uid);
    // A write that changes no row and no link (a table or a column made), of a batch whose
    // view held before it: the view goes on.
    void followedWrite(bool held);

    // Link rows naming the child, and those between the parent and the child; removing the
    // latter.
    int countParentLinks(const std::string& c_name, const std::string& c_id);
    int countLinks(const std::string& p_name, const std::string& p_id, const std::string& c_name,
                   const std::string& c_id);
    ReturnCode removeLink(const std::string& p_name, const std::string& p_id,
                          const std::string& c_name, const std::string& c_id);
    // Takes the stored children of one table off a parent before new ones replace them, in
    // the order given: a child that another parent links too loses only its links to this one
    // (contributors share their identifier across books); any other goes with what hangs below
    // it, as remove takes it. Inside a batch whose view knows all of a child's links and that
    // it has none as a parent, the view decides and the file loses the child's row and link
    // rows by kept single-row statements (link rows by rowid), not through remove's general
    // path; any other child goes through that path, as before. True when a child dropped that
    // way may have had children of its own: more than the listed children may have gone from
    // below the parent.
    bool dropChildren(const std::string& p_name, const std::string& p_id, const std::string& c_name,
                      const std::vector<std::string>& children);

    // Finding objects by column equality, in the cache and the database.
    std::list<std::string> find(const FindCriteria& criteria);
    std::list<std::string> find(const FindCriteriaMap& criteria);
    std::string findFirst(const FindCriteria& criteria);
    std::string findFirst(const FindCriteriaMap& criteria);
    ReturnCode _find(const std::string& table, const std::map<std::string, std::string>& conditions,
                     std::list<std::string>& out, const std::string& column) const;
    std::list<std::string> getAll(const std::string& table, const std::string& column);
    // Link rows whose columns equal the given texts, keyed by the key column's text.
    RowsMap lookup(const std::list<std::string>& columns,
                   const std::map<std::string, std::string>& conditions,
                   const std::string& keyColumn) const;

    ReturnCode flushTempProducts();

    // Searching with criteria: the from-table and its matching uids in sort order.
    std::pair<std::string, std::list<std::string>> search(const QZClient::SearchCriteria& criteria,
                                                          const QZClient::SortCriteria& sort) const;
    int getCount(const QZClient::SearchCriteria& criteria);

    // Object links.
    ReturnCode addLink(const std::string& p_name, const std::string& p_id,
                       const std::string& c_name, const std::string& c_id,
                       const std::string& p_fieldname);
    // Child uid to child type.
    std::map<std::string, std::string> findChildren(const std::string& p_name,
                                                    const std::string& p_id,
                                                    const std::string& p_fieldname);
    void getChildren(const RowsMap& links, std::map<std::string, std::string>& out) const;
    // (parent uid, parent type); both empty without a parent.
    ObjectRef findParent(const std::string& c_name, const std::string& c_id);
    void getParentPair(const RowsMap& links, ObjectRef& out) const;
    std::string getParentFieldname(const std::string& p_name, const std::string& p_id,
                                   const std::string& c_name, const std::string& c_id);
    void notifyAncestors(const std::string& type, const std::string& uid, long time);
    std::string findCommonParent(const std::string& type1, const std::string& type2,
                                 std::list<std::string>& path1, std::list<std::string>& path2);

    // Parent and child walks over (uid, type) references.
    std::list<ObjectRef> findAllParents(const std::list<ObjectRef>& children) const;
    ObjectRef findParent(const std::list<ObjectRef>& children) const;
    std::list<ObjectRef> findAllParents(const std::string& table, const std::string& uid);
    void _findAllParents(const std::string& table, const std::string& uid,
                         std::list<ObjectRef>& out);
    std::multimap<std::string, std::string> findAllChildren(const std::string& table,
                                                            const std::string& uid);
    void _findAllChildren(const std::string& table, const std::string& uid,
                          std::multimap<std::string, std::string>& out);
    std::list<std::string> findAllChildren(const std::string& table, const std::string& uid,
                                           const std::string& childTable);
    void _findAllChildren(const std::string& table, const std::string& uid,
                          const std::string& childTable, std::list<std::string>& out);
    // Every descendant (uid, type), in the order the walk meets them, each before its own
    // descendants: the one walk whose parts findAllChildren of each table would give.
    std::vector<ObjectRef> findDescendants(const std::string& table, const std::string& uid);
    std::list<std::string> findEx(const std::string& target, const FindCriteria& criteria) const;
    std::string findFirstEx(const std::string& target, const FindCriteria& criteria) const;

    // Removing objects.
    ReturnCode markDeleted(const std::string& table, const std::string& uid, bool setModified);
    ReturnCode removeFamily(const std::string& table, const std::string& uid);
    // The object's links as a parent and, through removeFamily, what hangs below it; its row
    // leaves the row cache. The caller holds the lock. The result is that of deleting the links.
    ReturnCode removeBelow(const std::string& table, const std::string& uid);
    ReturnCode remove(const std::string& table, const std::string& uid);
    ReturnCode removeRow(const std::string& table, const std::string& uid);
    ReturnCode removeTable(const std::string& table, bool includeSideloaded);
    // The same, leaving the rows of the keep set (and what hangs below them).
    ReturnCode removeTable(const std::string& table, bool includeSideloaded,
                           const std::set<std::string>& keep);

    // Whether the stored children of one table that hang below a parent (stored, as a walk
    // met them) are, one for one, the trees that are to replace them (under their fields):
    // each linked from the parent once and under the tree's field and from no other parent
    // (but a child of sharedTable, which is to keep its uid, given for each tree), its row
    // holding what storing the tree would store but the identifiers and stamps the store
    // makes, and the same below it; every link and row known to the open batch and no change
    // of them pending in a cache. Replacing such children stores what is stored. Without a
    // batch, false.
    bool holdsTrees(const std::string& p_name, const std::string& p_id,
                    const std::vector<std::string>& stored,
                    const std::vector<std::pair<std::string, const KVTree*>>& trees,
                    const std::string& sharedTable, const std::vector<std::string>& sharedUids);

    // Trees and rows.
    KVTree* kvtreeFromRow(const std::string& table, const std::string& uid);
    // (type, uid) of the stored node; both empty when it has no uid.
    std::pair<std::string, std::string> addRowFromNode(KVTree& node, const std::string& parentType,
                                                       const std::string& fieldName,
                                                       const std::string& parentUid,
                                                       bool temporary);
    std::set<std::string> loadFromNode(KVTree& node, bool temporary);
    // The same, moving the texts into the rows instead of copying them: the tree keeps its
    // names and children, its nodes are left without attributes and text.
    void takeFromNode(KVTree& node, bool temporary);
    ObjectEntry nodeFromRow(const std::string& table, const std::string& uid);
    std::pair<std::string, std::string> addRowFromNode(ObjectEntry& node,
                                                       const std::string& parentType,
                                                       const std::string& parentUid,
                                                       bool temporary);
    std::set<std::string> loadFromXML(ObjectEntry& root, bool temporary);
    ReturnCode deleteFromXML(ObjectEntry& root, bool force);

    // Key/value pairs: a key holds an ordered list of values.
    ReturnCode getKVPs(const std::string& key, std::list<std::string>& values);
    ReturnCode getKVP(const std::string& key, std::string& value);
    ReturnCode setKVPs(const std::string& key, const std::list<std::string>& values);
    ReturnCode setKVP(const std::string& key, const std::string& value);
    ReturnCode deleteKVPs(const std::string& key);
    ReturnCode deleteKVP(const std::string& key, const std::string& value);

    // Change tracking for synchronisation.
    bool getChanges(const std::string& table, long long anchor, std::list<KVTree*>* changes,
                    bool includeSideloaded, bool knownToServiceOnly);
    ReturnCode getChanges(const std::string& table, int anchor, ObjectEntry& changes);
    void setModifiedForSyncMap(const std::string& table, int time);
    ReturnCode getSyncItemCounts(std::string& out);

    // Analytics records, keyed by their qz_uid.
    ReturnCode LogAnalytics(const std::string& text);
    ReturnCode GetAnalytics(RowsMap& rows);
    ReturnCode HasAnalytics(unsigned int& count);
    ReturnCode RemoveAnalytics(const RowsMap& rows);

    const std::string& getDatabaseName() const { return m_databaseName; }
    const std::string& getLinkTableName() const { return m_linkTableName; }
    const std::string& getKeyValueTableName() const { return m_keyValueTableName; }
    const std::string& getAnalyticsTableName() const { return m_analyticsTableName; }
    const std::list<std::string>& getObsoleteTables() const { return m_obsoleteTables; }
    TableMap& getTables() { return m_tables; }
    TableMap& getSyncTables() { return m_syncTables; }
    int getRefCount() const { return m_refCount; }

    static DBTable emptyTable;
    static const std::string dataElementName;

  private:
    Librarian();
    ~Librarian();
    // addRowFromNode, the texts moved out of the node when take is set.
    std::pair<std::string, std::string> addRow(KVTree& node, const std::string& parentType,
                                               const std::string& fieldName,
                                               const std::string& parentUid, bool temporary,
                                               bool take);
    Librarian(const Librarian&) = delete;
    Librarian& operator=(const Librarian&) = delete;

    // Visits every descendant depth first, each before its own descendants, and calls leave
    // (when given) for each after its own descendants; a link back into the current path (a
    // cycle) is not followed.
    void walkDescendants(const std::string& table, const std::string& uid,
                         const std::function<void(const ObjectRef&)>& visit,
                         const std::function<void(const ObjectRef&)>& leave = nullptr);
    // The tree forms below one node; a child already on the path closes a cycle of links and
    // is left out.
    KVTree* kvtreeFromRow(const ObjectRef& ref, std::list<ObjectRef>& path);
    ObjectEntry nodeFromRow(const ObjectRef& ref, std::list<ObjectRef>& path);
    // A reference already on a walk's current path closes a cycle of links.
    static bool onPath(const std::list<ObjectRef>& path, const ObjectRef& ref);
    // Whether a type name read from the link table may be used: a plain identifier. Any other
    // name is logged and its links are not followed.
    static bool isUsableStoredType(const std::string& type);
    // For a link lookup about to be made: the link table's snapshot while the file holds it,
    // else null, after counting the lookup and, once lookups have cost as many statements as
    // DBTable::kWholeReadAfter, reading the table whole (as a DBTable of the main cache does).
    const LinkSnapshot* linkSnapshot();
    void dropLinkSnapshot();
    // The open batch's view while it holds (no write it did not follow), else null.
    BatchView* batch();
    // Stores one link row; inside an open batch through a statement kept for the batch.
    ReturnCode insertLink(DataStore& ds, const std::string& p_name, const std::string& p_id,
                          const std::string& c_name, const std::string& c_id,
                          const std::string& p_fieldname);
    // Runs a write statement with the texts bound in order; inside an open batch through a
    // statement kept for the batch by its text (a merge deletes a row or a link per object),
    // up to kBatchStatementsKept texts, else prepared for this run as outside a batch.
    ReturnCode writeKept(DataStore& ds, const std::string& sql,
                         std::initializer_list<const std::string*> binds);
    // Binds the texts in order into a kept statement (prepared from sql when empty) and
    // steps it; a failure is logged and returned.
    ReturnCode stepKept(DataStore& ds, std::unique_ptr<SQLiteQuery>& kept, const std::string& sql,
                        std::initializer_list<const std::string*> binds);
    // holdsTrees for one stored object against one tree: its row and what hangs below it.
    bool holdsTree(BatchView& view, const std::string& table, const std::string& uid,
                   const KVTree& tree);
    // One child of dropChildren, through the general paths.
    void dropChild(const std::string& p_name, const std::string& p_id, const std::string& c_name,
                   const std::string& c_id);
    // After a write the view followed.
    void batchWrote();
    // After a delete of a batch whose view held before it (held): the view applies it when it
    // succeeded; a failed one ends the view, as what it deleted is not known.
    void followDeletes(bool held, const ReturnCode& result,
                       const std::function<void(BatchView&)>& apply);
    // Reads the link rows of the keys (as parents, or as children) into the view.
    void pinLinks(const BatchView::KeySet& keys, bool asParents);
    // The link rows whose columns equal the texts, each row's selected columns in order.
    std::list<std::string> linkRows(const std::string& select,
                                    const std::map<std::string, std::string>& conditions) const;
    // Marks one row deleted (and, on request, modified at nowMs); the write's result.
    ReturnCode markRowDeleted(const std::string& table, const std::string& uid, bool setModified,
                              long long nowMs);
    // Runs the writes in one transaction (joining an outer one) under a savepoint of that name:
    // all of them hold, or none when they fail; the result is theirs or the commit's.
    ReturnCode writeAtomically(const char* savepoint,
                               const std::function<ReturnCode(DataStore&)>& writes);
    // The deletes of flushAllExcept, with the kept rows' closure.
    ReturnCode emptyTables(DataStore& ds, bool includeSideloaded, bool includeKeyValueTable,
                           const std::set<ObjectRef>& kept);
    // Takes the row out of the sync cache, so that its commit does not store it.
    void dropFromSyncCache(const std::string& table, const std::string& uid);
    // One attempt of save; *retry says that the held read it went on with could not write.
    ReturnCode saveOnce(TableMap& cache, bool stamp, bool continueRead, bool* retry);
    // Table names of the database that the store walks: each once, SQLite's own left out.
    std::list<std::string> userTableNames();

    std::string m_linkTableName;
    std::string m_keyValueTableName;
    std::string m_analyticsTableName;
    std::string m_removeTableName;
    std::string m_valueTypesTableName;
    std::string m_databaseName;
    TableMap m_tables;
    TableMap m_syncTables;
    // Tables that setFromMap replaced while callers may still hold them; freed with the next
    // clearing of the main cache, when such pointers end anyway.
    std::list<DBTable*> m_replacedTables;
    int m_refCount;
    // Set while deleteInstance shuts the librarian down outside initCS.
    bool m_deleting;
    std::list<std::string> m_obsoleteTables;
    ValueTypeMap m_valueTypes;
    unsigned long long m_valueTypesGeneration;
    unsigned int m_rowMax;
    unsigned int m_rowCount;
    QZUtil::CriticalSection m_cs;
    // How often the holder of m_cs has taken the lock (m_cs itself is entered by the outermost
    // hold only); changed only by that thread.
    int m_lockDepth;
    // The link table read whole, dropped with the main cache; lookups since the last whole
    // read and the count at which the next pays (see linkSnapshot).
    std::unique_ptr<LinkSnapshot> m_linkSnapshot;
    unsigned long m_linkLookups;
    unsigned long m_linkWholeReadAt;
    // The open batch's view, and the connection's count of writes it has followed.
    std::unique_ptr<BatchView> m_batch;
    unsigned long long m_batchWrites;
    // The store, with a reference counted while a batch is open: a batch asks it for its count
    // of writes at every lookup, and counting a reference each time cost more than the asking.
    DataStore* m_batchStore = nullptr;
    // The link INSERTs (without a field, with one), prepared once for an open batch, which
    // makes as many links as the rows it merges, and given back when the batch ends.
    std::unique_ptr<SQLiteQuery> m_batchLinkInserts[2];
    // The other writes an open batch keeps prepared (see writeKept), by their texts.
    std::unordered_map<std::string, std::unique_ptr<SQLiteQuery>> m_batchStatements;
    bool m_batchOpen = false;
    // The declared column types of the tables holdsTree compared rows of, while a batch lasts.
    typedef std::map<std::string, std::string, SQLText::NameLess> DeclaredColumns;
    std::map<std::string, DeclaredColumns> m_batchColumns;

    static Librarian* instance;
    static QZUtil::CriticalSection initCS;
};

}  // namespace QZInternal
