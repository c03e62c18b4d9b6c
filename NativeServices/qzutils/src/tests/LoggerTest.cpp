#include "Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using QZUtil::Logger;
using namespace QZUtil;

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no CRLF>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The message part of a line: what follows the header's function bracket.
std::string messageOf(const std::string& line) {
    std::string::size_type at = line.find("] ", line.rfind("] [") + 3);
    return at == std::string::npos ? line : line.substr(at + 2);
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { path = qztest::MakeTempDir("log") + "/test.log"; }
    void TearDown() override { Logger::shutdownLoggerInstance(); }

    void start(LogLevel level = kLogLevel_Info, LogType type = kLogType_File) {
        ASSERT_TRUE(Logger::initializeLoggerInstance(path.c_str(), level, type));
    }

    // Waits until the writer has handled everything logged so far: a SUCC marker is written
    // whatever the levels, and never flushes the low-priority lines.
    void sync() {
        static int n = 0;
        std::string marker = "sync-marker-" + std::to_string(++n);
        Logger::log("Sync", kLogLevel_Succ, __FILE__, __LINE__, "sync", "%s", marker.c_str());
        // A deadline, not a count of naps: a loaded machine may hold the writer for seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            Logger::flush();
            if (qztest::ReadFile(path).find(marker) != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "writer did not catch up";
    }

    // Messages written, without the writer's own and the sync lines.
    std::vector<std::string> messages(const std::string& file) {
        std::vector<std::string> out;
        for (const std::string& line : splitLines(qztest::ReadFile(file))) {
            std::string m = messageOf(line);
            if (m != "Starting thread" && m.rfind("sync-marker-", 0) != 0) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::vector<std::string> finish() {
        Logger::shutdownLoggerInstance();
        return messages(path);
    }

    std::string path;
};

}  // namespace

TEST_F(LoggerTest, LineFormatReadBackFromFile) {
    start();
    Logger::log("GLUE", kLogLevel_Info, "/some/dir/Reader.cpp", 123, "OpenBook", "opened %s #%d",
                "book", 7);
    Logger::log("INDEXER", kLogLevel_Error, "Plain.cpp", 9, "run", "failed");
    Logger::log("X", kLogLevel_None, "f.c", 1, "g", "level zero");
    sync();  // the writer's own first line is dropped when shutdown comes before it
    Logger::shutdownLoggerInstance();

    std::vector<std::string> lines = splitLines(qztest::ReadFile(path));
    ASSERT_EQ(lines.size(), 5u);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                   return l.find("sync-marker-") != std::string::npos;
                               }),
                lines.end());
    ASSERT_EQ(lines.size(), 4u);
    // The writer's own first line races with the first lines of the test.
    auto starting = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Starting thread") != std::string::npos;
    });
    ASSERT_NE(starting, lines.end());
    std::rotate(lines.begin(), starting, starting + 1);
    std::string pid = std::to_string(getpid());
    if (pid.size() < 5) {
        pid = std::string(5 - pid.size(), '0') + pid;
    }
    const std::string stamp = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.00\d{6} )" + pid + " ";
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(stamp +
                   R"(INFO  \[Client\] \[Logger\.cpp:\d+\] \[operator\(\)\] Starting thread$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(stamp + R"(INFO  \[GLUE\] \[Reader\.cpp:123\] \[OpenBook\] opened book #7$)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(stamp + R"(ERROR \[INDEXER\] \[Plain\.cpp:9\] \[run\] failed$)")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3],
                                 std::regex(stamp + R"(      \[X\] \[f\.c:1\] \[g\] level zero$)")))
        << lines[3];
}

TEST_F(LoggerTest, QueuedLinesAreWrittenAtShutdownAndLaterOnesIgnored) {
    start();
    for (int i = 0; i < 2000; ++i) {
        Logger::log("Bulk", kLogLevel_Info, __FILE__, __LINE__, "bulk", "line %d", i);
    }
    Logger* logger = Logger::s_instance.load();
    logger->shutdown();
    Logger::log("Bulk", kLogLevel_Error, __FILE__, __LINE__, "bulk", "after stop");
    std::vector<std::string> got = finish();
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_EQ(got.front(), "line 0");
    EXPECT_EQ(got.back(), "line 1999");
}

