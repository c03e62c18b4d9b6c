// ZIP archives through minizip: writing a described tree, and extracting an archive (outside
// input) into a fresh folder without letting any entry leave it.
#include "VeskU_Zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "File.h"
#include "Logger.h"
#include "StringUtils.h"
#include "VeskP_Paths.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_Log.h"
#include "VeskU_Strings.h"
#include "unzip.h"
#include "zip.h"

namespace {

const char* const kUrlSafeBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
// The most that one read takes from an entry; the buffer is allocated once per archive and reused
// for each entry.
constexpr size_t kDataBufferSize = 32768;
constexpr int kMaxExtractionFolders = 100000;
// minizip takes a write's length as an unsigned int.
constexpr size_t kMaxZipWrite = 1u << 30;

std::mutex g_limitsLock;
// Only the entry count is set here, the other limits keep the defaults of their type. Read and
// written under g_limitsLock, and handed out as a copy.
VeskU_UnzipLimits g_limits = [] {
    VeskU_UnzipLimits limits;
    limits.maxEntries = 65536;
    return limits;
}();

// The attribute lets the compiler check the arguments against the format; it stands on a separate
// declaration because GCC does not accept it in this place on a definition.
void zipLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void zipLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[4096];
    // A message longer than the buffer is cut at 4095 characters and still ends in a null.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (g_bClientApiInitialized) {
        // The finished text is passed as an argument, not as the format, so a percent sign in a
        // file name is not interpreted a second time.
        QZ_LOG("GLUE", QZUtil::kLogLevel_Error, "%s", buffer);
    } else {
        VeskU_LogMessage("%s", buffer);
    }
}

// An archive's name as a log can show it: control characters as \xNN.
std::string printable(const std::string& text) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up (UTF-8 text) do not compare as negative and get escaped
    // as control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            // Room for the backslash, the x, two digits and the closing null: a line feed becomes
            // \x0A.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Every failure of this code ends in the same return code; what went wrong is told only by the log
// line written before it.
ReturnCode zipFailure() {
    return QZ_RC(kReturnCode_MiniZipException);
}

