// Work the view runs later on its thread through the host's scheduler, and the pointer shapes
// it shows over the page.
#include <algorithm>

#include "File.h"
#include "Logger.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskP_Paths.h"
#include "VeskU_Reader.h"

// One scheduled call of a view's member. Freed exactly once: by the callback when the member
// ends it, or by the view when it is cancelled or the view closes (after the member returns,
// when that happens while it runs).
struct VeskU_ScheduledOperation {
    VeskU_Reader* reader;
    VeskU_Reader::OperationMember member;
    void* argument;
    void* handle;
    bool running;
    bool ended;
};

namespace {

const char kGlue[] = "GLUE";
const int kLoadedCursorKinds = 31;

// A name that stays inside the folder it is joined to: not absolute, no ".." component.
bool staysInFolder(const std::string& name) {
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        if (name.compare(start, slash - start, "..") == 0 && slash - start == 2)
            return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace

void* VeskU_Reader::ScheduleOperation(uint64_t delayMs, OperationMember member, void* argument,
                                      bool repeat) {
    auto* record = new VeskU_ScheduledOperation{this, member, argument, nullptr, false, false};
    if (g_pPlatformProvider)
        record->handle = g_pPlatformProvider->ScheduleOperation(
            delayMs, &VeskU_Reader::OperationCallback, record, repeat);
    if (!record->handle) {
        // Nothing will ever run it.
        delete record;
        return nullptr;
    }
    m_scheduledOperations.push_back(record);
    return record->handle;
}

void VeskU_Reader::OperationCallback(void* data) {
    auto* record = static_cast<VeskU_ScheduledOperation*>(data);
    if (!record || record->ended)
        return;
    record->running = true;
    const bool again = (record->reader->*(record->member))(record->argument);
    record->running = false;
    if (record->ended) {
        // Cancelled, or its view closed or went, while the member ran.
        delete record;
        return;
    }
    if (!again)
        record->reader->endOperation(record);
}

void VeskU_Reader::endOperation(VeskU_ScheduledOperation* record) {
    auto found = std::find(m_scheduledOperations.begin(), m_scheduledOperations.end(), record);
    if (found == m_scheduledOperations.end())
        return;
    m_scheduledOperations.erase(found);
    // The mouse code keeps this handle: once finished here it must not be finished again.
    if (record->handle == m_doubleClickMenuOperation)
        m_doubleClickMenuOperation = nullptr;
    if (g_pPlatformProvider)
        g_pPlatformProvider->FinishOperation(record->handle);
    record->ended = true;
    if (!record->running)
        delete record;
}

void VeskU_Reader::endAllOperations() {
    while (!m_scheduledOperations.empty()) endOperation(m_scheduledOperations.back());
}

void VeskU_Reader::CancelOperation(void** handle) {
    if (!handle)
        return;
    auto found = std::find_if(
        m_scheduledOperations.begin(), m_scheduledOperations.end(),
        [handle](const VeskU_ScheduledOperation* record) { return record->handle == *handle; });
    if (*handle && found != m_scheduledOperations.end()) {
        endOperation(*found);
    } else if (g_pPlatformProvider) {
        g_pPlatformProvider->FinishOperation(*handle);
    }
    *handle = nullptr;
}

void VeskU_Reader::EnsureCursorArraysLoaded() {
    if (!m_cursors.empty())
        return;
    m_cursors.assign(kCursorTableSize, nullptr);
    for (int kind = 0; kind < kLoadedCursorKinds; ++kind)
        m_cursors[static_cast<size_t>(kind)] = VeskP_LoadDefaultCursor(kind);
    m_defaultCursors = m_cursors;
}

ReturnCode VeskU_Reader::SetCustomCursor(CursorType, const std::string& fileName, int hotX,
                                         int hotY) {
    EnsureCursorArraysLoaded();
    ReturnCode result(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    if (fileName.empty()) {
        m_cursors[kTextCursor] = m_defaultCursors[kTextCursor];
        return ReturnCode(kReturnCode_OK, "", 0);
    }
    const std::string key = fileName + "-" + std::to_string(hotX) + "-" + std::to_string(hotY);
    void* cursor = nullptr;
    auto known = m_customCursors.find(key);
    if (known != m_customCursors.end()) {
        cursor = known->second;
    } else if (!staysInFolder(fileName)) {
        // Joined to the HTML folder, such a name would reach any file.
        QZ_LOG(kGlue, QZUtil::kLogLevel_Error, "Cursor file name refused: %s", fileName.c_str());
    } else {
        const std::string path = VeskP_PathAppendComponent(VeskP_GetHtmlPath(), fileName, true);
        if (QZUtil::File::exists(path.c_str())) {
            cursor = VeskP_LoadCustomCursor(path, hotX, hotY);
            if (cursor)
                m_customCursors[key] = cursor;
        }
    }
    if (!cursor) {
        m_cursors[kTextCursor] = m_defaultCursors[kTextCursor];
        return result;
    }
    m_cursors[kTextCursor] = cursor;
    return ReturnCode(kReturnCode_OK, "", 0);
}

void* VeskU_Reader::GetCursor(int kind) {
    EnsureCursorArraysLoaded();
    void* cursor = nullptr;
    if (kind >= 0 && kind < kCursorTableSize)
        cursor = m_cursors[static_cast<size_t>(kind)];
    return cursor ? cursor : m_cursors[0];
}

void VeskU_Reader::ReportMouseLocationInfo(const dpdoc::MouseLocationInfo& info) {
    VeskP_SetCursor(GetCursor(info.cursor));
}

void VeskU_Reader::reportMouseLocationInfo(const dpdoc::MouseLocationInfo& info) {
    if (m_pSurfaceProxy)
        ReportMouseLocationInfo(info);
}