TEST_F(LoggerTest, SuppressedLinesAreWrittenWhenAnErrorFollows) {
    start(kLogLevel_Info);
    for (int i = 0; i < 60; ++i) {
        Logger::log("Lib", kLogLevel_Debug, __FILE__, __LINE__, "f", "debug %d", i);
    }
    Logger::log("Lib", kLogLevel_Trace, __FILE__, __LINE__, "f", "trace never buffered");
    Logger::log("Lib", kLogLevel_Hex, __FILE__, __LINE__, "f", "hex never buffered");
    Logger::log("Other", kLogLevel_Error, __FILE__, __LINE__, "f", "boom");
    std::vector<std::string> got = finish();
    ASSERT_EQ(got.size(), 51u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)], "debug " + std::to_string(i + 10));
    }
    EXPECT_EQ(got[50], "boom");
}

TEST_F(LoggerTest, SuccessLineDoesNotFlushAndBufferIsDroppedAtShutdown) {
    start(kLogLevel_Info);
    Logger::log("Lib", kLogLevel_Debug, __FILE__, __LINE__, "f", "quiet");
    Logger::log("Lib", kLogLevel_Succ, __FILE__, __LINE__, "f", "done");
    Logger::log("Lib", kLogLevel_Warn, __FILE__, __LINE__, "f", "warning");
    std::vector<std::string> got = finish();
    EXPECT_EQ(got, (std::vector<std::string>{"done", "warning"}));
}

TEST_F(LoggerTest, SubsystemLevelsAndGlobalLevel) {
    start(kLogLevel_Info);
    Logger::setSubsystemLoglevel("Snap", kLogLevel_UseGlobal);  // snapshot of INFO
    Logger::setSubsystemLoglevel("Loud", kLogLevel_Trace);
    Logger::setSubsystemLoglevel("Mute", kLogLevel_Error);
    Logger::setGlobalLoglevel(kLogLevel_Debug);
    Logger::log("Snap", kLogLevel_Debug, __FILE__, __LINE__, "f", "snap debug");
    Logger::log("Free", kLogLevel_Debug, __FILE__, __LINE__, "f", "free debug");
    Logger::log("Loud", kLogLevel_Trace, __FILE__, __LINE__, "f", "loud trace");
    Logger::log("Mute", kLogLevel_Warn, __FILE__, __LINE__, "f", "mute warn");
    sync();
    Logger::setGlobalLoglevel(kLogLevel_UseGlobal);  // back to the default, INFO
    Logger::log("Free", kLogLevel_Debug, __FILE__, __LINE__, "f", "free debug 2");
    Logger::log("Free", kLogLevel_Info, __FILE__, __LINE__, "f", "free info");
    std::vector<std::string> got = finish();
    EXPECT_EQ(got, (std::vector<std::string>{"free debug", "loud trace", "free info"}));
    EXPECT_EQ(Logger::getLogOutput(), "");  // no instance any more
}

TEST_F(LoggerTest, RollsOverToOldFile) {
    start();
    LoggerParams params = Logger::getParams();
    EXPECT_EQ(params.maxLogFileSize, 10485760u);
    EXPECT_EQ(params.lowPriorityQueueSize, 50u);
    EXPECT_EQ(params.logLevel, kLogLevel_Info);
    params.maxLogFileSize = 4000;
    Logger::setParams(params);
    qztest::WriteFile(path + ".old", "an older roll-over, replaced");

    Logger::log("Big", kLogLevel_Info, __FILE__, __LINE__, "f", "first");
    sync();
    // One line that crosses the limit, alone in its batch.
    Logger::log("Big", kLogLevel_Info, __FILE__, __LINE__, "f", "%s",
                std::string(4100, 'x').c_str());
    sync();  // the roll-over's own lines are dropped once shutdown has begun
    Logger::shutdownLoggerInstance();

    std::vector<std::string> old = messages(path + ".old");
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[0], "first");
    EXPECT_EQ(old[1], std::string(4100, 'x'));
    std::vector<std::string> fresh = messages(path);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0], "rolling over logfile from [" + path + "] to [" + path + ".old]");
    EXPECT_EQ(fresh[1], "rolled over logfile from [" + path + "] to [" + path + ".old]");
}

