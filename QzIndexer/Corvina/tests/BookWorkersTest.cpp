// Book workers never start book workers: the marker every worker gets in its environment makes
// BookWorkers do the book in process instead, and a test program started as a worker ends at
// once instead of running its suite (and its workers) again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
