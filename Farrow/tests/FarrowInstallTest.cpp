// Installation with the stand-in as the parent: stopped, replaced, trashed, restarted; and every
// refusal that must leave the parent neither stopped nor touched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Applications.h"
#include "FarrowFixture.h"
#include "TestSupport.h"

namespace farrowtest {

namespace {

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// lstat and not stat: a symbolic link counts by itself, even when its target is missing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Lies outside m_folder, so what is moved here leaves the listing beside the parent. The tests
// that count two files here, or expect no files folder, need the Trash empty when they begin.
std::string trash() {
    return qztest::ProcessRoot() + "/data/Trash";
}

}  // namespace

class FarrowInstallTest : public FarrowFixture {
  protected:
    // The parent made and running, the list offering 3.3.
    pid_t startParent(const ParentSpec& spec = ParentSpec(), const std::string& list = "") {
        makeParent(spec);
        serveList({list.empty() ? UpdateEntry("3.3") : list});
        return helperstest::LaunchStandIn(m_parent, m_record);
    }
};

// The path of a good update: the running parent gets its TERM, its bundle is set aside as
// Parent_tmpOld.app and ends in the Trash, the new one takes its place and is started, and the
// updater quits.
TEST_F(FarrowInstallTest, ReplacesTheParentAndStartsItAgain) {
    pid_t old = startParent();
    ASSERT_GT(old, 0);
    // A copy left by an earlier attempt goes to the Trash first.
    std::string stale = m_folder + "/Parent_tmpOld.app";
    ::mkdir(stale.c_str(), 0700);
    qztest::WriteFile(stale + "/left", "earlier");
    servePackage(package(newParentTree("3.3")));

    auto delegate = makeDelegate();
    EXPECT_EQ(checkAndInstall(*delegate), "Update Complete") << delegate->downloadMessage();
    EXPECT_EQ(delegate->downloadMessage(), "Restarting Parent Reader");
    // The heading settles before the updater has to be finished, so the loop runs on until the
    // quit.
    ASSERT_TRUE(runUntil([&] { return m_quit; }));

    EXPECT_TRUE(helperstest::RecordHas(m_record, "term " + std::to_string(old)));
    EXPECT_FALSE(QZPlatform::IsProcessRunning(old));
    pid_t now = -1;
    std::string version;
    // The new process starts in its own time, so it is waited for. The bus gives the pid and
    // version of what runs, the plist below shows what lies on disk.
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return helperstest::AnswersOnBus(m_identifier, &now, &version); }, 60))
        << "back on the bus";
    EXPECT_NE(now, old);
    EXPECT_EQ(version, "3.3");
    EXPECT_NE(qztest::ReadFile(m_parent + "/Contents/Info.plist").find("<string>3.3</string>"),
              std::string::npos);
    struct stat program;
    ASSERT_EQ(::stat((m_parent + "/Contents/bin/qzreader_standin").c_str(), &program), 0);
    // The owner's execute bit has to come through the zip, or the new program could not be
    // started.
    EXPECT_TRUE(program.st_mode & S_IXUSR);

    // Beside the parent: nothing but what was there (the record files).
    EXPECT_EQ(namesIn(m_folder), (std::set<std::string>{"Parent.app", "record"}));
    std::set<std::string> trashed = namesIn(trash() + "/files");
    ASSERT_EQ(trashed.size(), 2u);
    // The stale copy went first and took the plain name.
    std::string staleInTrash = trash() + "/files/Parent_tmpOld.app";
    // The stale copy already holds the name Parent_tmpOld.app in the Trash, so the replaced
    // parent, set aside under the same name, gets a .2 before its extension.
    std::string oldInTrash = trash() + "/files/Parent_tmpOld.2.app";
    EXPECT_EQ(qztest::ReadFile(staleInTrash + "/left"), "earlier");
    EXPECT_NE(qztest::ReadFile(oldInTrash + "/Contents/Info.plist").find("3.1.5"),
              std::string::npos);
    EXPECT_NE(qztest::ReadFile(trash() + "/info/Parent_tmpOld.2.app.trashinfo")
                  .find("Path=" + m_folder + "/Parent_tmpOld.app"),
              std::string::npos);

    // The line shows one message at a time, so the earlier steps are found only among the recorded
    // values.
    std::vector<std::string> messages = delegate->window().valuesOf("downloadMessage");
    for (const char* step : {"Uncompressing update package", "Installing update package",
                             "Restarting Parent Reader"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), step), messages.end()) << step;
    }
}

