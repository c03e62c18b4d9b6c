/*
 * Runs the openssl program as a child process to fill a folder with a self-signed authority and
 * two server certificates. The authority comes first, because each later certificate is signed
 * with ca.pem and ca.key from the same folder. Each openssl step is waited for and throws on
 * failure, so the next one can count on its files. The keys are written unencrypted, so no step
 * stops to ask for a passphrase.
 */
#include "TestCertificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace transporttest {

namespace {

// Needs at least three arguments, since the failure message reads args[1] and args[2].
void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // posix_spawnp finds the end of the list by this null. The other pointers borrow from args,
    // which outlives the call.
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // openssl reports progress on its standard error; the test output stays readable.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start openssl");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so WIFEXITED is asked first and such an end
    // counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl failed: " + args[1] + " " + args[2]);
    }
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// A key and a certificate for the subject alternative name, signed by the authority.
void makeLeaf(const std::string& folder, const std::string& name, const std::string& altName) {
    std::string key = folder + "/" + name + ".key";
    std::string request = folder + "/" + name + ".csr";
    std::string extensions = folder + "/" + name + ".ext";
    // The extensions go in at signing, because openssl x509 does not take them over from a request
    // by default.
    writeText(extensions,
              "basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=" +
                  altName + "\n");
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", request, "-CA", folder + "/ca.pem", "-CAkey",
         folder + "/ca.key", "-CAcreateserial", "-days", "2", "-out", folder + "/" + name + ".pem",
         "-extfile", extensions});
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& folder) {
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         folder + "/ca.key",
         "-out",
         folder + "/ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Loopback Test Authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    // The prefix sets the kind of name: an IP entry matches a connection to that address, a DNS
    // entry does not.
    makeLeaf(folder, "server", "IP:127.0.0.1");
    makeLeaf(folder, "other", "DNS:other.invalid");
    TestCertificates made;
    made.caFile = folder + "/ca.pem";
    made.serverCert = folder + "/server.pem";
    made.serverKey = folder + "/server.key";
    made.otherNameCert = folder + "/other.pem";
    made.otherNameKey = folder + "/other.key";
    return made;
}

}  // namespace transporttest
