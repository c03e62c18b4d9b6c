/*
 * Supplies the hooks that the start-up code calls, driven by one shared StartupHost. A test sets
 * the answers there before starting up; the provider and the database hooks append to its call
 * log, from which the test later reads what happened and in which order. The sideloading answer is
 * read under HostLock(), so a test that changes it while other threads run must hold that lock
 * too.
 */
#include "StartupHost.h"

#include "VeskP_NoUIPlatformProvider.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Library.h"
#include "VeskU_ReaderHost.h"
#include "VeskU_Startup.h"

namespace gluetest {

StartupHost& Host() {
    static StartupHost s_host;
    return s_host;
}

std::mutex& HostLock() {
    static std::mutex s_lock;
    return s_lock;
}

}  // namespace gluetest

namespace {

class TestProvider : public VeskP_NoUIPlatformProvider {
  public:
    // Construction and destruction are both logged, so a test can see when the provider's life
    // begins and ends relative to the database hooks.
    TestProvider() { gluetest::Host().calls.push_back("create provider"); }
    ~TestProvider() override { gluetest::Host().calls.push_back("delete provider"); }

    bool DisplayConfirm(const std::string& text, bool, bool, bool) override {
        gluetest::Host().calls.push_back("confirm: " + text);
        return gluetest::Host().confirmAnswer;
    }
};

}  // namespace

VeskP_IPlatformProvider* VeskP_CreatePlatformProvider() {
    // The caller receives ownership. With provideNothing set no object is built, so "create
    // provider" is not logged either.
    return gluetest::Host().provideNothing ? nullptr : new TestProvider();
}

ReturnCode VeskUH_EnsureNoUnsyncedClientApi10Changes() {
    gluetest::Host().calls.push_back("EnsureNoUnsynced");
    return gluetest::Host().ensureAnswer;
}

void VeskUH_InitDbFromClient10Db() {
    gluetest::Host().calls.push_back("InitDbFromClient10Db");
}

std::string VeskUH_GetSideloadedEan(const std::string&) {
    std::lock_guard<std::mutex> hold(gluetest::HostLock());
    return gluetest::Host().sideloadedEan;
}

// The program's callbacks: no indexer reports or speech are looked at here.
void VeskUI_OnIndexerStatus(IndexerStatus, const char*) {}
void VeskUI_OnChatterboxDoneSpeaking() {}

// Off-screen readers need no host provider.
VeskUI_IReaderProvider* VeskUI_CreateReaderProvider(VeskU_Reader*) {
    return nullptr;
}
