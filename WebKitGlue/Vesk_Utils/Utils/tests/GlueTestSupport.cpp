/*
 * Builds the surroundings the application services' tests run in. GlueClient adds the glue's own
 * global state to the client fixture: SetUp chooses the database, StartGlue brings the client up,
 * and TearDown stops it if the test has not. The bundle makers lay out a reader on disk and make
 * it the main bundle, so later lookups start from it. The rest reads back stored analytics, holds
 * a file against deletion and ends leftover indexers.
 */
#include "GlueTestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "Applications.h"
#include "CryptoFactory.h"
#include "HelperBundle.h"
#include "Librarian.h"
#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "VeskP_CryptoSsl.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_Log.h"

namespace gluetest {

void GlueClient::SetUp() {
    ClientFixture::SetUp();
    // Only chosen here and used from StartGlue on, so a test can still point the client elsewhere
    // in between.
    params.databaseFolder = VeskU_GetApplicationDataFolderPath(true);
    params.databaseFile = g_strDatabaseName;
}

void GlueClient::TearDown() {
    StopGlue();
    ClientFixture::TearDown();
}

void GlueClient::StartGlue() {
    Start();
    QZClient::CryptoFactory::GetInstance()->setDefaultCrypto(VeskP_GetCryptoProvider());
    // Set last, so the glue does not turn to the client before it runs and has its cipher.
    g_bClientApiInitialized = true;
}

void GlueClient::StopGlue() {
    // Cleared before the client stops, so the glue's log lines no longer go to it. The check of
    // started lets TearDown call this again after a test has.
    g_bClientApiInitialized = false;
    if (started) {
        Stop();
    }
}

void GlueClient::SignIn(const std::string& email) {
    SetKey("email", email);
    // The user's folder is cached, so without this the previous user's would still be returned.
    VeskU_ClearUserLibraryFolderCache();
}

std::string GlueClient::DatabasePath() const {
    return params.databaseFolder + params.databaseFile;
}

void ReaderBundle::Write(const std::string& relative, const std::string& text) const {
    platformtest::WriteTree(html, relative, text);
}

ReaderBundle MakeReaderBundle(const std::string& name) {
    platformtest::ReaderFixture fixture =
        platformtest::MakeReaderFixture(qztest::MakeTempDir("bundle"), name);
    platformtest::UseMainBundle(fixture.reader);
    ReaderBundle b;
    b.bundle = fixture.reader;
    b.html = fixture.reader + "/Contents/Resources/ostrand";
    b.corvina = fixture.corvina;
    return b;
}

bool AnalyticsContain(const std::string& text) {
    for (const std::string& record : StoredAnalytics()) {
        if (record.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> StoredAnalytics() {
    QZInternal::RowsMap rows;
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    lib->GetAnalytics(rows);
    // Gives back the reference from getInstance; the rows are held in the local map and are read
    // afterwards.
    lib->release();
    std::vector<std::string> values;
    for (const auto& row : rows) {
        values.push_back(row.second.at("value"));
    }
    return values;
}

namespace {

bool setImmutable(const std::string& file, bool on) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // The flags are written only if they could be read; otherwise the zero above would wipe the
    // file's other flags.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Undeletable::Undeletable(const std::string& file) : m_file(file) {
    // Deleting a file needs write permission on its folder, not on the file. Root passes over
    // permissions, so for root the file itself is made immutable.
    if (::geteuid() != 0) {
        m_made = ::chmod(VeskP_PathOnlyFromFullPath(file).c_str(), 0500) == 0;
    } else {
        m_made = m_immutable = setImmutable(file, true);
    }
}

void Undeletable::release() {
    if (!m_made) {
        return;
    }
    if (m_immutable) {
        setImmutable(m_file, false);
    } else {
        ::chmod(VeskP_PathOnlyFromFullPath(m_file).c_str(), 0700);
    }
    // Makes a second call do nothing, as when the destructor follows an explicit release.
    m_made = false;
}

ReaderWithIndexer MakeReaderWithIndexer(const std::string& dir,
                                        const std::vector<std::string>& indexerArguments) {
    ReaderWithIndexer r;
    // The process id makes the name unique, and the indexer's id is built from it, so EndIndexers
    // does not end another test process's indexer.
    std::string name = "Reader" + std::to_string(::getpid());
    r.bundle = qztest::MakeHelperBundle(dir, name, qztest::UniqueBundleId("reader"));
    r.indexerId = GetIndexerBundleIdPrefix() + name;
    std::string list = "<key>QzTestArguments</key><array>";
    for (const std::string& a : indexerArguments) {
        list += "<string>" + a + "</string>";
    }
    list += "</array>\n";
    r.corvina =
        qztest::MakeHelperBundle(r.bundle + "/Contents/Resources", "Corvina", r.indexerId, list);
    platformtest::UseMainBundle(r.bundle);
    return r;
}

void EndIndexers(const std::string& indexerId) {
    // Asks afresh each round, so a copy started meanwhile is ended too. 500 rounds of 10 ms bound
    // the wait to about five seconds plus the scans.
    for (int i = 0; i < 500; ++i) {
        auto running = QZPlatform::RunningApplications(indexerId);
        if (running.empty()) {
            return;
        }
        for (const auto& app : running) {
            QZPlatform::ForceTerminateApplication(app.pid);
        }
        ::usleep(10000);
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A line end at the end of the text adds no empty line: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace gluetest
