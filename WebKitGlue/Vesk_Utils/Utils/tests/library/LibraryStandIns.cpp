// Stand-ins for what other units of the stack supply to the library services, each built on the
// real parts it would use: the product and account calls on the running client's library model
// and account, the note upgrade, the host's hooks and the stack's shutdown; and the program's
// own callbacks. The document manager's dirty marks are recorded on their way to it.
#include <gtest/gtest.h>

#include <mutex>

#include "Client.h"
#include "File.h"
#include "IndexerStatus.h"
#include "Kit.h"
#include "LibraryTestSupport.h"
#include "Products.h"
#include "SearchCriteria.h"
#include "TestSupport.h"
#include "VeskP_ImageSurface.h"
#include "VeskU_CoreCloudCalls.h"
#include "VeskU_DocumentGlueSeams.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_ReaderHost.h"

namespace {

// Guards the variables below up to g_shutdowns. It is not recursive, so code that may call back
// into these functions has to run after it is released.
std::mutex g_lock;
std::string g_hostEan;
std::vector<std::pair<std::string, bool>> g_dirty;
int g_noteUpgrades = 0;
std::function<void(bool, bool)> g_shutdown;
std::vector<std::pair<bool, bool>> g_shutdowns;

// googletest runs this before the first test. If the kit fails to start, the assertion returns
// early and no document type is registered.
class KitEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(0, dp::platformInit(0xFFFFFFFF));
        dp::documentRegisterEPUB();
        dp::documentRegisterPDF();
    }
};
// The call runs during static initialization, ahead of the test run. googletest owns the
// environment and deletes it, so this pointer must not be deleted.
const auto* const g_kit = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

// The client is looked up on each call, so no reference to its products is kept from one test to
// the next.
QZClient::Products& products() {
    return QZClient::Client::GetClient().m_products;
}

const std::string kState = "LibraryItemStateV2";

QZClient::SearchCriteria term(const std::string& field, QZClient::SearchOpcode op,
                              const std::string& value) {
    return QZClient::SearchCriteria(kState, field, op, value);
}

// A field the service may leave out counts as differing from any value.
QZClient::SearchCriteria absentOrNot(const std::string& field, const std::string& value) {
    // For qz_deleted and "1", a missing field matches the first half and "0" the second, while "1"
    // matches neither.
    return term(field, QZClient::SEARCH_IS_NULL, "") |
           term(field, QZClient::SEARCH_NOT_EQUAL, value);
}

// Replaces whatever the list held before and returns the new number of entries.
int find(const QZClient::SearchCriteria& criteria, std::list<QZClient::Product>& out) {
    out = products().Find(criteria, QZClient::SortCriteria("", "", QZClient::SORT_ASC));
    return static_cast<int>(out.size());
}

}  // namespace

// Off-screen readers need no host provider.
VeskUI_IReaderProvider* VeskUI_CreateReaderProvider(VeskU_Reader*) {
    return nullptr;
}

// The document manager's dirty mark, recorded on its way to the real manager (the test program
// is linked with --wrap for it).
#define QZ_DIRTY_FLAG \
    _ZN21VeskU_DocumentManager20SetDocumentDirtyFlagERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb
#define QZ_JOIN(a, b) a##b
// The extra step lets QZ_DIRTY_FLAG expand before the names are pasted. Using ## directly would
// join the macro's own name to the prefix.
#define QZ_WRAPPED(prefix, name) QZ_JOIN(prefix, name)
// extern "C" keeps the already mangled name from being mangled again, so it must match the
// manager's symbol exactly. There is no object parameter, which fits only a static member
// function.
extern "C" void QZ_WRAPPED(__real_, QZ_DIRTY_FLAG)(const std::string& ean, bool dirty);
extern "C" void QZ_WRAPPED(__wrap_, QZ_DIRTY_FLAG)(const std::string& ean, bool dirty) {
    {
        // Released before the real call, so that the manager never runs under this lock.
        std::lock_guard<std::mutex> hold(g_lock);
        g_dirty.emplace_back(ean, dirty);
    }
    QZ_WRAPPED(__real_, QZ_DIRTY_FLAG)(ean, dirty);
}

// The call is counted even when there is no callback. The callback runs outside the lock, so it
// may itself call NoteUpgrades.
void UpgradeNotePositionData(VeskU_ProgressCallback callback, void* context) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        ++g_noteUpgrades;
    }
    if (callback) {
        callback(kProgressStatusEx_UpgradingNotePositions, QZ_RC(kReturnCode_OK), 0, 0, context);
    }
}

// The account and product calls.
bool VeskCC_IsSignedIn() {
    return QZClient::Client::GetClient().account().IsSignedIn();
}

