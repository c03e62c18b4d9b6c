// The package transfer: progress on the message line, failures that offer OK again.
#include <algorithm>

#include "FarrowFixture.h"

namespace farrowtest {

// Starts each test with a 3.1.5 parent and a list offering 3.3, so a test only has to script the
// package.
class FarrowDownloadTest : public FarrowFixture {
  protected:
    void SetUp() override {
        // The fixture's own setup goes first: makeParent needs its folder, its identifier and the
        // running site.
        FarrowFixture::SetUp();
        makeParent();
        serveList({UpdateEntry("3.3")});
    }

    // The package in pieces of 500 bytes, 40 ms apart.
    void serveInPieces(size_t length, bool withLength) {
        transporttest::ScriptedReply reply;
        reply.body = std::string(length, 'p');
        reply.sendContentLength = withLength;
        reply.dribbleBytes = 500;
        reply.dribbleMs = 40;
        m_site.Script("/updates/U1/mac/Update.zip", reply);
    }

    static bool has(const std::vector<std::string>& values, const std::string& value) {
        return std::find(values.begin(), values.end(), value) != values.end();
    }
};

// 2000 bytes in pieces of 500 make four steps of 25 percent, with one message for each piece.
TEST_F(FarrowDownloadTest, ProgressInPercentWithALength) {
    serveInPieces(2000, true);
    auto delegate = makeDelegate();
    checkAndInstall(*delegate);
    std::vector<std::string> messages = delegate->window().valuesOf("downloadMessage");
    std::vector<std::string> progress;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(progress),
                 [](const std::string& m) { return m.rfind("Percent complete - ", 0) == 0; });
    EXPECT_EQ(progress,
              (std::vector<std::string>{"Percent complete - 25", "Percent complete - 50",
                                        "Percent complete - 75", "Percent complete - 100"}));
    EXPECT_EQ(delegate->window().valuesOf("isDownloading").front(), "YES");
    // The heading at 0 is the one from the check; the one at 1 replaces it for the transfer.
    EXPECT_EQ(delegate->window().valuesOf("downloadTitle").at(1), "Updating Parent Reader");
}

// Without a Content-Length there is no total to divide by, so the line counts bytes and no
// percentage may appear.
TEST_F(FarrowDownloadTest, ByteCountsWithoutALength) {
    serveInPieces(1500, false);
    auto delegate = makeDelegate();
    checkAndInstall(*delegate);
    std::vector<std::string> messages = delegate->window().valuesOf("downloadMessage");
    EXPECT_TRUE(has(messages, "Bytes received - 500"));
    for (const std::string& message : messages) {
        EXPECT_EQ(message.rfind("Percent complete", 0), std::string::npos) << message;
    }
    EXPECT_EQ(delegate->downloadMessage(), "Error uncompressing update package")
        << "an unsigned package goes no further";
}

// A failed transfer is not final: the updater keeps running, OK works again, and the signature is
// not asked for.
TEST_F(FarrowDownloadTest, AFailedTransferOffersOkAgain) {
    struct Case {
        const char* name;
        int status;
        std::uint64_t cutAfterBytes;  // 0: the whole body
        std::uint64_t maxPackageBytes;
        std::string message;
    } cases[] = {
        {"not found", 404, 0, 1u << 20,
         "Error downloading update package: the server answered HTTP status 404 (404)"},
        {"cut in the middle", 200, 1000, 1u << 20, "Error downloading update package: "},
        {"larger than allowed", 200, 0, 1000,
         "Error downloading update package: the package is larger than 1000 bytes (23)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_site.ClearRecords();
        transporttest::ScriptedReply reply;
        reply.status = c.status;
        reply.body = std::string(4000, 'p');
        if (c.cutAfterBytes) {
            reply.cut = transporttest::ScriptedReply::kCloseMidBody;
            reply.cutAfterBytes = c.cutAfterBytes;
        }
        m_site.Script("/updates/U1/mac/Update.zip", reply);
        // Must be set before makeDelegate, which hands the settings to the host. A limit of 1u <<
        // 20 lets the 4000 bytes through, 1000 does not.
        m_fast.maxPackageBytes = c.maxPackageBytes;
        auto delegate = makeDelegate();
        checkAndInstall(*delegate);
        // Only the beginning is compared, as the case of the cut transfer leaves the rest of its
        // message open.
        EXPECT_EQ(delegate->downloadMessage().compare(0, c.message.size(), c.message), 0)
            << delegate->downloadMessage();
        EXPECT_TRUE(delegate->allowDownload());
        EXPECT_FALSE(delegate->isDownloading());
        EXPECT_FALSE(m_quit);
        EXPECT_EQ(m_site.requestsTo("/updates/U1/mac/Update.zip.sig").size(), 0u);

        // OK again: a second transfer.
        delegate->choose("ok");
        // OK turns the offer off at once. Otherwise the wait below would end on the first
        // transfer's offer, before the second had run.
        EXPECT_FALSE(delegate->allowDownload());
        runUntil([&] { return delegate->allowDownload(); });
        // One request comes from checkAndInstall and one from the second OK; clearing the records
        // keeps the other cases out of the count.
        EXPECT_EQ(m_site.requestsTo("/updates/U1/mac/Update.zip").size(), 2u);
    }
}

// 100000 bytes in pieces of 100 are 1000 pieces, and at 50 ms each they take 50 s, so the transfer
// is still running when the cancel comes. The delegate's destructor has to break it off, not wait
// for it.
TEST_F(FarrowDownloadTest, CancelDuringTheTransferQuits) {
    transporttest::ScriptedReply reply;
    reply.body = std::string(100000, 'p');
    reply.dribbleBytes = 100;
    reply.dribbleMs = 50;  // far longer than the test waits
    m_site.Script("/updates/U1/mac/Update.zip", reply);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    delegate->choose("ok");
    // Waits for a percentage, the sign that the transfer is under way when it is cancelled.
    ASSERT_TRUE(runUntil([&] {
        return !delegate->window().valuesOf("downloadMessage").empty() &&
               delegate->downloadMessage().rfind("Percent", 0) == 0;
    }));
    delegate->choose("cancel");
    EXPECT_TRUE(m_quit);
    auto started = std::chrono::steady_clock::now();
    delegate.reset();  // ends the transfer
    // Far below the 50 s the whole transfer takes, far above a loaded machine's pauses.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

}  // namespace farrowtest
