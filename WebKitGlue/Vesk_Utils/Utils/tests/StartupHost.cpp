#include "StartupHost.h"

#include "VeskP_IPlatformProvider.h"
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

class TestProvider : public VeskP_IPlatformProvider {
  public:
    TestProvider() { gluetest::Host().calls.push_back("create provider"); }
    ~TestProvider() override { gluetest::Host().calls.push_back("delete provider"); }

    void InitThreadUnhandledExceptionHandler() override {}
    void UninitThreadUnhandledExceptionHandler() override {}
    bool BrowseDirectory(const std::string&, const std::string&, const std::string&,
                         std::string&) override {
        return false;
    }
    bool BrowseFiles(BrowseFileDialogType, const std::string&, const std::string&,
                     const std::string&, const std::string&, const std::string&,
                     std::list<std::string>&) override {
        return false;
    }
    void GetInstalledPrinters(std::list<VeskU_Printer>&) override {}
    std::string DisplayPrinterSetupDialog(const std::string&) override { return std::string(); }
    bool IsTouchSystem() override { return false; }
    int GetOrientation() override { return 1; }
    bool SetCaptionText(const std::string&) override { return false; }
    bool SetFrameColors(const std::map<std::string, unsigned long>&,
                        const std::map<std::string, unsigned long>&) override {
        return false;
    }
    void RestartApp() override {}
    void CloseApp(int, void (*)()) override {}
    void CheckForUpdates() override {}
    void SetFullScreen(bool) override {}
    bool IsFullScreen() override { return false; }
    void SetOsFullScreen(bool) override {}
    bool IsOsFullScreen() override { return false; }
    void SetNotificationsCount(int) override {}
    void EnableTabToLinks(bool) override {}
    bool IsTabToLinksEnabled() override { return false; }
    void DisplayAlert(const std::string&, bool) override {}
    bool DisplayConfirm(const std::string& text, bool, bool, bool) override {
        gluetest::Host().calls.push_back("confirm: " + text);
        return gluetest::Host().confirmAnswer;
    }
    void OnEditFocus(int, int, int, int) override {}
    void OnEditBlur(int, int, int, int) override {}
    void CallFunctionWithDelay(uint64_t, void (*)(void*), void*) override {}
    void* ScheduleOperation(uint64_t, void (*)(void*), void*, bool) override { return nullptr; }
    void FinishOperation(void*) override {}
    bool IsScrollingContinuous() override { return false; }
    void ReportIndexerStatus(IndexerStatus, const std::string&) override {}
};

}  // namespace

VeskP_IPlatformProvider* VeskP_CreatePlatformProvider() {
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