// Starts from the locally stored account info, adds the school's code and name, and stores the
// result again. If the study account can't be had, info keeps its local values and nothing is
// stored.
ReturnCode VeskCC_GetCloudUserInfo(QZClient::AccountInfo& info) {
    QZClient::Account& account = QZClient::Client::GetClient().account();
    ReturnCode result = account.GetLocalUserInfo(info);
    if (result.failed()) {
        return result;
    }
    QZClient::KivoStudyAccount study;
    // Tries up to three times and stops at the first success. After three failures the last code
    // is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = account.GetKivoStudyAccount(study);
        if (!result.failed()) {
            break;
        }
    }
    if (result.failed()) {
        return result;
    }
    info.m_values["schoolCode"] = std::to_string(study.getSchoolID());
    info.m_values["schoolName"] = study.school.getName();
    return account.SetLocalUserInfo(info);
}

ReturnCode VeskCC_AddSideLoadedContent(const std::string& path, long date,
                                       QZClient::Product& product) {
    // The date is narrowed to 32 bits, so it must not exceed 2147483647.
    return products().AddSideLoadedContent(path, product, static_cast<int32_t>(date));
}

ReturnCode VeskCC_RemoveProduct(const std::string& ean) {
    QZClient::Product product(ean);
    return products().RemoveProduct(product);
}

ReturnCode VeskCC_RemoveSideLoadedContent(const std::string& ean) {
    QZClient::Product product(ean);
    return products().RemoveSideLoadedContent(product);
}

bool VeskCC_GetProductByEan(const std::string& ean, QZClient::Product& product) {
    // Every code other than OK gives false, so a caller can't tell a missing product from a failed
    // search.
    return products().Find(ean, product) == kReturnCode_OK;
}

int VeskCC_GetAllNonSideloadedProducts(std::list<QZClient::Product>& out) {
    // The parentheses are needed because & binds tighter than |. Without them a product lacking
    // qz_sideloaded would match even if deleted or on offer as a loan.
    return find(((term("qz_sideloaded", QZClient::SEARCH_IS_NULL, "") |
                  term("qz_sideloaded", QZClient::SEARCH_EQUAL, "0")) &
                 absentOrNot("qz_deleted", "1")) &
                    absentOrNot("lendStatus", "10") & absentOrNot("lendStatus", "80"),
                out);
}

int VeskCC_GetAllSideloadedProducts(std::list<QZClient::Product>& out) {
    // absentOrNot would be wrong for qz_sideloaded: it would also take products without the field,
    // which the function above counts as not sideloaded.
    return find(
        term("qz_sideloaded", QZClient::SEARCH_NOT_EQUAL, "0") & absentOrNot("qz_deleted", "1"),
        out);
}

int VeskCC_GetAllLendOffers(std::list<QZClient::Product>& out) {
    // Takes just the two lendStatus values that VeskCC_GetAllNonSideloadedProducts leaves out.
    // qz_sideloaded is not looked at.
    return find(absentOrNot("qz_deleted", "1") & (term("lendStatus", QZClient::SEARCH_EQUAL, "10") |
                                                  term("lendStatus", QZClient::SEARCH_EQUAL, "80")),
                out);
}

void VeskU_ShutdownExternalComponents(bool forIndexing, bool dropTables) {
    std::function<void(bool, bool)> shutdown;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_shutdowns.emplace_back(forIndexing, dropTables);
        // The function is copied under the lock and called after it, so it may call Shutdowns or
        // even replace itself through SetShutdown. When none is set, the call is only recorded.
        shutdown = g_shutdown;
    }
    if (shutdown) {
        shutdown(forIndexing, dropTables);
    }
}

// The argument is ignored: every path gets the value last given to SetHostEan, or an empty string
// before that.
std::string VeskUH_GetSideloadedEan(const std::string&) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_hostEan;
}

// The program's callbacks.
void VeskUI_OnIndexerStatus(IndexerStatus, const char*) {}
void VeskUI_OnChatterboxDoneSpeaking() {}
namespace librarytest {

void SetHostEan(const std::string& ean) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_hostEan = ean;
}

// Returns a copy, so a test can walk through it while other threads add marks.
std::vector<std::pair<std::string, bool>> DirtyMarks() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_dirty;
}

void ClearDirtyMarks() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_dirty.clear();
}

// The count is never set back here, so a test should compare it with the value it read beforehand.
int NoteUpgrades() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_noteUpgrades;
}

// An empty function switches the action off again, and later shutdowns are then only recorded.
void SetShutdown(std::function<void(bool, bool)> shutdown) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_shutdown = std::move(shutdown);
}

// Gives the flags of each shutdown in call order, with forIndexing first. The list grows over the
// whole run, as nothing here clears it.
std::vector<std::pair<bool, bool>> Shutdowns() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_shutdowns;
}

}  // namespace librarytest
