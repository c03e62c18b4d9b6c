// The combined text of the product's log files for a support report. The text leaves the
// machine with the log upload, so the local user's secrets and the text of the user's notes are
// masked in it: old files and other programs' output may hold them.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DataStore.h"
#include "Librarian.h"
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

// The text of the user's notes and highlights in the store, while the client runs.
void addNoteTexts(std::vector<std::string>& values) {
    if (!g_bClientApiInitialized) {
        return;
    }
    QZInternal::Librarian::LibrarianAutoLockAndTransaction hold(true, false);
    QZInternal::DataStore::DataStoreAutoTransaction store(false);
    for (const char* column : {"note", "highlightedText"}) {
        std::list<std::string> texts;
        // A store without notes has no such table: nothing to mask.
        store->read(std::string("SELECT DISTINCT ") + column + " FROM AnnotationV1 WHERE length(" +
                        column + ") >= " + std::to_string(kMinMaskedLength),
                    texts);
        values.insert(values.end(), texts.begin(), texts.end());
    }
}

// Every occurrence of each value in one pass over the text, the longest value first where
// several start at one place: a value is found by its first bytes, so thousands of notes cost
// little more than one.
void maskAll(std::string& text, std::vector<std::string> values) {
    std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::unordered_map<std::string_view, std::vector<const std::string*>> byHead;
    for (const std::string& value : values) {
        if (value.size() >= kMinMaskedLength) {
            byHead[std::string_view(value).substr(0, kMinMaskedLength)].push_back(&value);
        }
    }
    if (byHead.empty()) {
        return;
    }
    std::string_view in(text);
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    size_t copied = 0;
    while (at + kMinMaskedLength <= in.size()) {
        auto found = byHead.find(in.substr(at, kMinMaskedLength));
        const std::string* match = nullptr;
        if (found != byHead.end()) {
            for (const std::string* value : found->second) {
                if (in.compare(at, value->size(), *value) == 0) {
                    match = value;
                    break;
                }
            }
        }
        if (!match) {
            ++at;
            continue;
        }
        out.append(in.substr(copied, at - copied));
        out += kMask;
        at += match->size();
        copied = at;
    }
    out.append(in.substr(copied));
    text.swap(out);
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
    std::vector<std::string> masked = secrets();
    addNoteTexts(masked);
    const uint64_t limit = g_fileLimit.load();

    std::string out;
    for (const std::string& path : paths) {
        appendHeader(out, path);
        std::string text = readTail(path, limit);
        maskAll(text, masked);
        out += text;
        out += "\r\n";
    }
    return out;
}
