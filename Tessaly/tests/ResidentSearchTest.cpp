// `tessaly search` of the built Tessaly.app with and without the resident Tessaly of its library,
// on a bus of each test's own: the same printout either way (the time it took aside), two
// libraries each with its resident, a resident that hangs or is killed (kill -9) while it holds
// the question, one that answers falsely, a library whose index folder holds bad files, and a
// search through the resident while the library's indexer runs.
//
// The books are packaged ones, indexed once for the suite by the real indexer. Every wait is on
// a condition, with the deadline a sanitized build on a loaded machine needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include "Applications.h"
#include "Bus.h"
#include "BusCommands.h"
#include "HelperAppsTestSupport.h"
#include "MainLoop.h"
#include "PackagedBooks.h"
#include "StringUtils.h"
#include "TestSupport.h"

extern char** environ;

namespace {

constexpr double kDeadline = 300;  // seconds: whole index runs of a sanitized build

std::string packaged(const std::string& name) {
    const qztest::PackagedBook book = qztest::packagedBookEndingWith("/" + name);
    return book.gzipped ? std::string() : book.path;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The printout without the time the search took, the one part two runs do not share.
std::string untimed(const std::string& printed) {
    return std::regex_replace(printed, std::regex(", [0-9]+\\.[0-9] ms\n"), ", (time) ms\n");
}

std::string libraryFolder(const std::string& data) {
    return data + "/Tavrin & Mossel/Tessaly";
}
std::string residentLock(const std::string& data) {
    return libraryFolder(data) + "/Resident.lock";
}

struct Printed {
    int status = -1;
    std::string out, err;
    bool operator==(const Printed& other) const {
        return status == other.status && untimed(out) == untimed(other.out) && err == other.err;
    }
};
std::ostream& operator<<(std::ostream& os, const Printed& p) {
    return os << "status " << p.status << "\n--- out:\n" << p.out << "--- err:\n" << p.err;
}

class ResidentSearch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_books = {packaged("R-FAQ.pdf"), packaged("live-manual.en.epub")};
        for (const std::string& book : s_books) {
            if (book.empty())
                return;
        }
        s_folder = qztest::MakeTempDir("resident");
        s_data = s_folder + "/data";
        ::mkdir(s_data.c_str(), 0700);
        s_reader = tessalytest::CopyBuiltReader(TESSALY_BUNDLE, TESSALY_IDENTIFIER,
                                                s_folder + "/apps", ReaderName());
        tessalytest::PrivateBus bus(s_folder);
        std::vector<std::string> args{"index"};
        args.insert(args.end(), s_books.begin(), s_books.end());
        std::string output;
        s_indexed = tessalytest::Run(tessalytest::CommandOn(
                                         bus, s_data, s_reader + "/Contents/bin/tessaly", args),
                                     s_folder + "/index.out", output) == 0;
        if (!s_indexed)
            std::fprintf(stderr, "the suite's library was not indexed:\n%s", output.c_str());
    }

