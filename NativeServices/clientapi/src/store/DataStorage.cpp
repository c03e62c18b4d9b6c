/*
 * Keeps lists of text values under keys by way of the librarian, and seals or opens the values for
 * the secure calls. The secure calls store and fetch through the plaintext ones, so the table sees
 * sealed text as ordinary values. Calls that change an existing list take the librarian guard
 * around the whole read, change and write; the methods they call take it again on the same thread,
 * so the lock has to be re-entrant.
 */
#include "DataStorage.h"

#include "CryptoFactory.h"
#include "DataStore.h"
#include "Librarian.h"
#include "Logger.h"

using QZInternal::Librarian;

namespace QZClient {

namespace {

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Sets the information text of a failed result and, when asked, logs it.
ReturnCode explain(ReturnCode rc, const std::string& info, bool log) {
    if (rc.failed()) {
        // Just the text is replaced. The code stays, so that callers can still tell a missing key
        // from other failures.
        rc.m_info = info;
        if (log) {
            rc.Log("Librarian", QZUtil::kLogLevel_Error);
        }
    }
    return rc;
}

// A missing provider and a value that fails to seal or open give the same code; file and line come
// from the caller, so the result points to the place that failed.
ReturnCode noCipher(const std::string& info, const char* file, int line) {
    ReturnCode rc(kReturnCode_CryptoProviderException, file, line);
    rc.m_info = info;
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}

ReturnCode nullProvider(const char* file, int line) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, file, line);
    rc.m_info = "NULL value not allowed for crypto provider";
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}

// A read that found nothing under the key counts as an empty list for the adding operations.
bool readOrEmpty(const ReturnCode& rc) {
    return !rc.failed() || rc == kReturnCode_NotFoundException;
}

}  // namespace

QZUtil::Crypto* DataStorage::GetDefaultCrypto() {
    return CryptoFactory::GetInstance()->getDefaultCrypto();
}

ReturnCode DataStorage::SetDefaultCrypto(QZUtil::Crypto* crypto) {
    if (!crypto) {
        return nullProvider(__FILE__, __LINE__);
    }
    CryptoFactory::GetInstance()->setDefaultCrypto(crypto);
    return ok();
}

ReturnCode DataStorage::AddCrypto(QZUtil::Crypto* crypto) {
    if (!crypto) {
        return nullProvider(__FILE__, __LINE__);
    }
    CryptoFactory::GetInstance()->addCrypto(crypto);
    return ok();
}

ReturnCode DataStorage::GetPlaintext(const std::string& key, std::list<std::string>& values) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    // A failed read is not logged here, since a missing key is an ordinary answer for
    // AddPlaintext, AddSecure and ResealSecure.
    return explain(guard->getKVPs(key, values), "Unable to retreive " + key, false);
}

ReturnCode DataStorage::GetPlaintext(const std::string& key, std::string& value) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    return explain(guard->getKVP(key, value), "Unable to retreive " + key, false);
}

ReturnCode DataStorage::SetPlaintext(const std::string& key, const std::list<std::string>& values) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    return explain(guard->setKVPs(key, values), "Unable to set " + key, true);
}

ReturnCode DataStorage::SetPlaintext(const std::string& key, const std::string& value) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    return explain(guard->setKVP(key, value), "Unable to set " + key, true);
}

ReturnCode DataStorage::AddPlaintext(const std::string& key, const std::string& value) {
    // Read, change and write under one hold of the librarian lock, so that two threads
    // changing one key both keep their change.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    std::list<std::string> values;
    ReturnCode rc = GetPlaintext(key, values);
    if (!readOrEmpty(rc)) {
        return rc;
    }
    // The value goes to the end and duplicates are kept: adding a to [a, b] gives [a, b, a].
    values.push_back(value);
    return SetPlaintext(key, values);
}

ReturnCode DataStorage::DelPlaintext(const std::string& key, const std::string& value) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);  // as in AddPlaintext
    std::list<std::string> values;
    ReturnCode rc = GetPlaintext(key, values);
    // A missing key is a failure here, unlike in AddPlaintext, as there is no list to remove from.
    if (rc.failed()) {
        return rc;
    }
    // Removes each equal element: taking a from [a, b, a] leaves [b]. A value that is not in the
    // list is no error; the list is then written back as it was.
    values.remove(value);
    return SetPlaintext(key, values);
}

ReturnCode DataStorage::ClearPlaintext(const std::string& key) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    return explain(guard->deleteKVPs(key), "Unable to delete " + key, true);
}

ReturnCode DataStorage::ClearPlaintext(const std::string& key, const std::string& value) {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    return explain(guard->deleteKVP(key, value), "Unable to delete " + key + " : " + value, true);
}

