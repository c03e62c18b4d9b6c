// Device registration: the device's identity values, its device hash from the service's pass
// phrase, and the registration that yields the device id and device token.
#include <mutex>
#include <random>
#include <vector>

#include "Account.h"
#include "AccountCall.h"
#include "AccountNumbers.h"
#include "Crypto.h"
#include "IDGen.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "accounts/Device.pb.h"

namespace QZClient {

namespace {

namespace P = AccountInfoParams;

// Serves twice in the registration request: as the build number, and as the software version when
// the record has no appVersion.
const char* const kBuildNumber = "0.1";
const char* const kEndpointType = "native services clientapi";

// The account's own generator: seeding the C library's would reseed every rand() user.
int deviceRandom() {
    // The generator is not safe for use by several threads at once, so it shares a lock with its
    // state. It is seeded once, when the first caller creates it.
    struct Source {
        std::mutex lock;
        std::mt19937 engine{std::random_device{}()};
    };
    static Source* source = new Source();  // outlives every thread
    std::lock_guard<std::mutex> hold(source->lock);
    // Both ends are included, so the result is 1 to 9998 and never 0.
    return std::uniform_int_distribution<int>(1, 9998)(source->engine);
}

std::vector<unsigned char> bytesOf(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// K is the MD5 digest of the MD5 digest of the pass phrase; the private hash key is K in
// Base64, and the device hash the device id string enciphered under K (AES-128, ECB, PKCS #7)
// in Base64. False when the cipher cannot be set up.
bool deriveDeviceHash(const std::string& passPhrase, const std::string& deviceIdString,
                      std::string& hashPrivateKey, std::string& deviceHash) {
    QZUtil::Md5CryptoBytes md5;
    QZUtil::Base64JavaCryptoBytes base64;
    // The digest is 16 bytes, just the key size of AES-128. The cipher's key is decoded from the
    // Base64 text again, so the stored text and the key in use cannot differ.
    hashPrivateKey = base64.Encrypt(md5.Encrypt(md5.Encrypt(bytesOf(passPhrase))));
    QZUtil::AesCryptoBytes aes;
    if (!aes.Init(base64.Decrypt(hashPrivateKey))) {
        return false;
    }
    // Padding always adds at least one byte: a device id string of 15 bytes fills one 16-byte
    // block, one of 16 bytes takes two.
    deviceHash = base64.Encrypt(aes.Encrypt(bytesOf(deviceIdString)));
    // An empty hash counts as a failure, because an empty deviceHash row is how the registration
    // recognises that none has been made. The outputs are to be used only when this returns true.
    return !deviceHash.empty();
}

}  // namespace

ReturnCode Account::RegisterDevice() {
    // The command is empty because this object only logs; the sending is done by
    // Cloud_EndpointRegister with its own.
    AccountCall call(__func__, "", true);
    AccountInfo info;
    ReturnCode result = GetLocalUserInfo(info);
    if (result.failed()) {
        return call.Fail(result, "can't get localuserinfo");
    }
    if (Cloud_IsDeviceRegistered()) {
        call.Log(QZUtil::kLogLevel_Info,
                 "attempted to register device, but was already registered");
        return result;
    }
    {
        // The version is read afresh and copied under one hold of the lock. The block ends before
        // the registration starts, which takes the lock itself and makes service calls that must
        // not run under it.
        QZUtil::AutoScopedCriticalSection hold(LocalUserRecord::Lock());
        std::string appVersion = LocalUserRecord::ReadKey(P::appVersion);
        ReturnCode stored = LocalUserRecord::Write({{&P::softwareVersion, appVersion}}, __func__);
        if (stored.failed()) {
            return stored;
        }
    }
    return Cloud_EndpointRegister(info.getText(P::deviceType));
}

ReturnCode Account::Cloud_GetPassPhrase(std::string& passPhrase) {
    AccountCall call(__func__, "EndpointGetPassPhrase", true);
    AccountInfo info;
    ReturnCode result = GetLocalUserInfo(info);
    if (result.failed()) {
        return call.Fail(result, "can't get localuserinfo");
    }
    device::EndpointGetPassPhraseRequestV1 request;
    // Both values come from the stored record and not from the caller, so a newly made unique id
    // has to be written before this is called.
    request.set_uniqueid(info.getText(P::uniqueId));
    request.set_modelid(info.getText(P::modelId));
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending EndpointGetPassPhrase request to server, "
                    "EndpointGetPassPhraseRequestV1:\n%s",
                    request);
    device::EndpointGetPassPhraseResponseV1 reply;
    result = call.Exchange(request, reply, "problems sending EndpointGetPassPhrase to the server",
                           kReturnCode_IllegalArgumentException,
                           "didn't get a usable EndpointGetPassPhrase response from the Cloud");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received EndpointGetPassPhraseResponseV1:\n%s",
                    reply);
    // A missing pass phrase and an empty one are treated alike. The caller's string changes only
    // when there is a real value.
    if (reply.passphrase().empty()) {
        return call.Fail(QZ_RC(kReturnCode_NotFoundException),
                         "EndpointGetPassPhrase response contained no passphrase");
    }
    passPhrase = reply.passphrase();
    return result;
}

