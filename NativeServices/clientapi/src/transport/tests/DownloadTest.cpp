// Downloads against the service double: ranged pieces, resumption, retries, refusals, error
// pages, file names, redirects and the HEAD size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>

#include "CURLProxy.h"
#include "HttpServiceDouble.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

namespace {

using QZClient::Asset;
using QZClient::CURLProxy;
using transporttest::HttpServiceDouble;
using transporttest::ScriptedReply;

// 1048576 bytes. Ranges are written out in decimal below: the first piece is 2 MiB, hence bytes
// 0-2097151, and a 3 MiB resource ends at byte 3145727.
const uint32_t kMiB = 1u << 20;

// The expected bytes for any stretch of a generated resource, so a test can check a piece from the
// middle without building the whole. Comparisons go through EXPECT_TRUE, which keeps megabytes of
// content out of a failure message.
std::string Generated(uint64_t offset, size_t length) {
    return HttpServiceDouble::Generated(offset, length);
}

// A resource whose body the double generates. With ranges it answers a Range request with that
// piece; without, it sends the whole body whatever range was asked for.
ScriptedReply Resource(uint64_t size, bool ranges) {
    ScriptedReply reply;
    reply.generated = true;
    reply.generatedSize = size;
    reply.ranges = ranges;
    return reply;
}

// Any failure of stat counts as absent, and a directory would count as present.
bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// What a data callback received, in order.
struct Received {
    std::string bytes;
    int calls = 0;
    QZReturnCode answer = kReturnCode_OK;
};

// The context must be the Received handed to Chunked. Bytes are appended by length, so zeros in
// the content survive, and a repeated or lost piece shows up in the comparison.
ReturnCode Collect(unsigned char* bytes, unsigned long length, void* context) {
    auto* received = static_cast<Received*>(context);
    received->bytes.append(reinterpret_cast<char*>(bytes), length);
    ++received->calls;
    return ReturnCode(received->answer, std::string(), -1);
}

// Tests script replies on the double, download through Chunked (ranged pieces with retries) or
// Whole (one download), then check three things: the code returned, the ranges the double was
// asked for, and the files left in the folder. Each test has a temporary folder, so a partial file
// found there was put there by the test itself.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Start();
        // Retries follow at once, so tests that provoke them do not sleep. A changed value takes
        // effect through apply, which a test setting its own delay must call again.
        settings.values.retryDelaySeconds = 0;
        settings.apply();
    }
    // An asset saving to name (and keeping its partial file beside it) in the test's folder.
    Asset Target(const std::string& name) {
        Asset asset;
        asset.setSuggestedFileName(folder + "/" + name);
        asset.setPartialFileName(folder + "/" + name + ".partial");
        return asset;
    }
    // Without a Received no data callback is passed and the bytes end up in the asset's file; with
    // one they go to Collect. First and count select a stretch in bytes, and the two zeros ask for
    // the whole resource.
    ReturnCode Chunked(const std::string& path, Asset& asset, Received* received = nullptr,
                       uint32_t first = 0, uint32_t count = 0,
                       const QZClient::ProxyParams& headers = {}) {
        std::stringstream response;
        ReturnCode rc =
            proxy.chunkedDownload(server.url(path), {}, callback, &asset, response, first, count,
                                  headers, received ? &Collect : nullptr, received);
        // Kept after each call, failed or not, and replaced by the next one.
        page = response.str();
        return rc;
    }
    ReturnCode Whole(const std::string& path, Asset* asset,
                     const QZClient::ProxyParams& headers = {}) {
        std::stringstream response;
        ReturnCode rc =
            proxy.download(server.url(path), {}, callback, asset, response, 0, 0, headers);
        page = response.str();
        return rc;
    }
    // The Range headers in order of arrival; a request without one adds an empty string, so the
    // list also counts the requests.
    std::vector<std::string> Ranges(const std::string& path) {
        std::vector<std::string> ranges;
        for (const auto& request : server.requestsTo(path)) {
            ranges.push_back(request.header("Range"));
        }
        return ranges;
    }

    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    HttpServiceDouble server;
    CURLProxy proxy;
    transporttest::RecordingCallback callback;
    std::string folder = qztest::MakeTempDir("downloads");
    std::string page;
};

