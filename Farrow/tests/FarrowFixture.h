// The updater in this process against the loopback update site over TLS, with a reader parent
// (the stand-in) made in the test's folder and the updater's bundle inside it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FarrowAppDelegate.h"
#include "HelperAppsTestSupport.h"
#include "HttpServiceDouble.h"
#include "MainLoop.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

namespace farrowtest {

struct ParentSpec {
    std::string version = "3.1.5";
    std::string build;            // "Bundle build"; empty: none
    bool appStore = false;        // "AppStore build"
    std::string updateId = "U1";  // config.xml's attributes
    std::string revId = "__REV_ID__";
    bool config = true;       // false: no config.xml
    std::string configText;   // when set: config.xml as it stands
    std::string urlPrefix;    // when set: the updater's "Updates URL Prefix"
    bool ignoreTerm = false;  // the stand-in ignores SIGTERM
};

// One entry of the update list, as XML dictionary entries.
std::string UpdateEntry(const std::string& version, const std::string& more = "");

class FarrowFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Makes the parent (in `folder`) with the updater's bundle inside; returns its path.
    std::string makeParent(const ParentSpec& spec = ParentSpec());
    std::string farrowBundle() const { return m_parent + "/Contents/Resources/Farrow.app"; }
    // The path of the update list of the parent as made.
    std::string listPath(bool appStore = false) const;
    void serveList(const std::vector<std::string>& entries, bool appStore = false);
    // The new bundle of the parent's identifier (version given), packaged as the update entry
    // names it, and served with its signature.
    std::string newParentTree(const std::string& version, const std::string& identifier = "");
    std::string package(const std::string& tree, const std::string& appFolder = "Parent.app");
    void servePackage(const std::string& zip, const std::string& signature);
    void servePackage(const std::string& zip) { servePackage(zip, m_key.sign(zip)); }

    std::unique_ptr<Farrow::FarrowAppDelegate> makeDelegate(const std::vector<std::string>& args = {
                                                                "farrow"});
    bool runUntil(const std::function<bool()>& condition, double seconds = 60);
    // Runs the check, then OK, then until the window's heading settles on an outcome.
    std::string checkAndInstall(Farrow::FarrowAppDelegate& delegate);

    static transporttest::TestCertificates s_certificates;
    transporttest::HttpServiceDouble m_site;
    std::unique_ptr<transporttest::LoopbackSettings> m_settings;
    helperstest::SigningKey m_key;
    QZPlatform::MainLoop m_loop;
    bool m_quit = false;
    std::string m_folder;
    std::string m_parent;
    std::string m_identifier;
    std::string m_record;
    Farrow::FarrowSettings m_fast;
};

}  // namespace farrowtest