// Runs in three stages: complete the identity values under the lock, derive the device hash if
// there is none, then register and store the token. Values already in the record are reused, so a
// second run normally presents the same device to the service.
ReturnCode Account::Cloud_EndpointRegister(const std::string& /*deviceType*/) {
    AccountCall call(__func__, "EndpointRegister", true);
    AccountInfo info;
    // Values made here and not stored yet.
    LocalUserRecord::Changes made;
    {
        // Identity values are made once: under the lock, so that two registrations at once
        // agree on them.
        QZUtil::AutoScopedCriticalSection hold(LocalUserRecord::Lock());
        ReturnCode read = GetLocalUserInfo(info);
        if (read.failed()) {
            return call.Fail(read, "can't get localuserinfo");
        }
        // The type matters only when the device id string has to be made below; with a stored
        // string, any type gets through.
        int deviceType = AccountNumbers::LeadingInt(info.getText(P::deviceType));
        std::string modelId = info.getText(P::modelId);
        // The model is needed on every run: it is part of the device id string and is sent in the
        // request.
        if (modelId.empty()) {
            return call.Fail(QZ_RC(kReturnCode_IllegalArgumentException), "model parameter empty");
        }
        if (info.getText(P::serialNumber).empty()) {
            call.Log(QZUtil::kLogLevel_Warn, "no serialnumber found - generating new one");
            // Each new value goes into info for the steps that follow and into made for the next
            // write. If the device id string already exists, made is first written together with
            // the empty token further down.
            info.m_values[P::serialNumber] = idGen.GetID();
            made.emplace_back(&P::serialNumber, info.getText(P::serialNumber));
        }
        if (info.getText(P::deviceRand).empty()) {
            call.Log(QZUtil::kLogLevel_Warn, "generating device random number");
            info.m_values[P::deviceRand] = QZUtil::format("%d", deviceRandom());
            made.emplace_back(&P::deviceRand, info.getText(P::deviceRand));
        }
        // This one row decides for two: when it is empty, uniqueId is made anew as well, even if
        // one is stored, so that the string always begins with the current uniqueId.
        if (info.getText(P::deviceIdString).empty()) {
            call.Log(QZUtil::kLogLevel_Warn, "creating deviceid string");
            std::string serial = info.getText(P::serialNumber);
            std::string uniqueId;
            // With type 1, serial "A1", model "M" and random number 7, uniqueId becomes
            // "Windows-ZRPM-A1" and the device id string "Windows-ZRPM-A1|M|7". Type 2 changes
            // only the prefix.
            if (deviceType == 1) {
                uniqueId = "Windows-ZRPM-" + serial;
            } else if (deviceType == 2) {
                uniqueId = "Mac-ZRPM-" + serial;
            } else {
                // Returns before anything is written, so a serial or random number made just above
                // is not kept.
                return call.Fail(
                    QZ_RC(kReturnCode_IllegalArgumentException),
                    QZUtil::format("invalid deviceType (%d) found", deviceType).c_str());
            }
            std::string rand = info.getText(P::deviceRand);
            info.m_values[P::uniqueId] = uniqueId;
            info.m_values[P::deviceIdString] = uniqueId + "|" + modelId + "|" + rand;
            made.emplace_back(&P::deviceIdString, info.getText(P::deviceIdString));
            made.emplace_back(&P::uniqueId, uniqueId);
            // The pass phrase is asked for the stored unique identifier.
            ReturnCode stored = LocalUserRecord::Write(made, __func__);
            if (stored.failed()) {
                return stored;
            }
            // These rows are stored now; emptying the list keeps the second write to values that
            // are still new.
            made.clear();
        }
    }

    // The lock has been released, as getting the pass phrase is a service call. A stored hash is
    // kept, so registering again needs no pass phrase.
    if (info.getText(P::deviceHash).empty()) {
        call.Log(QZUtil::kLogLevel_Warn, "creating device hash");
        std::string passPhrase;
        ReturnCode asked = Cloud_GetPassPhrase(passPhrase);
        if (asked.failed()) {
            return call.Fail(asked, "can't get passphrase");
        }
        std::string hashPrivateKey;
        std::string deviceHash;
        // The hash covers the whole device id string, so it fits only the serial, model and random
        // number that were joined in it.
        if (!deriveDeviceHash(passPhrase, info.getText(P::deviceIdString), hashPrivateKey,
                              deviceHash)) {
            return call.Fail(QZ_RC(kReturnCode_GenericErrorException),
                             "can't make the device hash");
        }
        info.m_values[P::passPhrase] = passPhrase;
        info.m_values[P::hashPrivateKey] = hashPrivateKey;
        info.m_values[P::deviceHash] = deviceHash;
        made.emplace_back(&P::passPhrase, passPhrase);
        made.emplace_back(&P::hashPrivateKey, hashPrivateKey);
        made.emplace_back(&P::deviceHash, deviceHash);
    }
    // Until the service answers, the device counts as not registered.
    made.emplace_back(&P::deviceAuthToken, std::string());
    // Has to precede the request: if the service then fails or sends an unusable reply, the old
    // token is already gone and the device does not pass for registered.
    ReturnCode stored = LocalUserRecord::Write(made, __func__);
    if (stored.failed()) {
        return stored;
    }

    device::DeviceAuthRequestV1 request;
    commons::DeviceV1* device = request.mutable_device();
    std::string appVersion = info.getText(P::appVersion);
    // The serial number field takes uniqueId, the prefixed form, and not the bare serialNumber.
    device->set_serialnum(info.getText(P::uniqueId));
    // An appVersion of "2.5" is sent as it stands; an empty one is replaced by "0.1".
    device->set_softwareversion(appVersion.empty() ? kBuildNumber : appVersion);
    device->set_model(info.getText(P::modelId));
    device->set_buildnumber(kBuildNumber);
    device->set_endpointtype(kEndpointType);
    request.set_devicerand(info.getText(P::deviceRand));
    request.set_devicehash(info.getText(P::deviceHash));
    call.LogMessage(QZUtil::kLogLevel_Debug,
                    "sending EndpointRegister request to server, DeviceAuthRequestV1:\n%s",
                    request);
    device::DeviceAuthResponseV1 reply;
    ReturnCode result =
        call.Exchange(request, reply, "problems sending EndpointRegister to the server",
                      kReturnCode_IllegalArgumentException,
                      "didn't get a usable EndpointRegister response from the Cloud");
    if (result.failed()) {
        return result;
    }
    call.LogMessage(QZUtil::kLogLevel_Debug, "received DeviceAuthResponseV1:\n%s", reply);
    // An id of 0 counts as no id. Here and in the two checks below, the same words go to the log
    // and into the result's information text.
    if (reply.deviceid() == 0) {
        const char* words = "EndpointRegister response contained no deviceid";
        return call.Fail(QZ_RC(kReturnCode_NotFoundException), words, words);
    }
    if (!reply.has_devicetoken()) {
        const char* words = "EndpointRegister response contained no devicetoken";
        return call.Fail(QZ_RC(kReturnCode_NotFoundException), words, words);
    }
    // An empty token would leave the device unregistered behind a success.
    if (reply.devicetoken().token().empty()) {
        const char* words = "EndpointRegister response contained no devicetoken.token";
        return call.Fail(QZ_RC(kReturnCode_NotFoundException), words, words);
    }
    // Token and id are stored in one write, and only after all three checks, so a rejected reply
    // leaves neither of its values behind. The id is written as signed decimal text.
    stored = LocalUserRecord::Write(
        {{&P::deviceAuthToken, reply.devicetoken().token()},
         {&P::deviceId, QZUtil::format("%lld", static_cast<long long>(reply.deviceid()))}},
        __func__);
    if (stored.failed()) {
        return stored;
    }
    call.Log(QZUtil::kLogLevel_Succ, "successfully registered endpoint!");
    return result;
}

}  // namespace QZClient
