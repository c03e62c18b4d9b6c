// The first sync of a large library and a full sync over it: one reply of N library objects
// (product record with two contributors, a title and an image pair, and the item's state) and
// one of N notes with their positions, merged into an empty store file and again into the full
// one, as a round merges and commits them. In the same run a plain program does the same job
// with prepared sqlite3 statements in one transaction over a file of the same schema and
// indexes: it parses each payload, looks its row up by the service's identifier, drops the
// stored children without identity of their own (unlinking shared contributors), writes every
// row (update, else insert) and every missing link. Both files must end with the same rows in
// every table. After one untimed warm-up run of each, the two take turns in every repetition
// (the order alternating); the figures are medians, the ratio merge/plain of the medians. Peak
// memory is the growth of the process's peak resident set during the merge. Beside the wall
// clock each pass's CPU time is kept: on a loaded machine the wall clock of either program
// also counts the turns of other work on its core; the CPU time leaves those out, and with
// them the waits for the disk both programs make.
//
// merge_bench [--objects=5000,50000] [--repetitions=N] [--replies=library,notes] [--slice=N]
//   --repetitions defaults to 5 below 50,000 objects and 3 from there on.
//   --slice=N merges N items of a reply at a time (the merge's own default otherwise).
//   --profile=library|notes --objects=N runs that merge (empty, then full) once after nothing
//   else, for a profiler (the work is in timedMerge).
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "Librarian.h"
#include "SyncService.h"
#include "community/CommunityList.pb.h"
#include "sync/sync.pb.h"
#include "sync/sync2.pb.h"

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using QZInternal::Librarian;

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The CPU the process used, in ms: on a loaded machine other work shares the pinned core, and
// the wall clock counts its turns against whichever program was running.
double cpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One timed pass: wall clock and CPU time.
struct Elapsed {
    double wall = 0;
    double cpu = 0;
};

class Stopwatch {
  public:
    Stopwatch() : m_wall(nowMs()), m_cpu(cpuMs()) {}
    Elapsed stop() const { return Elapsed{nowMs() - m_wall, cpuMs() - m_cpu}; }

  private:
    double m_wall;
    double m_cpu;
};

std::string ean(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "978%010d", i);
    return text;
}

qzsync::SyncItem item(int category, const std::string& guid, const Message& payload) {
    qzsync::SyncItem out;
    out.set_categorytype(static_cast<qzsync::SyncCategoryType>(category));
    out.set_action(qzsync::ADD);
    out.set_guid(guid);
    out.set_modtime(1700000000000LL);
    payload.SerializePartialToString(out.mutable_data());
    return out;
}

std::vector<qzsync::SyncItem> libraryReply(int n) {
    std::vector<qzsync::SyncItem> items;
    for (int i = 0; i < n; ++i) {
        qzsync::LibraryV2 book;
        book.mutable_state()->set_ean(ean(i));
        book.mutable_state()->set_deliveryid(i);
        book.mutable_state()->set_lendable(i % 2 == 0);
        qzsync::LibraryItemV2* part = book.mutable_library();
        part->set_dateadded(1700000000000LL + i);
        part->set_purchasestatus(qzsync::STATUS_ACTIVE);
        productinfo::LibraryProductV2* product = part->mutable_item();
        product->set_ean(ean(i));
        product->set_producttype(productinfo::EBOOK);
        product->set_publisher("Publisher " + std::to_string(i % 50));
        product->add_titles("Title of book " + std::to_string(i));
        productinfo::ContributorV1* author = product->add_contributors();
        author->set_lastname("Author" + std::to_string(i % 700));
        author->set_firstname("First");
        author->set_role("Author");
        productinfo::ContributorV1* editor = product->add_contributors();
        editor->set_lastname("Editor" + std::to_string(i % 90));
        editor->set_role("Editor");
        productinfo::ImageV1* image = product->mutable_image()->mutable_smallimage();
        image->set_url("http://127.0.0.1/covers/" + ean(i) + ".jpg");
        image->set_imagetype(commons::RESULTS_IMAGE);
        items.push_back(item(qzsync::LIBRARYOBJECT, "book-" + std::to_string(i), book));
    }
    return items;
}

