// Book workers never start book workers: the marker every worker gets in its environment makes
// BookWorkers do the book in process instead, and a test program started as a worker ends at
// once instead of running its suite (and its workers) again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BookWorkers.h"
#include "QzIndexer.h"
#include "TestSupport.h"

extern char** environ;

namespace {

// A worker command that only says it was started, with the marker it found, and ends.
Corvina::WorkerSettings recordingWorker(const std::string& record) {
    Corvina::WorkerSettings settings;
    settings.books = 2;
    settings.memoryBudget = uint64_t(1) << 40;
    settings.command = {"/bin/sh", "-c",
                        "echo \"started ${QZ_BOOK_WORKER:-none}\" >> '" + record + "'"};
    return settings;
}

// Runs one book through workers; answers the books done in this process.
std::vector<std::string> runOne(const Corvina::WorkerSettings& settings) {
    std::vector<std::string> inProcess;
    Corvina::BookWorkers workers(
        settings, [](IndexerStatus, const std::string&) {},
        [&inProcess](const std::string& ean, bool, std::vector<std::string>*) {
            inProcess.push_back(ean);
            return false;
        });
    workers.Run("9780000000001", false, 0, "");
    workers.Finish();
    return inProcess;
}

TEST(BookWorkerGuard, AWorkerStartsNoWorkersAndEveryWorkerCarriesTheMarker) {
    ::unsetenv(Corvina::kBookWorkerMarker);
    const std::string record = qztest::MakeTempDir("workers") + "/record";
    // Outside a worker, the worker is started, with the marker in its environment; it ends
    // without a word, so the book is done here after all.
    EXPECT_EQ(std::vector<std::string>{"9780000000001"}, runOne(recordingWorker(record)));
    EXPECT_EQ("started 1\n", qztest::ReadFile(record));
    // Inside one, none is started at all.
    ::setenv(Corvina::kBookWorkerMarker, "1", 1);
    EXPECT_EQ(std::vector<std::string>{"9780000000001"}, runOne(recordingWorker(record)));
    ::unsetenv(Corvina::kBookWorkerMarker);
    EXPECT_EQ("started 1\n", qztest::ReadFile(record));
}

// Started as a worker would be, this very program ends at once. Its filter names no test, so a
// guard that failed would run nothing rather than the suite.
TEST(BookWorkerGuard, ATestProgramStartedAsAWorkerEndsAtOnce) {
    struct Case {
        bool marker;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {true, {}, 127},
        {false, {"--book-worker", "0", "1"}, 127},
        {false, {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=NoSuchSuite.NoSuchTest"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            if (std::string(*entry).rfind(std::string(Corvina::kBookWorkerMarker) + "=", 0) != 0)
                environment.push_back(*entry);
        }
        if (c.marker)
            environment.push_back(std::string(Corvina::kBookWorkerMarker) + "=1");
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(126);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << (c.marker ? "marker" : "argument");
    }
}

}  // namespace

namespace {

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1200; ++i) {  // a minute
        if (condition())
            return true;
        ::usleep(50000);
    }
    return condition();
}

// A worker as a script: it says where it is (its own book and, ignored, another), reports a
// status, and ends its book once the test lets it; with `bad`, it writes a line nobody knows and
// waits as the sleep it becomes, which the kill that lets it go ends (no child of it is left
// holding the test's output open).
Corvina::WorkerSettings scriptedWorker(const std::string& go, bool bad) {
    Corvina::WorkerSettings settings;
    settings.books = 2;
    settings.memoryBudget = uint64_t(1) << 40;
    const std::string script = std::string("read -r kind ean <&$1\n") +
                               "echo \"P 9780000000099 index 1 2\" >&$2\n"
                               "echo \"P $ean thumbnails x 9\" >&$2\n"
                               "echo \"P $ean index 3 10\" >&$2\n"
                               "echo \"S 3 $ean\" >&$2\n"
                               "while [ ! -e '" +
                               go + "' ]; do sleep 0.05; done\n" +
                               (bad ? "echo \"Z $ean\" >&$2\nexec sleep 60\n" : "") +
                               "echo \"D $ean 1 0\" >&$2\n";
    settings.command = {"/bin/bash", "-c", script};
    return settings;
}