// 3 MiB takes two requests: 2 MiB first, then the remaining 1 MiB from 2097152 to the last byte,
// 3145727. The partial file must be gone, as it becomes the saved one.
TEST_F(DownloadTest, AResourceComesInRangedPiecesAndMovesIntoPlace) {
    server.Script("/book", Resource(3 * kMiB, true));
    Asset asset = Target("book");
    ASSERT_EQ(Chunked("/book", asset), kReturnCode_OK);
    EXPECT_EQ(Ranges("/book"),
              (std::vector<std::string>{"bytes=0-2097151", "bytes=2097152-3145727"}));
    EXPECT_EQ(asset.getBytesWritten(), 3 * kMiB);
    EXPECT_EQ(asset.getSavedFileName(), folder + "/book");
    EXPECT_TRUE(qztest::ReadFile(folder + "/book") == Generated(0, 3 * kMiB));
    EXPECT_FALSE(Exists(folder + "/book.partial"));
}

// The callback takes the place of the saved file, yet getBytesWritten still counts the full 3 MiB.
TEST_F(DownloadTest, TheDataCallbackGetsEveryByteOnce) {
    server.Script("/book", Resource(3 * kMiB, true));
    Asset asset = Target("book");
    Received received;
    ASSERT_EQ(Chunked("/book", asset, &received), kReturnCode_OK);
    EXPECT_TRUE(received.bytes == Generated(0, 3 * kMiB));
    EXPECT_EQ(asset.getBytesWritten(), 3 * kMiB);
    // With a data callback the partial file served only the download.
    EXPECT_FALSE(Exists(folder + "/book.partial"));
    EXPECT_FALSE(Exists(folder + "/book"));
}

// The first 2 MiB lie on disk, so a single request fetches the last 1 MiB. The full content at the
// end shows that the stored bytes were kept and the new ones appended.
TEST_F(DownloadTest, AnInterruptedDownloadReplaysWhatIsOnDisk) {
    server.Script("/book", Resource(3 * kMiB, true));
    qztest::WriteFile(folder + "/book.partial", Generated(0, 2 * kMiB));
    Asset asset = Target("book");
    ASSERT_EQ(Chunked("/book", asset), kReturnCode_OK);
    EXPECT_EQ(Ranges("/book"), (std::vector<std::string>{"bytes=2097152-3145727"}));
    auto reports = callback.progress();
    ASSERT_FALSE(reports.empty());
    // The first report already counts the 2097152 bytes from the disk.
    EXPECT_EQ(reports.front(), std::make_pair(-1, static_cast<int>(2 * kMiB)));
    EXPECT_TRUE(qztest::ReadFile(folder + "/book") == Generated(0, 3 * kMiB));
}

// The partial file does not say that it is complete, so the client has to ask for the bytes after
// it, and a total equal to its size ends the download.
TEST_F(DownloadTest, AFinishedPartialFileCompletesWithoutFetching) {
    server.Script("/book", Resource(3 * kMiB, true));
    qztest::WriteFile(folder + "/book.partial", Generated(0, 3 * kMiB));
    Asset asset = Target("book");
    ASSERT_EQ(Chunked("/book", asset), kReturnCode_OK);
    // Only the question whether more follows: the server answers 416 with the total.
    EXPECT_EQ(Ranges("/book"), (std::vector<std::string>{"bytes=3145728-4194303"}));
    EXPECT_EQ(asset.getBytesWritten(), 3 * kMiB);
    EXPECT_TRUE(qztest::ReadFile(folder + "/book") == Generated(0, 3 * kMiB));
}

TEST_F(DownloadTest, APieceCutMidwayResumesWithoutRepeatingAByte) {
    // Replies in a vector are used in order and the last one repeats, so the cut hits the first
    // request and the two after it are answered in full.
    ScriptedReply cut = Resource(3 * kMiB, true);
    cut.cut = ScriptedReply::kCloseMidBody;
    cut.cutAfterBytes = 1000000;
    server.Script("/book", std::vector<ScriptedReply>{cut, Resource(3 * kMiB, true)});
    Asset asset = Target("book");
    Received received;
    ASSERT_EQ(Chunked("/book", asset, &received), kReturnCode_OK);
    // The retry starts at byte 1000000, where the connection closed, and keeps the end of the
    // piece, 2097151. Starting again at 0 would hand the callback the first million bytes twice.
    EXPECT_EQ(Ranges("/book"), (std::vector<std::string>{"bytes=0-2097151", "bytes=1000000-2097151",
                                                         "bytes=2097152-3145727"}));
    EXPECT_TRUE(received.bytes == Generated(0, 3 * kMiB));
}

