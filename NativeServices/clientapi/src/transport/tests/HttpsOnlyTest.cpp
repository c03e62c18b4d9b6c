// Nothing that went out over https continues in clear: a redirect to http is refused before its
// request is sent (posts, gets, downloads, redirect resolution), and cookies that an https host
// set are sent to https only.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "CURLProxy.h"
#include "HttpServiceDouble.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

namespace {

using transporttest::ScriptedReply;

class HttpsOnlyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transporttest::TestCertificates certificates =
            transporttest::MakeTestCertificates(qztest::MakeTempDir("ca"));
        secure.StartTls(certificates.serverCert, certificates.serverKey);
        plain.Start();
        settings.values.caFile = certificates.caFile;
        settings.apply();
        ScriptedReply caught;
        caught.body = "in clear";
        plain.Script("/caught", caught);
    }

    // The https double answers /moved with the status and a Location on the http double.
    void redirectToPlain(int status) {
        ScriptedReply moved;
        moved.status = status;
        moved.location = plain.url("/caught?token=DEVICE-TOKEN");
        secure.Script("/moved", moved);
    }

    transporttest::LogFile log;
    transporttest::LoopbackSettings settings;
    transporttest::HttpServiceDouble secure;
    transporttest::HttpServiceDouble plain;
};

TEST_F(HttpsOnlyTest, NoRedirectLeadsFromHttpsToHttp) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        redirectToPlain(status);
        QZClient::CURLProxy proxy;
        std::stringstream response;
        // The knock's shape: a form post carrying the device's token.
        EXPECT_TRUE(proxy
                        .post(secure.url("/moved"), "", {{"HDR_DEVICE_TOKEN", "DEVICE-TOKEN"}},
                              response, QZClient::CallbackBase(), "")
                        .failed());
        EXPECT_TRUE(proxy
                        .post(secure.url("/moved"), "", {{"Qz-Command", "sync"}}, response,
                              QZClient::CallbackBase(), "envelope bytes")
                        .failed());
        EXPECT_TRUE(proxy.get(secure.url("/moved"), "", {}, response, QZClient::CallbackBase(), "")
                        .failed());
        std::stringstream file;
        QZClient::Asset asset;
        asset.setPartialFileName(qztest::ProcessRoot() + "/tmp/partial");
        asset.setSuggestedFileName(qztest::ProcessRoot() + "/tmp/book.epub");
        ReturnCode downloaded = proxy.download(
            secure.url("/moved"), {}, QZClient::CallbackBase(), &asset, file, 0, 0,
            {{"QZ-Account-Token", "ACCOUNT-TOKEN"}, {"QZ-Device-Token", "DEVICE-TOKEN"}});
        EXPECT_EQ(downloaded, kReturnCode_NetworkException);
        // Resolution follows 301 and 302 only; the rest end it as a 3xx failure.
        std::string resolved;
        ReturnCode resolution = proxy.resolveUrl(secure.url("/moved"), resolved);
        EXPECT_TRUE(resolution.failed());
        if (status == 301 || status == 302) {
            EXPECT_EQ(resolution, kReturnCode_NetworkException);
        }
        EXPECT_TRUE(plain.requests().empty());
        EXPECT_GE(secure.requestsTo("/moved").size(), 5u);
        secure.ClearRecords();
    }
    EXPECT_NE(log.text().find("a redirect from https to"), std::string::npos);
}

TEST_F(HttpsOnlyTest, RedirectsWithinHttpsAndFromHttpStillWork) {
    ScriptedReply done;
    done.body = "arrived";
    secure.Script("/end", done);
    ScriptedReply moved;
    moved.status = 307;
    moved.location = secure.url("/end");
    secure.Script("/moved", moved);
    ScriptedReply up;
    up.status = 302;
    up.location = secure.url("/moved");
    plain.Script("/up", up);
    QZClient::CURLProxy proxy;
    std::stringstream response;
    EXPECT_EQ(
        proxy.post(secure.url("/moved"), "", {{"a", "b"}}, response, QZClient::CallbackBase(), ""),
        kReturnCode_OK);
    EXPECT_EQ(response.str(), "arrived");
    std::stringstream again;
    EXPECT_EQ(proxy.get(plain.url("/up"), "", {}, again, QZClient::CallbackBase(), ""),
              kReturnCode_OK);
    EXPECT_EQ(again.str(), "arrived");
}

// libcurl sends even secure cookies to 127.0.0.1 over http (a loopback host counts as a secure
// context), so the rule is seen in the session's cookie list: what an https host set is marked
// secure, what an http host set is not.
TEST_F(HttpsOnlyTest, CookiesAnHttpsHostSetAreMarkedSecure) {
    ScriptedReply setting;
    setting.body = "hello";
    setting.cookies = {"session=S-1; Path=/", "pref=P-1; Path=/; Secure"};
    secure.Script("/login", setting);
    ScriptedReply plainSetting;
    plainSetting.cookies = {"plainOne=Q-1; Path=/"};
    plain.Script("/page", plainSetting);

    CURL* handle = curl_easy_init();
    ASSERT_TRUE(handle);
    QZClient::ApplySessionSafety(handle, QZClient::ServiceSettings::Get());
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    // The plain double by another name: cookies belong to a host, whatever its port.
    std::string plainByName = "http://localhost:" + std::to_string(plain.port()) + "/page";
    for (const std::string& url : {plainByName, secure.url("/login")}) {
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        ASSERT_EQ(curl_easy_perform(handle), CURLE_OK) << url;
        EXPECT_FALSE(QZClient::FinishGuardedTransfer(handle));
    }
    std::map<std::string, std::string> secureFlag;
    curl_slist* list = nullptr;
    ASSERT_EQ(curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list), CURLE_OK);
    for (curl_slist* entry = list; entry; entry = entry->next) {
        std::vector<std::string> fields;
        std::stringstream line(entry->data);
        for (std::string field; std::getline(line, field, '\t');) {
            fields.push_back(field);
        }
        ASSERT_EQ(fields.size(), 7u) << entry->data;
        secureFlag[fields[5]] = fields[3];
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(handle);
    EXPECT_EQ(secureFlag, (std::map<std::string, std::string>{
                              {"session", "TRUE"}, {"pref", "TRUE"}, {"plainOne", "FALSE"}}));
}

TEST(TokenUrls, OnlyHttpsCarriesTokens) {
    EXPECT_EQ(QZClient::CheckTokenUrl("https://host/p", "x"), kReturnCode_OK);
    EXPECT_EQ(QZClient::CheckTokenUrl("HTTPS://host/p", "x"), kReturnCode_OK);
    for (const char* url : {"http://host/p", "ftp://host/p", "", "host/p", "httpsx://host"}) {
        EXPECT_EQ(QZClient::CheckTokenUrl(url, "x"), kReturnCode_NetworkException) << url;
    }
}

}  // namespace
