// The real sync service on a started client over a real store file, the "sync" command of the
// loopback double answered by the service model, and helpers to write rows as the user would
// and to read what the file holds.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "SyncModel.h"
#include "SyncService.h"

namespace synctest {

typedef std::map<std::string, std::string> Fields;

// Holds the model's next request until Release, so that a test acts while the request is out;
// later requests pass. Lives as long as the model answers requests for the test.
class RequestHold {
  public:
    explicit RequestHold(SyncModel& model);
    ~RequestHold();
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;

    // Waits (60 s at most) until the request is held.
    bool WaitUntilHeld();
    void Release();

  private:
    SyncModel& m_model;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_open = false;
};

class SyncFixture : public transporttest::ClientFixture {
  protected:
    void SetUp() override;

    QZInternal::SyncService& service() { return *QZInternal::SyncService::GetInstance(); }
    // One round on this thread.
    ReturnCode Round(unsigned int mask);
    // One round whose request the model holds while meanwhile runs: the user acts while the
    // request is out.
    ReturnCode RoundWithRequestHeld(unsigned int mask, const std::function<void()>& meanwhile);
    // Writes the fields as a user edit and commits it (stamped now).
    void Edit(const std::string& table, const std::string& uid, const Fields& fields);
    // Links a child row under a parent row and field.
    void Link(const std::string& parentTable, const std::string& parent,
              const std::string& childTable, const std::string& child, const std::string& field);
    // Marks the object deleted as the user would.
    void Delete(const std::string& table, const std::string& uid);
    // A column as the file holds it ("<NULL>" for NULL, "<none>" without such a row).
    std::string Stored(const std::string& table, const std::string& uid, const std::string& column);
    // A value of the "qz_internal" table as written, without the ".0" its number column adds.
    std::string Internal(const std::string& key);
    // The first column of each row a statement on the file returns.
    std::vector<std::string> Query(const std::string& sql);
    // Rows per table of the file.
    std::map<std::string, int> RowCounts();
    // Every object of the tables whose guid carries the prefix, with its columns (but the
    // identifiers and stamps the store makes) and what hangs below it, each as one text with
    // the prefix taken out, sorted.
    std::vector<std::string> Objects(const std::string& prefix,
                                     const std::vector<std::string>& tables = {
                                         "LibraryItemV2", "LibraryItemStateV2", "AnnotationV1",
                                         "BookMarkV1"});
    // Runs a statement on the file through a connection of the test's own; SQLite's code.
    int Exec(const std::string& sql);
    std::string DatabasePath() const;
    // Merges the items as a reply would, under the librarian lock and one transaction, and
    // commits what they stored.
    ReturnCode Merge(const std::vector<qzsync::SyncItem>& items);
    // The library change map as the merge left it.
    QZClient::LibraryChangeMap Changes();
    // Waits until the clock that stamps rows starts a new second.
    static void StartOfSecond();

    SyncModel model;
    transporttest::RecordingCallback callback;
};

// The (luid, action) pairs of a request's items.
std::vector<std::pair<std::string, int>> ItemsOf(const qzsync::SyncRequestV1& request);
// The category types of a request in order.
std::vector<int> CategoriesOf(const qzsync::SyncRequestV1& request);

}  // namespace synctest
