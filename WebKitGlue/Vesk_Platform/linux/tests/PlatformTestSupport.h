// Shared helpers of the platform layer's tests: a real store on a fresh file, fixture bundles
// and fixture /sys trees.
#pragma once

#include <string>

namespace platformtest {

// Opens the local store on a new database file; shuts it down again when destroyed.
class RealStore {
  public:
    RealStore();
    ~RealStore();
    RealStore(const RealStore&) = delete;
    RealStore& operator=(const RealStore&) = delete;
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

struct ReaderFixture {
    std::string reader;   // <dir>/<Name>.app
    std::string corvina;  // <reader>/Contents/Resources/Corvina.app
};
// A reader bundle with "CFBundleVersion" (and "Bundle build" when not empty), an ostrand
// folder, and its indexer bundle (identifier: the indexer prefix and the reader's name).
ReaderFixture MakeReaderFixture(const std::string& dir, const std::string& name,
                                const std::string& version = "2.5.1",
                                const std::string& build = "123");
// Makes the process's main bundle the one at the path (as QZ_MAIN_BUNDLE would at start).
void UseMainBundle(const std::string& path);

// Writes a file below a fixture root, making its folders.
void WriteTree(const std::string& root, const std::string& relative, const std::string& text);

}  // namespace platformtest
