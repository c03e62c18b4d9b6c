// Device registration against the service double: the identity values, the device hash from
// the pass phrase, the requests as the double records them and the reply checks.
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "DataStore.h"
#include "accounts/Device.pb.h"

namespace {

namespace P = QZClient::AccountInfoParams;

// Static and public in the fixture, Reply can be used by this free function outside any test.
envelope::EnvelopeResponseV1 PassPhrase(const std::string& text) {
    device::EndpointGetPassPhraseResponseV1 reply;
    reply.set_passphrase(text);
    return accounttest::AccountFixture::Reply(reply);
}

// The reply checks ask for a non-zero id and a token text; the type is filled in as well but is
// not needed to pass.
envelope::EnvelopeResponseV1 Registered(int64_t deviceId, const std::string& token) {
    device::DeviceAuthResponseV1 reply;
    reply.set_deviceid(deviceId);
    reply.mutable_devicetoken()->set_token(token);
    reply.mutable_devicetoken()->set_type("device");
    return accounttest::AccountFixture::Reply(reply);
}

class DeviceRegistrationTest : public accounttest::AccountFixture {
  protected:
    // A fixed serial number and random number make the derived values predictable: uniqueId
    // becomes "Mac-ZRPM-ABC" and the device id string "Mac-ZRPM-ABC|MACZRPM|42". They are set
    // after the base SetUp because the client must be running to store them.
    void SetUp() override {
        AccountFixture::SetUp();
        SetKey("serialNumber", "ABC");
        SetKey("deviceRand", "42");
    }
};

// Follows a first registration from start to end: the identity values are put together, the pass
// phrase is fetched, the hash is made from it, the device is registered and the reply is stored.
TEST_F(DeviceRegistrationTest, ANewDeviceIsRegisteredWithItsHashFromThePassPhrase) {
    server.ScriptCommand("EndpointGetPassPhrase", PassPhrase("pass"));
    // Larger than 32 bits can hold (4294967295 at most), so a shortened id would show in the
    // record.
    server.ScriptCommand("EndpointRegister", Registered(5000000000LL, "DEVICE-TOKEN-1"));
    // An outdated version that must be replaced by the running one, in the request as well as in
    // the record.
    SetKey("softwareVersion", "old");
    ASSERT_EQ(account().RegisterDevice(), kReturnCode_OK);

    // The order matters: the register request carries the device hash, which cannot be made before
    // the pass phrase has arrived.
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"EndpointGetPassPhrase", "EndpointRegister"}));
    auto asked = Requests<device::EndpointGetPassPhraseRequestV1>("EndpointGetPassPhrase");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].uniqueid(), "Mac-ZRPM-ABC");
    EXPECT_EQ(asked[0].modelid(), "MACZRPM");

    auto sent = Requests<device::DeviceAuthRequestV1>("EndpointRegister");
    ASSERT_EQ(sent.size(), 1u);
    const commons::DeviceV1& device = sent[0].device();
    EXPECT_EQ(device.serialnum(), "Mac-ZRPM-ABC");
    EXPECT_EQ(device.softwareversion(), "2.5.0");
    EXPECT_EQ(device.model(), "MACZRPM");
    EXPECT_EQ(device.buildnumber(), "0.1");
    EXPECT_EQ(device.endpointtype(), "native services clientapi");
    // The key made on the way is kept in the record, as checked below, but is not sent.
    EXPECT_FALSE(device.has_hashprivatekey());
    // The service assigns the device id, so a first request has none to offer.
    EXPECT_FALSE(device.has_deviceid());
    EXPECT_EQ(sent[0].devicerand(), "42");
    EXPECT_EQ(sent[0].devicehash(), "eilRAKZEVVptxKo6iECLFvkt8WPn/f1XUjZV4zrUNbw=");

    QZClient::AccountInfo info;
    account().GetLocalUserInfo(info);
    EXPECT_EQ(info.getText(P::uniqueId), "Mac-ZRPM-ABC");
    EXPECT_EQ(info.getText(P::deviceIdString), "Mac-ZRPM-ABC|MACZRPM|42");
    EXPECT_EQ(info.getText(P::passPhrase), "pass");
    EXPECT_EQ(info.getText(P::hashPrivateKey), "ZWqUe4gkSSjqQWOIQv+6Qj==");
    // The same text as in the request: what was sent is also what is kept, so a later registration
    // can repeat it.
    EXPECT_EQ(info.getText(P::deviceHash), "eilRAKZEVVptxKo6iECLFvkt8WPn/f1XUjZV4zrUNbw=");
    EXPECT_EQ(info.getText(P::deviceId), "5000000000");
    EXPECT_EQ(info.getText(P::deviceAuthToken), "DEVICE-TOKEN-1");
    EXPECT_EQ(info.getText(P::softwareVersion), "2.5.0");
    // The pass phrase is a secret, so its row is also checked to be sealed in the file and not
    // just readable through the client.
    EXPECT_EQ(SealedRows("passPhrase"), std::vector<std::string>{"pass"});
    EXPECT_TRUE(account().IsDeviceRegistered());
    std::string log = ClientLog();
    EXPECT_NE(log.find("successfully registered endpoint!"), std::string::npos);
    // Both calls are quiet: the transport logged no envelope of them.
    EXPECT_EQ(log.find("EnvelopeRequestV1:"), std::string::npos);
    EXPECT_EQ(log.find("EnvelopeResponseV1:"), std::string::npos);

    // Registered: nothing more is sent.
    server.ClearRecords();
    // The stored token makes RegisterDevice return early with OK; calling it again is harmless.
    EXPECT_EQ(account().RegisterDevice(), kReturnCode_OK);
    EXPECT_TRUE(server.commands().empty());
    EXPECT_NE(ClientLog().find("attempted to register device, but was already registered"),
              std::string::npos);
}