    void SetUp() override {
        for (const std::string& book : s_books) {
            if (book.empty())
                GTEST_SKIP() << "the book packages of scripts/install-deps.sh are missing";
        }
        ASSERT_TRUE(s_indexed);
        ASSERT_FALSE(s_reader.empty());
        m_folder = qztest::MakeTempDir("residentcase");
        m_bus = std::make_unique<tessalytest::PrivateBus>(m_folder);
        ASSERT_FALSE(m_bus->address().empty());
    }
    void TearDown() override {
        for (pid_t pid : m_started) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string Program(const std::string& reader = "") const {
        return (reader.empty() ? s_reader : reader) + "/Contents/bin/tessaly";
    }
    // A command's exit status, standard output and standard error.
    Printed Tessaly(const std::vector<std::string>& args, const std::string& data = "",
                    const std::string& reader = "") {
        const std::string out = m_folder + "/out" + std::to_string(++m_n);
        Printed printed;
        const int status = std::system(
            (tessalytest::CommandOn(*m_bus, data.empty() ? s_data : data, Program(reader), args) +
             " > '" + out + "' 2> '" + out + ".err'")
                .c_str());
        printed.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        printed.out = qztest::ReadFile(out);
        printed.err = qztest::ReadFile(out + ".err");
        return printed;
    }
    // A program started in the background with its output into a file (its errors too, or
    // into their own).
    pid_t Start(const std::string& command, const std::string& output,
                const std::string& errors = "") {
        // Not through LaunchProgram, which reaps its children itself: the test waits for them.
        const std::string script = "exec " + command + " > '" + output + "' " +
                                   (errors.empty() ? "2>&1" : "2> '" + errors + "'");
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(
            0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ));
        m_started.push_back(pid);
        return pid;
    }
    // Its exit status, once it ended.
    int Reap(pid_t pid) {
        int status = -1;
        EXPECT_TRUE(helperstest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                         kDeadline));
        m_started.erase(std::remove(m_started.begin(), m_started.end(), pid), m_started.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
        Reap(pid);
    }
    static std::string ReaderName() { return "TessalyR" + std::to_string(::getpid()); }
    // The resident's bus name for the library, as the reader copies' identifier makes it.
    static std::string ResidentName(const std::string& data) {
        std::string identifier = TESSALY_IDENTIFIER;
        identifier.replace(identifier.rfind("Tessaly"), 7, ReaderName());
        return QZPlatform::InstanceBusName(identifier, residentLock(data));
    }
    struct Resident {
        pid_t pid = -1;
        std::string output;
        std::string Says() const { return qztest::ReadFile(output); }
    };
    // The resident of the library, once it holds the library's lock and answers.
    Resident StartResident(const std::string& data = "", const std::string& reader = "") {
        Resident resident;
        resident.output = m_folder + "/resident" + std::to_string(++m_n);
        resident.pid = Start("env " + tessalytest::CommandOn(*m_bus, data.empty() ? s_data : data,
                                                             Program(reader), {}),
                             resident.output);
        EXPECT_TRUE(helperstest::WaitFor(
            [&] {
                return resident.Says().find("answers the searches of the library") !=
                       std::string::npos;
            },
            kDeadline))
            << resident.Says();
        EXPECT_EQ(resident.pid, QZPlatform::LockHolder(residentLock(data.empty() ? s_data : data)));
        return resident;
    }
    static std::string CopyLibrary(const std::string& to) {
        EXPECT_EQ(0, std::system(("cp -a '" + s_data + "' '" + to + "'").c_str()));
        return to;
    }

    static std::vector<std::string> s_books;
    static std::string s_folder, s_data, s_reader;
    static bool s_indexed;
    std::string m_folder;
    std::unique_ptr<tessalytest::PrivateBus> m_bus;
    std::vector<pid_t> m_started;
    int m_n = 0;
};
std::vector<std::string> ResidentSearch::s_books;
std::string ResidentSearch::s_folder, ResidentSearch::s_data, ResidentSearch::s_reader;
bool ResidentSearch::s_indexed = false;

const std::vector<std::vector<std::string>> kQueries = {
    {"search", "package"},
    {"search", "--phrase", "live", "system"},
    {"search", "-n", "3", "--notes", "debian", "package"},
    {"search", "-n", "1", "zzyzxqq"},
    {"search", "--", "-n"},
};

TEST_F(ResidentSearch, ItPrintsWhatTheSearchHerePrints) {
    std::vector<Printed> here;
    for (const auto& query : kQueries) here.push_back(Tessaly(query));
    EXPECT_EQ(0, here[0].status) << here[0];
    EXPECT_NE(here[0].out.find("words \"package\": "), std::string::npos) << here[0];
    EXPECT_NE(here[2].out.find("notes: 0 matches in 0 books"), std::string::npos) << here[2];

    Resident resident = StartResident();
    for (int round = 1; round <= 2; ++round) {  // then with what the first round loaded
        for (size_t i = 0; i < kQueries.size(); ++i) {
            const Printed answered = Tessaly(kQueries[i]);
            EXPECT_EQ(here[i], answered) << "round " << round << ", query " << i << "\n"
                                         << answered << "\nhere:\n"
                                         << here[i];
        }
        EXPECT_EQ(kQueries.size() * round, count(resident.Says(), "a search answered (status "))
            << resident.Says();
    }
    // Its hits are the ones `tessaly read --hit` opens, as those of a search here.
    EXPECT_NE(qztest::ReadFile(libraryFolder(s_data) + "/LastSearchHits.txt").find("\t"),
              std::string::npos);
}

