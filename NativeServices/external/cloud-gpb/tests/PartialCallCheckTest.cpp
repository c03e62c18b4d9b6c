// The source check that keeps the checking serialise and parse forms out of the tree: it must
// flag them and let the Partial forms pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"

namespace {

int RunCheck(const std::string& folder) {
    std::string command =
        std::string("bash '") + QZ_PARTIAL_CHECK_SCRIPT + "' '" + folder + "' >/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// '@' is removed before the line is written, so that this file does not trip the check itself.
std::string Unmask(std::string line) {
    std::string out;
    for (char ch : line) {
        if (ch != '@') {
            out += ch;
        }
    }
    return out;
}

struct CheckCase {
    const char* file;
    const char* line;
    int expected;  // exit status of the check
};

TEST(PartialCallCheck, FlagsCheckingFormsAndPassesPartialForms) {
    const CheckCase cases[] = {
        {"a.cpp", "ok = message.SerializePartialToString(&bytes);", 0},
        {"b.h", "auto s = m->SerializePartialAsString(); m->ParsePartialFromArray(p, n);", 0},
        {"c.cpp", "message.MergeFrom(other); message.CopyFrom(other);", 0},
        {"d.cpp", "bool ok = message.Serialize@ToString(&bytes);", 1},
        {"e.cc", "return reply->Serialize@AsString();", 1},
        {"f.mm", "m.Parse@FromArray(data, size);", 1},
        {"g.hpp", "m.Merge@FromString(bytes);", 1},
        {"h.cpp", "auto f = &Msg::Parse@FromString;", 1},
        {"i.cpp", "doc.Parse@FromString(text);  // partial-check: not protobuf", 0},
        {"j.txt", "message.Parse@FromString(bytes);", 0},  // not source
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.file);
        std::string dir = qztest::MakeTempDir("check");
        ::mkdir((dir + "/src").c_str(), 0700);
        qztest::WriteFile(dir + "/src/" + c.file, Unmask(c.line) + "\n");
        EXPECT_EQ(RunCheck(dir), c.expected) << c.line;
    }
}

}  // namespace
