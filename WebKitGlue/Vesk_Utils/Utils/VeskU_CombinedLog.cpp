// The combined text of the product's log files for a support report. The text leaves the
// machine with the log upload, so the local user's secrets are masked in it: old files and other
// programs' output may hold them.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <vector>

#include "Logger.h"
#include "RezaVadiz.h"
#include "VeskP_LibraryFiles.h"
#include "VeskU_Folders.h"
#include "VeskU_Log.h"
#include "VeskU_Strings.h"
#include "VeskU_Zip.h"

namespace {

std::atomic<uint64_t> g_fileLimit{4u << 20};

// Values shorter than this are too common to mask without mangling the text.
constexpr size_t kMinMaskedLength = 6;
const char* const kMask = "********";

// The local user's secrets, while the client runs.
std::vector<std::string> secrets() {
    std::vector<std::string> values;
    if (!g_bClientApiInitialized) {
        return values;
    }
    QZClient::AccountInfo info;
    if (VeskCC_GetLocalUserInfo(info) != kReturnCode_OK) {
        return values;
    }
    namespace P = QZClient::AccountInfoParams;
    for (const std::string* key : {&P::password, &P::passPhrase, &P::hashPrivateKey, &P::deviceHash,
                                   &P::deviceRand, &P::deviceAuthToken, &P::accountAuthToken}) {
        std::string value = info.getText(*key);
        if (value.size() >= kMinMaskedLength) {
            values.push_back(value);
        }
    }
    return values;
}

// The file's last `limit` bytes at most, with a line saying what was left out.
std::string readTail(const std::string& path, uint64_t limit) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::string();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    std::string head;
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size > limit) {
        head = "[first " + std::to_string(size - limit) + " bytes of " + std::to_string(size) +
               " left out]\r\n";
        in.seekg(static_cast<std::streamoff>(size - limit));
    }
    std::string text(static_cast<size_t>(std::min(size, limit)), '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return head + text;
}

void appendHeader(std::string& out, const std::string& path) {
    std::string line = "|----------" + std::string(path.size(), '-') + "----------|\r\n";
    out += line;
    out += "|========= " + path + " =========|\r\n";
    out += line;
}

}  // namespace

uint64_t VeskU_GetCombinedLogFileLimit() {
    return g_fileLimit.load();
}

void VeskU_SetCombinedLogFileLimit(uint64_t bytes) {
    g_fileLimit = bytes;
}

std::string VeskU_GetCombinedLog() {
    std::vector<std::string> paths{QZUtil::Logger::getLogOutput(), VeskU_NonClientApiLogPath(),
                                   VeskU_GetIndexFolderPath() + "QZClientLog.txt"};
    VeskP_GetExtraLogPaths(paths);
    const std::vector<std::string> masked = secrets();
    const uint64_t limit = g_fileLimit.load();

    std::string out;
    for (const std::string& path : paths) {
        appendHeader(out, path);
        std::string text = readTail(path, limit);
        for (const std::string& secret : masked) {
            VeskU_ReplaceAllOccurrencesOfString(text, secret, kMask);
        }
        out += text;
        out += "\r\n";
    }
    return out;
}