// One parent runs through all the cases. Each must end with the same heading and message and leave
// the parent's process, its Info.plist and the names in its folder as they were.
TEST_F(FarrowInstallTest, ARefusedPackageLeavesTheParentAlone) {
    pid_t running = startParent();
    ASSERT_GT(running, 0);
    std::string tree = newParentTree("3.3");
    std::vector<helperstest::ZipEntry> good = helperstest::EntriesOfTree(tree, "Parent.app");
    // Adds one entry to an otherwise good package. The cases built with it carry a matching
    // signature, so the refusal has to come from the zip's contents and not from the signature.
    auto with = [&](helperstest::ZipEntry extra) {
        std::vector<helperstest::ZipEntry> entries = good;
        entries.push_back(extra);
        return helperstest::MakeZip(entries);
    };
    // Where the escaping entries aim. Staging folders lie beside the parent, so
    // Parent.app/../../victim, taken from inside one, climbs one level out of it and lands in
    // m_folder.
    std::string victim = m_folder + "/victim";
    struct Case {
        const char* name;
        std::string zip;
        std::string signature;  // "-": the zip's own; "": none served
        std::string entry;      // "": the usual one
    } cases[] = {
        {"a bad signature", helperstest::MakeZip(good), m_key.sign("something else"), ""},
        {"no signature", helperstest::MakeZip(good), "", ""},
        {"a short signature", helperstest::MakeZip(good), m_key.sign("x").substr(0, 63), ""},
        {"another identifier", package(newParentTree("3.3", m_identifier + "X")), "-", ""},
        // Validly signed, but not the release the list offers (3.3): an older one, the one
        // installed, and one the list does not name.
        {"an older version", package(newParentTree("3.1.4")), "-", ""},
        {"the installed version", package(newParentTree("3.1.5")), "-", ""},
        {"a version other than the list's", package(newParentTree("3.4")), "-", ""},
        {"a version with more parts", package(newParentTree("3.3.0.1")), "-", ""},
        {"no application folder", package(tree, "Other.app"), "-", ""},
        {"an application without its program",
         [&] {
             std::vector<helperstest::ZipEntry> entries;
             for (const auto& e : good) {
                 if (e.name.find("/Contents/bin/") == std::string::npos) {
                     entries.push_back(e);
                 }
             }
             return helperstest::MakeZip(entries);
         }(),
         "-", ""},
        {"\"Update App Name\" ..", helperstest::MakeZip(good), "-",
         "<dict><key>CFBundleVersion</key><string>3.3</string><key>Update File Name</key>"
         "<string>Update.zip</string><key>Update App Name</key><string>..</string></dict>"},
        {"\"Update App Name\" without .app", helperstest::MakeZip(good), "-",
         "<dict><key>CFBundleVersion</key><string>3.3</string><key>Update File Name</key>"
         "<string>Update.zip</string><key>Update App Name</key><string>Parent</string></dict>"},
        {"\"Update File Name\" with a folder", helperstest::MakeZip(good), "-",
         "<dict><key>CFBundleVersion</key><string>3.3</string><key>Update File Name</key>"
         "<string>../Update.zip</string><key>Update App Name</key><string>Parent.app</string>"
         "</dict>"},
        {"an entry ../victim", with({"Parent.app/../../victim", "x", 0100644}), "-", ""},
        {"an absolute entry", with({victim, "x", 0100644}), "-", ""},
        {"a backslash", with({"Parent.app\\..\\victim", "x", 0100644}), "-", ""},
        {"a symbolic link", with({"Parent.app/Contents/link", victim, 0120777}), "-", ""},
        {"a bomb",
         with({"Parent.app/Contents/Resources/zeros", std::string(8u << 20, '\0'), 0100644}), "-",
         ""},
        {"not a zip", std::string(3000, 'z'), "-", ""},
        {"a cut zip", helperstest::MakeZip(good).substr(0, 5000), "-", ""},
    };
    std::string info = qztest::ReadFile(m_parent + "/Contents/Info.plist");
    // Taken once before the cases, so something left behind by one of them would fail those after
    // it as well.
    std::set<std::string> beside = namesIn(m_folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_quit = false;
        serveList({c.entry.empty() ? UpdateEntry("3.3") : c.entry});
        // An earlier case has served a signature at this path, so a 404 is scripted over it;
        // scripting nothing would not take that reply away.
        if (c.signature.empty()) {
            transporttest::ScriptedReply missing;
            missing.status = 404;
            m_site.Script("/updates/U1/mac/Update.zip", [&] {
                transporttest::ScriptedReply r;
                r.body = c.zip;
                return r;
            }());
            m_site.Script("/updates/U1/mac/Update.zip.sig", missing);
        } else {
            servePackage(c.zip, c.signature == "-" ? m_key.sign(c.zip) : c.signature);
        }
        auto delegate = makeDelegate();
        EXPECT_EQ(checkAndInstall(*delegate), "Update Failed");
        EXPECT_EQ(delegate->downloadMessage(), "Error uncompressing update package");
        EXPECT_FALSE(delegate->isDownloading());
        EXPECT_FALSE(m_quit);

        pid_t answering = -1;
        // The same pid as at the start shows that the parent was not stopped and started again in
        // between.
        EXPECT_TRUE(helperstest::AnswersOnBus(m_identifier, &answering));
        EXPECT_EQ(answering, running) << "not stopped";
        EXPECT_EQ(qztest::ReadFile(m_parent + "/Contents/Info.plist"), info) << "not touched";
        EXPECT_EQ(namesIn(m_folder), beside) << "nothing left beside the parent";
        EXPECT_FALSE(exists(victim));
    }
    EXPECT_FALSE(helperstest::RecordHas(m_record, "term " + std::to_string(running)));
}