TEST_F(LoggerTest, HexDumpLines) {
    start();
    std::vector<unsigned char> data;
    for (int i = 0; i < 32; ++i) {
        data.push_back(static_cast<unsigned char>(i < 16 ? i : 0xF0 + (i - 16)));
    }
    for (unsigned char c = 0x41; c <= 0x50; ++c) {
        data.push_back(c);
    }
    for (char c : std::string("%s%n\x7f")) {
        data.push_back(static_cast<unsigned char>(c));
    }
    Logger::logHex("Dump", kLogLevel_Info, __FILE__, __LINE__, "dump", data.data(),
                   static_cast<long>(data.size()));
    Logger::logHex("Dump", kLogLevel_Info, __FILE__, __LINE__, "dump", data.data(), 0);
    std::vector<std::string> got = finish();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "  00010203 04050607 08090A0B 0C0D0E0F  ................ 00000000");
    EXPECT_EQ(got[1], "  F0F1F2F3 F4F5F6F7 F8F9FAFB FCFDFEFF  ................ 00000010");
    EXPECT_EQ(got[2], "  41424344 45464748 494A4B4C 4D4E4F50  ABCDEFGHIJKLMNOP 00000020");
    EXPECT_EQ(got[3], "  2573256E 7F                          %s%n.            00000030");
    for (const std::string& line : got) {
        EXPECT_EQ(line.size(), 64u);
    }
}

TEST_F(LoggerTest, BatchedTypeAppendsPerBatch) {
    qztest::WriteFile(path, "existing\r\n");
    start(kLogLevel_Info, kLogType_Batched);
    Logger::log("B", kLogLevel_Info, __FILE__, __LINE__, "f", "one");
    Logger::log("B", kLogLevel_Info, __FILE__, __LINE__, "f", "two");
    sync();
    std::vector<std::string> got = finish();
    EXPECT_EQ(got, (std::vector<std::string>{"existing", "one", "two"}));
}

TEST_F(LoggerTest, LogDumpAlignsNames) {
    start();
    QZUtil::LogDump dump;
    dump.Add(0, "id", "%d", 5);
    dump.Add(1, "longer", "%s", "v");
    dump.Log("D", kLogLevel_Info, __FILE__, __LINE__, "f", "header %s", "h");
    Logger::shutdownLoggerInstance();
    std::string text = qztest::ReadFile(path);
    EXPECT_NE(text.find("header h\n        id:  [5]\n        longer:  [v]\r\n"), std::string::npos)
        << text;
}