std::vector<qzsync::SyncItem> notesReply(int n) {
    std::vector<qzsync::SyncItem> items;
    for (int i = 0; i < n; ++i) {
        qzsync::AnnotationV1 note;
        note.set_ean(ean(i % 500));
        note.set_created(1700000000000LL + i);
        note.set_note("A note of some length about passage " + std::to_string(i));
        note.set_highlightedtext("the highlighted words of passage " + std::to_string(i));
        note.mutable_rmsdkpostion()->set_startabsoffset("/6/4[c" + std::to_string(i) + "]!/4/2:0");
        note.mutable_rmsdkpostion()->set_endabsoffset("/6/4[c" + std::to_string(i) + "]!/4/2:80");
        items.push_back(item(qzsync::ANNOTATION, "note-" + std::to_string(i), note));
    }
    return items;
}

// ---------------------------------------------------------------------------------------------
// Memory: the growth of the peak resident set over a stretch of work (Linux).

long long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, length, key) == 0) {
            return std::atoll(line.c_str() + length);
        }
    }
    return 0;
}

long long peakResetKb() {
    // What earlier runs freed goes back to the system first, so that it is not counted.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKb("VmRSS:");
}

long long peakGrowthKb(long long before) {
    return statusKb("VmHWM:") - before;
}

// ---------------------------------------------------------------------------------------------
// The merge, as a round runs it: lock and transaction, merge, the sync-side commit.

struct Run {
    Elapsed empty;
    Elapsed full;
    long long peakKb = 0;
};

Elapsed timedMerge(const std::vector<const qzsync::SyncItem*>& pointers) {
    Stopwatch watch;
    {
        Librarian::LibrarianAutoLockAndTransaction store(true, true);
        QZInternal::SyncService::GetInstance()->HandleSyncItems(pointers.data(),
                                                                static_cast<int>(pointers.size()));
        store.getLib().commitSync();
        store.getLib().clear();
    }
    return watch.stop();
}

void removeFiles(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        unlink((path + suffix).c_str());
    }
}

// A store file with the schema the librarian gives it.
void makeStore(const std::string& path) {
    removeFiles(path);
    Librarian* lib = Librarian::getInstance();
    lib->init(path);
    lib->shutdown(false);
    lib->release();
}

Run mergeRun(const std::string& path, const std::vector<qzsync::SyncItem>& items) {
    std::vector<const qzsync::SyncItem*> pointers;
    for (const qzsync::SyncItem& one : items) {
        pointers.push_back(&one);
    }
    makeStore(path);
    Librarian* lib = Librarian::getInstance();
    lib->init(path);
    QZInternal::SyncService::Start();
    Run run;
    long long before = peakResetKb();
    run.empty = timedMerge(pointers);
    run.full = timedMerge(pointers);
    run.peakKb = peakGrowthKb(before);
    QZInternal::SyncService::AbandonForTest();
    lib->clear();
    lib->shutdown(false);
    lib->release();
    return run;
}

// ---------------------------------------------------------------------------------------------
// The plain program

// One row of a payload: its table, columns and child rows under the fields that hold them.
struct Node {
    std::string table;
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::pair<std::string, Node>> children;
    std::string uid;
};

std::string scalar(const Message& m, const FieldDescriptor* f, int i) {
    const Reflection* r = m.GetReflection();
    bool one = i < 0;
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return std::to_string(one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, i));
        case FieldDescriptor::CPPTYPE_INT64:
            return std::to_string(one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, i));
        case FieldDescriptor::CPPTYPE_UINT32:
            return std::to_string(one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, i));
        case FieldDescriptor::CPPTYPE_UINT64:
            return std::to_string(one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, i));
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return std::to_string(one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, i));
        case FieldDescriptor::CPPTYPE_FLOAT:
            return std::to_string(one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, i));
        case FieldDescriptor::CPPTYPE_BOOL:
            return (one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, i)) ? "TRUE" : "FALSE";
        case FieldDescriptor::CPPTYPE_ENUM:
            return std::to_string(one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, i));
        case FieldDescriptor::CPPTYPE_STRING:
            return one ? r->GetString(m, f) : r->GetRepeatedString(m, f, i);
        default:
            return std::string();
    }
}

