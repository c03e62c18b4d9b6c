#include "FarrowFixture.h"

#include <sys/stat.h>

#include "HelperBundle.h"
#include "TestSupport.h"

namespace farrowtest {

transporttest::TestCertificates FarrowFixture::s_certificates;

// The second argument goes in as raw XML before the closing dict, so it must be whole key and
// value pairs; nothing is escaped.
std::string UpdateEntry(const std::string& version, const std::string& more) {
    return "<dict><key>CFBundleVersion</key><string>" + version +
           "</string><key>Update File Name</key><string>Update.zip</string>"
           "<key>Update App Name</key><string>Parent.app</string>" +
           more + "</dict>";
}

void FarrowFixture::SetUpTestSuite() {
    // GoogleTest calls this for each suite built on the fixture, but the certificates are one
    // static member, so they are made once per process.
    if (s_certificates.caFile.empty()) {
        s_certificates = transporttest::MakeTestCertificates(qztest::MakeTempDir("ca"));
    }
}

void FarrowFixture::SetUp() {
    m_settings = std::make_unique<transporttest::LoopbackSettings>();
    m_site.StartTls(s_certificates.serverCert, s_certificates.serverKey);
    m_folder = qztest::MakeTempDir("apps");
    m_record = m_folder + "/record";
    m_identifier = qztest::UniqueBundleId("Parent");
    m_fast.restartLaunchDelay = 0.1;
    m_fast.restartQuitDelay = 0.1;
    m_fast.installRestartDelay = 0.1;
    m_fast.exitCheckSeconds = 0.05;
    m_fast.afterExitSeconds = 0.05;
    m_fast.stopLimitSeconds = 30;  // a stand-in quits at once; this is for a loaded machine
}

void FarrowFixture::TearDown() {
    helperstest::KillAll(m_identifier);
    m_site.Stop();
}

std::string FarrowFixture::makeParent(const ParentSpec& spec) {
    std::string extra;
    if (!spec.build.empty()) {
        extra += "<key>Bundle build</key><string>" + spec.build + "</string>\n";
    }
    if (spec.appStore) {
        extra += "<key>AppStore build</key><true/>\n";
    }
    if (spec.ignoreTerm) {
        extra += "<key>StandIn Ignore TERM</key><string>YES</string>\n";
    }
    extra += "<key>CFBundleDisplayName</key><string>Parent Reader</string>\n";
    m_parent = helperstest::MakeStandInBundle(m_folder, "Parent", m_identifier, spec.version,
                                              m_record, extra);
    if (spec.config) {
        ::mkdir((m_parent + "/Contents/Resources/ostrand").c_str(), 0700);
        qztest::WriteFile(m_parent + "/Contents/Resources/ostrand/config.xml",
                          !spec.configText.empty() ? spec.configText
                                                   : "<appSettings><app><updateId value=\"" +
                                                         spec.updateId + "\"/><revId value=\"" +
                                                         spec.revId + "\"/></app></appSettings>\n");
    }
    std::string farrow = farrowBundle();
    helperstest::MakeProgramBundle(
        farrow, helperstest::FarrowProgram(),
        "<key>CFBundleIdentifier</key><string>" + m_identifier +
            ".Farrow</string>\n<key>Update App Name</key><string>Parent</string>\n"
            "<key>Updates URL Prefix</key><string>" +
            (spec.urlPrefix.empty() ? m_site.url("/updates") : spec.urlPrefix) +
            "</string>\n<key>Updates URL Suffix</key><string>mac</string>\n"
            "<key>Updates Plist</key><string>Updates.plist</string>\n"
            "<key>AppStore Plist</key><string>AppStore Updates.plist</string>\n"
            "<key>Updates CA File</key><string>" +
            s_certificates.caFile + "</string>\n");
    // Packages signed with m_key can be accepted because the updater finds the public half here.
    qztest::WriteFile(farrow + "/Contents/Resources/UpdateKey.pem", m_key.publicPem());
    return m_parent;
}

// Fits only a parent with updateId U1; for another identifier the list would be served where the
// delegate does not look.
std::string FarrowFixture::listPath(bool appStore) const {
    return appStore ? "/updates/U1/mac/AppStore%20Updates.plist" : "/updates/U1/mac/Updates.plist";
}

void FarrowFixture::serveList(const std::vector<std::string>& entries, bool appStore) {
    std::string items;
    for (const std::string& entry : entries) {
        items += entry;
    }
    transporttest::ScriptedReply reply;
    reply.headers = {{"Content-Type", "application/xml"}};
    reply.body = helperstest::PlistXml("<key>Updates</key><array>" + items + "</array>\n");
    m_site.Script(listPath(appStore), reply);
}

std::string FarrowFixture::newParentTree(const std::string& version,
                                         const std::string& identifier) {
    // A folder apart from m_folder, so the new tree does not show up beside the parent.
    std::string folder = qztest::MakeTempDir("new");
    helperstest::MakeStandInBundle(
        folder, "Parent", identifier.empty() ? m_identifier : identifier, version, m_record,
        "<key>CFBundleDisplayName</key><string>Parent Reader</string>\n");
    return folder + "/Parent.app";
}

std::string FarrowFixture::package(const std::string& tree, const std::string& appFolder) {
    return helperstest::MakeZip(helperstest::EntriesOfTree(tree, appFolder));
}

void FarrowFixture::servePackage(const std::string& zip, const std::string& signature) {
    transporttest::ScriptedReply body;
    body.body = zip;
    m_site.Script("/updates/U1/mac/Update.zip", body);
    // With an empty signature nothing is scripted for the .sig path, and a reply set there earlier
    // is not withdrawn.
    if (!signature.empty()) {
        transporttest::ScriptedReply sig;
        sig.body = signature;
        m_site.Script("/updates/U1/mac/Update.zip.sig", sig);
    }
}

std::unique_ptr<Farrow::FarrowAppDelegate> FarrowFixture::makeDelegate(
    const std::vector<std::string>& args) {
    Farrow::FarrowHost host;
    host.ownBundlePath = farrowBundle();
    host.arguments = args;
    host.loop = &m_loop;
    // The callback holds a pointer to this fixture, so the delegate must not outlive it.
    host.terminate = [this] {
        m_quit = true;
        m_loop.stop();
    };
    host.settings = m_fast;
    return std::make_unique<Farrow::FarrowAppDelegate>(host);
}

bool FarrowFixture::runUntil(const std::function<bool()>& condition, double seconds) {
    // Runs the loop in slices of 20 ms between looks at the condition, so work waiting on m_loop
    // goes on during the wait.
    return helperstest::WaitFor(condition, seconds, [this] { m_loop.runFor(0.02); });
}

std::string FarrowFixture::checkAndInstall(Farrow::FarrowAppDelegate& delegate) {
    delegate.applicationDidFinishLaunching();
    if (!delegate.window().isVisible() || !delegate.allowDownload()) {
        return "(no window with OK)";
    }
    delegate.choose("ok");
    // Ends on a quit, on either final heading, or on a failed transfer, which is known by OK being
    // back with no transfer running. A timeout is not reported here; the caller gets the heading
    // as it then stands.
    runUntil([&] {
        std::string title = delegate.downloadTitle();
        return m_quit || title == "Update Failed" || title == "Update Complete" ||
               (!delegate.isDownloading() && delegate.allowDownload());
    });
    return delegate.downloadTitle();
}

}  // namespace farrowtest
