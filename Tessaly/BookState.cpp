/*
 * Tells where a book stands by looking for the files kept for it, and puts that into words for the
 * user. StateOf asks the disk afresh at each call and remembers nothing; the first match decides,
 * and a book with no match stays waiting. DescribeState turns the result into text, and BookName
 * supplies the label from the book's product record and title.
 */
#include "BookState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LibraryParams.h"
#include "Product.h"
#include "ReaderLibrary.h"
#include "TessalyApp.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"

namespace Tessaly {

namespace {

constexpr size_t kMaxReasonBytes = 512;

// stat follows links, so a link to a missing file counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of a file the indexer wrote: a reason is one short line.
std::string readStart(const std::string& path) {
    char text[kMaxReasonBytes];
    // A symbolic link in the file's place is refused (O_NOFOLLOW), and text past kMaxReasonBytes
    // is dropped.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::string();
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

}  // namespace

std::string DescribeState(const BookState& state) {
    switch (state.kind) {
        case BookState::kIndexed:
            return "indexed";
        case BookState::kFailed:
            return "not indexed: " + state.reason;
        case BookState::kHung:
            return "not indexed: the indexer hung on it once (it is not tried again)";
        case BookState::kInterrupted:
            return "waiting: its last build did not finish (it is built again by a run that has "
                   "nothing else to build)";
        case BookState::kWaiting:
            break;
    }
    return "waiting";
}

std::string BookName(const std::string& ean) {
    QZClient::Product product(ean);
    const std::string path = product[QZClient::ProductParams::assetPath].getString();
    const std::string title = TitleOf(ean);
    const std::string file = baseName(path);
    // Title "T" and path "/b/t.epub" give "T (t.epub)"; a title equal to the file name gives that
    // name alone, and without a path only the title is left.
    return path.empty() || title == file ? (path.empty() ? title : file)
                                         : title + " (" + file + ")";
}

BookState StateOf(const std::string& ean) {
    BookState state;
    // The order ranks them: a finished index outweighs a failure record, pill or marker that is
    // still there.
    if (exists(VeskU_GenerateIndexFilePath(ean))) {
        state.kind = BookState::kIndexed;
    } else if (exists(VeskU_GenerateIndexFailureFilePath(ean))) {
        state.kind = BookState::kFailed;
        state.reason = OneLine(readStart(VeskU_GenerateIndexFailureFilePath(ean)));
        if (state.reason.empty())
            state.reason = "its index could not be built";
    } else if (VeskU_IsIndexingCyanidePillPresent(ean)) {
        state.kind = BookState::kHung;
    } else if (exists(VeskU_GenerateIndexingMarkerFilePath(ean))) {
        state.kind = BookState::kInterrupted;
    }
    return state;
}

}  // namespace Tessaly