// The rows of a message as the store lays them out: scalars as columns ("id" as "qz_id_field"),
// sub-messages as child rows of their type, repeated texts as "qzr_<field>" rows.
Node rowsOf(const Message& m) {
    Node node;
    node.table = m.GetDescriptor()->name();
    std::vector<const FieldDescriptor*> fields;
    m.GetReflection()->ListFields(m, &fields);
    const Reflection* r = m.GetReflection();
    for (const FieldDescriptor* f : fields) {
        std::string column = f->name() == "id" ? "qz_id_field" : f->name();
        if (f->is_repeated()) {
            for (int i = 0; i < r->FieldSize(m, f); ++i) {
                if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                    node.children.emplace_back(f->name(), rowsOf(r->GetRepeatedMessage(m, f, i)));
                } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
                    Node text;
                    text.table = "qzr_" + f->name();
                    text.columns.emplace_back(f->name(), r->GetRepeatedString(m, f, i));
                    node.children.emplace_back(f->name(), text);
                } else {
                    node.columns.emplace_back(column + "_" + std::to_string(i), scalar(m, f, i));
                }
            }
        } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            node.children.emplace_back(f->name(), rowsOf(r->GetMessage(m, f)));
        } else {
            node.columns.emplace_back(column, scalar(m, f, -1));
        }
    }
    return node;
}

std::string column(const Node& node, const char* name) {
    for (const auto& c : node.columns) {
        if (c.first == name) {
            return c.second;
        }
    }
    return std::string();
}

class Plain {
  public:
    explicit Plain(const std::string& path) { sqlite3_open(path.c_str(), &m_db); }
    ~Plain() {
        for (auto& statement : m_statements) {
            sqlite3_finalize(statement.second);
        }
        sqlite3_close(m_db);
    }
    void exec(const std::string& sql) {
        sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }

    Elapsed write(const std::vector<qzsync::SyncItem>& items) {
        Stopwatch watch;
        exec("BEGIN");
        for (const qzsync::SyncItem& one : items) {
            if (one.categorytype() == qzsync::LIBRARYOBJECT) {
                qzsync::LibraryV2 book;
                book.ParsePartialFromString(one.data());
                Node library = rowsOf(book.library());
                library.columns.emplace_back("qz_ean", book.library().item().ean());
                storeRoot(library, one);
                Node state = rowsOf(book.state());
                state.columns.emplace_back("qz_ean", book.state().ean());
                storeRoot(state, one);
            } else {
                qzsync::AnnotationV1 note;
                note.ParsePartialFromString(one.data());
                Node root = rowsOf(note);
                storeRoot(root, one);
            }
        }
        exec("COMMIT");
        return watch.stop();
    }

