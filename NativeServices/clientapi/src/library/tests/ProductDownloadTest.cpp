// The product download against the service double: the request, the five headers of the
// ranged transfer, the final name and "AssetPath", the callback's reports, and every refusal,
// each with exactly one completion carrying the returned value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <set>

#include "Client.h"
#include "Events.h"
#include "File.h"
#include "Librarian.h"
#include "Product.h"
#include "ProxyFactory.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"
#include "accounts/Purchase.pb.h"

using QZClient::Product;
using QZClient::ProductDownloadInfo;
using transporttest::ScriptedReply;

namespace {

const char* const kEan = "9781234567897";

// Keeps every completion whole, besides what the transport's recorder keeps.
class Listener : public transporttest::RecordingCallback {
  public:
    // Copies the result before handing it on, so download() can compare code, text and line with
    // the returned value. The base class's answer is passed back unchanged.
    bool DownloadingComplete(const ReturnCode& result) const override {
        results.push_back(result);
        return RecordingCallback::DownloadingComplete(result);
    }
    // Mutable because the overridden callback method is const.
    mutable std::vector<ReturnCode> results;
};

// A folder that can't be opened gives the same empty set as an empty folder.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// Each test starts with a books folder, the device name, both tokens and one product, so a plain
// download succeeds once answer() and serve() have been called. Tests of a refusal take one of
// these away.
class ProductDownloadTest : public librarytest::ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        settings.values.retryDelaySeconds = 0;
        settings.apply();
        // Kept one level below the fixture's folder, so that a file written outside books shows up
        // in a listing of its parent.
        books = folder + "/books";
        ::mkdir(books.c_str(), 0777);
        SetKey("deviceName", "Reading Desk");
        SetKey("deviceAuthToken", "DEVICE-TOKEN");
        SetKey("accountAuthToken", "ACCOUNT-TOKEN");
        // The delivery id "5005" comes back as a number in the request, and as text in
        // info.deliveryId and in the QZ-Item-ID header.
        addProduct(kEan, "5005");
    }
    // The service's answer: these addresses (paths on the double) and the environment.
    void answer(const std::vector<std::string>& paths, const std::string& environment = "prod") {
        // An empty path list gives a well-formed reply that has an environment but no address.
        // Refusals calls this twice in one case and relies on the later answer being the one
        // served.
        account::UrlsAndLicenseResponseV1 reply;
        for (const std::string& path : paths) {
            commons::DownloadURLV1* url = reply.add_downloadurls();
            url->set_key("epub");
            url->set_url(server.url(path));
        }
        reply.set_environment(environment);
        server.ScriptCommand("GetUrlsAndLicense", Reply(reply));
    }
    // The body is generated from its size, so tests compare the saved file with Generated(0,
    // size). Ranges are switched on because the transfer asks for pieces. Without a type no
    // Content-Type is scripted.
    void serve(const std::string& path, uint64_t size, const std::string& type = "") {
        ScriptedReply reply;
        reply.generated = true;
        reply.generatedSize = size;
        reply.ranges = true;
        if (!type.empty()) {
            reply.headers.emplace_back("Content-Type", type);
        }
        server.Script(path, reply);
    }
    // The suggested name has no extension; the download adds one taken from the address.
    ProductDownloadInfo target(const std::string& name) {
        ProductDownloadInfo info;
        info.asset.setSuggestedFileName(books + "/" + name);
        return info;
    }
    // Downloads, checks the one completion against the result, and returns it.
    ReturnCode download(ProductDownloadInfo& info, Listener& listener,
                        const std::string& ean = kEan) {
        // The checks are EXPECTs and the list is tested before it is indexed, so the result
        // reaches the caller even when no completion came. Comparing the line as well shows that
        // the callback got the very result that is returned, not one made elsewhere with the same
        // code.
        ReturnCode rc = Product(ean).Download(info, listener);
        EXPECT_EQ(listener.results.size(), 1u);
        if (!listener.results.empty()) {
            EXPECT_EQ(listener.results[0].GetBaseCode(), rc.GetBaseCode());
            EXPECT_EQ(listener.results[0].GetInfo(), rc.GetInfo());
            EXPECT_EQ(listener.results[0].GetLine(), rc.GetLine());
        }
        return rc;
    }
    // Reads through a new Product each time; a path that was not stored reads as empty text.
    std::string assetPath() { return Product(kEan)["AssetPath"].getString(); }
    // Counts requests for content only, by the seven characters "/files/" at the start of the
    // path; the calls to the service are checked through Sent().
    size_t fileRequests() {
        size_t count = 0;
        for (const transporttest::RecordedRequest& request : server.requests()) {
            count += request.path.compare(0, 7, "/files/") == 0;
        }
        return count;
    }

    std::string books;
};

