/*
 * Moves the local user record between an AccountInfo and the key-value store: plain keys go
 * through the librarian, secret ones through the storage's secure calls. The two conditional
 * writes and the key-list write all end in the Write that takes Changes, which commits the
 * librarian first and the transaction after it. The conditional writes hold the account lock from
 * their second read of the record to the end of that Write, so no other writer under the lock can
 * come between the comparison and the change.
 */
#include "LocalUserRecord.h"

#include <list>

#include "Client.h"
#include "Librarian.h"
#include "Logger.h"

namespace QZClient {

namespace {

typedef QZInternal::Librarian::LibrarianAutoLockAndTransaction StoreGuard;

namespace P = AccountInfoParams;

// Read and WriteIfUnchanged walk this list, so a key missing from it is neither loaded nor
// compared. It holds the addresses of the keys, not copies of their texts.
const std::vector<const std::string*> kStoredKeys = {
    &P::email,           &P::firstName,      &P::lastName,    &P::schoolCode,
    &P::schoolName,      &P::countryCode,    &P::stateCode,   &P::adobeEmail,
    &P::adobeLinkId,     &P::deviceId,       &P::deviceName,  &P::serialNumber,
    &P::deviceType,      &P::modelId,        &P::appVersion,  &P::buildNumber,
    &P::softwareVersion, &P::deviceRand,     &P::deviceHash,  &P::cloudDeviceId,
    &P::deviceAuthToken, &P::cloudAccountId, &P::cloudCustId, &P::accountAuthToken,
    &P::uniqueId,        &P::deviceIdString, &P::password,    &P::passPhrase,
    &P::hashPrivateKey,
};

// Cipher versions whose text anyone can turn back: the factory's built-in encoding and Base64.
const char* const kReadableEncodings[] = {"DefaultEncoding", "JavaBase64Decoding"};

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// A row that is missing is no failure of a read.
bool readFailed(const ReturnCode& rc) {
    return rc.failed() && rc != kReturnCode_NotFoundException;
}

// Keeps the earliest failure: a success is ignored, and once first has failed, later failures are
// dropped.
void keep(ReturnCode& first, const ReturnCode& rc) {
    if (rc.failed() && !first.failed()) {
        first = rc;
    }
}

DataStorage& storage() {
    return Client::GetClient().m_dataStorage;
}

// How a secret was stored before the record kept it under the cipher's current form: the
// tokens and the device hash were plain rows, the other secrets under the earlier cipher.
DataStorage::OldForm oldFormOf(const std::string& key) {
    return key == P::accountAuthToken || key == P::deviceAuthToken || key == P::deviceHash
               ? DataStorage::OldForm::Plain
               : DataStorage::OldForm::Cipher;
}

ReturnCode writeSecret(QZInternal::Librarian& lib, const std::string& key,
                       const std::string& value) {
    if (!LocalUserRecord::SecretsProtected()) {
        if (value.empty()) {
            // Nothing to protect, and a sign-out must not leave a token behind.
            std::string current;
            lib.getKVP(key, current);
            // With no cipher, an empty secret overwrites only a row that holds something; where
            // nothing is stored, no row is made and the result is still a success.
            return current.empty() ? ok() : lib.setKVP(key, value);
        }
        ReturnCode refused(kReturnCode_CryptoProviderException, __FILE__, __LINE__);
        refused.m_info = "no cipher protects " + key + "; it is not stored";
        return refused;
    }
    std::list<std::string> current;
    // A secret that already holds this value is not sealed again. A failed read, no value at all
    // or more than one value goes on to SetSecure.
    if (!storage().GetSecure(key, current, oldFormOf(key)).failed() && current.size() == 1 &&
        current.front() == value) {
        return ok();
    }
    return storage().SetSecure(key, value);
}

}  // namespace

const std::vector<const std::string*>& LocalUserRecord::StoredKeys() {
    return kStoredKeys;
}

bool LocalUserRecord::IsSecret(const std::string& key) {
    return key == P::password || key == P::passPhrase || key == P::hashPrivateKey ||
           key == P::deviceHash || key == P::accountAuthToken || key == P::deviceAuthToken;
}

// Judges the cipher by its version text alone: no cipher, or a version listed in
// kReadableEncodings, means unprotected, and any other version counts as protecting. A further
// readable encoding therefore has to be added to that list.
bool LocalUserRecord::SecretsProtected() {
    QZUtil::Crypto* cipher = storage().GetDefaultCrypto();
    if (!cipher) {
        return false;
    }
    std::string version = cipher->GetVersion();
    for (const char* readable : kReadableEncodings) {
        if (version == readable) {
            return false;
        }
    }
    return true;
}

// Without a protecting cipher this converts nothing and reports success, leaving older rows as
// they are. Otherwise a secret that fails doesn't stop the ones after it, and the first failure is
// returned.
ReturnCode LocalUserRecord::UpgradeStoredSecrets() {
    if (!SecretsProtected()) {
        return ok();
    }
    QZUtil::AutoScopedCriticalSection hold(Lock());
    ReturnCode first = ok();
    for (const std::string* key : kStoredKeys) {
        if (!IsSecret(*key)) {
            continue;
        }
        ReturnCode rc = storage().ResealSecure(*key, oldFormOf(*key));
        if (rc.failed()) {
            QZ_LOG("Client", QZUtil::kLogLevel_Error,
                   "can't store %s of the local user record in the current form: %s", key->c_str(),
                   rc.GetDescriptiveError().c_str());
            keep(first, rc);
        }
    }
    return first;
}

QZUtil::CriticalSection& LocalUserRecord::Lock() {
    static QZUtil::CriticalSection* lock = new QZUtil::CriticalSection();  // outlives every thread
    return *lock;
}

ReturnCode LocalUserRecord::Read(AccountInfo& info) {
    StoreGuard store(false, false);
    // Asked once for the whole read. When it is false, each secret entry keeps what info held
    // before, and that is not reported as a failure.
    bool secrets = SecretsProtected();
    ReturnCode first = ok();
    for (const std::string* key : kStoredKeys) {
        // Looking the key up creates its entry, so after a read info has an entry for each stored
        // key, even one without a row.
        std::string& slot = info.m_values[*key];
        if (!IsSecret(*key)) {
            ReturnCode rc = store->getKVP(*key, slot);
            if (readFailed(rc)) {
                keep(first, rc);
            }
        } else if (secrets) {
            std::string value;
            ReturnCode rc = storage().GetSecure(*key, value, oldFormOf(*key));
            // The value arrives in a local first, so a failed read leaves the caller's entry
            // untouched.
            if (!rc.failed()) {
                slot = value;
            } else if (rc == kReturnCode_CryptoProviderException) {
                // Under a key this installation no longer has: the rest of the record stands,
                // and the user signs in again.
                QZ_LOG("Client", QZUtil::kLogLevel_Error,
                       "can't open %s of the local user record: %s", key->c_str(),
                       rc.GetDescriptiveError().c_str());
            } else if (readFailed(rc)) {
                keep(first, rc);
            }
        }
    }
    return first;
}

ReturnCode LocalUserRecord::ReadSecret(const std::string& key, std::string& value) {
    if (!SecretsProtected()) {
        ReturnCode refused(kReturnCode_CryptoProviderException, __FILE__, __LINE__);
        refused.m_info = "no cipher protects " + key;
        return refused;
    }
    return storage().GetSecure(key, value, oldFormOf(key));
}

// Meant for plain keys: it goes past the secure calls, so a sealed secret would come back in its
// stored form. The result code is dropped, so a missing row and an empty one look alike.
std::string LocalUserRecord::ReadKey(const std::string& key) {
    StoreGuard store(false, false);
    std::string value;
    store->getKVP(key, value);
    return value;
}

ReturnCode LocalUserRecord::Write(const Changes& changes, const char* function) {
    QZUtil::AutoScopedCriticalSection hold(Lock());
    // Declared after the account lock and so destroyed before it, which keeps the lock order on
    // the way out as well.
    StoreGuard store(true, true);
    QZInternal::Librarian& lib = store;
    ReturnCode first = ok();
    for (const auto& change : changes) {
        const std::string& key = *change.first;
        ReturnCode rc =
            IsSecret(key) ? writeSecret(lib, key, change.second) : lib.setKVP(key, change.second);
        if (rc.failed()) {
            // The key names what failed; its value never reaches the log.
            QZUtil::Logger::log("Client", QZUtil::kLogLevel_Error, __FILE__, __LINE__, function,
                                "can't store %s of the local user record: %s", key.c_str(),
                                rc.GetDescriptiveError().c_str());
            keep(first, rc);
        }
    }
    // Both commits run even when a key has failed. A failure returned from here therefore doesn't
    // mean that nothing changed: the other keys may well be stored.
    keep(first, lib.commit(true));
    lib.clear();
    keep(first, store.commitTransaction());
    return first;
}

ReturnCode LocalUserRecord::WriteForUser(const AccountInfo& user, const Changes& changes,
                                         const char* function) {
    QZUtil::AutoScopedCriticalSection hold(Lock());
    AccountInfo now;
    // The result is not looked at: now starts empty, so an e-mail or password that can't be read
    // compares as empty, and the write is refused if user holds a text there.
    Read(now);
    if (now.getText(P::email) != user.getText(P::email) ||
        now.getText(P::password) != user.getText(P::password)) {
        QZUtil::Logger::log("Client", QZUtil::kLogLevel_Error, __FILE__, __LINE__, function, "%s",
                            "the local user changed while the service answered; its answer is "
                            "not stored");
        return ReturnCode(kReturnCode_NotRegisteredException, __FILE__, __LINE__);
    }
    return Write(changes, function);
}

ReturnCode LocalUserRecord::WriteIfUnchanged(const AccountInfo& asRead, const Changes& changes,
                                             const char* function) {
    QZUtil::AutoScopedCriticalSection hold(Lock());
    AccountInfo now;
    Read(now);
    const std::string* changed = nullptr;
    // Stops at the first difference in the record's order, so the log names one key even when
    // several have changed.
    for (const std::string* key : kStoredKeys) {
        if (now.getText(*key) != asRead.getText(*key)) {
            changed = key;
            break;
        }
    }
    if (changed) {
        // Compares the user again instead of judging by the key found. If another sign-in replaced
        // both the device token and the password, the loop stops at deviceAuthToken, which comes
        // earlier, yet the answer must be kReturnCode_NotRegisteredException. An empty account
        // token counts as a sign-out even when asRead had none either; a renewed, non-empty one
        // alone gives kReturnCode_PendingOperationException.
        bool otherUser = now.getText(P::email) != asRead.getText(P::email) ||
                         now.getText(P::password) != asRead.getText(P::password) ||
                         now.getText(P::accountAuthToken).empty();
        // The key names what changed; no value reaches the log.
        QZUtil::Logger::log("Client", QZUtil::kLogLevel_Warn, __FILE__, __LINE__, function,
                            "the local user record changed (%s) while the service answered; its "
                            "answer is not stored",
                            changed->c_str());
        return ReturnCode(
            otherUser ? kReturnCode_NotRegisteredException : kReturnCode_PendingOperationException,
            __FILE__, __LINE__);
    }
    return Write(changes, function);
}

ReturnCode LocalUserRecord::Write(const AccountInfo& info,
                                  const std::vector<const std::string*>& keys,
                                  const char* function) {
    Changes changes;
    changes.reserve(keys.size());
    for (const std::string* key : keys) {
        // Passes on the key's address, so the strings behind keys must live until Write returns.
        changes.emplace_back(key, static_cast<std::string>(info.getValue(*key)));
    }
    return Write(changes, function);
}

}  // namespace QZClient
