// The account object and the local user record.
#include <atomic>

#include "Account.h"
#include "LocalUserRecord.h"

namespace QZClient {

namespace {

// Process-wide count of SetLocalUserInfo calls, shared by all Account objects; atomic because it
// is raised and read without a lock.
std::atomic<unsigned long> g_wholeWrites{0};

}  // namespace

Account::Account() = default;

Account::~Account() = default;

ReturnCode Account::GetLocalUserInfo(AccountInfo& info) {
    return LocalUserRecord::Read(info);
}

ReturnCode Account::SetLocalUserInfo(const AccountInfo& info) {
    // Raised before the write, so a write that fails is counted too.
    ++g_wholeWrites;
    return LocalUserRecord::Write(info, LocalUserRecord::StoredKeys(), __func__);
}

// Passes on only the listed keys, with their texts from info, along with the record as the caller
// read it. The key pointers are dereferenced and must not be null. A listed key that info lacks
// goes in as an empty text.
ReturnCode Account::SetLocalUserInfoIfUnchanged(const AccountInfo& asRead, const AccountInfo& info,
                                                const std::vector<const std::string*>& keys) {
    LocalUserRecord::Changes changes;
    for (const std::string* key : keys) {
        changes.emplace_back(key, static_cast<std::string>(info.getValue(*key)));
    }
    return LocalUserRecord::WriteIfUnchanged(asRead, changes, __func__);
}

unsigned long Account::LocalUserInfoWrites() {
    return g_wholeWrites.load();
}

// An empty token counts the same as an absent one, which is why writing an empty text is enough to
// sign the user out.
bool Account::IsSignedIn() {
    return !LocalUserRecord::ReadKey(AccountInfoParams::accountAuthToken).empty();
}

bool Account::Cloud_IsAccountRegistered() {
    return IsSignedIn();
}

bool Account::IsDeviceRegistered() {
    return !LocalUserRecord::ReadKey(AccountInfoParams::deviceAuthToken).empty();
}

bool Account::Cloud_IsDeviceRegistered() {
    return IsDeviceRegistered();
}

ReturnCode Account::Unregister() {
    // Held across the check and the write, so that the email tested is still the stored one when
    // the texts are emptied.
    QZUtil::AutoScopedCriticalSection hold(LocalUserRecord::Lock());
    if (LocalUserRecord::ReadKey(AccountInfoParams::email).empty()) {
        return ReturnCode(kReturnCode_NotRegisteredException, __FILE__, __LINE__);
    }
    return LocalUserRecord::Write({{&AccountInfoParams::email, std::string()},
                                   {&AccountInfoParams::password, std::string()},
                                   {&AccountInfoParams::deviceId, std::string()},
                                   {&AccountInfoParams::deviceName, std::string()}},
                                  __func__);
}

}  // namespace QZClient
