// What the searching program and the resident hand each other over the bus: a request read back
// as it was sent, hostile requests refused, and a reply taken only when it is whole, for this
// library, from the lock's holder and within its bounds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "ResidentSearch.h"
#include "TestSupport.h"

namespace {

using QZPlatform::UserInfo;

// Packs and unpacks bus messages, which are flat maps of strings, with no bus or second process
// involved. The request and reply tables start from one good message, change a copy for each case,
// and expect the reader to refuse it. A reply is also held against the library and the pid that
// the caller names. The lock test writes the file at ResidentLockPath itself, asks ResidentPid who
// holds it, and removes it at the end.
TEST(ResidentRequest, ReadBackAsSentAndHostileOnesRefused) {
    Tessaly::SearchRequest sent;
    // An empty word, bytes beyond ASCII and a line end all have to survive the trip unchanged.
    sent.words = {"grey heron", "", "\xE2\x9F\xA6x\n"};
    sent.phrase = true;
    // This passes, while 10000000 is refused below, so the upper bound lies between the two.
    sent.best = 999999;
    UserInfo parameters = Tessaly::SearchParameters(sent);
    Tessaly::SearchRequest read;
    std::string why;
    ASSERT_TRUE(Tessaly::ReadSearchParameters(parameters, read, why)) << why;
    EXPECT_EQ(sent.words, read.words);
    EXPECT_TRUE(read.phrase);
    EXPECT_FALSE(read.notes);
    EXPECT_EQ(999999u, read.best);

    const struct {
        const char* what;
        std::function<void(UserInfo&)> change;
    } hostile[] = {
        {"no words", [](UserInfo& p) { p["words"] = "0"; }},
        {"more words than sent", [](UserInfo& p) { p["words"] = "4"; }},
        {"too many words", [](UserInfo& p) { p["words"] = "257"; }},
        {"a count that is no number", [](UserInfo& p) { p["words"] = "3x"; }},
        {"a word missing",
         [](UserInfo& p) {
             // One word out and one in keeps the number of fields the same, so a count alone would
             // not notice the gap.
             p.erase("word.1");
             p["word.7"] = "x";
         }},
        {"an unknown field", [](UserInfo& p) { p["exec"] = "rm"; }},
        {"a zero count of hits", [](UserInfo& p) { p["best"] = "0"; }},
        {"a huge count of hits", [](UserInfo& p) { p["best"] = "10000000"; }},
        {"a switch that is not 0 or 1", [](UserInfo& p) { p["phrase"] = "yes"; }},
    };
    for (const auto& c : hostile) {
        UserInfo changed = parameters;
        c.change(changed);
        EXPECT_FALSE(Tessaly::ReadSearchParameters(changed, read, why)) << c.what;
    }
}

TEST(ResidentReply, TakenOnlyWholeForThisLibraryFromTheLockHolder) {
    const UserInfo good{{"result", "ok"}, {"library", "/data/a"},           {"pid", "4242"},
                        {"status", "2"},  {"out", "words \"x\": 0 hits\n"}, {"err", "e\n"}};
    // Starts at a value the reply does not hold, so the 2 below must have been read from it.
    int status = -1;
    std::string out, err, why;
    ASSERT_TRUE(Tessaly::ReadSearchReply(good, "/data/a", 4242, status, out, err, why)) << why;
    EXPECT_EQ(2, status);
    EXPECT_EQ("words \"x\": 0 hits\n", out);
    EXPECT_EQ("e\n", err);

    const struct {
        const char* what;
        std::function<void(UserInfo&)> change;
        // A piece of the expected reason. The line end in the refused result must appear as \x0a,
        // so foreign text cannot break the message into two lines.
        const char* says;
    } bad[] = {
        {"another library", [](UserInfo& r) { r["library"] = "/data/b"; }, "another library"},
        {"another pid", [](UserInfo& r) { r["pid"] = "4243"; }, "came from pid 4243"},
        {"no pid", [](UserInfo& r) { r.erase("pid"); }, "fields"},
        {"a pid that is no number", [](UserInfo& r) { r["pid"] = "-1"; }, "came from pid"},
        {"a status past 255", [](UserInfo& r) { r["status"] = "256"; }, "no exit status"},
        {"no status", [](UserInfo& r) { r["status"] = ""; }, "no exit status"},
        {"an extra field", [](UserInfo& r) { r["more"] = "1"; }, "7 fields, not 6"},
        {"a refusal", [](UserInfo& r) { r["result"] = "another library: /x\n"; },
         "answered \"another library: /x\\x0a\""},
        {"output past the bound",
         [](UserInfo& r) { r["out"] = std::string(Tessaly::kMaxResidentText, 'x'); },
         "larger than a search prints"},
    };
    for (const auto& c : bad) {
        UserInfo reply = good;
        c.change(reply);
        why.clear();
        // A marker: a refused reply must leave the caller's output as it was, with nothing half
        // taken over.
        out = "kept";
        EXPECT_FALSE(Tessaly::ReadSearchReply(reply, "/data/a", 4242, status, out, err, why))
            << c.what;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ("kept", out) << c.what;
    }
    // A search the resident leaves to the program is said as such.
    UserInfo declined = good;
    declined["result"] = "declined: the reader's start-up has work to do on the library first";
    EXPECT_FALSE(Tessaly::ReadSearchReply(declined, "/data/a", 4242, status, out, err, why));
    // Position 0: the message has to start with this word, which lets a caller tell a declined
    // search from a bad reply.
    EXPECT_EQ(0u, why.find("declined: "));
}

// The lock file is anyone's to write: only a line of a live process's pid names a resident.
TEST(ResidentLock, OnlyALiveProcessesPidNamesTheResident) {
    const std::string path = Tessaly::ResidentLockPath();
    // The one pid sure to be alive while the test runs.
    const std::string me = std::to_string(::getpid());
    const struct {
        const char* what;
        std::string text;
        // True only for the digits of a live pid followed by a line end. Pid 1 is refused although
        // such a process normally exists.
        bool named;
    } cases[] = {
        {"this process", me + "\n", true},
        {"no newline", me, false},
        {"empty", "", false},
        {"a sign", "-" + me + "\n", false},
        {"pid 1", "1\n", false},
        {"beyond a pid", "99999999999\n", false},
        {"trailing text", me + "x\n", false},
        {"longer than a pid", std::string(4096, '7') + "\n", false},
        {"binary", std::string("\0\xff\n", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qztest::WriteFile(path, c.text);
        EXPECT_EQ(c.named ? ::getpid() : -1, Tessaly::ResidentPid());
    }
    std::remove(path.c_str());
    // A missing file gives the same answer as a bad one: no resident.
    EXPECT_EQ(-1, Tessaly::ResidentPid());
}

}  // namespace