// One plain path component: a name that cannot reach outside the entry's folder.
bool isPlainComponent(const std::string& name) {
    // The set of refused characters is built with its length, 3, so that the null byte belongs to
    // it. A null inside a name would cut it short once it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A relative path below the HTML folder that climbs nowhere.
bool isSafeHtmlRelative(const std::string& relative) {
    // Whole parts are compared: "a..b/c" passes, while "a/../b" is refused although it would end
    // inside the folder.
    if (relative.empty() || relative[0] == '/') {
        return false;
    }
    std::vector<std::string> parts;
    QZUtil::Tokenize(relative, parts, "/\\");
    for (const std::string& part : parts) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// Data of 2.5 GiB goes out as pieces of 1, 1 and 0.5 GiB. Empty data writes nothing and succeeds,
// leaving an empty entry.
ReturnCode writeEntryData(zipFile archive, const std::string& data, const std::string& entry) {
    for (size_t at = 0; at < data.size(); at += kMaxZipWrite) {
        size_t n = std::min(kMaxZipWrite, data.size() - at);
        int rc = zipWriteInFileInZip(archive, data.data() + at, static_cast<unsigned>(n));
        if (rc != ZIP_OK) {
            zipLog("zipWriteInFileInZip returned %d (%s)", rc, entry.c_str());
            return zipFailure();
        }
    }
    return QZ_RC(kReturnCode_OK);
}

// Adds the children of element depth first; the name of the root itself is not used. A child of
// type 4 is a folder and only lengthens the prefix, so a folder without files leaves no entry in
// the archive. Other types open an entry and fill it: 1 from a file of the HTML folder, 2 from the
// data as it stands, 3 from the data decoded as base64.
ReturnCode AddToZipFile(zipFile archive, VeskU_ZipFileElement& element, std::string prefix) {
    ReturnCode result = QZ_RC(kReturnCode_OK);
    for (VeskU_ZipFileElement& child : element.children) {
        // Stops the loop after a failure that was left through continue, including one from a
        // nested folder.
        if (result != kReturnCode_OK) {
            break;
        }
        std::string entry = prefix;
        if (!entry.empty() && entry.back() != '/') {
            entry += '/';
        }
        // Each level contributes exactly one component, so the entry's path is determined by the
        // tree alone: prefix "a/b" and name "c" give "a/b/c".
        if (!isPlainComponent(child.name)) {
            zipLog("AddToZipFile: refused entry name \"%s\" under \"%s\"", child.name.c_str(),
                   prefix.c_str());
            result = zipFailure();
            break;
        }
        entry += child.name;
        if (child.type == 4) {
            result = AddToZipFile(archive, child, entry);
            continue;
        }
        zip_fileinfo info{};
        int rc = zipOpenNewFileInZip(archive, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, 9);
        if (rc != ZIP_OK) {
            zipLog("zipOpenNewFileInZip returned %d (%s)", rc, entry.c_str());
            result = zipFailure();
            continue;
        }
        if (child.type == 2) {
            result = writeEntryData(archive, child.data, entry);
        } else if (child.type == 3) {
            std::vector<unsigned char> decoded =
                Base64Decode<unsigned char>(child.data, '\0', kUrlSafeBase64);
            // Data that decodes to nothing is logged but does not fail the archive; the entry
            // stays empty. A missing source file of type 1 is handled the same way.
            if (decoded.empty()) {
                zipLog("AddToZipFile: could not base64decode this string: %s (%s)",
                       child.data.c_str(), entry.c_str());
            } else {
                result =
                    writeEntryData(archive, std::string(decoded.begin(), decoded.end()), entry);
            }
        } else if (child.type == 1) {
            std::string source = VeskP_PathAppendComponent(VeskP_GetHtmlPath(), child.data, true);
            std::string content;
            // The data names a file of the HTML folder; anything reaching elsewhere is missing.
            if (!isSafeHtmlRelative(child.data) ||
                !VeskU_ReadFileWithin(source, kVeskU_MaxTextFile, content)) {
                zipLog("AddToZipFile: could not open source data file %s (%s)", source.c_str(),
                       source.c_str());
            } else {
                result = writeEntryData(archive, content, entry);
            }
        }
        // Closed even after a failed write, because minizip has to finish this entry before the
        // archive is closed. An earlier failure keeps its place in result.
        rc = zipCloseFileInZip(archive);
        if (rc != ZIP_OK) {
            zipLog("zipCloseFileInZip returned %d (%s)", rc, entry.c_str());
            if (result == kReturnCode_OK) {
                result = zipFailure();
            }
        }
    }
    return result;
}

// Makes the smallest free <session>/<n>/ (created atomically, so two extractions never share).
std::string makeExtractionFolder() {
    const std::string session = VeskU_GetSessionTempFolderPath();
    for (int n = 1; n <= kMaxExtractionFolders; ++n) {
        // The number is appended directly, so the session path has to end in a separator. The
        // folder returned ends in one too.
        std::string folder = session + std::to_string(n);
        if (::mkdir(folder.c_str(), 0777) == 0) {
            return folder + "/";
        }
        // Only a name already taken is worth another number; an error such as a missing parent
        // would repeat for each of them.
        if (errno != EEXIST) {
            return std::string();
        }
    }
    return std::string();
}

// A folder of the extraction: made when missing; an existing non-folder (a file or a link)
// is refused rather than followed.
bool ensureFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    struct stat status;
    // errno is tested first because lstat may overwrite it. lstat describes a link itself, so a
    // link to a directory does not pass as a directory.
    return errno == EEXIST && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// What the entries of one archive share: the open handle, the caller's list of files, held by
// reference and so required to outlive the job, and the read buffer.
struct Extraction {
    zipFile archive;
    std::vector<std::string>& files;
    std::unique_ptr<char[]> data;
};

// Writes the current entry to path. The file is new (a repeated name replaces the earlier
// file) and never a link.
ReturnCode extractEntry(Extraction& job, const std::string& path, uint64_t declaredSize) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        zipLog("file.open failed (%s)", path.c_str());
        return zipFailure();
    }
    // A path is listed once even when the archive repeats its name. It is listed before any data
    // is read, so after a failure the list may also name a file that is empty or incomplete.
    bool listed = false;
    for (const std::string& file : job.files) {
        listed = listed || file == path;
    }
    if (!listed) {
        job.files.push_back(path);
    }
    int rc = unzOpenCurrentFile(job.archive);
    if (rc != UNZ_OK) {
        ::close(fd);
        zipLog("unzOpenCurrentFile returned %d (%s)", rc, path.c_str());
        return zipFailure();
    }
    ReturnCode result = QZ_RC(kReturnCode_OK);
    uint64_t entryBytes = 0;
    int n;
    // The declared sizes passed the archive's bounds; an entry that inflates to more is cut.
    while ((n = unzReadCurrentFile(job.archive, job.data.get(), kDataBufferSize)) > 0) {
        entryBytes += static_cast<uint64_t>(n);
        // Checked before the write, so the file never grows past the declared size. With 40000
        // declared, a first read of 32768 bytes is written; a second of 10000 makes 42768 and is
        // refused whole.
        if (entryBytes > declaredSize) {
            zipLog("unzReadCurrentFile: entry longer than its declared %llu bytes (%s)",
                   static_cast<unsigned long long>(declaredSize), path.c_str());
            result = zipFailure();
            break;
        }
        const char* at = job.data.get();
        size_t left = static_cast<size_t>(n);
        // write may take fewer bytes than offered, so the rest is offered again, also after an
        // interrupting signal. Bytes still left after the loop mean that the write failed.
        while (left > 0) {
            ssize_t w = ::write(fd, at, left);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                break;
            }
            at += w;
            left -= static_cast<size_t>(w);
        }
        if (left > 0) {
            zipLog("file.write failed (%s)", path.c_str());
            result = zipFailure();
            break;
        }
    }
    // The read loop ends on 0 at the end of the entry and on a negative number for an error in the
    // data.
    if (result == kReturnCode_OK && n < 0) {
        zipLog("unzReadCurrentFile returned %d (%s)", n, path.c_str());
        result = zipFailure();
    }
    // minizip compares the checksum here, once the entry has been read to its end, so damaged
    // contents may show only after all the bytes are on disk.
    rc = unzCloseCurrentFile(job.archive);
    if (result == kReturnCode_OK && rc == UNZ_CRCERROR) {
        zipLog("unzCloseCurrentFile returned %d (%s)", rc, path.c_str());
        result = zipFailure();
    }
    // Some file systems report a failed write only on close.
    if (::close(fd) != 0 && result == kReturnCode_OK) {
        zipLog("file.write failed (%s)", path.c_str());
        result = zipFailure();
    }
    return result;
}

