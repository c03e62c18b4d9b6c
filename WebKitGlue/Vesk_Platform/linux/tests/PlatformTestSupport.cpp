/*
 * Builds what the platform tests run against: an open store, a reader bundle with its indexer
 * nested inside, and files below a fixture root. The store and the main bundle belong to the whole
 * process, so two tests cannot hold different ones at once.
 */
#include "PlatformTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "Bundle.h"
#include "DataStore.h"
#include "HelperBundle.h"
#include "Librarian.h"
#include "TestSupport.h"
#include "VeskP_Paths.h"

namespace platformtest {

RealStore::RealStore() : m_path(qztest::MakeTempDir("store") + "/RezaVadiz.db") {
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    ReturnCode rc = lib->init(m_path);
    EXPECT_FALSE(rc.failed()) << rc.GetDescriptiveError();
    lib->release();
}

// The order counts: clearing and shutting down need the live instance, so the handle is released
// and both singletons are deleted only afterwards.
RealStore::~RealStore() {
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    lib->clear();
    lib->shutdown(false);
    lib->release();
    QZInternal::Librarian::deleteInstance();
    QZInternal::DataStore::deleteInstance();
}

ReaderFixture MakeReaderFixture(const std::string& dir, const std::string& name,
                                const std::string& version, const std::string& build) {
    std::string extra = "<key>CFBundleVersion</key><string>" + version + "</string>\n";
    if (!build.empty()) {
        extra += "<key>Bundle build</key><string>" + build + "</string>\n";
    }
    ReaderFixture f;
    f.reader = qztest::MakeHelperBundle(dir, name, qztest::UniqueBundleId("reader"), extra);
    ::mkdir((f.reader + "/Contents/Resources/ostrand").c_str(), 0700);
    std::string parent = "<key>Parent Bundle Identifier</key><string>reader</string>\n";
    f.corvina = qztest::MakeHelperBundle(f.reader + "/Contents/Resources", "Corvina",
                                         GetIndexerBundleIdPrefix() + name, parent);
    return f;
}

void UseMainBundle(const std::string& path) {
    ::setenv("QZ_MAIN_BUNDLE", path.c_str(), 1);
    // Setting the variable alone does not change a main bundle that is already loaded; the reload
    // does.
    QZPlatform::Bundle::reloadMain();
}

void WriteTree(const std::string& root, const std::string& relative, const std::string& text) {
    std::string path = root + "/" + relative;
    ::mkdir(root.c_str(), 0700);
    // Makes each folder above the file. For "/t" and "a/b.txt" the search starts at 3, finds the
    // slash at 4 and makes "/t/a". An existing folder just makes mkdir fail, which is ignored, so
    // trees can share folders.
    for (size_t at = root.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at) {
        ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    qztest::WriteFile(path, text);
}

}  // namespace platformtest