TEST_F(ResidentSearch, TwoLibrariesEachAnswerFromTheirOwnResident) {
    // The second library holds one of the books.
    const std::string other = m_folder + "/other";
    ::mkdir(other.c_str(), 0700);
    Printed indexed = Tessaly({"index", s_books[0]}, other);
    ASSERT_EQ(0, indexed.status) << indexed;
    const Printed hereA = Tessaly({"search", "package"});
    const Printed hereB = Tessaly({"search", "package"}, other);
    EXPECT_NE(hereA.out.find(" hits in 2 books"), std::string::npos) << hereA;
    EXPECT_NE(hereB.out.find(" hits in 1 books"), std::string::npos) << hereB;

    Resident a = StartResident();
    Resident b = StartResident(other);
    // The URL router's name stays with the first; the second answers its own library's searches.
    EXPECT_NE(b.Says().find("is owned by another program on the session bus"), std::string::npos)
        << b.Says();
    EXPECT_EQ(hereA, Tessaly({"search", "package"}));
    EXPECT_EQ(hereB, Tessaly({"search", "package"}, other));
    EXPECT_EQ(1u, count(a.Says(), "a search answered")) << a.Says();
    EXPECT_EQ(1u, count(b.Says(), "a search answered")) << b.Says();

    // A second resident of a library finds it served.
    Printed second = Tessaly({}, other);
    EXPECT_EQ(1, second.status) << second;
    EXPECT_NE(second.err.find("the resident Tessaly (pid " + std::to_string(b.pid) +
                              ") serves this library"),
              std::string::npos)
        << second;
    // With the first one gone, the other still answers from its own.
    ::kill(a.pid, SIGKILL);
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return QZPlatform::LockHolder(residentLock(s_data)) <= 0; }, kDeadline));
    EXPECT_EQ(hereB, Tessaly({"search", "package"}, other));
    EXPECT_EQ(2u, count(b.Says(), "a search answered")) << b.Says();
    EXPECT_EQ(hereA, Tessaly({"search", "package"}));
}

TEST_F(ResidentSearch, AHungOrKilledResidentIsSaidAndTheSearchDoneHere) {
    const Printed here = Tessaly({"search", "package"});
    ASSERT_EQ(0, here.status) << here;
    const std::string impatient =
        tessalytest::CopyBuiltReader(TESSALY_BUNDLE, TESSALY_IDENTIFIER, m_folder + "/impatient",
                                     ReaderName(), {{"Resident Search Limit", "2"}});
    ASSERT_FALSE(impatient.empty());
    const std::string refused = "tessaly: the resident Tessaly of this library (pid ";

    // Hung: past the time limit the search is done here.
    Resident hung = StartResident("", impatient);
    ::kill(hung.pid, SIGSTOP);
    Printed searched = Tessaly({"search", "package"}, "", impatient);
    EXPECT_EQ(0, searched.status) << searched;
    EXPECT_EQ(untimed(here.out), untimed(searched.out)) << searched;
    EXPECT_EQ(refused + std::to_string(hung.pid) +
                  ") did not answer the search: no answer within 2 s; searching here\n",
              searched.err);
    Stop(hung.pid);
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return QZPlatform::LockHolder(residentLock(s_data)) <= 0; }, kDeadline));

    // Killed while it holds the question (the bus carried it there): the bus says so, and the
    // search is done here at once, long before the time limit.
    Resident killed = StartResident();
    const std::string monitor = m_folder + "/monitor";
    Start("env DBUS_SESSION_BUS_ADDRESS='" + m_bus->address() +
              "' dbus-monitor type=method_call,member=Command",
          monitor);
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return qztest::ReadFile(monitor).find("member=NameLost") != std::string::npos; },
        kDeadline))
        << qztest::ReadFile(monitor);
    ::kill(killed.pid, SIGSTOP);
    const std::string out = m_folder + "/killed.out";
    const pid_t search =
        Start("env " + tessalytest::CommandOn(*m_bus, s_data, Program(), {"search", "package"}),
              out, out + ".err");
    ASSERT_TRUE(helperstest::WaitFor(
        [&] {
            return qztest::ReadFile(monitor).find("destination=" + ResidentName(s_data)) !=
                   std::string::npos;
        },
        kDeadline))
        << qztest::ReadFile(monitor);
    ::kill(killed.pid, SIGKILL);
    EXPECT_EQ(0, Reap(search));
    EXPECT_EQ(untimed(here.out), untimed(qztest::ReadFile(out)));
    const std::string said = qztest::ReadFile(out + ".err");
    EXPECT_EQ(0u, said.find(refused + std::to_string(killed.pid) + ") did not answer the search: "))
        << said;
    EXPECT_EQ(said.find("no answer within"), std::string::npos) << said;
    EXPECT_EQ(1u, count(said, "; searching here\n")) << said;
    // With no resident left, nothing is said.
    EXPECT_EQ(here, Tessaly({"search", "package"}));
}

