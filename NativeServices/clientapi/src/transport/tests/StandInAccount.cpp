// The account stand-in: the local user record over the store's key/value rows, and the
// re-registration of the stored account through the envelope.
#include <mutex>

#include "Account.h"
#include "Client.h"
#include "Librarian.h"
#include "StandIns.h"
#include "accounts/Account.pb.h"

namespace standin {

namespace {

// Guards g_calls; GetAccountCalls hands out a copy, so a caller reads a consistent set of counts
// without holding the lock.
std::mutex g_lock;
AccountCalls g_calls;

// The fields stored as plain rows; the password is left out because it goes through the secure
// storage. Pointers are kept instead of copies, so the table does not depend on the strings being
// constructed before it.
const std::string* const kPlainKeys[] = {
    &QZClient::AccountInfoParams::email,           &QZClient::AccountInfoParams::deviceId,
    &QZClient::AccountInfoParams::deviceName,      &QZClient::AccountInfoParams::serialNumber,
    &QZClient::AccountInfoParams::deviceType,      &QZClient::AccountInfoParams::modelId,
    &QZClient::AccountInfoParams::appVersion,      &QZClient::AccountInfoParams::softwareVersion,
    &QZClient::AccountInfoParams::deviceAuthToken, &QZClient::AccountInfoParams::cloudAccountId,
    &QZClient::AccountInfoParams::cloudCustId,     &QZClient::AccountInfoParams::accountAuthToken,
    &QZClient::AccountInfoParams::uniqueId,
};

// Takes a pointer to the counter's member, so one locked increment serves every counter.
void count(int AccountCalls::*which) {
    std::lock_guard<std::mutex> hold(g_lock);
    ++(g_calls.*which);
}

}  // namespace

AccountCalls GetAccountCalls() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_calls;
}

}  // namespace standin

namespace QZClient {

typedef QZInternal::Librarian::LibrarianAutoLockAndTransaction StoreGuard;

Account::Account() = default;

Account::~Account() = default;

ReturnCode Account::GetLocalUserInfo(AccountInfo& info) {
    standin::count(&standin::AccountCalls::getLocalUserInfo);
    StoreGuard store(false, false);
    for (const std::string* key : standin::kPlainKeys) {
        // Indexing creates the entry when it is absent, so afterwards the record has an entry for
        // each plain key. The results of the reads are not looked at, and the method reports OK in
        // every case.
        std::string& slot = info.m_values[*key];
        store.getLib().getKVP(*key, slot);
    }
    std::string& password = info.m_values[AccountInfoParams::password];
    Client::GetClient().m_dataStorage.GetSecure(AccountInfoParams::password, password);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode Account::SetLocalUserInfo(const AccountInfo& info) {
    standin::count(&standin::AccountCalls::setLocalUserInfo);
    StoreGuard store(true, true);
    for (const std::string* key : standin::kPlainKeys) {
        // Every plain key is written, including those the caller did not set. To change one field,
        // start from a record filled by GetLocalUserInfo, as Cloud_RegisterDeviceAccount does.
        store.getLib().setKVP(*key, static_cast<std::string>(info.getValue(*key)));
    }
    Client::GetClient().m_dataStorage.SetSecure(
        AccountInfoParams::password, std::string(info.getValue(AccountInfoParams::password)));
    // The commit follows both the plain rows and the password.
    store.getLib().commit(true);
    store.getLib().clear();
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Reads the stored record, sends it, and writes it back with what the reply adds. A successful
// call raises three counters, its own and those of the local read and write; a failed exchange
// raises only the first two. The store guard of the read is released before the exchange begins,
// so the store is not held by it while waiting for the server.
ReturnCode Account::Cloud_RegisterDeviceAccount() {
    standin::count(&standin::AccountCalls::registerDeviceAccount);
    AccountInfo info;
    GetLocalUserInfo(info);
    account::RegisterAccountDeviceRequestV1 request;
    request.mutable_account()->set_email(info.getValue(AccountInfoParams::email));
    request.mutable_device()->set_serialnum(info.getValue(AccountInfoParams::serialNumber));
    request.mutable_device()->set_model(info.getValue(AccountInfoParams::modelId));
    request.set_password(info.getValue(AccountInfoParams::password));
    std::string reply;
    ReturnCode result = Client::GetClient().SendToCloud("EndpointRegisterAccount", 1,
                                                        request.SerializePartialAsString(), reply,
                                                        true, false, CallbackBase());
    // Leaves before the write, so a failed exchange does not change the stored account.
    if (result.failed()) {
        return result;
    }
    account::RegisterAccountDeviceResponseV1 answer;
    answer.ParsePartialFromString(reply);
    info.m_values[AccountInfoParams::accountAuthToken] = answer.accounttoken().token();
    // The ids are replaced only when the reply carries them; otherwise the values read above are
    // written back.
    if (answer.account().has_accountid()) {
        info.m_values[AccountInfoParams::cloudAccountId] =
            std::to_string(answer.account().accountid());
    }
    if (answer.account().has_custid()) {
        info.m_values[AccountInfoParams::cloudCustId] = answer.account().custid();
    }
    SetLocalUserInfo(info);
    return result;
}

}  // namespace QZClient