TEST_F(ProductDownloadTest, DownloadsTheFirstAddress) {
    // 3145745 bytes. After pieces of 2 MiB and 1 MiB, 17 bytes are left, so the last piece is a
    // short one.
    const uint64_t size = 3 * 1024 * 1024 + 17;
    serve("/files/book.pdf", size, "application/pdf");
    answer({"/files/book.pdf", "/files/other.epub"});
    ProductDownloadInfo info = target("b1");
    Listener listener;
    ReturnCode rc = download(info, listener);
    ASSERT_EQ(rc, kReturnCode_OK) << rc.GetDescriptiveError();

    // The extension follows the address, not the "epub" key that answer() gives each address.
    const std::string final = books + "/b1.pdf";
    EXPECT_EQ(qztest::ReadFile(final), transporttest::HttpServiceDouble::Generated(0, size));
    // The whole folder is compared, so a file left under a working name would fail the test too.
    EXPECT_EQ(FilesIn(books), (std::set<std::string>{"b1.pdf"}));
    EXPECT_EQ(info.asset.getSavedFileName(), final);
    EXPECT_EQ(assetPath(), final);
    EXPECT_EQ(info.environment, "prod");
    EXPECT_EQ(info.deliveryId, "5005");

    ASSERT_EQ(Sent("GetUrlsAndLicense").size(), 1u);
    EXPECT_EQ(Sent("GetUrlsAndLicense")[0].version(), 1);
    account::UrlsAndLicenseRequestV1 request =
        Requests<account::UrlsAndLicenseRequestV1>("GetUrlsAndLicense")[0];
    EXPECT_EQ(request.deliveryid(), 5005);
    // The version code is left out of the request, which is not the same as sending zero.
    EXPECT_FALSE(request.has_versioncode());

    std::vector<transporttest::RecordedRequest> pieces = server.requestsTo("/files/book.pdf");
    ASSERT_EQ(pieces.size(), 3u);  // 2 MiB, 1 MiB, the rest
    // The pieces are separate requests, so each has to carry the five headers itself, and a Range.
    for (const transporttest::RecordedRequest& piece : pieces) {
        EXPECT_EQ(piece.header("QZ-Account-Token"), "ACCOUNT-TOKEN");
        EXPECT_EQ(piece.header("QZ-Category"), "purchase");
        EXPECT_EQ(piece.header("QZ-Device-Token"), "DEVICE-TOKEN");
        EXPECT_EQ(piece.header("QZ-Environment"), "prod");
        EXPECT_EQ(piece.header("QZ-Item-ID"), "5005");
        EXPECT_TRUE(piece.hasHeader("Range"));
    }
    // Later addresses are not fetched once the first has delivered.
    EXPECT_TRUE(server.requestsTo("/files/other.epub").empty());
    EXPECT_FALSE(listener.progress().empty());
    // The last report has to state the full size, not the size of the last piece.
    EXPECT_EQ(listener.progress().back().second, static_cast<int>(size));
    // One matching header among those reported is enough; their number and order are left open.
    bool typed = false;
    for (const auto& header : listener.headers()) {
        typed |= header.first == kHeaderType_ContentType && header.second == "application/pdf";
    }
    EXPECT_TRUE(typed);
}

TEST_F(ProductDownloadTest, FinalNames) {
    struct Case {
        const char* path;
        const char* extension;
    };
    // The query and fragment are cut first, then the text after the last dot of the last path
    // segment counts: "b.pdf?name=x.exe" gives .pdf, "b.tar.gz" gives .gz, and the dot in
    // "dir.v2/get" belongs to a folder. A missing or empty extension, one with a percent escape,
    // or one as long as "abcdefghijkl" falls back to .epub, so the address can't steer the file
    // into another folder.
    const Case cases[] = {
        {"/files/a/book.pdf", ".pdf"},
        {"/files/get?id=5", ".epub"},
        {"/files/dir.v2/", ".epub"},
        {"/files/dir.v2/get", ".epub"},
        {"/files/b.pdf?name=x.exe", ".pdf"},
        {"/files/b.tar.gz", ".gz"},
        {"/files/c.epub#part.zip", ".epub"},
        {"/files/d.p%2Fdf", ".epub"},
        {"/files/e.%2e%2e%2f%2e%2e%2fx", ".epub"},
        {"/files/f.abcdefghijkl", ".epub"},
        {"/files/g.", ".epub"},
    };
    // Taken before the downloads. The books folder is itself in this list, so files that land
    // inside it don't change the comparison at the end.
    const std::set<std::string> outside = FilesIn(folder);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = c.path;
        // The double is scripted by the bare path: "/files/get?id=5" is served as "/files/get".
        // With neither mark in the path, find_first_of gives npos and substr keeps all of it.
        serve(path.substr(0, path.find_first_of("?#")), 1000);
        answer({path});
        // A new name for each case, n1 to n11, lets the file count at the end equal the number of
        // cases.
        std::string name = "n" + std::to_string(++n);
        ProductDownloadInfo info = target(name);
        Listener listener;
        ASSERT_EQ(download(info, listener), kReturnCode_OK);
        EXPECT_EQ(info.asset.getSavedFileName(), books + "/" + name + c.extension);
        EXPECT_EQ(assetPath(), books + "/" + name + c.extension);
        EXPECT_TRUE(QZUtil::File::exists((books + "/" + name + c.extension).c_str()));
    }
    // Nothing landed outside the suggested files' folder.
    EXPECT_EQ(FilesIn(folder), outside);
    EXPECT_EQ(FilesIn(books).size(), std::size(cases));
}