// The whole 1 MiB comes in reply to a request for the first 2 MiB. As it fits in that piece it is
// taken as the complete resource, with no second request.
TEST_F(DownloadTest, WithoutRangesASmallResourceArrivesInTheFirstPiece) {
    server.Script("/small", Resource(kMiB, false));
    Asset asset = Target("small");
    ASSERT_EQ(Chunked("/small", asset), kReturnCode_OK);
    EXPECT_EQ(server.requestsTo("/small").size(), 1u);
    EXPECT_TRUE(qztest::ReadFile(folder + "/small") == Generated(0, kMiB));
}

// 5 MiB does not fit in the first piece, so the client drops that reply and asks again without a
// Range header, seen as the empty string in the list.
TEST_F(DownloadTest, WithoutRangesALargeResourceComesWhole) {
    server.Script("/large", Resource(5 * kMiB, false));
    Asset asset = Target("large");
    ASSERT_EQ(Chunked("/large", asset), kReturnCode_OK);
    EXPECT_TRUE(log.contains("Server refused chunking"));
    EXPECT_EQ(Ranges("/large"), (std::vector<std::string>{"bytes=0-2097151", ""}));
    EXPECT_TRUE(qztest::ReadFile(folder + "/large") == Generated(0, 5 * kMiB));
    EXPECT_FALSE(Exists(folder + "/large.partial"));

    Asset withCallback = Target("large2");
    Received received;
    // With a data callback there is no such second request for the whole: the call fails before
    // the callback has seen a byte.
    EXPECT_EQ(Chunked("/large", withCallback, &received), kReturnCode_HTTPRangeNotSupported);
    EXPECT_TRUE(received.bytes.empty());
}

// A 206 whose body is shorter than its Content-Range is a failed attempt: the retry asks for
// the rest, and a server that keeps cutting short leaves no file. (Before, the short piece
// counted as whole: the file was saved with a gap of zeros and the download reported done.)
TEST_F(DownloadTest, AShortRangedBodyIsAFailedAttempt) {
    // Announces bytes 0-2097151 but carries 1048576 of them. The retry therefore asks from
    // 1048576, the first byte still lacking.
    ScriptedReply shortPiece;
    shortPiece.status = 206;
    shortPiece.body = Generated(0, kMiB);
    shortPiece.headers.emplace_back("Content-Range", "bytes 0-2097151/" + std::to_string(3 * kMiB));
    server.Script("/book", std::vector<ScriptedReply>{shortPiece, Resource(3 * kMiB, true)});
    Asset asset = Target("book");
    ASSERT_EQ(Chunked("/book", asset), kReturnCode_OK);
    EXPECT_EQ(Ranges("/book"), (std::vector<std::string>{"bytes=0-2097151", "bytes=1048576-2097151",
                                                         "bytes=2097152-3145727"}));
    EXPECT_TRUE(qztest::ReadFile(folder + "/book") == Generated(0, 3 * kMiB));

    // A single scripted reply repeats for each attempt, so the piece never gets complete and the
    // download has to fail.
    server.Script("/cut", shortPiece);
    Asset cut = Target("cut");
    EXPECT_TRUE(Chunked("/cut", cut).failed());
    EXPECT_FALSE(Exists(folder + "/cut"));
    // The same reply to a whole download, and one longer than its range.
    Asset whole = Target("whole");
    EXPECT_TRUE(Whole("/cut", &whole).failed());
    EXPECT_FALSE(Exists(folder + "/whole"));
    ScriptedReply longPiece = shortPiece;
    // Now 3 MiB of body stand under a range of 2 MiB; too much is refused just as too little is.
    longPiece.body = Generated(0, 3 * kMiB);
    server.Script("/long", longPiece);
    EXPECT_TRUE(Whole("/long", &whole).failed());
    EXPECT_FALSE(Exists(folder + "/whole"));
}

