// What the native stack asks of the program that hosts it: dialogs, printers, window state,
// deferred calls and the indexer's progress. Each program links its own provider, made by
// VeskP_CreatePlatformProvider; start-up keeps the one instance in g_pPlatformProvider and
// shutdown deletes it through this interface.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "IndexerStatus.h"

enum BrowseFileDialogType {
    kBrowseFileDialogType_Open = 0,
    kBrowseFileDialogType_OpenMultiple = 1,
    kBrowseFileDialogType_Save = 2,
};

struct VeskU_Printer {
    std::string name;
    bool isDefault = false;
};

// The slots keep this order.
class VeskP_IPlatformProvider {
  public:
    virtual ~VeskP_IPlatformProvider() = default;

    virtual void InitThreadUnhandledExceptionHandler() = 0;
    virtual void UninitThreadUnhandledExceptionHandler() = 0;
    virtual bool BrowseDirectory(const std::string& title, const std::string& startFolder,
                                 const std::string& okLabel, std::string& chosenFolder) = 0;
    virtual bool BrowseFiles(BrowseFileDialogType type, const std::string& title,
                             const std::string& startFolder, const std::string& fileName,
                             const std::string& filter, const std::string& okLabel,
                             std::list<std::string>& chosenFiles) = 0;
    virtual void GetInstalledPrinters(std::list<VeskU_Printer>& printers) = 0;
    virtual std::string DisplayPrinterSetupDialog(const std::string& printer) = 0;
    virtual bool IsTouchSystem() = 0;
    virtual int GetOrientation() = 0;
    virtual bool SetCaptionText(const std::string& text) = 0;
    virtual bool SetFrameColors(const std::map<std::string, unsigned long>& active,
                                const std::map<std::string, unsigned long>& inactive) = 0;
    virtual void RestartApp() = 0;
    virtual void CloseApp(int code, void (*afterClose)()) = 0;
    virtual void CheckForUpdates() = 0;
    virtual void SetFullScreen(bool on) = 0;
    virtual bool IsFullScreen() = 0;
    virtual void SetOsFullScreen(bool on) = 0;
    virtual bool IsOsFullScreen() = 0;
    virtual void SetNotificationsCount(int count) = 0;
    virtual void EnableTabToLinks(bool on) = 0;
    virtual bool IsTabToLinksEnabled() = 0;
    virtual void DisplayAlert(const std::string& text, bool modal) = 0;
    virtual bool DisplayConfirm(const std::string& text, bool modal, bool defaultYes,
                                bool cancelButton) = 0;
    virtual void OnEditFocus(int left, int top, int right, int bottom) = 0;
    virtual void OnEditBlur(int left, int top, int right, int bottom) = 0;
    virtual void CallFunctionWithDelay(uint64_t delayMs, void (*function)(void*),
                                       void* argument) = 0;
    // A handle for FinishOperation; null when nothing was scheduled.
    virtual void* ScheduleOperation(uint64_t delayMs, void (*function)(void*), void* argument,
                                    bool repeating) = 0;
    virtual void FinishOperation(void* operation) = 0;
    virtual bool IsScrollingContinuous() = 0;
    virtual void ReportIndexerStatus(IndexerStatus status, const std::string& param) = 0;
};

// Supplied by each program.
VeskP_IPlatformProvider* VeskP_CreatePlatformProvider();

// The process's provider while the stack runs; null before start-up and after shutdown.
extern VeskP_IPlatformProvider* g_pPlatformProvider;