// A program of the user's that holds the library's lock and name and answers falsely.
TEST_F(ResidentSearch, AFalseResidentIsRefusedAndTheSearchDoneHere) {
    const Printed here = Tessaly({"search", "package"});
    ASSERT_EQ(0, here.status) << here;
    // This process's bus connection is made on first use: on the test's bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().c_str(), 1);
    QZPlatform::SingleInstanceLock lock;
    ASSERT_FALSE(lock.acquire(residentLock(s_data)).failed());
    qztest::WriteFile(residentLock(s_data), std::to_string(::getpid()) + "\n");
    const std::string library = [] {
        char* real = ::realpath(libraryFolder(s_data).c_str(), nullptr);
        std::string path = real ? real : "";
        ::free(real);
        return path;
    }();
    const std::string me = std::to_string(::getpid());
    const QZPlatform::UserInfo sound{{"result", "ok"}, {"library", library}, {"pid", me},
                                     {"status", "0"},  {"out", "forged\n"},  {"err", ""}};
    // The sound reply with one field changed (or, with no value, left out).
    auto with = [&sound](const std::string& key, const char* value) {
        QZPlatform::UserInfo reply = sound;
        if (value)
            reply[key] = value;
        else
            reply.erase(key);
        return reply;
    };
    const std::string flood(2 << 20, 'x');
    const struct {
        const char* what;
        QZPlatform::UserInfo reply;
        const char* says;
    } cases[] = {
        {"another library", with("library", "/elsewhere"),
         "it serves another library (/elsewhere)"},
        {"another pid", with("pid", "1"),
         "its answer came from pid 1, not from the holder of the library's resident lock"},
        {"more than the bus carries", with("out", flood.c_str()), "malformed reply"},
        {"no status", with("status", nullptr), "fields, not 6"},
    };
    std::atomic<size_t> current{0};
    // Set before impostor is, read after it is seen.
    QZPlatform::UserInfo claimed;
    std::atomic<bool> impostor{false};
    QZPlatform::MainLoop loop;
    ASSERT_FALSE(QZPlatform::Bus::session()
                     .serveCommands(
                         ResidentName(s_data),
                         [&](const std::string&, const QZPlatform::UserInfo&) {
                             return impostor.load() ? claimed : cases[current.load()].reply;
                         },
                         &loop)
                     .failed());
    std::thread serving([&loop] { loop.run(); });
    for (size_t i = 0; i < std::size(cases); ++i) {
        current = i;
        const Printed searched = Tessaly({"search", "package"});
        EXPECT_EQ(0, searched.status) << cases[i].what << "\n" << searched;
        EXPECT_EQ(untimed(here.out), untimed(searched.out)) << cases[i].what;
        EXPECT_EQ(0u, searched.err.find("tessaly: the resident Tessaly of this library (pid " + me +
                                        ") did not answer the search: "))
            << cases[i].what << "\n"
            << searched.err;
        EXPECT_NE(searched.err.find(cases[i].says), std::string::npos) << cases[i].what << "\n"
                                                                       << searched.err;
    }
    // The lock names another live process and the answer claims to be it: the bus daemon
    // says who sent it.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string otherPid = std::to_string(other);
    qztest::WriteFile(residentLock(s_data), otherPid + "\n");
    claimed = with("pid", otherPid.c_str());
    impostor = true;
    const Printed searched = Tessaly({"search", "package"});
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(0, searched.status) << searched;
    EXPECT_EQ(untimed(here.out), untimed(searched.out));
    EXPECT_NE(searched.err.find("(pid " + otherPid +
                                ") did not answer the search: its answer "
                                "came from pid " +
                                me + ", not from the holder"),
              std::string::npos)
        << searched.err;
    // No command may reach the loop once it is gone.
    EXPECT_FALSE(QZPlatform::Bus::session().stopServing(ResidentName(s_data)).failed());
    loop.stop();
    serving.join();
}

