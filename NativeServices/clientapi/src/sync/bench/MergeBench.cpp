// The first sync of a large library: one reply of 5,000 library objects (product record with
// two contributors, a title and an image pair) and one of 5,000 notes with their positions,
// merged into an empty store file and again into the full one, as a round merges and commits
// them. In the same run the same rows (and link rows) are written with plain sqlite3 prepared
// statements in one transaction, into an empty file and again over the full one (the children
// stored before deleted first, as the merge replaces them). Prints times and merge/plain.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GPBParser.h"
#include "Librarian.h"
#include "SyncService.h"
#include "community/CommunityList.pb.h"
#include "sync/sync.pb.h"
#include "sync/sync2.pb.h"

using QZInternal::Librarian;

namespace {

const int kObjects = 5000;
const int kRuns = 3;

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ean(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "978%010d", i);
    return text;
}

qzsync::SyncItem item(int category, const std::string& guid,
                      const google::protobuf::Message& payload) {
    qzsync::SyncItem out;
    out.set_categorytype(static_cast<qzsync::SyncCategoryType>(category));
    out.set_action(qzsync::ADD);
    out.set_guid(guid);
    out.set_modtime(1700000000000LL);
    payload.SerializePartialToString(out.mutable_data());
    return out;
}

std::vector<qzsync::SyncItem> libraryReply() {
    std::vector<qzsync::SyncItem> items;
    for (int i = 0; i < kObjects; ++i) {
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

std::vector<qzsync::SyncItem> notesReply() {
    std::vector<qzsync::SyncItem> items;
    for (int i = 0; i < kObjects; ++i) {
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
// The merge, as a round runs it: lock and transaction, merge, the sync-side commit.

double merge(const std::vector<qzsync::SyncItem>& items) {
    std::vector<const qzsync::SyncItem*> pointers;
    for (const qzsync::SyncItem& one : items) {
        pointers.push_back(&one);
    }
    double start = nowMs();
    {
        Librarian::LibrarianAutoLockAndTransaction store(true, true);
        QZInternal::SyncService::GetInstance()->HandleSyncItems(pointers.data(),
                                                                static_cast<int>(pointers.size()));
        store.getLib().commitSync();
        store.getLib().clear();
    }
    return nowMs() - start;
}

// ---------------------------------------------------------------------------------------------
// The peer: the rows of the same trees, identifiers assigned beforehand as the merge assigns
// them, written with prepared statements.

struct Row {
    std::string table;
    std::string uid;
    std::vector<std::pair<std::string, std::string>> columns;
};
struct Link {
    std::string parentTable, parent, field, childTable, child;
};
struct Flat {
    std::vector<Row> rows;
    std::vector<Link> links;
    // Children without identity, deleted before a second write: (table, uid).
    std::vector<std::pair<std::string, std::string>> replaced;
};

int g_fresh = 0;

void flatten(const KVTree& node, const std::string& parentUid, Flat& out, const Row* parent,
             const std::string& field) {
    Row row;
    row.table = node.m_name;
    if (node.m_attributes) {
        row.columns.assign(node.m_attributes->begin(), node.m_attributes->end());
    }
    auto attribute = [&node](const char* name) {
        if (!node.m_attributes || !node.m_attributes->count(name)) {
            return std::string();
        }
        return node.m_attributes->at(name);
    };
    bool identity = true;
    if (node.m_name == "LibraryProductV2") {
        row.uid = parentUid;
    } else if (node.m_name == "ContributorV1") {
        row.uid = attribute("lastName") + "@" + attribute("firstName") + "@" +
                  attribute("middleName") + "@" + attribute("role");
    } else if (!parent) {
        row.uid = attribute("qz_uid");
    } else {
        row.uid = "fresh-" + std::to_string(++g_fresh);
        identity = false;
    }
    if (parent) {
        out.links.push_back({parent->table, parent->uid, field, row.table, row.uid});
        if (!identity) {
            out.replaced.emplace_back(row.table, row.uid);
        }
    }
    out.rows.push_back(row);
    const Row stored = out.rows.back();
    if (node.m_children) {
        for (const auto& child : *node.m_children) {
            flatten(*child.second, stored.uid, out, &stored, child.first);
        }
    }
}

KVTree* treeOf(const google::protobuf::Message& message) {
    GPBParser parser;
    parser.ReadGPBMessage(message, nullptr, std::string());
    return parser.m_root;
}

void addRoot(KVTree* tree, const qzsync::SyncItem& one, Flat& out) {
    (*tree->m_attributes)["qz_uid"] = one.guid();
    (*tree->m_attributes)["guid"] = one.guid();
    (*tree->m_attributes)["qz_server_modtime"] = std::to_string(one.modtime());
    flatten(*tree, std::string(), out, nullptr, std::string());
    delete tree;
}

Flat flatRows(const std::vector<qzsync::SyncItem>& items) {
    Flat out;
    for (const qzsync::SyncItem& one : items) {
        if (one.categorytype() == qzsync::LIBRARYOBJECT) {
            qzsync::LibraryV2 book;
            book.ParsePartialFromString(one.data());
            KVTree* library = treeOf(book.library());
            (*library->m_attributes)["qz_ean"] = book.library().item().ean();
            addRoot(library, one, out);
            KVTree* state = treeOf(book.state());
            (*state->m_attributes)["qz_ean"] = book.state().ean();
            addRoot(state, one, out);
        } else {
            qzsync::AnnotationV1 note;
            note.ParsePartialFromString(one.data());
            addRoot(treeOf(note), one, out);
        }
    }
    return out;
}

class Plain {
  public:
    explicit Plain(const std::string& path) {
        sqlite3_open(path.c_str(), &m_db);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec(
            "CREATE TABLE IF NOT EXISTS links (id INTEGER PRIMARY KEY, p_name TEXT, p_id TEXT, "
            "p_fieldname TEXT, c_name TEXT, c_id TEXT)");
        exec("CREATE INDEX IF NOT EXISTS links_p ON links (p_id)");
        exec("CREATE INDEX IF NOT EXISTS links_c ON links (c_id)");
    }
    ~Plain() {
        for (auto& statement : m_statements) {
            sqlite3_finalize(statement.second);
        }
        sqlite3_close(m_db);
    }
    void exec(const std::string& sql) {
        sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Tables with every column the rows use, made untimed.
    void prepareTables(const Flat& flat) {
        std::map<std::string, std::map<std::string, bool>> columns;
        for (const Row& row : flat.rows) {
            for (const auto& column : row.columns) {
                columns[row.table][column.first] = true;
            }
        }
        for (const auto& table : columns) {
            std::string sql = "CREATE TABLE IF NOT EXISTS \"" + table.first +
                              "\" (id INTEGER PRIMARY KEY, qz_uid TEXT UNIQUE, qz_modified INTEGER";
            for (const auto& column : table.second) {
                if (column.first != "qz_uid") {
                    sql += ", \"" + column.first + "\" TEXT";
                }
            }
            exec(sql + ")");
        }
    }
    double write(const Flat& flat, const Flat* before) {
        double start = nowMs();
        exec("BEGIN");
        if (before) {
            for (const auto& old : before->replaced) {
                run("DELETE FROM \"" + old.first + "\" WHERE qz_uid = ?", {old.second});
                run("DELETE FROM links WHERE c_name = ? AND c_id = ?", {old.first, old.second});
            }
            for (const Link& link : before->links) {
                run("DELETE FROM links WHERE p_name = ? AND p_id = ? AND c_name = ? AND c_id = ?",
                    {link.parentTable, link.parent, link.childTable, link.child});
            }
        }
        for (const Row& row : flat.rows) {
            std::string sql = "INSERT OR REPLACE INTO \"" + row.table + "\" (qz_modified, qz_uid";
            std::string values = "?, ?";
            std::vector<std::string> binds{"1700000000000", row.uid};
            for (const auto& column : row.columns) {
                if (column.first == "qz_uid") {
                    continue;
                }
                sql += ", \"" + column.first + "\"";
                values += ", ?";
                binds.push_back(column.second);
            }
            run(sql + ") VALUES (" + values + ")", binds);
        }
        for (const Link& link : flat.links) {
            run("INSERT INTO links (p_name, p_id, p_fieldname, c_name, c_id) VALUES (?, ?, ?, ?, "
                "?)",
                {link.parentTable, link.parent, link.field, link.childTable, link.child});
        }
        exec("COMMIT");
        return nowMs() - start;
    }

  private:
    void run(const std::string& sql, const std::vector<std::string>& binds) {
        sqlite3_stmt*& statement = m_statements[sql];
        if (!statement) {
            sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr);
        }
        for (size_t i = 0; i < binds.size(); ++i) {
            sqlite3_bind_text(statement, static_cast<int>(i + 1), binds[i].data(),
                              static_cast<int>(binds[i].size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }

    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
};

void removeFiles(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        unlink((path + suffix).c_str());
    }
}

struct Times {
    double empty = 1e18;
    double full = 1e18;
};

Times timeMerge(const std::string& dir, const std::vector<qzsync::SyncItem>& items) {
    Times best;
    for (int run = 0; run < kRuns; ++run) {
        std::string path = dir + "/merge-" + std::to_string(run) + ".db";
        removeFiles(path);
        Librarian* lib = Librarian::getInstance();
        lib->init(path);
        QZInternal::SyncService::Start();
        best.empty = std::min(best.empty, merge(items));
        best.full = std::min(best.full, merge(items));
        QZInternal::SyncService::AbandonForTest();
        lib->clear();
        lib->shutdown(false);
        lib->release();
        removeFiles(path);
    }
    return best;
}

Times timePlain(const std::string& dir, const std::vector<qzsync::SyncItem>& items) {
    Times best;
    for (int run = 0; run < kRuns; ++run) {
        std::string path = dir + "/plain-" + std::to_string(run) + ".db";
        removeFiles(path);
        Flat first = flatRows(items);
        Flat second = flatRows(items);
        {
            Plain plain(path);
            plain.prepareTables(first);
            best.empty = std::min(best.empty, plain.write(first, nullptr));
            best.full = std::min(best.full, plain.write(second, &first));
        }
        removeFiles(path);
    }
    return best;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/merge_bench.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf(
        "%d objects per reply, best of %d runs; plain = sqlite3 prepared statements in "
        "one transaction\n\n",
        kObjects, kRuns);
    std::printf("| reply | store | merge ms | plain ms | merge/plain |\n|---|---|---|---|---|\n");
    const std::pair<const char*, std::vector<qzsync::SyncItem>> replies[] = {
        {"library objects", libraryReply()}, {"notes", notesReply()}};
    for (const auto& reply : replies) {
        Times merged = timeMerge(dir, reply.second);
        Times plain = timePlain(dir, reply.second);
        std::printf("| %s | empty | %.1f | %.1f | %.2f |\n", reply.first, merged.empty, plain.empty,
                    merged.empty / plain.empty);
        std::printf("| %s | full | %.1f | %.1f | %.2f |\n", reply.first, merged.full, plain.full,
                    merged.full / plain.full);
    }
    rmdir(dir);
    return 0;
}
