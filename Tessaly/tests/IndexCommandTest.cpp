// `tessaly index` run as a program on a real session bus of its own (one reader to a session, as
// on a desktop), in a reader bundle whose indexer is a scripted one: books added where they lie,
// the progress lines in the indexer's order, a bad book named, a second run that adds nothing,
// an indexer that ends before its run finished.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "Applications.h"
#include "BusCommands.h"
#include "HelperAppsTestSupport.h"
#include "StringUtils.h"
#include "TestSupport.h"

namespace {

class IndexCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = qztest::MakeTempDir("index");
        m_data = m_folder + "/data";
        ::mkdir(m_data.c_str(), 0700);
        m_books = m_folder + "/books";
        ::mkdir(m_books.c_str(), 0700);
        m_name = "TessalyT" + std::to_string(::getpid()) + "N" + std::to_string(++s_count);
        m_bus = std::make_unique<tessalytest::PrivateBus>(m_folder);
        ASSERT_FALSE(m_bus->address().empty());
    }
    std::string AddBookFile(const std::string& name) {
        const std::string path = m_books + "/" + name;
        qztest::WriteFile(path, "book " + name);
        return QZUtil::makeQZHashWithFileDataAtPath(path);
    }
    // The reader bundle with the scripted indexer inside.
    void MakeReader(const std::string& script, const std::string& hangLimit = "1800") {
        m_reader = m_folder + "/" + m_name + ".app";
        helperstest::MakeProgramBundle(
            m_reader, TESSALY_PROGRAM,
            "<key>CFBundleIdentifier</key><string>org.example." + m_name +
                "-Mac-eVantor</string>\n<key>CFBundleName</key><string>" + m_name +
                "</string>\n<key>Hang Limit</key><string>" + hangLimit + "</string>\n");
        const std::string ostrand = m_reader + "/Contents/Resources/ostrand";
        ::mkdir(ostrand.c_str(), 0700);
        qztest::WriteFile(ostrand + "/config.xml", qztest::ReadFile(TESSALY_CONFIG));
        MakeIndexer(m_reader + "/Contents/Resources", script);
    }
    // A scripted indexer of this reader's identifier in the folder, reading the library copy
    // of the data folder (this reader's unless said); its statuses come one book after another,
    // as the settings say.
    std::string MakeIndexer(const std::string& folder, std::string script,
                            std::string data = std::string()) {
        const std::string bundle = folder + "/Corvina.app";
        for (size_t at = script.find('&'); at != std::string::npos; at = script.find('&', at + 1))
            script.replace(at, 1, "&amp;");
        helperstest::MakeProgramBundle(
            bundle, SCRIPTED_INDEXER_PROGRAM,
            "<key>CFBundleIdentifier</key><string>" QZ_BUNDLE_ID_PREFIX ".Corvina-" + m_name +
                "</string>\n<key>CFBundleName</key><string>Corvina</string>\n"
                "<key>Books At Once</key><string>1</string>\n"
                "<key>Indexer Script</key><string>" +
                script + "</string>\n<key>Indexer Library</key><string>" +
                (data.empty() ? m_data : data) +
                "/Tavrin &amp; Mossel/Tessaly/RezaVadiz_ForIndexing.db</string>\n");
        return bundle;
    }
    // Runs the index command; its output and exit status.
    int Index(const std::vector<std::string>& args, std::string& output) {
        std::vector<std::string> words{"index"};
        words.insert(words.end(), args.begin(), args.end());
        return tessalytest::Run(
            tessalytest::CommandOn(*m_bus, m_data, m_reader + "/Contents/bin/tessaly", words),
            m_folder + "/out", output);
    }

    static int s_count;
    std::string m_folder, m_data, m_books, m_name, m_reader;
    std::unique_ptr<tessalytest::PrivateBus> m_bus;
};
int IndexCommand::s_count = 0;