// A download follows at most twenty redirects, as get does.
TEST_F(DownloadTest, ARedirectLoopEndsAfterTwentyHops) {
    // The location is its own path, so the redirects end only at the client's limit.
    ScriptedReply loop;
    loop.status = 302;
    loop.location = "/loop";
    server.Script("/loop", loop);
    Asset asset = Target("looped");
    ReturnCode rc = Whole("/loop", &asset);
    EXPECT_EQ(rc, kReturnCode_HTTP3xxClientErrorException);
    EXPECT_EQ(rc.GetInfo(), "more than 20 redirects");
    // The first request and twenty followed redirects make 21; the redirect in the last reply is
    // not followed.
    EXPECT_EQ(server.requestsTo("/loop").size(), 21u);
    EXPECT_FALSE(Exists(folder + "/looped"));
}

// The first piece is served as asked, the second request gets the whole resource from byte 0. The
// callback already holds 2 MiB by then, so passing that body on would repeat them. The call fails
// and the callback keeps exactly those 2 MiB.
TEST_F(DownloadTest, A200ToALaterPieceStoresNothing) {
    server.Script("/book",
                  std::vector<ScriptedReply>{Resource(3 * kMiB, true), Resource(3 * kMiB, false)});
    Asset asset = Target("book");
    Received received;
    EXPECT_EQ(Chunked("/book", asset, &received), kReturnCode_HTTPRangeNotSupported);
    EXPECT_TRUE(received.bytes == Generated(0, 2 * kMiB));
    EXPECT_TRUE(log.contains("Server refused chunking"));
}

// An error status of the server is worth another attempt, up to five, and the code of the failure
// is returned once they are used up.
TEST_F(DownloadTest, APieceIsTriedFiveTimesAtTheRetryDelay) {
    settings.values.retryDelaySeconds = 1;
    settings.apply();
    ScriptedReply down;
    down.status = 503;
    server.Script("/book", down);
    Asset asset = Target("book");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Chunked("/book", asset), kReturnCode_HTTP5xxServerErrorException);
    // Five attempts have four waits of one second between them; 3900 ms leaves a little room for
    // timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3900));
    EXPECT_EQ(server.requestsTo("/book").size(), 5u);
    EXPECT_TRUE(log.contains("download() failed - kReturnCode_HTTP5xxServerErrorException"));
}

// The body trickles in at 64 KiB every 20 ms, so the 2 MiB piece needs 32 steps and the stop at
// 100000 bytes falls well inside it. One request in total shows that a cancel is not retried.
TEST_F(DownloadTest, ACancelEndsAtOnce) {
    ScriptedReply slow = Resource(3 * kMiB, true);
    slow.dribbleBytes = 64 * 1024;
    slow.dribbleMs = 20;
    server.Script("/book", slow);
    callback.stopAtDone = 100000;
    Asset asset = Target("book");
    EXPECT_EQ(Chunked("/book", asset), kReturnCode_DownloadCanceled);
    EXPECT_EQ(server.requestsTo("/book").size(), 1u);
    // What arrived stays for the next attempt.
    EXPECT_TRUE(Exists(folder + "/book.partial"));
    // At least the count at which the callback stopped, and less than the first piece.
    EXPECT_GE(asset.getBytesWritten(), 100000u);
    EXPECT_LT(asset.getBytesWritten(), 2 * kMiB);
}

// The body of an error reply goes to the response stream and not into the asset's file. The log
// line shows cURLcode 0 since the transfer itself worked; the HTTP status alone makes it a
// failure.
TEST_F(DownloadTest, AnErrorStatusKeepsThePageAndMakesNoFile) {
    ScriptedReply missing;
    missing.status = 404;
    missing.body = "<html><title>No such book</title></html>";
    server.Script("/gone", missing);
    Asset asset = Target("gone");
    EXPECT_EQ(Whole("/gone", &asset), kReturnCode_HTTP4xxClientErrorException);
    EXPECT_NE(page.find("No such book"), std::string::npos);
    EXPECT_FALSE(Exists(folder + "/gone"));
    EXPECT_TRUE(
        log.contains("Category:CLIENTAPI, Action:CURLProxy::download, Message:HTTP Status: "
                     "404; cURLcode: 0; returnCode: CC1015"));
}