// Only a folder that carries this parent's name in the staging pattern and is not locked may go. A
// file of such a name, a name with another application in it and a folder in use all stay.
TEST_F(FarrowInstallTest, StaleStagingFoldersGoAtTheStart) {
    makeParent();
    serveList({UpdateEntry("3.1.5")});  // nothing to install: only the start runs
    const std::string stale = m_folder + "/.Parent.app.update-ABC123";
    const std::string held = m_folder + "/.Parent.app.update-HELD01";
    ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((stale + "/Parent.app").c_str(), 0700), 0);
    qztest::WriteFile(stale + "/Parent.app/whole-old-bundle", "x");
    ASSERT_EQ(::mkdir(held.c_str(), 0700), 0);
    qztest::WriteFile(m_folder + "/.Parent.app.update-FILE01", "not a folder");
    qztest::WriteFile(m_folder + "/.Other.app.update-ABC123", "another program's");
    // Another updater installs right now: its folder stays.
    int holder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    // The lock belongs to this open descriptor, so it holds against another open of the folder
    // even within the same process. It has to last until the checks are done, as closing the
    // descriptor releases it.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(held));
    EXPECT_TRUE(exists(m_folder + "/.Parent.app.update-FILE01"));
    EXPECT_TRUE(exists(m_folder + "/.Other.app.update-ABC123"));
    EXPECT_TRUE(exists(m_parent + "/Contents/Info.plist"));
    ::close(holder);
}

