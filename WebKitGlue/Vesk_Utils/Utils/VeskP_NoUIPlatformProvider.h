// The provider of a program without a user interface: every operation does nothing or answers
// "no" (no dialogs, no printers, no window, nothing scheduled, no indexer reports). A program
// or test derives from it and overrides only what it does answer.
#pragma once

#include "VeskP_IPlatformProvider.h"

// Holds no state and leaves its arguments alone, so an output parameter comes back as the caller
// passed it in, and a derived class can override one method without regard to the others.
class VeskP_NoUIPlatformProvider : public VeskP_IPlatformProvider {
  public:
    void InitThreadUnhandledExceptionHandler() override {}
    void UninitThreadUnhandledExceptionHandler() override {}
    // The output string is not written, so a caller has to go by the false result.
    bool BrowseDirectory(const std::string&, const std::string&, const std::string&,
                         std::string&) override {
        return false;
    }
    bool BrowseFiles(BrowseFileDialogType, const std::string&, const std::string&,
                     const std::string&, const std::string&, const std::string&,
                     std::list<std::string>&) override {
        return false;
    }
    // The list is not cleared either: entries it held before the call stay in it.
    void GetInstalledPrinters(std::list<VeskU_Printer>&) override {}
    std::string DisplayPrinterSetupDialog(const std::string&) override { return std::string(); }
    bool IsTouchSystem() override { return false; }
    // The one query here whose answer is not false, empty or null.
    int GetOrientation() override { return 1; }
    bool SetCaptionText(const std::string&) override { return false; }
    bool SetFrameColors(const std::map<std::string, unsigned long>&,
                        const std::map<std::string, unsigned long>&) override {
        return false;
    }
    void RestartApp() override {}
    // The function passed in is not called, so work a caller leaves to it does not happen.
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
    // The callback does not run and the data pointer is not kept, so whatever it points to remains
    // the caller's to release.
    void CallFunctionWithDelay(uint64_t, void (*)(void*), void*) override {}
    // The null handle can be given to FinishOperation, which ignores its argument.
    void* ScheduleOperation(uint64_t, void (*)(void*), void*, bool) override { return nullptr; }
    void FinishOperation(void*) override {}
    bool IsScrollingContinuous() override { return false; }
    void ReportIndexerStatus(IndexerStatus, const std::string&) override {}
};