TEST_F(ProductDownloadTest, Refusals) {
    serve("/files/book.epub", 1000);
    // The setup runs after the good state has been restored and spoils one thing. The info text is
    // compared as a prefix only.
    struct Case {
        const char* name;
        std::function<void(ProductDownloadInfo&)> setup;
        QZReturnCode code;
        std::string info;
        bool requested;  // the GetUrlsAndLicense request went out
    };
    // The requested flags record the order of the steps: file names and device name are checked
    // before the service is called, while tokens, addresses and header values come after it.
    // Moving a check across the call changes the flag of its case.
    const Case cases[] = {
        {"no names", [](ProductDownloadInfo& info) { info.asset.setSuggestedFileName(""); },
         kReturnCode_IllegalArgumentException, "Missing partialFileName and/or suggestedFileName",
         false},
        {"partial name only",
         [this](ProductDownloadInfo& info) {
             // A partial name alone doesn't do; the suggested name has to be there as well.
             info.asset.setSuggestedFileName("");
             info.asset.setPartialFileName(books + "/partial");
         },
         kReturnCode_IllegalArgumentException, "Missing partialFileName and/or suggestedFileName",
         false},
        {"no device name", [this](ProductDownloadInfo&) { removeKey("deviceName"); },
         kReturnCode_NotFoundException, "Failed getting device name", false},
        {"no device token", [this](ProductDownloadInfo&) { removeKey("deviceAuthToken"); },
         kReturnCode_NotFoundException, "Failed getting device token. ", true},
        {"no account token", [this](ProductDownloadInfo&) { removeKey("accountAuthToken"); },
         kReturnCode_NotFoundException, "Failed getting account token. ", true},
        {"no address", [this](ProductDownloadInfo&) { answer({}); }, kReturnCode_NotFoundException,
         "No download URLs returned. ", true},
        {"malformed reply",
         [this](ProductDownloadInfo&) {
             // A reply that can't be parsed ends like one without addresses, with the same code
             // and text.
             server.ScriptCommand("GetUrlsAndLicense",
                                  RawReply(std::string("\x1a\x7f\x0a\x01", 4)));
         },
         kReturnCode_NotFoundException, "No download URLs returned. ", true},
        {"line break in a header",
         [this](ProductDownloadInfo&) { answer({"/files/book.epub"}, "prod\r\nX-Evil: 1"); },
         kReturnCode_IllegalArgumentException,
         "The value of header QZ-Environment holds a line break or a NUL byte", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases removed keys and replaced the answer, so all of it is set again before
        // each case. The records are cleared last, so the counts below cover this case alone, and
        // setup follows because it must override the good state.
        SetKey("deviceName", "Reading Desk");
        SetKey("deviceAuthToken", "DEVICE-TOKEN");
        SetKey("accountAuthToken", "ACCOUNT-TOKEN");
        answer({"/files/book.epub"});
        server.ClearRecords();
        ProductDownloadInfo info = target("r" + std::to_string(++n));
        c.setup(info);
        Listener listener;
        ReturnCode rc = download(info, listener);
        EXPECT_EQ(rc, c.code);
        // The reads' own texts follow the operation's.
        EXPECT_EQ(rc.GetInfo().substr(0, c.info.size()), c.info);
        EXPECT_EQ(Sent("GetUrlsAndLicense").size(), c.requested ? 1u : 0u);
        // Even the refusals that come after the service's answer must not fetch any content.
        EXPECT_EQ(fileRequests(), 0u);
        EXPECT_EQ(assetPath(), "");
    }
    EXPECT_TRUE(FilesIn(books).empty());
    std::string log = ClientLog();
    // The refusal is logged as well as returned, here with its text ending at the bracket.
    EXPECT_NE(log.find("info:[No download URLs returned. ]"), std::string::npos);
}

TEST_F(ProductDownloadTest, AnAddressInClearGetsNoTokens) {
    // A second double whose address is refused for not being https. It records whatever reaches
    // it, so an empty record shows that no token went out.
    transporttest::HttpServiceDouble plain;
    plain.Start();
    // The fixture's own server offers the same path, and the count after the loop shows that the
    // download didn't turn to it instead.
    serve("/files/book.epub", 100);
    SetKey("deviceName", "Reading Desk");
    SetKey("deviceAuthToken", "DEVICE-TOKEN");
    SetKey("accountAuthToken", "ACCOUNT-TOKEN");
    for (const std::string& url :
         {plain.url("/files/book.epub"), std::string("ftp://127.0.0.1/files/book.epub")}) {
        SCOPED_TRACE(url);
        // Built by hand because answer() would put the fixture server's address in front of the
        // path.
        account::UrlsAndLicenseResponseV1 reply;
        commons::DownloadURLV1* address = reply.add_downloadurls();
        address->set_key("epub");
        address->set_url(url);
        reply.set_environment("prod");
        server.ScriptCommand("GetUrlsAndLicense", Reply(reply));
        ProductDownloadInfo info = target("clear");
        Listener listener;
        ReturnCode rc = download(info, listener);
        EXPECT_EQ(rc, kReturnCode_NetworkException);
        EXPECT_NE(rc.GetInfo().find("goes over https only"), std::string::npos) << rc.GetInfo();
        // Not a single request may arrive, since the tokens would travel in the headers of the
        // first one.
        EXPECT_TRUE(plain.requests().empty());
        EXPECT_EQ(assetPath(), "");
    }
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_TRUE(FilesIn(books).empty());
}

// Nothing is scripted here: the stop is seen before the service is called, so no envelope may have
// been sent.
TEST_F(ProductDownloadTest, NetworkStopped) {
    client().StopNetworkActivity();
    ProductDownloadInfo info = target("stopped");
    Listener listener;
    ReturnCode rc = download(info, listener);
    EXPECT_EQ(rc, kReturnCode_DownloadCanceled);
    EXPECT_EQ(rc.GetInfo(), "NetworkStopEvent was set");
    EXPECT_TRUE(server.envelopes().empty());
    std::string log = ClientLog();
    EXPECT_NE(log.find("download not started due to NetworkStopEvent being set"),
              std::string::npos);
    // This end has a log line of its own and must not also appear in the form that the refusals
    // use.
    EXPECT_EQ(log.find("info:[NetworkStopEvent was set]"), std::string::npos);
}

TEST_F(ProductDownloadTest, StoppedByTheCallback) {
    // At 3 MiB the file is larger than the first 2 MiB piece, so a stop at the first report comes
    // with content still to fetch.
    serve("/files/book.epub", 3 * 1024 * 1024);
    answer({"/files/book.epub"});
    Product product(kEan);
    // An earlier path, to show that a cancelled download leaves the stored one as it was.
    product["AssetPath"] = books + "/earlier.epub";
    ProductDownloadInfo info = target("s");
    Listener listener;
    listener.stopAtReport = 1;
    ReturnCode rc = download(info, listener);
    EXPECT_EQ(rc, kReturnCode_DownloadCanceled);
    EXPECT_EQ(rc.GetInfo(), "Failed downloading content");
    EXPECT_EQ(assetPath(), books + "/earlier.epub");
    // Environment and delivery id are filled in from the steps before the transfer, so they are
    // there although the content was not completed.
    EXPECT_EQ(info.environment, "prod");
    EXPECT_EQ(info.deliveryId, "5005");
    EXPECT_FALSE(QZUtil::File::exists((books + "/s.epub").c_str()));
}

// Two failures on the same info object, the first at the service call and the second after a
// complete transfer.
TEST_F(ProductDownloadTest, FailuresOfTheRequestAndTheRename) {
    envelope::EnvelopeResponseV1 refused;
    refused.mutable_error()->set_errorcode("XY0042");
    refused.mutable_error()->set_errortext("no such delivery");
    server.ScriptCommand("GetUrlsAndLicense", refused);
    ProductDownloadInfo info = target("f");
    Listener first;
    ReturnCode rc = download(info, first);
    // The service's own error code reaches the caller unchanged.
    EXPECT_EQ(rc.GetErrorCode(), "XY0042");
    // Searching backwards from position 0 matches only at the start, so the operation's text has
    // to come first; the printed request, with its delivery id, follows further on.
    EXPECT_EQ(rc.GetInfo().rfind("Failed calling GetUrlsAndLicense API.\n", 0), 0u);
    EXPECT_NE(rc.GetInfo().find("\nUrlsAndLicenseRequestV1: \n deliveryId: 5005"),
              std::string::npos);

    // A directory in the way of the final name: the file keeps the name the transport gave it.
    serve("/files/book.epub", 1000);
    // Takes the place of the refusal scripted above, so the second download gets past the service
    // call.
    answer({"/files/book.epub"});
    ::mkdir((books + "/f.epub").c_str(), 0777);
    // A file inside keeps the directory from being removed as empty or replaced by a rename.
    qztest::WriteFile(books + "/f.epub/inside", "x");
    Listener second;
    rc = download(info, second);
    EXPECT_EQ(rc, kReturnCode_GenericErrorException);
    EXPECT_EQ(rc.GetInfo(), "Failed moving downloaded file");
    // The path is stored only after the rename has succeeded, so a failed one leaves it empty.
    EXPECT_EQ(assetPath(), "");
    // The saved name has to point to where the content really is: the suggested name without an
    // extension, holding all 1000 bytes.
    EXPECT_EQ(info.asset.getSavedFileName(), books + "/f");
    EXPECT_EQ(qztest::ReadFile(books + "/f"), transporttest::HttpServiceDouble::Generated(0, 1000));
}

// A missing library entry doesn't stop the download. The number in the request is 0 while the text
// in info stays empty, so callers can tell it from a real id.
TEST_F(ProductDownloadTest, WithoutALibraryEntryTheRequestSaysZero) {
    serve("/files/book.epub", 100);
    answer({"/files/book.epub"});
    ProductDownloadInfo info = target("z");
    Listener listener;
    EXPECT_EQ(download(info, listener, "9780000000000"), kReturnCode_OK);
    EXPECT_EQ(Requests<account::UrlsAndLicenseRequestV1>("GetUrlsAndLicense")[0].deliveryid(), 0);
    EXPECT_EQ(info.deliveryId, "");
}

// No client started: the network counts as running, but no transport was ever installed.
// The default transport is the process's for good once a client start-up has installed it, so
// after such a test this one runs again alone, in a fresh process of this program.
TEST(ProductDownloadWithoutTransport, RefusedWithoutProxy) {
    // True when an earlier test in this process has started a client; the case can't be set up
    // here any more.
    if (QZClient::ProxyFactory::GetInstance()->getDefaultProxy()) {
        // The variable is set only in the child started below. Finding a transport there too fails
        // the test instead of starting yet another process without end.
        ASSERT_EQ(::getenv("QZ_TEST_FRESH_PROCESS"), nullptr) << "a transport in a fresh process";
        pid_t pid = ::fork();
        // A forked copy alone would still hold the transport, so the child replaces itself with a
        // new run of the program, limited to this test. If that start fails, it exits with 127,
        // which the parent counts as a failure.
        if (pid == 0) {
            ::setenv("QZ_TEST_FRESH_PROCESS", "1", 1);
            ::execl("/proc/self/exe", "self",
                    "--gtest_filter=ProductDownloadWithoutTransport.RefusedWithoutProxy", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The new process exits with 0 only if its test passed, so its verdict becomes this
        // test's.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return;
    }
    // No client has made the event, so the test makes it: manual reset, not signalled. The
    // download then sees a running network and gets as far as the check for a proxy.
    QZInternal::g_networkStopEvent = CreateEvent(nullptr, true, false, nullptr);
    ProductDownloadInfo info;
    info.asset.setSuggestedFileName(qztest::MakeTempDir("noproxy") + "/b");
    Listener listener;
    ReturnCode rc = Product(kEan).Download(info, listener);
    EXPECT_EQ(rc, kReturnCode_NotRegisteredException);
    EXPECT_EQ(rc.GetInfo(), "No proxy set");
    // This test doesn't use the fixture's download(), so it checks for the single completion
    // itself.
    ASSERT_EQ(listener.results.size(), 1u);
    EXPECT_EQ(listener.results[0].GetBaseCode(), kReturnCode_NotRegisteredException);
    CloseHandle(QZInternal::g_networkStopEvent);
    // Reset after closing, so that later code in this process doesn't find a handle that is no
    // longer valid.
    QZInternal::g_networkStopEvent = nullptr;
}

}  // namespace
