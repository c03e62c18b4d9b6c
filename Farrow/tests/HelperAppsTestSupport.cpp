/*
 * Builds what the updater and router tests run against, and watches the processes they start.
 * Program copies are wrapped in bundles with a generated Info.plist, launched, and followed
 * through the record file they write and their answers on the bus. Waiting goes through WaitFor,
 * which polls a condition up to a time limit. Folder trees become lists of entries, which MakeZip
 * turns into archive bytes that a SigningKey can sign. Child runs a program directly and holds the
 * write end of its standard input. Set-up steps that fail mostly throw, while the waiting
 * functions report failure in their result.
 */
#include "HelperAppsTestSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Applications.h"
#include "Bus.h"
#include "TestSupport.h"

extern char** environ;

namespace helperstest {

std::string StandInProgram() {
    return QZ_STANDIN_PROGRAM;
}

std::string FarrowProgram() {
    return QZ_FARROW_PROGRAM;
}

std::string QuillonProgram() {
    return QZ_QUILLON_PROGRAM;
}

// The entries go in verbatim, so the caller passes complete key and value elements, with
// characters such as & already escaped.
std::string PlistXml(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
           entries + "</dict>\n</plist>\n";
}

std::string CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Inserting an empty buffer sets the fail bit of the output stream, so an empty source file
    // throws just as an unreadable one does.
    out << in.rdbuf();
    if (!in || !out) {
        throw std::runtime_error("cannot copy " + from + " to " + to);
    }
    return to;
}

void MakeProgramBundle(const std::string& bundle, const std::string& program,
                       const std::string& infoEntries) {
    for (const std::string& sub :
         {bundle, bundle + "/Contents", bundle + "/Contents/bin", bundle + "/Contents/Resources"}) {
        ::mkdir(sub.c_str(), 0700);
    }
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // the name. "/a/b/farrow" gives "farrow", which also becomes CFBundleExecutable.
    std::string name = program.substr(program.find_last_of('/') + 1);
    // CopyFile carries over only the bytes, not the mode, so the execute permission has to be set
    // afterwards.
    std::string target = CopyFile(program, bundle + "/Contents/bin/" + name);
    ::chmod(target.c_str(), 0700);
    qztest::WriteFile(
        bundle + "/Contents/Info.plist",
        PlistXml("<key>CFBundleExecutable</key><string>" + name + "</string>\n" + infoEntries));
}

std::string MakeStandInBundle(const std::string& folder, const std::string& name,
                              const std::string& identifier, const std::string& version,
                              const std::string& record, const std::string& extraEntries) {
    std::string bundle = folder + "/" + name + ".app";
    MakeProgramBundle(bundle, StandInProgram(),
                      "<key>CFBundleIdentifier</key><string>" + identifier +
                          "</string>\n<key>CFBundleName</key><string>" + name +
                          "</string>\n<key>CFBundleVersion</key><string>" + version +
                          "</string>\n<key>StandIn Record</key><string>" + record + "</string>\n" +
                          extraEntries);
    return bundle;
}