    // The columns the rows need that the schema lacks, added as the merge adds them.
    void addColumns(const std::vector<qzsync::SyncItem>& items) {
        std::map<std::string, std::set<std::string>> needed;
        std::function<void(const Node&)> collect = [&](const Node& node) {
            for (const char* root : {"guid", "qz_server_modtime", "qz_ean"}) {
                needed[node.table].insert(root);  // more than the children need; harmless
            }
            for (const auto& c : node.columns) {
                needed[node.table].insert(c.first);
            }
            for (const auto& child : node.children) {
                collect(child.second);
            }
        };
        for (const qzsync::SyncItem& one : items) {
            if (one.categorytype() == qzsync::LIBRARYOBJECT) {
                qzsync::LibraryV2 book;
                book.ParsePartialFromString(one.data());
                collect(rowsOf(book.library()));
                collect(rowsOf(book.state()));
            } else {
                qzsync::AnnotationV1 note;
                note.ParsePartialFromString(one.data());
                collect(rowsOf(note));
            }
        }
        for (const auto& table : needed) {
            std::set<std::string> have;
            sqlite3_stmt* info = nullptr;
            sqlite3_prepare_v2(m_db, ("PRAGMA table_info(\"" + table.first + "\")").c_str(), -1,
                               &info, nullptr);
            while (sqlite3_step(info) == SQLITE_ROW) {
                have.insert(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
            }
            sqlite3_finalize(info);
            for (const std::string& name : table.second) {
                if (!have.count(name)) {
                    exec("ALTER TABLE \"" + table.first + "\" ADD \"" + name + "\" TEXT");
                }
            }
        }
    }

  private:
    void storeRoot(Node& root, const qzsync::SyncItem& one) {
        std::vector<std::string> found;
        query("SELECT qz_uid FROM \"" + root.table + "\" WHERE guid = ?", {one.guid()}, &found);
        root.uid = found.empty() ? one.guid() : found.front();
        root.columns.emplace_back("guid", one.guid());
        root.columns.emplace_back("qz_server_modtime", std::to_string(one.modtime()));
        store(root, nullptr, std::string());
    }

    void store(Node& node, const Node* parent, const std::string& field) {
        if (node.table == "LibraryProductV2") {
            node.uid = parent->uid;
        } else if (node.table == "ContributorV1") {
            node.uid = column(node, "lastName") + "@" + column(node, "firstName") + "@" +
                       column(node, "middleName") + "@" + column(node, "role");
        } else if (parent) {
            node.uid = "plain-" + std::to_string(++m_fresh);
        }
        // The stored children without identity go before the new ones come.
        std::set<std::string> cleaned;
        for (const auto& child : node.children) {
            const std::string& table = child.second.table;
            if (table != "LibraryProductV2" && cleaned.insert(table).second) {
                std::vector<std::string> stored;
                query(
                    "SELECT id || ' ' || c_id FROM qz_internal_link_table WHERE p_name = ? AND "
                    "p_id = ? AND c_name = ?",
                    {node.table, node.uid, table}, &stored);
                for (const std::string& link : stored) {
                    size_t space = link.find(' ');
                    dropChild(link.substr(0, space), table, link.substr(space + 1));
                }
            }
        }
        writeRow(node);
        if (parent) {
            std::vector<std::string> linked;
            // Looked up by the parent, which has a few children, not by the child: a shared
            // contributor has a link from every book of its author.
            query(
                "SELECT id FROM qz_internal_link_table INDEXED BY "
                "qz_internal_link_table__index_p_id WHERE p_name = ? AND p_id = ? AND c_name = ? "
                "AND c_id = ?",
                {parent->table, parent->uid, node.table, node.uid}, &linked);
            if (linked.empty()) {
                query(
                    "INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, "
                    "p_fieldname) VALUES (?, ?, ?, ?, ?)",
                    {parent->table, parent->uid, node.table, node.uid, field}, nullptr);
            }
        }
        for (auto& child : node.children) {
            store(child.second, &node, child.first);
        }
    }

    // A shared contributor loses only this link (by its row); any other child goes with what
    // hangs below. Whether another parent links it needs two link rows at most, not all of them.
    void dropChild(const std::string& link, const std::string& table, const std::string& id) {
        std::vector<std::string> links;
        query(
            "SELECT count(*) FROM (SELECT 1 FROM qz_internal_link_table WHERE c_name = ? AND "
            "c_id = ? LIMIT 2)",
            {table, id}, &links);
        if (!links.empty() && links.front() != "1") {
            query("DELETE FROM qz_internal_link_table WHERE id = ?", {link}, nullptr);
            return;
        }
        removeFamily(table, id);
    }

    void removeFamily(const std::string& table, const std::string& id) {
        std::vector<std::string> below;
        query(
            "SELECT c_name || ' ' || c_id FROM qz_internal_link_table WHERE p_name = ? AND "
            "p_id = ?",
            {table, id}, &below);
        for (const std::string& child : below) {
            size_t space = child.find(' ');
            removeFamily(child.substr(0, space), child.substr(space + 1));
        }
        query("DELETE FROM \"" + table + "\" WHERE qz_uid = ?", {id}, nullptr);
        query("DELETE FROM qz_internal_link_table WHERE p_name = ? AND p_id = ?", {table, id},
              nullptr);
        query("DELETE FROM qz_internal_link_table WHERE c_name = ? AND c_id = ?", {table, id},
              nullptr);
    }

    void writeRow(const Node& node) {
        std::vector<std::string> values;
        std::string sets;
        std::string names = "qz_uid, qz_temp, qz_deleted, qz_created, qz_modified";
        std::string marks = "?, 0, 0, 1700000000000, 1700000000000";
        for (const auto& c : node.columns) {
            sets += (sets.empty() ? "\"" : ", \"") + c.first + "\" = ?";
            names += ", \"" + c.first + "\"";
            marks += ", ?";
            values.push_back(c.second);
        }
        values.push_back(node.uid);
        if (!sets.empty()) {
            query("UPDATE \"" + node.table + "\" SET " + sets + " WHERE qz_uid = ?", values,
                  nullptr);
            if (sqlite3_changes(m_db) > 0) {
                return;
            }
        }
        values.pop_back();
        values.insert(values.begin(), node.uid);
        query("INSERT INTO \"" + node.table + "\" (" + names + ") VALUES (" + marks + ")", values,
              nullptr);
    }

    void query(const std::string& sql, const std::vector<std::string>& binds,
               std::vector<std::string>* out) {
        sqlite3_stmt*& statement = m_statements[sql];
        if (!statement &&
            sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "plain: %s: %s\n", sqlite3_errmsg(m_db), sql.c_str());
            std::exit(1);
        }
        for (size_t i = 0; i < binds.size(); ++i) {
            sqlite3_bind_text(statement, static_cast<int>(i + 1), binds[i].data(),
                              static_cast<int>(binds[i].size()), SQLITE_STATIC);
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (out) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                out->push_back(text ? reinterpret_cast<const char*>(text) : "");
            }
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
    int m_fresh = 0;
};

Run plainRun(const std::string& path, const std::vector<qzsync::SyncItem>& items) {
    makeStore(path);
    Run run;
    {
        Plain plain(path);
        // The indexes the merge makes before its first reply.
        for (const char* table : {"AnnotationV1", "BookMarkV1", "ReadPositionV1",
                                  "LibraryItemStateV2", "LibraryItemV2", "ListSyncV1"}) {
            plain.exec(std::string("CREATE INDEX IF NOT EXISTS ") + table + "__index_guid ON " +
                       table + " (guid ASC)");
        }
        plain.exec(
            "CREATE INDEX IF NOT EXISTS qz_internal_link_table__index_c_id ON "
            "qz_internal_link_table (c_id ASC)");
        plain.addColumns(items);
        long long before = peakResetKb();
        run.empty = plain.write(items);
        run.full = plain.write(items);
        run.peakKb = peakGrowthKb(before);
    }
    return run;
}

// Rows per table (link rows included), for both programs' files to agree on.
std::map<std::string, long long> rowCounts(const std::string& path) {
    std::map<std::string, long long> counts;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::vector<std::string> tables;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    for (const std::string& table : tables) {
        if (table == "qz_value_types_table" || table == "qz_internal_key_value_table" ||
            table.compare(0, 7, "sqlite_") == 0) {
            continue;
        }
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM \"" + table + "\"").c_str(), -1, &statement,
                           nullptr);
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0) {
            counts[table] = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return counts;
}