// Empty values count as missing and are made up, then stored, so that the device keeps one
// identity over later registrations.
TEST_F(DeviceRegistrationTest, MissingIdentityValuesAreMadeOnce) {
    SetKey("serialNumber", "");
    SetKey("deviceRand", "");
    // Type 1 gives the prefix "Windows", where the tests above and below see "Mac"; the model part
    // of the id string does not depend on it.
    SetKey("deviceType", "1");
    server.ScriptCommand("EndpointGetPassPhrase", PassPhrase("another pass phrase"));
    // A negative id is accepted; only a missing id or 0 is refused.
    server.ScriptCommand("EndpointRegister", Registered(-5, "tok"));
    ASSERT_EQ(account().Cloud_EndpointRegister("ignored"), kReturnCode_OK);
    QZClient::AccountInfo info;
    account().GetLocalUserInfo(info);
    std::string serial = info.getText(P::serialNumber);
    // stoi throws if the stored value is not a number, which also ends the test as failed.
    int rand = std::stoi(info.getText(P::deviceRand));
    // The made-up values are random, so only their length and range can be checked; the strings
    // built from them are compared in full.
    EXPECT_EQ(serial.size(), 26u);
    EXPECT_GE(rand, 1);
    EXPECT_LE(rand, 9998);
    EXPECT_EQ(info.getText(P::uniqueId), "Windows-ZRPM-" + serial);
    EXPECT_EQ(info.getText(P::deviceIdString),
              "Windows-ZRPM-" + serial + "|MACZRPM|" + info.getText(P::deviceRand));
    // The same length as the key in the test above, whatever the pass phrase and the identity
    // values are.
    EXPECT_EQ(info.getText(P::hashPrivateKey).size(), 24u);
    EXPECT_EQ(info.getText(P::deviceId), "-5");

    // A second registration sends the same values and asks no pass phrase.
    server.ClearRecords();
    // Called directly, this sends a request although the device is registered by now; the early
    // return belongs to RegisterDevice. The stored hash makes a new pass phrase unnecessary.
    ASSERT_EQ(account().Cloud_EndpointRegister(""), kReturnCode_OK);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"EndpointRegister"});
    auto sent = Requests<device::DeviceAuthRequestV1>("EndpointRegister");
    EXPECT_EQ(sent[0].devicerand(), info.getText(P::deviceRand));
    EXPECT_EQ(sent[0].devicehash(), info.getText(P::deviceHash));
    std::string log = ClientLog();
    EXPECT_NE(log.find("no serialnumber found - generating new one"), std::string::npos);
    EXPECT_NE(log.find("generating device random number"), std::string::npos);
}

