// The reader as the helper programs' tests need it: it owns its bundle identifier on the bus
// (a second copy, whose name the first one owns, just runs), answers every command with its pid
// and version, keeps the URL of a `handleQZURL`, and quits on SIGTERM (or ignores it, as its
// Info.plist asks). What happens is appended to the record file its Info.plist names ("StandIn
// Record"): "start <pid> <version>", "term <pid>", "handleQZURL <pid>", "nobus <pid>"; the last URL
// received is written whole to "<record>.url".
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Bundle.h"
#include "Bus.h"
#include "MainLoop.h"

using namespace QZPlatform;

namespace {

int g_record = -1;
char g_termLine[64];

void append(const std::string& line) {
    std::string text = line + "\n";
    ssize_t n = ::write(g_record, text.data(), text.size());
    (void)n;
}

void onTerm(int) {
    ssize_t n = ::write(g_record, g_termLine, strlen(g_termLine));
    (void)n;
    _exit(0);
}

void writeWhole(const std::string& path, const std::string& bytes) {
    std::string part = path + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    (void)n;
    ::close(fd);
    ::rename(part.c_str(), path.c_str());
}

}  // namespace

int main() {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    const Bundle* bundle = Bundle::main();
    if (!bundle) {
        return 2;
    }
    std::string record = bundle->infoString("StandIn Record");
    g_record = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_record < 0) {
        return 2;
    }
    std::string pid = std::to_string(::getpid());
    std::string version = bundle->infoString("CFBundleVersion");
    snprintf(g_termLine, sizeof g_termLine, "term %s\n", pid.c_str());
    if (bundle->infoString("StandIn Ignore TERM") == "YES") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        struct sigaction action = {};
        action.sa_handler = onTerm;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    ReturnCode rc = Bus::session().serveCommands(
        bundle->identifier(), [&](const std::string& command, const UserInfo& parameters) {
            if (command == "handleQZURL") {
                auto url = parameters.find("qz_protocol");
                writeWhole(record + ".url", url == parameters.end() ? "" : url->second);
                append("handleQZURL " + pid);
            }
            return UserInfo{{"pid", pid}, {"version", version}};
        });
    append("start " + pid + " " + version);
    if (rc.failed()) {
        append("nobus " + pid);  // a second copy: the first one owns the name
    }
    MainLoop::main().run();
    return 0;
}