// Callers on other threads keep logging (and changing levels) while the logger is started and
// shut down again and again; under the sanitizers any use of a freed instance shows.
TEST(LoggerLife, ThreadsLogWhileTheLoggerShutsDown) {
    std::string path = qztest::MakeTempDir("log") + "/race.log";
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&done, t] {
            const unsigned char bytes[20] = {1, 2, 3};
            while (!done.load()) {
                Logger::log("Race", kLogLevel_Info, __FILE__, __LINE__, "race", "line %d", t);
                Logger::logHex("Race", kLogLevel_Info, __FILE__, __LINE__, "race", bytes, 20);
                Logger::setSubsystemLoglevel("Race", kLogLevel_Info);
                Logger::getParams();
                Logger::flush();
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(Logger::initializeLoggerInstance(path.c_str(), kLogLevel_Info,
                                                     round % 2 ? kLogType_File : kLogType_Batched));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (round == 19) {
            // The callers may not have been scheduled in any of the short runs: the last run
            // lasts until one of their lines is in the file.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (qztest::ReadFile(path).find("] [race] line ") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        Logger::shutdownLoggerInstance();
    }
    std::string written = qztest::ReadFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_NE(written.find("] [race] line "), std::string::npos);
    // Lines after the last stop are dropped.
    EXPECT_EQ(qztest::ReadFile(path), written);
}

namespace {
timeval now() {
    timeval time;
    gettimeofday(&time, nullptr);
    return time;
}
long long micros(const timeval& time) {
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}
// The time stamp at the start of a line, read back (the tests run with TZ=UTC).
long long stampOf(const std::string& line) {
    std::tm parts{};
    long fraction = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%8ld", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &fraction) != 7) {
        return -1;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<long long>(timegm(&parts)) * 1000000 + fraction;
}
}  // namespace

// The writer is held up on a full pipe while lines are logged: each line keeps the time at
// which it was logged, not the later time at which it is written.
TEST(LoggerStamps, TakenWhenLoggedNotWhenWritten) {
    std::string path = qztest::MakeTempDir("log") + "/slow.fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(Logger::initializeLoggerInstance(path.c_str(), kLogLevel_Info, kLogType_File));
    // More than a pipe holds: the writer blocks on it until the test reads.
    Logger::log("Slow", kLogLevel_Info, __FILE__, __LINE__, "f", "%s",
                std::string(300000, 'f').c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::pair<long long, long long>> windows;
    for (int i = 0; i < 5; ++i) {
        long long before = micros(now());
        Logger::log("Slow", kLogLevel_Info, __FILE__, __LINE__, "f", "stamped %d", i);
        windows.emplace_back(before, micros(now()));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[65536];
    while (text.find("stamped 4\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Logger::shutdownLoggerInstance();
    ::close(reader);

    long long previous = 0;
    for (int i = 0; i < 5; ++i) {
        std::string marker = "] [f] stamped " + std::to_string(i) + "\r\n";
        std::string::size_type at = text.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        std::string::size_type start = text.rfind("\r\n", at);
        long long stamp = stampOf(text.substr(start == std::string::npos ? 0 : start + 2));
        // The stamp has microseconds; the clock read around the call brackets it.
        EXPECT_GE(stamp, windows[static_cast<size_t>(i)].first) << i;
        EXPECT_LE(stamp, windows[static_cast<size_t>(i)].second) << i;
        EXPECT_GT(stamp, previous) << i;
        previous = stamp;
    }
}

TEST(LoggerStatic, WithoutInstanceEverythingIsIgnored) {
    Logger::log("X", kLogLevel_Error, __FILE__, __LINE__, "f", "dropped");
    Logger::setGlobalLoglevel(kLogLevel_Trace);
    Logger::flush();
    EXPECT_EQ(Logger::getLogOutput(), "");
    EXPECT_EQ(Logger::getParams().maxLogFileSize, 0u);
}

TEST(Format, GrowsUntilTheTextFits) {
    std::string big(300, 'q');
    EXPECT_EQ(QZUtil::format("%s", big.c_str()), big);
    EXPECT_EQ(QZUtil::format("%s-%d", big.c_str(), 12).size(), 303u);
    EXPECT_EQ(QZUtil::format(nullptr), "");
    EXPECT_EQ(QZUtil::format("%05ld|%-5s|", 42L, "ab"), "00042|ab   |");
}

namespace {

int g_formatted = 0;

// An argument that counts its evaluations, as a description built for a line would.
const char* counted(const char* text) {
    ++g_formatted;
    return text;
}

}  // namespace

// A line no setting takes never evaluates its arguments; one that is written, or kept as a
// suppressed line, does, and is written as before.
TEST_F(LoggerTest, ArgumentsAreEvaluatedOnlyForLinesTaken) {
    struct Case {
        const char* name;
        LogLevel level;
        bool taken;
    };
    g_formatted = 0;
    QZ_LOG("Lib", kLogLevel_Error, "%s", counted("before any logger"));
    EXPECT_EQ(g_formatted, 0);

    start(kLogLevel_Info);
    const Case cases[] = {
        {"error", kLogLevel_Error, true},      {"info", kLogLevel_Info, true},
        {"debug kept", kLogLevel_Debug, true}, {"trace", kLogLevel_Trace, false},
        {"hex", kLogLevel_Hex, false},
    };
    for (const Case& c : cases) {
        g_formatted = 0;
        QZ_LOG("Lib", c.level, "%s", counted(c.name));
        EXPECT_EQ(g_formatted, c.taken ? 1 : 0) << c.name;
    }
    std::string bytes = "ab";
    Logger::logHex("Lib", kLogLevel_Trace, __FILE__, __LINE__, "f", bytes.data(), 2);
    // The kept debug line comes out when an error follows.
    QZ_LOG("Other", kLogLevel_Error, "%s", "boom");
    sync();  // the writer filters by the levels it finds when it takes the line

    // A subsystem turned up takes its lines, whatever the global level.
    Logger::setSubsystemLoglevel("Loud", kLogLevel_Trace);
    g_formatted = 0;
    QZ_LOG("Loud", kLogLevel_Trace, "%s", counted("loud trace"));
    EXPECT_EQ(g_formatted, 1);
    sync();
    // No suppressed lines kept: a debug line is no longer taken once nothing wants it.
    Logger::setSubsystemLoglevel("Loud", kLogLevel_Info);
    LoggerParams params = Logger::getParams();
    params.lowPriorityMaxLevel = kLogLevel_Info;
    Logger::setParams(params);
    g_formatted = 0;
    QZ_LOG("Lib", kLogLevel_Debug, "%s", counted("debug dropped"));
    EXPECT_EQ(g_formatted, 0);

    std::vector<std::string> got = finish();
    EXPECT_EQ(got, (std::vector<std::string>{"error", "info", "debug kept", "boom", "loud trace"}));
    g_formatted = 0;
    QZ_LOG("Lib", kLogLevel_Error, "%s", counted("after the logger"));
    EXPECT_EQ(g_formatted, 0);
}