// The type is needed to build the unique id, so a bad one has to stop the registration before
// anything is made or sent.
TEST_F(DeviceRegistrationTest, AnInvalidTypeSendsAndStoresNothing) {
    for (const char* type : {"3", "4", "0", "x", ""}) {
        SetKey("deviceType", type);
        // Emptied so that a random number made in spite of the bad type would show up in the row.
        SetKey("deviceRand", "");
        EXPECT_EQ(account().RegisterDevice(), kReturnCode_IllegalArgumentException) << type;
        // One row with empty text is what SetKey left; a generated value would have replaced it.
        EXPECT_EQ(Rows("deviceRand"), std::vector<std::string>{""}) << type;
        EXPECT_EQ(Rows("uniqueId"), std::vector<std::string>{""}) << type;
    }
    EXPECT_TRUE(server.commands().empty());
    std::string log = ClientLog();
    for (const char* line : {"invalid deviceType (3) found", "invalid deviceType (4) found",
                             "invalid deviceType (0) found"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }

    // A stored device id string is used as it is; the type is not looked at.
    SetKey("deviceIdString", "Mac-ZRPM-ABC|MACZRPM|42");
    // With the id string, the unique id and the hash all stored, nothing has to be derived, and
    // the type, left empty by the loop, does no harm.
    SetKey("uniqueId", "Mac-ZRPM-ABC");
    SetKey("deviceHash", "STORED-HASH");
    server.ScriptCommand("EndpointRegister", Registered(9, "tok"));
    EXPECT_EQ(account().RegisterDevice(), kReturnCode_OK);
    // No pass phrase is asked for, because the stored hash is sent as it is.
    EXPECT_EQ(server.commands(), std::vector<std::string>{"EndpointRegister"});
    EXPECT_EQ(Requests<device::DeviceAuthRequestV1>("EndpointRegister")[0].devicehash(),
              "STORED-HASH");

    // An empty model fails first, also with a stored hash.
    SetKey("modelId", "");
    // The registration above left a token, and with it RegisterDevice would return OK before it
    // looked at the model.
    SetKey("deviceAuthToken", "");
    EXPECT_EQ(account().RegisterDevice(), kReturnCode_IllegalArgumentException);
    EXPECT_NE(ClientLog().find("model parameter empty"), std::string::npos);
    // Still the single request from the success above; the empty model sent nothing.
    EXPECT_EQ(Sent("EndpointRegister"), 1);
}

// The id is checked first, then the token message, then its text. Nothing is stored until all have
// passed, so a reply with a good id 12 and no token leaves the old id in place.
TEST_F(DeviceRegistrationTest, ReplyChecksStoreNothingOfTheReply) {
    // With a stored hash no pass phrase is requested, so only the register reply decides the
    // outcome.
    SetKey("deviceHash", "STORED-HASH");
    SetKey("deviceId", "11");
    device::DeviceAuthResponseV1 noId;
    noId.mutable_devicetoken()->set_token("tok");
    // Copied from noId to keep its token, so that the id of 0 is the only thing wrong with it.
    device::DeviceAuthResponseV1 zeroId = noId;
    zeroId.set_deviceid(0);
    device::DeviceAuthResponseV1 noToken;
    noToken.set_deviceid(12);
    device::DeviceAuthResponseV1 noText = noToken;
    noText.mutable_devicetoken()->set_type("device");
    device::DeviceAuthResponseV1 emptyText = noToken;
    emptyText.mutable_devicetoken()->set_token("");
    struct Case {
        envelope::EnvelopeResponseV1 reply;
        QZReturnCode code;
        const char* words;
    };
    const Case cases[] = {
        {Reply(noId), kReturnCode_NotFoundException,
         "EndpointRegister response contained no deviceid"},
        {Reply(zeroId), kReturnCode_NotFoundException,
         "EndpointRegister response contained no deviceid"},
        {Reply(noToken), kReturnCode_NotFoundException,
         "EndpointRegister response contained no devicetoken"},
        {Reply(noText), kReturnCode_NotFoundException,
         "EndpointRegister response contained no devicetoken.token"},
        {Reply(emptyText), kReturnCode_NotFoundException,
         "EndpointRegister response contained no devicetoken.token"},
        {RawReply(""), kReturnCode_IllegalArgumentException, nullptr},
        {RawReply("\x08"), kReturnCode_IllegalArgumentException, nullptr},  // truncated
    };
    for (const Case& c : cases) {
        // Each round starts with an old token in place, to show that a failed registration does
        // not leave it behind.
        SetKey("deviceAuthToken", "before");
        server.ScriptCommand("EndpointRegister", c.reply);
        ReturnCode rc = account().Cloud_EndpointRegister("");
        EXPECT_EQ(rc, c.code) << (c.words ? c.words : "empty");
        // The two payloads that cannot be used have no words to compare; for them the code alone
        // is checked.
        if (c.words) {
            EXPECT_EQ(rc.GetInfo(), c.words);
        }
        // The old token is gone while the old id 11 remains, so the device no longer counts as
        // registered after a failed attempt.
        EXPECT_EQ(Rows("deviceAuthToken"), std::vector<std::string>{""});
        EXPECT_EQ(Rows("deviceId"), std::vector<std::string>{"11"});
        EXPECT_FALSE(account().IsDeviceRegistered());
    }
    EXPECT_NE(ClientLog().find("didn't get a usable EndpointRegister response from the Cloud"),
              std::string::npos);

    // An error from the service comes back with its own code, not as one of the reply checks'
    // codes.
    server.ScriptCommand("EndpointRegister", ServiceError("XY0001", false));
    ReturnCode failed = account().Cloud_EndpointRegister("");
    EXPECT_EQ(failed.GetErrorCode(), "XY0001");
    EXPECT_NE(ClientLog().find("problems sending EndpointRegister to the server"),
              std::string::npos);
}

// Four calls meet four replies in turn: a payload without the field, an empty pass phrase, an
// empty payload and an error. No attempt leaves a hash behind, which is why each new call asks
// again.
TEST_F(DeviceRegistrationTest, NoPassPhraseNoHash) {
    // A payload of one unknown field: well-formed, but without a pass phrase.
    server.ScriptCommand("EndpointGetPassPhrase",
                         std::vector<envelope::EnvelopeResponseV1>{
                             RawReply(std::string("\x38\x01", 2)), PassPhrase(""), RawReply(""),
                             ServiceError("XY0002", false)});
    EXPECT_EQ(account().RegisterDevice(), kReturnCode_NotFoundException);
    EXPECT_EQ(account().RegisterDevice(), kReturnCode_NotFoundException);
    EXPECT_EQ(account().RegisterDevice(), kReturnCode_IllegalArgumentException);
    EXPECT_EQ(account().RegisterDevice().GetErrorCode(), "XY0002");
    // Without a hash the register request is never sent.
    EXPECT_EQ(Sent("EndpointRegister"), 0);
    // What was made before the pass phrase was asked for stays.
    EXPECT_EQ(Rows("deviceIdString"), std::vector<std::string>{"Mac-ZRPM-ABC|MACZRPM|42"});
    EXPECT_EQ(Rows("deviceHash"), std::vector<std::string>{""});
    std::string log = ClientLog();
    EXPECT_NE(log.find("EndpointGetPassPhrase response contained no passphrase"),
              std::string::npos);
    EXPECT_NE(log.find("can't get passphrase"), std::string::npos);
}

// Makes the store fail at the last step, after the service has accepted the device. Without its
// token the device is not registered, so the call must report the failure.
TEST_F(DeviceRegistrationTest, AStoreThatRefusesTheTokenIsNoSuccess) {
    {
        // The inner block lets go of the store before the client writes to it.
        QZInternal::DataStore::DataStoreAutoTransaction store(false);
        // Only a non-empty token is refused. Registration also empties the old token, and that
        // write has to get through for the test to reach the new one. ABORT undoes the insert and
        // returns an error to the writer.
        ASSERT_FALSE(store
                         ->execute("CREATE TRIGGER refuse_token BEFORE INSERT ON "
                                   "qz_internal_key_value_table WHEN NEW.key = 'deviceAuthToken' "
                                   "AND NEW.value <> '' BEGIN SELECT RAISE(ABORT, 'full'); END")
                         .failed());
    }
    // Skips the pass phrase step, so the only reply needed is the one for registering.
    SetKey("deviceHash", "STORED-HASH");
    server.ScriptCommand("EndpointRegister", Registered(9, "DEVICE-TOKEN-2"));
    ReturnCode rc = account().RegisterDevice();
    EXPECT_TRUE(rc.failed());
    EXPECT_FALSE(account().IsDeviceRegistered());
    // The success message may appear only once the token has really been stored.
    EXPECT_EQ(ClientLog().find("successfully registered endpoint!"), std::string::npos);
}

}  // namespace