TEST(BookWorkerLines, ProgressAndStatusesOfTheWorkersOwnBookOnly) {
    ::unsetenv(Corvina::kBookWorkerMarker);
    for (bool bad : {false, true}) {
        const std::string go = qztest::MakeTempDir("go") + "/go";
        std::vector<std::string> statuses, inProcess;
        std::mutex mutex;
        Corvina::BookWorkers workers(
            scriptedWorker(go, bad),
            [&](IndexerStatus status, const std::string& ean) {
                std::lock_guard<std::mutex> lock(mutex);
                statuses.push_back(std::to_string(static_cast<int>(status)) + " " + ean);
            },
            [&](const std::string& ean, bool, std::vector<std::string>*) {
                inProcess.push_back(ean);
                return false;
            });
        workers.Run("9780000000001", false, 0, "");
        QzIndexer::WorkProgress work;
        ASSERT_TRUE(waitFor([&] { return workers.Work(&work) && work.task == "index"; }));
        EXPECT_EQ("9780000000001", work.ean);
        EXPECT_EQ(3.0, work.done);
        EXPECT_EQ(10.0, work.of);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !statuses.empty();
        }));
        qztest::WriteFile(go, "");
        const std::vector<QzIndexer::BookRunner::Outcome> outcomes = workers.Finish();
        ASSERT_EQ(1u, outcomes.size());
        EXPECT_EQ("9780000000001", outcomes[0].ean);
        // A worker that writes what nobody knows is let go: its book stays unfinished.
        EXPECT_EQ(!bad, outcomes[0].installed) << bad;
        EXPECT_TRUE(inProcess.empty());
        EXPECT_EQ(std::vector<std::string>{"3 9780000000001"}, statuses);
        EXPECT_FALSE(workers.Work(&work));
    }
}

// A book of no expectation in two workers as scripts: "T" says its page images' statuses at
// once (or, flooding, far too many; or ends without a word of its end), "X" its extras' after a
// while, its index's start, then waits for the line that lets it put the index in place.
Corvina::WorkerSettings splitWorkers(const std::string& images) {
    Corvina::WorkerSettings settings;
    settings.books = 2;
    settings.memoryBudget = uint64_t(1) << 40;
    settings.pageImagesBeside = true;
    const std::string script =
        std::string("read -r kind ean <&$1\n") + "if [ \"$kind\" = T ]; then\n" + images +
        "else\n"
        "  sleep 0.3; echo \"S 9 $ean\" >&$2; echo \"S 10 $ean\" >&$2; echo \"S 3 $ean\" >&$2\n"
        "  if read -r go <&$1 && [ \"$go\" = G ]; then\n"
        "    echo \"S 4 $ean\" >&$2; echo \"D $ean 1 0\" >&$2\n"
        "  else echo \"D $ean 0 0\" >&$2; fi\n"
        "fi\n";
    settings.command = {"/bin/bash", "-c", script};
    return settings;
}

TEST(BookWorkerLines, ABookInTwoWorkersIsRelayedInABooksOrder) {
    ::unsetenv(Corvina::kBookWorkerMarker);
    const std::string made =
        "  echo \"S 7 $ean\" >&$2; echo \"S 8 $ean\" >&$2\n"
        "  echo \"D $ean 0 0\" >&$2\n";
    const std::string flood =
        "  for i in $(seq 1 500); do echo \"S 7 $ean\" >&$2; done\n"
        "  echo \"S 8 $ean\" >&$2; echo \"D $ean 0 0\" >&$2\n";
    const std::string crash = "  echo \"S 7 $ean\" >&$2; exit 1\n";
    struct Case {
        const char* what;
        std::string images;
        bool installed;
        size_t most;  // statuses relayed at most
    } cases[] = {
        {"page images made", made, true, 6},
        {"a flood of statuses", flood, true, 40},
        {"page images' worker ends early", crash, false, 6},
    };
    for (const Case& c : cases) {
        std::vector<int> statuses;
        std::mutex mutex;
        std::vector<std::string> inProcess;
        Corvina::BookWorkers workers(
            splitWorkers(c.images),
            [&](IndexerStatus status, const std::string&) {
                std::lock_guard<std::mutex> lock(mutex);
                statuses.push_back(static_cast<int>(status));
            },
            [&](const std::string& ean, bool, std::vector<std::string>*) {
                inProcess.push_back(ean);
                return false;
            });
        workers.Run("9780000000001", false, 0, "");
        const std::vector<QzIndexer::BookRunner::Outcome> outcomes = workers.Finish();
        ASSERT_EQ(1u, outcomes.size()) << c.what;
        EXPECT_EQ(c.installed, outcomes[0].installed) << c.what;
        EXPECT_TRUE(inProcess.empty()) << c.what;
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LE(statuses.size(), c.most) << c.what;
        // Extras, page images, index: each status after those of the tasks before it.
        auto rank = [](int status) { return status >= 9 ? 0 : status >= 7 ? 1 : 2; };
        for (size_t i = 1; i < statuses.size(); ++i)
            EXPECT_LE(rank(statuses[i - 1]), rank(statuses[i])) << c.what << " at " << i;
        if (c.installed) {
            ASSERT_GE(statuses.size(), 6u) << c.what;
            EXPECT_EQ((std::vector<int>{9, 10}),
                      std::vector<int>(statuses.begin(), statuses.begin() + 2))
                << c.what;
            EXPECT_EQ((std::vector<int>{3, 4}),
                      std::vector<int>(statuses.end() - 2, statuses.end()))
                << c.what;
        } else {
            // Its index never got the word: the book ends as after a crash, without status 4.
            EXPECT_EQ(0, std::count(statuses.begin(), statuses.end(), 4)) << c.what;
        }
    }
}

}  // namespace