// Walks the entries in the archive's order and stops at the first failure; files written until
// then stay on disk and in the list. current and total are kept up to date for the caller's
// closing progress report.
ReturnCode UnzipFileToDisc(unzFile archive, const std::string& folder,
                           std::vector<std::string>& files, VeskU_ProgressCallback callback,
                           void* context, int& current, int& total) {
    unz_global_info64 global;
    int rc = unzGetGlobalInfo64(archive, &global);
    if (rc != UNZ_OK) {
        zipLog("unzGetGlobalInfo64 returned %d", rc);
        return zipFailure();
    }
    // One copy serves the whole archive, so a change of the limits in the meantime does not affect
    // an extraction that is running.
    const VeskU_UnzipLimits limits = VeskU_GetUnzipLimits();
    // Tested in 64 bits, before the count is narrowed to an int below.
    if (global.number_entry > limits.maxEntries) {
        zipLog("unzGetGlobalInfo64: %llu entries, more than %llu",
               static_cast<unsigned long long>(global.number_entry),
               static_cast<unsigned long long>(limits.maxEntries));
        return zipFailure();
    }
    total = static_cast<int>(global.number_entry);
    Extraction job{archive, files, std::unique_ptr<char[]>(new char[kDataBufferSize])};
    // One byte past the longest name allowed, so that a longer one is seen as such.
    const size_t nameBuffer = limits.maxNameBytes + 2;
    std::unique_ptr<char[]> name(new char[nameBuffer]);
    QZUtil::ZipBudget budget(limits);

    ReturnCode result = QZ_RC(kReturnCode_OK);
    int moved = UNZ_OK;
    for (int i = 0; i < total && result == kReturnCode_OK && moved == UNZ_OK; ++i) {
        current = i;
        if (callback) {
            callback(kProgressStatusEx_ExtractingEntry, result, i, total, context);
        }
        unz_file_info64 info;
        // The last byte of the buffer is held back and not offered to minizip.
        rc = unzGetCurrentFileInfo64(archive, &info, name.get(), nameBuffer - 1, nullptr, 0,
                                     nullptr, 0);
        if (rc != UNZ_OK) {
            zipLog("unzGetCurrentFileInfo64 returned %d", rc);
            result = zipFailure();
            break;
        }
        // With a limit of 255 the buffer has 257 bytes and 256 are offered, so a name of 300 bytes
        // arrives as 256 and is still seen as too long. The length comes from the header and not
        // from a terminator, so a null inside the name stays visible to the check.
        std::string entry(name.get(), std::min<size_t>(info.size_filename, nameBuffer - 1));
        // An empty name is no fault: the entry still counts against the budget, and is then passed
        // over.
        std::string fault = entry.empty() ? std::string() : QZUtil::ZipNameFault(entry, limits);
        if (fault.empty()) {
            // Judged on the declared sizes before anything is written; extractEntry later holds
            // the entry to the size admitted here.
            fault = budget.admit(info.compressed_size, info.uncompressed_size);
        }
        if (!fault.empty()) {
            zipLog("UnzipFileToDisc: refused entry %d, %s (%s)", i, fault.c_str(),
                   printable(entry.substr(0, 256)).c_str());
            result = zipFailure();
            break;
        }
        if (!entry.empty()) {
            const bool isFolder = entry.back() == '/' || entry.back() == '\\';
            std::vector<std::string> parts;
            QZUtil::Tokenize(entry, parts, "/\\");
            bool climbs = false;
            std::vector<std::string> kept;
            for (const std::string& part : parts) {
                climbs = climbs || part == "..";
                if (part != ".") {
                    kept.push_back(part);
                }
            }
            // Such an entry is left out and the walk goes on, whereas a fault found above ends the
            // extraction.
            if (climbs) {
                zipLog("UnzipFileToDisc: skipped entry leaving the folder (%s)", entry.c_str());
            } else if (!kept.empty()) {
                std::string path = folder;
                // "./a/b/c.txt" keeps a, b and c.txt, so two folders are made and the last part is
                // the file. For "a/b/" both parts are folders.
                const size_t folders = isFolder ? kept.size() : kept.size() - 1;
                bool ok = true;
                // Every level is checked, since an archive need not list a folder before the files
                // in it, and a file may already stand where a folder is needed.
                for (size_t k = 0; k < folders && ok; ++k) {
                    path = VeskP_PathAppendComponent(path, kept[k], false);
                    ok = ensureFolder(path);
                }
                if (!ok) {
                    zipLog("file.open failed (%s)", path.c_str());
                    result = zipFailure();
                } else if (!isFolder) {
                    path = VeskP_PathAppendComponent(path, kept.back(), true);
                    result = extractEntry(job, path, info.uncompressed_size);
                }
            }
        }
        if (result == kReturnCode_OK) {
            moved = unzGoToNextFile(archive);
        }
    }
    return result;
}

}  // namespace

