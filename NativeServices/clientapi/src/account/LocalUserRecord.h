// The rows of the local user record and the one lock over changing them.
//
// Lock order: the account lock is taken before the librarian's and never while holding it; it
// is never held over a service call (a re-authentication on another thread must be able to
// store its token meanwhile).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "AccountInfo.h"
#include "CriticalSection.h"
#include "ReturnCode.h"

namespace QZClient {

class LocalUserRecord {
  public:
    // Keys with new values, written in this order.
    typedef std::vector<std::pair<const std::string*, std::string>> Changes;

    // The stored keys in the record's order; six of them are secrets (the password, the pass
    // phrase, the private hash key, the device hash and the two tokens), stored through the
    // secure family.
    static const std::vector<const std::string*>& StoredKeys();
    static bool IsSecret(const std::string& key);

    // True while the crypto factory's default cipher protects what it stores. The built-in
    // encodings are readable by anyone with the file, so secrets are neither stored nor read
    // under them.
    static bool SecretsProtected();

    // Stores again in the cipher's current form each secret found in an older one (the tokens
    // and the device hash were plain rows, the rest under the earlier cipher). Run at start-up,
    // before the first read; a value that cannot be read is left as it is (logged).
    static ReturnCode UpgradeStoredSecrets();

    // Serialises every read-change-write of the record across threads (recursive).
    static QZUtil::CriticalSection& Lock();

    // Reads every stored key into info (an entry without a row stays as it was). Takes no lock.
    static ReturnCode Read(AccountInfo& info);
    // Reads one secret (IsSecret) as Read does; fails with 1027 when no cipher protects the
    // record or the value does not open, with the store's result when it has no row.
    static ReturnCode ReadSecret(const std::string& key, std::string& value);
    // Reads one plain key; empty when it has no row.
    static std::string ReadKey(const std::string& key);

    // Writes the keys under the account lock, the librarian's lock and one transaction, then
    // commits and clears the librarian's cache. Every key is written; the first failure is
    // returned (logged under the function's name).
    static ReturnCode Write(const Changes& changes, const char* function);
    // Writes the changes only while the stored e-mail and password are still those of user;
    // otherwise writes nothing and returns 1004 (logged): a sign-out or another sign-in made
    // meanwhile stays.
    static ReturnCode WriteForUser(const AccountInfo& user, const Changes& changes,
                                   const char* function);
    // Writes the changes only while every stored key still holds what asRead holds; otherwise
    // writes nothing and returns 1004 when the user changed (another e-mail or password, a
    // sign-out) and 1011 for any other change (a renewed token): what was stored meanwhile
    // stays. Logged either way.
    static ReturnCode WriteIfUnchanged(const AccountInfo& asRead, const Changes& changes,
                                       const char* function);
    // The same for keys taken from a record (an absent key is written empty).
    static ReturnCode Write(const AccountInfo& info, const std::vector<const std::string*>& keys,
                            const char* function);
};

}  // namespace QZClient