TEST_F(IndexCommand, ProgressInTheIndexersOrderAndABadBookNamed) {
    const std::string a = AddBookFile("alpha.pdf");
    const std::string bad = AddBookFile("broken.epub");
    qztest::WriteFile(m_books + "/notes.txt", "not a book");  // passed over in the folder
    MakeReader("from-library " + a + "\n1 - 0\n10 " + bad + " 0.05\nfail " + bad +
               " the book does not load: damaged archive: no end of central directory\n10 " + a +
               " 0.05\n7 " + a + " 0\n8 " + a + " 0.05\n3 " + a + " 0\n4 " + a +
               " 0.05\n2 - 0.05\n");
    std::string output;
    EXPECT_EQ(2, Index({"--open", bad, m_books}, output)) << output;
    // Each message once; no book named twice.
    EXPECT_EQ(
        "added alpha.pdf\n"
        "added broken.epub\n"
        "indexer started: 2 books in the library, 2 to index\n",
        output.substr(0, output.find("(1/2)")))
        << output;
    for (const char* line :
         {"(1/2) broken.epub: not indexed: the book does not load: damaged archive: no end of "
          "central directory (extras ",
          "(2/2) alpha.pdf: extras ", "indexed 1 of 2 books (0 already done, 1 failed, 0 waiting)",
          "    indexer has been terminated amicably\n"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
        EXPECT_EQ(output.find(line), output.rfind(line)) << line << " twice in\n" << output;
    }
    EXPECT_LT(output.find("(1/2)"), output.find("(2/2)"));
    EXPECT_EQ(output.find("notes.txt"), std::string::npos);

    // The failed book is tried again; a run over the other book alone ends well, and says
    // why the failed one still has no index.
    MakeReader("1 - 0\n2 - 0.05\n");
    EXPECT_EQ(0, Index({m_books + "/alpha.pdf"}, output)) << output;
    EXPECT_EQ(output.find("added "), std::string::npos) << output;
    EXPECT_NE(output.find("indexed 0 of 2 books (1 already done, 1 failed, 0 waiting)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("broken.epub: not indexed: the book does not load"), std::string::npos)
        << output;
    // Naming it makes it count.
    EXPECT_EQ(2, Index({m_books}, output)) << output;

    // A mistyped tab is refused and not kept.
    EXPECT_EQ(2, Index({"--open", "9789999999999", m_books + "/alpha.pdf"}, output)) << output;
    EXPECT_NE(output.find("--open 9789999999999: no book of the library has this identifier"),
              std::string::npos)
        << output;
    EXPECT_EQ(0, Index({m_books + "/alpha.pdf"}, output)) << output;
}

TEST_F(IndexCommand, AnIndexerThatEndsEarlyEndsTheRunWithTheReason) {
    const std::string ean = AddBookFile("gamma.pdf");
    MakeReader("from-library " + ean + "\n1 - 0\nexit\n");
    std::string output;
    EXPECT_EQ(3, Index({m_books}, output)) << output;
    EXPECT_NE(output.find("tessaly: the indexer ended before its run finished"), std::string::npos)
        << output;
}

TEST_F(IndexCommand, AHungIndexerIsStoppedNotADecoyAndTheRunEndsWithoutThatBook) {
    const std::string ean = AddBookFile("delta.pdf");
    // The indices folder, as the indexer makes it before its first book.
    const std::string indices = m_data + "/Tavrin & Mossel/Tessaly/indices";
    ASSERT_EQ(0, std::system(("mkdir -p '" + indices + "'").c_str()));
    const std::string pill = indices + "/" + ean + "___.txt";
    // Hangs after status 3 (TERM ignored) until the pill for the book exists.
    const std::string script = "from-library " + ean + "\n1 - 0\nif-missing " + pill + "\n3 " +
                               ean + " 0\nif-missing " + pill + "\nhang\n2 - 0.05\n";
    MakeReader(script, "1");
    // A program of the same identifier for another library.
    const std::string other = qztest::MakeTempDir("otherData");
    ASSERT_EQ(0, std::system(("mkdir -p '" + other + "/Tavrin & Mossel/Tessaly'").c_str()));
    const std::string decoy = MakeIndexer(qztest::MakeTempDir("decoy"), "hang\n", other);
    pid_t decoyPid = 0;
    ASSERT_FALSE(
        QZPlatform::LaunchProgram(decoy + "/Contents/bin/tessaly_scripted_indexer", {}, &decoyPid)
            .failed());
    std::string output;
    EXPECT_EQ(2, Index({m_books}, output)) << output;
    EXPECT_NE(output.find("(1/1) delta.pdf: stopped: the indexer hung on it\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("indexed 0 of 1 books (0 already done, 1 failed, 0 waiting)"),
              std::string::npos)
        << output;
    EXPECT_EQ(ean, qztest::ReadFile(pill));
    EXPECT_EQ(0, ::kill(decoyPid, 0)) << "the decoy runs on";
    ::kill(decoyPid, SIGKILL);
    ::waitpid(decoyPid, nullptr, 0);
}

}  // namespace