std::vector<std::string> RecordLines(const std::string& record) {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Compares whole lines, so "term 12" is not found in "term 123".
bool RecordHas(const std::string& record, const std::string& line) {
    std::vector<std::string> lines = RecordLines(record);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The condition is tested before the clock, so it runs at least once even with 0 seconds, and once
// more after the last pause. The steady clock keeps changes of the system time out of the limit. A
// given pause replaces the sleep.
bool WaitFor(const std::function<bool()>& condition, double seconds,
             const std::function<void()>& pause) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        if (pause) {
            pause();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

// The outputs stay untouched on failure. A call can block for its own time-out, so a WaitFor
// around it may run past its limit.
bool AnswersOnBus(const std::string& identifier, pid_t* pid, std::string* version) {
    QZPlatform::UserInfo reply;
    // An owner answers at once; the long time-out is for a sanitized copy on a loaded machine
    // (a name without an owner fails at once).
    if (QZPlatform::Bus::session().sendCommand(identifier, "ping", {}, &reply, 30000).failed()) {
        return false;
    }
    if (pid) {
        *pid = static_cast<pid_t>(std::stol(reply["pid"]));
    }
    if (version) {
        *version = reply["version"];
    }
    return true;
}

pid_t LaunchStandIn(const std::string& bundle, const std::string& record) {
    pid_t pid = -1;
    if (QZPlatform::LaunchApplication(bundle, {}, &pid).failed()) {
        return -1;
    }
    // The record may hold lines of earlier copies, so the pid picks out this one. The trailing
    // space keeps pid 12 from matching "start 123 ".
    std::string started = "start " + std::to_string(pid) + " ";
    bool up = WaitFor(
        [&] {
            for (const std::string& line : RecordLines(record)) {
                if (line.compare(0, started.size(), started) == 0) {
                    return true;
                }
            }
            return false;
        },
        60);
    // Being up means that the start line has appeared in the record. A copy that does not write it
    // within 60 seconds gives -1 but is not stopped here.
    return up ? pid : -1;
}

void KillAll(const std::string& identifier) {
    for (const auto& app : QZPlatform::RunningApplications(identifier)) {
        QZPlatform::ForceTerminateApplication(app.pid);
    }
    // Waits until the copies are no longer listed, so that a later launch does not meet them. The
    // result is ignored, so the function returns after 30 seconds in any case.
    WaitFor([&] { return QZPlatform::RunningApplications(identifier).empty(); }, 30);
}

namespace {

// nftw passes no user pointer to its callback, so the list, root and prefix travel through these
// globals. Only one walk can run at a time.
std::vector<ZipEntry>* g_walked = nullptr;
std::string g_walkRoot;
std::string g_walkPrefix;

int collect(const char* path, const struct stat* st, int type, struct FTW*) {
    // Cuts the root off the path and puts the prefix in its place. With root "/t/new" and prefix
    // "A.app", the folder "/t/new/Contents" becomes "A.app/Contents/", and the root itself
    // "A.app/". The closing slash marks a folder in a zip.
    std::string relative = std::string(path).substr(g_walkRoot.size());
    std::string name = g_walkPrefix + relative;
    if (type == FTW_D) {
        g_walked->push_back(ZipEntry{name + "/", "", static_cast<unsigned>(st->st_mode)});
    } else if (type == FTW_F) {
        g_walked->push_back(
            ZipEntry{name, qztest::ReadFile(path), static_cast<unsigned>(st->st_mode)});
    }
    return 0;
}

}  // namespace

// Each folder comes before its contents, as nftw visits it first by default. FTW_PHYS reports
// symbolic links without following them, and collect leaves them out. A folder that cannot be
// walked gives an empty list.
std::vector<ZipEntry> EntriesOfTree(const std::string& folder, const std::string& prefix) {
    std::vector<ZipEntry> entries;
    g_walked = &entries;
    g_walkRoot = folder;
    g_walkPrefix = prefix;
    ::nftw(folder.c_str(), collect, 16, FTW_PHYS);
    g_walked = nullptr;
    return entries;
}

// Names and modes are written as given, without checks, so tests can make archives with "..",
// repeated names or device entries.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
    std::string path = qztest::MakeTempDir("zip") + "/package.zip";
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        throw std::runtime_error("cannot make " + path);
    }
    for (const ZipEntry& entry : entries) {
        zip_fileinfo info = {};
        // The Unix mode belongs in the upper 16 bits of the external attributes: 0100644 becomes
        // 0x81A40000.
        info.external_fa = static_cast<uLong>(entry.mode) << 16;
        // The high byte names the system that made the entry, 3 for Unix, and the low byte the zip
        // version, 20 for 2.0. With mode 0 the high byte stays 0, so the attributes are not marked
        // as Unix ones.
        uLong madeBy = entry.mode ? (3u << 8) | 20u : 20u;
        // The negative window size asks for raw deflate data without a zlib header, as the zip
        // format needs.
        if (zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, madeBy, 0, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot add " + entry.name + " to " + path);
        }
    }
    // Closing writes the central directory, so the file can only be read back after this.
    zipClose(zip, nullptr);
    return qztest::ReadFile(path);
}

SigningKey::SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!m_key) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

std::string SigningKey::publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(m_key));
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // Copies the text while the BIO still owns the buffer that data points into.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

// Ed25519 does its own hashing, so no digest is named and the message is signed in a single call.
// The same key and message give the same 64 bytes each time.
std::string SigningKey::sign(const std::string& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    // Goes in as the room in the buffer and comes back as the length of the signature.
    size_t length = sizeof signature;
    bool signedOk =
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(m_key)) ==
            1 &&
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signedOk) {
        throw std::runtime_error("cannot sign");
    }
    return std::string(reinterpret_cast<char*>(signature), length);
}

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that quits early must not end the test
    int pipeEnds[2];
    // With O_CLOEXEC neither end is inherited as such, and the child keeps only the copy that dup2
    // makes on descriptor 0. If a child also held the write end, closeInput would not bring it to
    // the end of its input.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    // Each string becomes exactly one argument. No shell is involved, so spaces do not split it.
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int error = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[0]);
    m_input = pipeEnds[1];
    // posix_spawn returns the error number itself and does not report through errno.
    if (error != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

// Kills only a child that wait has not collected, because the pid of a collected one may already
// belong to another process. The waitpid after the kill leaves no zombie.
Child::~Child() {
    closeInput();
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void Child::writeLine(const std::string& line) {
    std::string text = line + "\n";
    // The child may already have ended. SIGPIPE is ignored since the constructor, so the write
    // then merely fails, and the tests judge by the exit status and the log.
    ssize_t n = ::write(m_input, text.data(), text.size());
    (void)n;
}

void Child::closeInput() {
    if (m_input >= 0) {
        ::close(m_input);
        // Marks the pipe as closed, so that the destructor does not close a descriptor number that
        // may have been reused.
        m_input = -1;
    }
}

int Child::wait(double seconds) {
    int status = 0;
    bool ended = WaitFor(
        [&] {
            // WNOHANG returns 0 while the child runs, so the poll goes on. Once a call has
            // collected the child, another wait would find nothing, run to its time limit and
            // return -1.
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            return done == m_pid;
        },
        seconds);
    if (!ended) {
        // After a time-out the child is still running and not marked as reaped, so the destructor
        // ends it.
        return -1;
    }
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace helperstest
