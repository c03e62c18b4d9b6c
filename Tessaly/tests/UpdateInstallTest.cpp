// `tessaly update` with the real updater inside a reader bundle whose program is tessaly: the
// user's "ok" on standard input installs the signed package from the loopback update site over
// TLS, and the new reader is started.
#include <sys/wait.h>

#include <cstdlib>

#include "FarrowFixture.h"
#include "TestSupport.h"

namespace farrowtest {

class TessalyUpdate : public FarrowFixture {};

TEST_F(TessalyUpdate, OkFromTheUsersInputInstallsTheSignedPackage) {
    makeParent();
    // The parent's program becomes the reader stand-in of the tree (its name kept).
    helperstest::CopyFile(TESSALY_PROGRAM, m_parent + "/Contents/bin/qzreader_standin");
    serveList({UpdateEntry("3.3")});
    servePackage(package(newParentTree("3.3")));

    helperstest::Child update(m_parent + "/Contents/bin/qzreader_standin", {"update"});
    // The updater asks the running reader (this very command) to quit before it replaces it.
    update.writeLine("ok");
    update.wait(120);
    std::string version;
    pid_t restarted = -1;
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return helperstest::AnswersOnBus(m_identifier, &restarted, &version); }, 120));
    EXPECT_EQ(version, "3.3");
    EXPECT_TRUE(helperstest::RecordHas(m_record, "start " + std::to_string(restarted) + " 3.3"));
}

TEST_F(TessalyUpdate, AnUpdateListThatCannotBeFetchedIsSaidAndFails) {
    makeParent();
    helperstest::CopyFile(TESSALY_PROGRAM, m_parent + "/Contents/bin/qzreader_standin");
    // The site serves no list.
    const std::string err = qztest::MakeTempDir("update") + "/err";
    const std::string command =
        "'" + m_parent + "/Contents/bin/qzreader_standin' update 2> '" + err + "' < /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_NE(qztest::ReadFile(err).find("tessaly: the update list could not be fetched"),
              std::string::npos)
        << qztest::ReadFile(err);
}

}  // namespace farrowtest
