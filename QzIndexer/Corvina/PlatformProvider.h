// Corvina's answers to the native stack: a background indexer has no user interface, so every
// operation of the provider does nothing or answers "no", except ReportIndexerStatus, which
// tells the reader of the indexer's progress with the bus notification
// "INDEXER_STATUS_NOTIFICATION" ("status": the value in decimal; "param": the parameter, sent
// only when it is non-empty valid UTF-8, which is all the bus carries).
#pragma once

#include <string>

#include "VeskP_IPlatformProvider.h"

namespace Corvina {

extern const char* const kIndexerStatusNotification;     // "INDEXER_STATUS_NOTIFICATION"
extern const char* const kIndexerHeartbeatNotification;  // "INDEXER_HEARTBEAT_NOTIFICATION"

class PlatformProviderStub : public VeskP_IPlatformProvider {
  public:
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
    bool DisplayConfirm(const std::string&, bool, bool, bool) override { return false; }
    void OnEditFocus(int, int, int, int) override {}
    void OnEditBlur(int, int, int, int) override {}
    void CallFunctionWithDelay(uint64_t, void (*)(void*), void*) override {}
    void* ScheduleOperation(uint64_t, void (*)(void*), void*, bool) override { return nullptr; }
    void FinishOperation(void*) override {}
    bool IsScrollingContinuous() override { return false; }
    void ReportIndexerStatus(IndexerStatus, const std::string&) override {}
};

class PlatformProvider : public PlatformProviderStub {
  public:
    void ReportIndexerStatus(IndexerStatus status, const std::string& param) override;
};

// Strict UTF-8 (no overlong forms, surrogates, values past U+10FFFF or NUL bytes).
bool IsValidUtf8(const std::string& text);

}  // namespace Corvina