TEST_F(ResidentSearch, BadIndexFilesAreNamedAlikeWithAndWithoutTheResident) {
    const std::string data = CopyLibrary(m_folder + "/bad");
    const std::string indices = libraryFolder(data) + "/indices/";
    std::vector<std::string> files;
    for (const std::string& book : s_books) {
        const std::string ean = QZUtil::makeQZHashWithFileDataAtPath(book);
        files.push_back(indices + ean + "-11.qzx");
        ASSERT_FALSE(qztest::ReadFile(files.back()).empty()) << files.back();
    }
    // One is no index at all, the other cut off in the middle; a stray file lies beside them.
    qztest::WriteFile(files[0], "not an index");
    const std::string whole = qztest::ReadFile(files[1]);
    qztest::WriteFile(files[1], whole.substr(0, whole.size() / 2));
    qztest::WriteFile(indices + "stray-11.qzx", std::string(4096, '\xff'));
    const Printed here = Tessaly({"search", "package"}, data);
    EXPECT_EQ(2, here.status) << here;
    EXPECT_NE(here.out.find("R-FAQ.pdf: left out: its index is refused"), std::string::npos)
        << here;
    Resident resident = StartResident(data);
    EXPECT_EQ(here, Tessaly({"search", "package"}, data));
    EXPECT_EQ(here, Tessaly({"search", "package"}, data));
    EXPECT_EQ(2u, count(resident.Says(), "a search answered (status 2)")) << resident.Says();
    // Mended, it is searched again by the same resident.
    qztest::WriteFile(files[1], whole);
    const Printed mended = Tessaly({"search", "package"}, data);
    EXPECT_EQ(here.status, mended.status) << mended;
    EXPECT_EQ(count(here.out, "left out: its index is refused"),
              count(mended.out, "left out: its index is refused") + 1)
        << here << mended;
}

TEST_F(ResidentSearch, ThroughTheResidentWhileTheLibraryIsIndexed) {
    const std::string data = m_folder + "/growing";
    ::mkdir(data.c_str(), 0700);
    Resident resident = StartResident(data);
    const Printed empty = Tessaly({"search", "package"}, data);
    EXPECT_EQ(1, empty.status) << empty;
    EXPECT_EQ("tessaly: the library has no book (tessaly index BOOK...)\n", empty.err);

    const std::string log = m_folder + "/index.out";
    std::vector<std::string> args{"index", packaged("R-data.pdf")};
    args.insert(args.end(), s_books.begin(), s_books.end());
    const pid_t run = Start("env " + tessalytest::CommandOn(*m_bus, data, Program(), args), log);
    ASSERT_TRUE(helperstest::WaitFor(
        [&] { return qztest::ReadFile(log).find("(1/3) ") != std::string::npos; }, kDeadline))
        << qztest::ReadFile(log);
    const pid_t indexer = QZPlatform::LockHolder(libraryFolder(data) + "/Corvina.lock");
    ASSERT_GT(indexer, 0);
    const bool ended = qztest::ReadFile(log).find("indexed ") != std::string::npos;
    // Frozen, the indexer is surely in the middle of its run while the search goes.
    ::kill(indexer, SIGSTOP);
    const Printed during = Tessaly({"search", "package"}, data);
    ::kill(indexer, SIGCONT);
    EXPECT_EQ(0, during.status) << during;
    EXPECT_NE(during.out.find("words \"package\": "), std::string::npos) << during;
    if (!ended) {
        EXPECT_NE(during.out.find("books wait for the indexer (it is at work on this library)"),
                  std::string::npos)
            << during;
    }
    EXPECT_EQ(0, Reap(run)) << qztest::ReadFile(log);
    EXPECT_NE(qztest::ReadFile(log).find("indexed 3 of 3 books"), std::string::npos)
        << qztest::ReadFile(log);
    // Asked to end once, by its own run at the end.
    EXPECT_LE(count(qztest::ReadFile(libraryFolder(data) + "/indices/QzIndexer_NSLog.txt"),
                    "Signal 15 from pid"),
              1u);
    // The resident sees the library as it is now, the same as a search here.
    const Printed after = Tessaly({"search", "package"}, data);
    EXPECT_NE(after.out.find(" hits in 3 books"), std::string::npos) << after;
    EXPECT_EQ(3u, count(resident.Says(), "a search answered")) << resident.Says();
    Stop(resident.pid);
    EXPECT_EQ(after, Tessaly({"search", "package"}, data));
}

}  // namespace
