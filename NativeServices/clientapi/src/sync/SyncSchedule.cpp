// The time of day at which the service wants this client to synchronise, and the next moment
// it comes round.
#include <cstdlib>
#include <ctime>
#include <exception>

#include "Librarian.h"
#include "Logger.h"
#include "SyncService.h"

namespace QZInternal {

namespace {

// The leading digits of a part; 0 without any.
int leadingNumber(const std::string& part) {
    // At most nine digits are taken, so the value stays within a 32-bit int. "07x" gives 7, and "
    // 7" gives 0 because the space ends the run before it starts.
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9' && digits < 9) {
        ++digits;
    }
    return digits == 0 ? 0 : std::atoi(part.substr(0, digits).c_str());
}

}  // namespace

int64_t SyncService::GetScheduledSyncTime() const {
    std::lock_guard<std::mutex> hold(m_scheduleLock);
    return m_nextScheduledSyncTime;
}

std::string SyncService::GetSyncTimeText() const {
    std::lock_guard<std::mutex> hold(m_scheduleLock);
    return m_syncTimeText;
}

void SyncService::AdvanceNextScheduledSync() {
    // GetSyncTimeText releases m_scheduleLock before SetScheduledSyncTime takes it again;
    // std::mutex is not recursive, so holding it across the call would deadlock. The true carries
    // the unchanged text past the early return.
    SetScheduledSyncTime(GetSyncTimeText(), true);
}

void SyncService::SetScheduledSyncTime(const std::string& text, bool advance) {
    std::unique_lock<std::mutex> hold(m_scheduleLock);
    if (text == m_syncTimeText && !advance) {
        return;
    }
    time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error,
               "error getting current time, aborting SetScheduledSyncTime()");
        return;
    }
    try {
        // hours:minutes:seconds of the local day; a missing part counts 0.
        size_t first = text.find(':');
        // For "03:15:30" first is 2 and second is 5, so the parts are "03", "15" and "30". For "7"
        // both are npos and the time is 07:00:00.
        size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
        int hour = leadingNumber(text.substr(0, first));
        int minute = first == std::string::npos
                         ? 0
                         : leadingNumber(text.substr(first + 1, second == std::string::npos
                                                                    ? std::string::npos
                                                                    : second - first - 1));
        int secondOfMinute =
            second == std::string::npos ? 0 : leadingNumber(text.substr(second + 1));
        std::tm day{};
        localtime_r(&now, &day);
        day.tm_hour = hour;
        day.tm_min = minute;
        day.tm_sec = secondOfMinute;
        // localtime_r set this flag for the present moment; -1 makes mktime work out whether
        // daylight saving applies at the scheduled hour.
        day.tm_isdst = -1;
        int64_t next = static_cast<int64_t>(std::mktime(&day));
        // Compared with the stored time, not with now: when today's 03:00 is already stored,
        // advancing moves it on by one day.
        if (next <= m_nextScheduledSyncTime) {
            next += 86400;
        }
        m_nextScheduledSyncTime = next;
        m_syncTimeText = text;
        // LoadPersistent takes the schedule lock while it holds the store, so waiting for the
        // store here with the schedule lock held could deadlock.
        hold.unlock();
        if (!IsRunning()) {
            return;  // kept in memory; no store to write to
        }
        Librarian::LibrarianAutoLockAndTransaction store(true, true);
        Librarian& lib = store;
        lib["qz_internal"]["nextScheduledSyncTime"]["value"].setTimeMS(static_cast<long>(next),
                                                                       true);
        lib["qz_internal"]["syncTime"]["value"] = text;
        lib.commit(true);
    } catch (const std::exception&) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "exception while processing new syncTime");
    }
}

}  // namespace QZInternal