// Without a Content-Length the body is taken for a page from the server, not for the file,
// although the reply has no error status. The page's content picks the code: an ORA- error in the
// title gives the database one, the other page the general server error.
TEST_F(DownloadTest, ABodyOfUnknownLengthIsAServerPage) {
    ScriptedReply unsized;
    unsized.sendContentLength = false;
    unsized.body = "<html><title>Service busy</title></html>";
    server.Script("/unsized", unsized);
    ScriptedReply database = unsized;
    database.body = "<html><head><title>ORA-00942: table or view does not exist</title></html>";
    server.Script("/database", database);
    Asset asset = Target("unsized");
    EXPECT_EQ(Whole("/unsized", &asset), kWebserviceError_SERVER_ERROR);
    EXPECT_EQ(Whole("/database", &asset), kReturnCode_DatabaseErrorPage);
    EXPECT_FALSE(Exists(folder + "/unsized"));
}

// 5000000000 is above 4294967295, the largest 32-bit value; cut to 32 bits it would pass for
// 705032704. The double's own Content-Length is switched off so that the raw line is the one sent.
TEST_F(DownloadTest, LengthsBeyond32BitsAreRefused) {
    ScriptedReply huge;
    huge.sendContentLength = false;
    huge.rawHeaderLines = {"Content-Length: 5000000000"};
    huge.body = "x";
    server.Script("/huge", huge);
    Asset asset = Target("huge");
    EXPECT_EQ(Whole("/huge", &asset), kReturnCode_GenericErrorException);
    EXPECT_FALSE(Exists(folder + "/huge"));
    std::stringstream response;
    // The same refusal without an asset, so it does not depend on having a file to save.
    EXPECT_EQ(proxy.download(server.url("/huge"), {}, callback, nullptr, response, 0, 0),
              kReturnCode_GenericErrorException);
}