using benchfigures::median;
using benchfigures::parseList;

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{5000, 50000};
    int repetitions = 0;
    std::string replies = "library,notes";
    std::string profile;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--objects=", 10) == 0) {
            sizes = parseList(arg + 10);
        } else if (std::strncmp(arg, "--repetitions=", 14) == 0) {
            repetitions = std::atoi(arg + 14);
        } else if (std::strncmp(arg, "--replies=", 10) == 0) {
            replies = arg + 10;
        } else if (std::strncmp(arg, "--profile=", 10) == 0) {
            profile = arg + 10;
        } else if (std::strncmp(arg, "--slice=", 8) == 0) {
            QZInternal::SyncService::SetMergeSliceItems(
                static_cast<size_t>(std::strtoul(arg + 8, nullptr, 10)));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--objects=N,...] [--repetitions=N] [--replies=library,notes]"
                         " [--profile=library|notes] [--slice=N]\n",
                         argv[0]);
            return 2;
        }
    }
    char pattern[] = "/tmp/merge_bench.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string mergePath = std::string(dir) + "/merge.db";
    const std::string plainPath = std::string(dir) + "/plain.db";
    if (!profile.empty()) {
        int n = sizes.front();
        mergeRun(mergePath, profile == "notes" ? notesReply(n) : libraryReply(n));
        removeFiles(mergePath);
        rmdir(dir);
        return 0;
    }

    bool agreed = true;
    std::printf(
        "merge / plain sqlite3: ms per reply, median of interleaved repetitions after one "
        "warm-up run each; peak = growth of the peak resident set over both merges; cpu = the "
        "same medians of the CPU time used (other work on the core left out)\n\n");
    std::printf(
        "| reply | objects | store | merge ms | plain ms | merge/plain | merge peak MB | plain "
        "peak MB | merge cpu ms | plain cpu ms | cpu merge/plain |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (int n : sizes) {
        for (const char* kind : {"library", "notes"}) {
            if (("," + replies + ",").find(std::string(",") + kind + ",") == std::string::npos) {
                continue;
            }
            const std::vector<qzsync::SyncItem> items =
                std::strcmp(kind, "notes") == 0 ? notesReply(n) : libraryReply(n);
            int reps = repetitions > 0 ? repetitions : (n >= 50000 ? 3 : 5);
            mergeRun(mergePath, items);
            plainRun(plainPath, items);
            if (rowCounts(mergePath) != rowCounts(plainPath)) {
                agreed = false;
                std::fprintf(stderr, "%s, %d objects: the files hold different rows\n", kind, n);
                for (const auto& c : rowCounts(mergePath)) {
                    std::fprintf(stderr, "  merge %s %lld\n", c.first.c_str(), c.second);
                }
                for (const auto& c : rowCounts(plainPath)) {
                    std::fprintf(stderr, "  plain %s %lld\n", c.first.c_str(), c.second);
                }
            }
            std::vector<Elapsed> mergeEmpty, mergeFull, plainEmpty, plainFull;
            std::vector<double> mergePeak, plainPeak;
            for (int r = 0; r < reps; ++r) {
                for (int k = 0; k < 2; ++k) {
                    if ((k + r) % 2 == 0) {
                        Run run = mergeRun(mergePath, items);
                        mergeEmpty.push_back(run.empty);
                        mergeFull.push_back(run.full);
                        mergePeak.push_back(static_cast<double>(run.peakKb) / 1024);
                    } else {
                        Run run = plainRun(plainPath, items);
                        plainEmpty.push_back(run.empty);
                        plainFull.push_back(run.full);
                        plainPeak.push_back(static_cast<double>(run.peakKb) / 1024);
                    }
                }
            }
            const char* name = std::strcmp(kind, "notes") == 0 ? "notes" : "library objects";
            auto of = [](const std::vector<Elapsed>& runs, double Elapsed::*field) {
                std::vector<double> ms;
                for (const Elapsed& run : runs) {
                    ms.push_back(run.*field);
                }
                return median(ms);
            };
            double me = of(mergeEmpty, &Elapsed::wall), mf = of(mergeFull, &Elapsed::wall);
            double pe = of(plainEmpty, &Elapsed::wall), pf = of(plainFull, &Elapsed::wall);
            double ce = of(mergeEmpty, &Elapsed::cpu), cf = of(mergeFull, &Elapsed::cpu);
            double qe = of(plainEmpty, &Elapsed::cpu), qf = of(plainFull, &Elapsed::cpu);
            std::printf(
                "| %s | %d | empty | %.1f | %.1f | %.2f | %.0f | %.0f | %.1f | %.1f | %.2f |\n",
                name, n, me, pe, me / pe, median(mergePeak), median(plainPeak), ce, qe, ce / qe);
            std::printf("| %s | %d | full | %.1f | %.1f | %.2f | | | %.1f | %.1f | %.2f |\n", name,
                        n, mf, pf, mf / pf, cf, qf, cf / qf);
            std::fflush(stdout);
        }
    }
    removeFiles(mergePath);
    removeFiles(plainPath);
    rmdir(dir);
    if (!agreed) {
        std::fprintf(stderr, "the merge and the plain program wrote different rows\n");
        return 1;
    }
    return 0;
}