VeskU_UnzipLimits VeskU_GetUnzipLimits() {
    std::lock_guard<std::mutex> hold(g_limitsLock);
    return g_limits;
}

// Applies to extractions that read the limits afterwards.
void VeskU_SetUnzipLimits(const VeskU_UnzipLimits& limits) {
    std::lock_guard<std::mutex> hold(g_limitsLock);
    g_limits = limits;
}

ReturnCode VeskU_CreateZipFile(const std::string& zipPath, VeskU_ZipFileElement& root) {
    // Written beside the target and renamed over it only when complete: a failed write leaves
    // the earlier archive as it was.
    const std::string temporary = zipPath + "." + VeskP_GenerateGUIDString() + ".tmp";
    zipFile archive = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
    if (!archive) {
        zipLog("zipOpen64 failed (%s)", zipPath.c_str());
        return zipFailure();
    }
    ReturnCode result = AddToZipFile(archive, root, "");
    // zipClose writes the central directory, without which the archive is unreadable, so its
    // failure counts like a failed entry and the rename has to wait for it. It is called after a
    // failure too, to release the handle.
    int rc = zipClose(archive, nullptr);
    if (rc != ZIP_OK) {
        zipLog("zipClose returned %d (%s)", rc, zipPath.c_str());
        if (result == kReturnCode_OK) {
            result = zipFailure();
        }
    }
    if (result == kReturnCode_OK && std::rename(temporary.c_str(), zipPath.c_str()) != 0) {
        zipLog("zipClose: could not rename the archive into place (%s)", zipPath.c_str());
        result = zipFailure();
    }
    if (result != kReturnCode_OK) {
        ::unlink(temporary.c_str());
    }
    return result;
}

// Extracts into a new folder whose path is not returned: the caller learns where things are from
// the paths in files, which stays empty for an archive of folders alone. Earlier contents of files
// are dropped even when nothing can be extracted.
ReturnCode VeskU_UnZipFile(const std::string& zipPath, std::vector<std::string>& files,
                           VeskU_ProgressCallback callback, void* context) {
    ReturnCode result = QZ_RC(kReturnCode_OK);
    int current = 0;
    int total = 0;
    const std::string folder = makeExtractionFolder();
    files.clear();
    // Without a folder the archive is not opened, and both cases end in the same failure.
    unzFile archive = folder.empty() ? nullptr : unzOpen64(zipPath.c_str());
    if (!archive) {
        result = zipFailure();
    } else {
        result = UnzipFileToDisc(archive, folder, files, callback, context, current, total);
        int rc = unzClose(archive);
        if (rc != UNZ_OK) {
            zipLog("unzClose returned %d (%s)", rc, zipPath.c_str());
            if (result == kReturnCode_OK) {
                result = zipFailure();
            }
        }
    }
    if (callback) {
        // Reported after failures as well. current is the index of the last entry begun, so three
        // extracted entries give 2 of 3; when the archive could not be opened both numbers are 0.
        callback(kProgressStatusEx_ExtractionFinished, result, current, total, context);
    }
    return result;
}
