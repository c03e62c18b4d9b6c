// What each program supplies to the glue, recorded for the tests: the indexer's reports, the
// end of a free utterance, and open readers that make snapshots.
#include <map>
#include <memory>
#include <mutex>

#include "GlueTestSupport.h"
#include "TestSupport.h"
#include "VeskP_ImageSurface.h"
#include "VeskP_Speech.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_ReaderSnapshots.h"

// A reader reduced to its id, which is enough for lookups by id and for tagging a recorded
// snapshot call.
class VeskU_Reader {
  public:
    explicit VeskU_Reader(const std::string& id) : m_id(id) {}
    const std::string& id() const { return m_id; }

  private:
    std::string m_id;
};

namespace {

// Guards the three containers below. Every function here that touches them takes it, and the
// getters return copies, so a test can inspect a result while other threads go on recording.
std::mutex g_lock;
std::vector<gluetest::IndexerReport> g_reports;
std::map<std::string, std::unique_ptr<VeskU_Reader>> g_readers;
std::vector<gluetest::SnapshotCall> g_snapshots;

}  // namespace

void VeskUI_OnIndexerStatus(IndexerStatus status, const char* param) {
    std::lock_guard<std::mutex> hold(g_lock);
    // A null param becomes an empty string plus a false flag, so a test can still tell null from
    // "".
    g_reports.push_back({status, param ? param : "", param != nullptr});
}

void VeskUI_OnChatterboxDoneSpeaking() {}

VeskU_Reader* VeskU_FindOpenReader(const std::string& readerId) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = g_readers.find(readerId);
    // g_readers keeps ownership. The pointer is good only until CloseTestReaders() runs or
    // OpenTestReader() replaces the reader of the same id.
    return found == g_readers.end() ? nullptr : found->second.get();
}

bool VeskU_CreateReaderPageSnapshot(VeskU_Reader& reader, int page, const std::string& location,
                                    const std::string& offset, ImageType type,
                                    const std::string& path, VeskU_RectangleInfo* rect) {
    {
        // Recorded before any check, so refused calls are listed too. The inner scope releases the
        // lock before the slower drawing and file writing.
        std::lock_guard<std::mutex> hold(g_lock);
        g_snapshots.push_back({reader.id(), page, location, offset, type, path, rect != nullptr,
                               rect ? *rect : VeskU_RectangleInfo{0, 0, 0, 0}});
    }
    // Page -1 with an empty location names no place to draw, so the call fails and leaves no file.
    if (page == -1 && location.empty()) {
        return false;
    }
    // The picture takes the size of the rectangle: left 10, top 20, right 110, bottom 70 give 100
    // by 50. Without a rectangle it is 8 by 8, and an empty or inverted one is refused below.
    int width = rect ? rect->right - rect->left : 8;
    int height = rect ? rect->bottom - rect->top : 8;
    if (width <= 0 || height <= 0) {
        return false;
    }
    VeskP_ImageSurface surface(false, false, true, width, height);
    std::string png;
    if (!surface.getImage() || !surface.getImage()->encodePNG(png)) {
        return false;
    }
    qztest::WriteFile(path, png);
    return true;
}

namespace gluetest {

std::vector<IndexerReport> IndexerReports() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_reports;
}

void OpenTestReader(const std::string& id) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Opening an id again destroys the earlier reader of that id and puts a new one in its place.
    g_readers[id] = std::make_unique<VeskU_Reader>(id);
}

void CloseTestReaders() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_readers.clear();
}

std::vector<SnapshotCall> SnapshotCalls() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_snapshots;
}

}  // namespace gluetest
