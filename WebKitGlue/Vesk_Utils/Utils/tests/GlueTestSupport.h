// Shared helpers of the application services' tests: the cloud client on a real store file in
// the application-data folder with the platform cipher, against the transport's service double;
// a reader bundle with configuration files; and the recording host (the indexer's reports, open
// test readers that write small PNG snapshots).
#pragma once

#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "IndexerStatus.h"
#include "VeskP_Desktop.h"

namespace gluetest {

// The client on <A>/RezaVadiz.db; while it runs the glue logs to the client's log.
class GlueClient : public transporttest::ClientFixture {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the client, installs the platform cipher and marks the client as the glue's.
    void StartGlue();
    void StopGlue();
    // The local user's address (the store's plain "email" row).
    void SignIn(const std::string& email);
    std::string DatabasePath() const;
};

// A reader bundle in a folder of its own, made the main bundle; its HTML folder holds files
// written with Write.
struct ReaderBundle {
    std::string bundle;   // <dir>/<name>.app
    std::string html;     // its Contents/Resources/ostrand
    std::string corvina;  // its Contents/Resources/Corvina.app
    void Write(const std::string& relative, const std::string& text) const;
};
ReaderBundle MakeReaderBundle(const std::string& name);
// A reader bundle of a name no other test process uses, made the main bundle, with the helper
// program as its indexer Corvina; started without arguments, the helper takes these.
struct ReaderWithIndexer {
    std::string bundle;
    std::string corvina;
    std::string indexerId;
};
ReaderWithIndexer MakeReaderWithIndexer(const std::string& dir,
                                        const std::vector<std::string>& indexerArguments);
// Ends every running copy of the indexer by force and waits until none runs.
void EndIndexers(const std::string& indexerId);

// The analytics records stored so far (their JSON texts), in upload order.
std::vector<std::string> StoredAnalytics();
// Whether one of them holds the text.
bool AnalyticsContain(const std::string& text);

// Makes a file that cannot be deleted while held: its folder read-only, or, for root, the
// file immutable. made() is false where neither works.
class Undeletable {
  public:
    explicit Undeletable(const std::string& file);
    ~Undeletable() { release(); }
    bool made() const { return m_made; }
    void release();

  private:
    std::string m_file;
    bool m_made = false;
    bool m_immutable = false;
};

// Lines of a text file.
std::vector<std::string> Lines(const std::string& text);

// The recording host.
struct IndexerReport {
    IndexerStatus status;
    std::string param;
    bool hadParam;
};
std::vector<IndexerReport> IndexerReports();

struct SnapshotCall {
    std::string reader;
    int page;
    std::string location;
    std::string offset;
    ImageType type;
    std::string path;
    bool hasRect;
    VeskU_RectangleInfo rect;
};
// A test reader of that id is open: its snapshots write a PNG of the rectangle's size (8 x 8
// without one), and fail for page -1 without a location.
void OpenTestReader(const std::string& id);
void CloseTestReaders();
std::vector<SnapshotCall> SnapshotCalls();

}  // namespace gluetest