ReturnCode DataStorage::GetSecure(const std::string& key, std::list<std::string>& values,
                                  OldForm oldForm) {
    ReturnCode rc = GetPlaintext(key, values);
    // Returning before the provider is asked for lets a key without values be read when there is
    // no provider.
    if (rc.failed() || values.empty()) {
        return rc;
    }
    QZUtil::Crypto* crypto = GetDefaultCrypto();
    if (!crypto) {
        return noCipher("Unable to decrypt " + key, __FILE__, __LINE__);
    }
    for (std::string& value : values) {
        // With OldForm::Plain a value outside the current form is handed out as it stands. With
        // OldForm::Cipher it goes to Open like the others, and fails the read if it does not open.
        if (oldForm == OldForm::Plain && !crypto->IsCurrentForm(value)) {
            continue;  // written before the key was kept secure
        }
        std::string text;
        if (!crypto->Open(value, text)) {
            // The read gives the whole list or nothing; otherwise the caller would hold a mix of
            // opened and sealed values.
            values.clear();
            return noCipher("Unable to decrypt " + key, __FILE__, __LINE__);
        }
        value.swap(text);
    }
    return rc;
}

ReturnCode DataStorage::GetSecure(const std::string& key, std::string& value, OldForm oldForm) {
    std::list<std::string> values;
    ReturnCode rc = GetSecure(key, values, oldForm);
    // With several values the first one is given. If the list is empty, as after a failed Open,
    // the caller's value keeps what it had.
    if (!values.empty()) {
        value = values.front();
    }
    return rc;
}

ReturnCode DataStorage::SetSecure(const std::string& key, std::list<std::string>& values) {
    QZUtil::Crypto* crypto = GetDefaultCrypto();
    if (!crypto) {
        return noCipher("Unable to encrypt " + key, __FILE__, __LINE__);
    }
    // The caller's list is overwritten as the loop goes. If the third value fails to seal, the
    // first two are already sealed and nothing has been stored, so the list must not be passed in
    // again.
    for (std::string& value : values) {
        std::string stored;
        if (!crypto->Seal(value, stored)) {
            return noCipher("Unable to encrypt " + key, __FILE__, __LINE__);
        }
        value.swap(stored);
    }
    return SetPlaintext(key, values);
}

ReturnCode DataStorage::SetSecure(const std::string& key, std::string value) {
    // The text is sealed in a local list, so the caller's string is not changed.
    std::list<std::string> values{value};
    return SetSecure(key, values);
}

ReturnCode DataStorage::AddSecure(const std::string& key, const std::string& value) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);  // as in AddPlaintext
    std::list<std::string> values;
    // The stored values are read as they are and not opened. Adding a value therefore leaves older
    // ones in the form they had.
    ReturnCode rc = GetPlaintext(key, values);
    if (!readOrEmpty(rc)) {
        return rc;
    }
    QZUtil::Crypto* crypto = GetDefaultCrypto();
    std::string stored;
    if (!crypto || !crypto->Seal(value, stored)) {
        return noCipher("Unable to encrypt extra data in " + key, __FILE__, __LINE__);
    }
    values.push_back(stored);
    return SetPlaintext(key, values);
}

ReturnCode DataStorage::ResealSecure(const std::string& key, OldForm oldForm) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, true);
    std::list<std::string> stored;
    ReturnCode rc = GetPlaintext(key, stored);
    // No values means nothing to renew, which is success and not a failure.
    if (rc == kReturnCode_NotFoundException) {
        return ok();
    }
    if (rc.failed()) {
        return rc;
    }
    QZUtil::Crypto* crypto = GetDefaultCrypto();
    if (!crypto) {
        return noCipher("Unable to encrypt " + key, __FILE__, __LINE__);
    }
    bool old = false;
    for (const std::string& value : stored) {
        // One old value is enough to have the whole list written again.
        old = old || !crypto->IsCurrentForm(value);
    }
    if (!old) {
        return ok();
    }
    std::list<std::string> values;
    // The list is read a second time, now opened, because SetSecure expects plain text and would
    // seal the stored form once more.
    rc = GetSecure(key, values, oldForm);
    if (rc.failed()) {
        return rc;
    }
    // The old rows' bytes must not stay behind in the file's free space.
    QZInternal::DataStore::DataStoreAutoTransaction store(false);
    store->execute("PRAGMA secure_delete = ON");
    rc = SetSecure(key, values);
    if (!rc.failed()) {
        // The commit comes before the setting is switched off, so the whole write runs with it on.
        rc = guard.commitTransaction();
    }
    // Reached after a failed write as well; the setting belongs to the connection and would
    // otherwise stay on for later statements.
    store->execute("PRAGMA secure_delete = OFF");
    return rc;
}

ReturnCode DataStorage::DelSecure(const std::string& key, const std::string& value) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);  // as in AddPlaintext
    std::list<std::string> values;
    // The caller gives plain text, so the list has to be opened to compare. The values that remain
    // are sealed again, which also brings older ones to the current form.
    ReturnCode rc = GetSecure(key, values);
    if (rc.failed()) {
        return rc;
    }
    values.remove(value);
    return SetSecure(key, values);
}

// Deleting needs no provider, so a key whose values cannot be opened can still be cleared.
ReturnCode DataStorage::ClearSecure(const std::string& key) {
    return ClearPlaintext(key);
}

}  // namespace QZClient