// The name from the server is kept on the asset as sent, but the file goes where the asset says
// and gains at most an extension. A folder part such as ../../ therefore cannot move it. In
// "x.epub/../../evil" a slash follows the last dot, so there is no extension, and one as long as
// "verylongextension" is left out.
TEST_F(DownloadTest, TheServersFileNameGivesOnlyAPlainExtension) {
    struct Case {
        std::string disposition;
        std::string serverName;
        std::string suffix;
    };
    const Case cases[] = {
        {"attachment; filename=\"Book Title.epub\"", "Book Title.epub", ".epub"},
        {"attachment; filename=plain.pdf", "plain.pdf", ".pdf"},
        {"attachment; filename=noextension", "noextension", ""},
        {"attachment; filename=\"../../evil.epub\"", "../../evil.epub", ".epub"},
        {"attachment; filename=\"x.epub/../../evil\"", "x.epub/../../evil", ""},
        {"attachment; filename=\"a.verylongextension\"", "a.verylongextension", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        ScriptedReply named;
        // A body of its own for each case, so a file left by an earlier case cannot satisfy the
        // check.
        named.body = "content " + std::to_string(n);
        named.headers.emplace_back("Content-Disposition", c.disposition);
        server.Script("/named", named);
        Asset asset = Target("saved" + std::to_string(n));
        ASSERT_EQ(Whole("/named", &asset), kReturnCode_OK) << c.disposition;
        EXPECT_EQ(asset.getServerFileName(), c.serverName);
        std::string saved = folder + "/saved" + std::to_string(n) + c.suffix;
        EXPECT_EQ(asset.getSavedFileName(), saved);
        EXPECT_EQ(qztest::ReadFile(saved), named.body);
        ++n;
    }
}

// Three downloads to one name take the three replies in turn: a 500, a body cut after 1000 bytes,
// and a full one. This relies on download making one attempt per call; a retry would use up the
// next reply. The old content must survive both failures and give way to the third.
TEST_F(DownloadTest, AFailedDownloadKeepsTheOldFile) {
    qztest::WriteFile(folder + "/book", "the old book");
    ScriptedReply broken;
    broken.status = 500;
    ScriptedReply cut = Resource(kMiB, false);
    cut.cut = ScriptedReply::kCloseMidBody;
    cut.cutAfterBytes = 1000;
    server.Script("/book", std::vector<ScriptedReply>{broken, cut, Resource(kMiB, false)});
    Asset asset = Target("book");
    EXPECT_EQ(Whole("/book", &asset), kReturnCode_HTTP5xxServerErrorException);
    EXPECT_EQ(qztest::ReadFile(folder + "/book"), "the old book");
    Asset again = Target("book");
    EXPECT_TRUE(Whole("/book", &again).failed());
    EXPECT_EQ(qztest::ReadFile(folder + "/book"), "the old book");
    Asset third = Target("book");
    EXPECT_EQ(Whole("/book", &third), kReturnCode_OK);
    EXPECT_TRUE(qztest::ReadFile(folder + "/book") == Generated(0, kMiB));
    // Nothing is left beside it.
    EXPECT_FALSE(Exists(folder + "/book.partial"));
}

// The first redirect stays on the host and keeps the header; the second changes the host name and
// must drop it. The port is the same throughout, so the name alone makes the difference.
TEST_F(DownloadTest, ExtraHeadersStayWithTheirOrigin) {
    ScriptedReply sameHost;
    sameHost.status = 302;
    sameHost.location = "/hop";
    ScriptedReply otherHost;
    otherHost.status = 302;
    otherHost.location = "http://localhost:" + std::to_string(server.port()) + "/landing";
    server.Script("/start", sameHost);
    server.Script("/hop", otherHost);
    server.Script("/landing", Resource(1000, false));
    Asset asset = Target("book");
    ASSERT_EQ(Whole("/start", &asset, {{"X-Token", "secret-token"}}), kReturnCode_OK);
    EXPECT_EQ(server.requestsTo("/start")[0].header("X-Token"), "secret-token");
    EXPECT_EQ(server.requestsTo("/hop")[0].header("X-Token"), "secret-token");
    ASSERT_EQ(server.requestsTo("/landing").size(), 1u);
    EXPECT_FALSE(server.requestsTo("/landing")[0].hasHeader("X-Token"));
    // The size is that of the final resource, not of a redirect reply.
    EXPECT_EQ(asset.getTotalSize(), 1000u);
    EXPECT_TRUE(qztest::ReadFile(folder + "/book") == Generated(0, 1000));
}

// Asks for 1 MiB from offset 1 MiB, bytes 1048576-2097151. Its partial file carries the offset in
// its name, so it cannot be mistaken for the start of the resource when a full download resumes.
// Neither name may be left behind.
TEST_F(DownloadTest, ALaterStartKeepsAPartialFileOfItsOwn) {
    server.Script("/book", Resource(3 * kMiB, true));
    Asset asset = Target("book");
    Received received;
    ASSERT_EQ(Chunked("/book", asset, &received, kMiB, kMiB), kReturnCode_OK);
    EXPECT_EQ(Ranges("/book"), (std::vector<std::string>{"bytes=1048576-2097151"}));
    EXPECT_TRUE(received.bytes == Generated(kMiB, kMiB));
    EXPECT_FALSE(Exists(folder + "/book.partial.1048576"));
    EXPECT_FALSE(Exists(folder + "/book.partial"));
}

// A HEAD request reads the size without fetching the body. The 5000 bytes raise a total of 100 but
// leave 9000 alone, so a larger size already known is not lost.
TEST_F(DownloadTest, TheHeadSizeOnlyRaisesTheTotal) {
    ScriptedReply sized;
    sized.body = std::string(5000, 'h');
    server.Script("/sized", sized);
    Asset smaller;
    smaller.setTotalSize(100);
    EXPECT_EQ(proxy.getDownloadSize(server.url("/sized"), &smaller), kReturnCode_OK);
    EXPECT_EQ(smaller.getTotalSize(), 5000u);
    Asset larger;
    larger.setTotalSize(9000);
    EXPECT_EQ(proxy.getDownloadSize(server.url("/sized"), &larger), kReturnCode_OK);
    EXPECT_EQ(larger.getTotalSize(), 9000u);
    EXPECT_EQ(server.requestsTo("/sized")[0].method, "HEAD");
}

}  // namespace