// The parent must have stopped before anything is replaced, so one that ignores TERM ends the
// update with the old bundle in place and the process still running.
TEST_F(FarrowInstallTest, AParentThatNeverQuitsFailsTheUpdate) {
    ParentSpec spec;
    spec.ignoreTerm = true;
    // Set before makeDelegate takes the settings; with the fixture's 30 s the test would wait that
    // long for the failure.
    m_fast.stopLimitSeconds = 1.0;
    pid_t running = startParent(spec);
    ASSERT_GT(running, 0);
    servePackage(package(newParentTree("3.3")));
    std::string info = qztest::ReadFile(m_parent + "/Contents/Info.plist");
    std::set<std::string> beside = namesIn(m_folder);

    auto delegate = makeDelegate();
    EXPECT_EQ(checkAndInstall(*delegate), "Update Failed");
    EXPECT_EQ(delegate->downloadMessage(), "Error stopping application: Parent did not quit (110)");
    EXPECT_TRUE(QZPlatform::IsProcessRunning(running));
    EXPECT_EQ(qztest::ReadFile(m_parent + "/Contents/Info.plist"), info);
    EXPECT_EQ(namesIn(m_folder), beside);
    // The old bundle goes to the Trash only after a stop that succeeded, so here not even its
    // files folder appears.
    EXPECT_FALSE(exists(trash() + "/files"));
}

// Two processes of one bundle share the identifier. Each gets its own TERM, the lower pid first,
// and only one copy comes back.
TEST_F(FarrowInstallTest, EveryRunningCopyIsStoppedInTurn) {
    pid_t first = startParent();
    pid_t second = helperstest::LaunchStandIn(m_parent, m_record);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    servePackage(package(newParentTree("3.3")));
    auto delegate = makeDelegate();
    EXPECT_EQ(checkAndInstall(*delegate), "Update Complete");
    ASSERT_TRUE(runUntil([&] { return m_quit; }));

    std::vector<std::string> terms;
    for (const std::string& line : helperstest::RecordLines(m_record)) {
        if (line.rfind("term ", 0) == 0) {
            terms.push_back(line);
        }
    }
    EXPECT_EQ(terms, (std::vector<std::string>{"term " + std::to_string(std::min(first, second)),
                                               "term " + std::to_string(std::max(first, second))}));
    // Waits for an answer on the bus before counting, as the restarted program may still be coming
    // up when the updater quits.
    ASSERT_TRUE(helperstest::WaitFor([&] { return helperstest::AnswersOnBus(m_identifier); }, 60));
    EXPECT_EQ(QZPlatform::RunningApplications(m_identifier).size(), 1u) << "started once";
}

// A required update leaves two ways out without installing: the end of input only quits the
// updater, while Cancel also stops the parent.
TEST_F(FarrowInstallTest, CancellingARequiredUpdateStopsTheParentClosingDoesNot) {
    pid_t running = startParent(ParentSpec(), UpdateEntry("3.3", "<key>IsForced</key><true/>"));
    ASSERT_GT(running, 0);
    auto closing = makeDelegate();
    closing->applicationDidFinishLaunching();
    ASSERT_TRUE(closing->forcedUpdate());
    closing->inputEnded();
    EXPECT_TRUE(m_quit);
    EXPECT_TRUE(QZPlatform::IsProcessRunning(running));

    m_quit = false;
    auto cancelling = makeDelegate();
    cancelling->applicationDidFinishLaunching();
    // The button of a required update reads Quit, yet the choice is still named Cancel, and its
    // capital letter makes no difference.
    cancelling->choose("Cancel");
    EXPECT_TRUE(m_quit);
    EXPECT_TRUE(helperstest::RecordHas(m_record, "term " + std::to_string(running)));
    EXPECT_TRUE(helperstest::WaitFor([&] { return !QZPlatform::IsProcessRunning(running); }, 30));
}

// The same choice as in the test before, but without IsForced it ends the updater alone.
TEST_F(FarrowInstallTest, AnOptionalUpdateCancelledLeavesTheParentRunning) {
    pid_t running = startParent();
    ASSERT_GT(running, 0);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    delegate->choose("cancel");
    EXPECT_TRUE(m_quit);
    EXPECT_TRUE(QZPlatform::IsProcessRunning(running));
}

}  // namespace farrowtest
