#include "HangWatchdog.h"

#include <signal.h>

#include "IndexerStatus.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_Log.h"

namespace Tessaly {

QZPlatform::HeldProcess HoldLibraryIndexer(pid_t pid) {
    QZPlatform::HeldProcess held;
    // Held first, then checked: the descriptor speaks of the library's indexer.
    if (pid > 0 && held.hold(pid, QZPlatform::ProcessStartTime(pid)) &&
        !VeskP_IsLibraryIndexer(pid))
        held.release();
    return held;
}

HangWatchdog::HangWatchdog(QZPlatform::MainLoop& loop, double limitSeconds, double graceSeconds,
                           WatchdogActions actions)
    : m_loop(loop), m_limit(limitSeconds), m_grace(graceSeconds), m_actions(std::move(actions)) {}

HangWatchdog::~HangWatchdog() {
    stopTiming();
    if (m_killTimer)
        m_loop.cancelTimer(m_killTimer);
}

void HangWatchdog::stopTiming() {
    if (m_timer)
        m_loop.cancelTimer(m_timer);
    m_timer = 0;
    m_timing = false;
    m_sender.release();
}

void HangWatchdog::onStatus(int status, const std::string& ean, pid_t sender) {
    stopTiming();
    if (status != kIndexerStatus_IndexingEan)
        return;
    m_sender = HoldLibraryIndexer(sender);
    if (!m_sender.running()) {
        VeskP_NSLog("hang guard: status 3 from pid %ld, not this library's indexer",
                    static_cast<long>(sender));
        m_sender.release();
        return;
    }
    m_ean = ean;
    m_timing = true;
    m_since = QZPlatform::MainLoop::Clock::now();
    m_timer = m_loop.oneShot(m_limit, [this] { expired(); });
}

double HangWatchdog::hangTime() const {
    if (!m_timing)
        return 0.0;
    return std::chrono::duration<double>(QZPlatform::MainLoop::Clock::now() - m_since).count();
}

void HangWatchdog::expired() {
    m_timer = 0;
    ++m_hangs;
    const std::string ean = m_ean;
    VeskP_NSLog("hang guard: EAN %s took more than %.0f s: stopping pid %ld", ean.c_str(), m_limit,
                static_cast<long>(m_sender.pid()));
    if (m_actions.writePill)
        m_actions.writePill(ean);
    m_stopping = std::move(m_sender);
    m_timing = false;
    if (m_stopping.running())
        m_stopping.askToQuit();
    // The report and the restart wait for the hung copy's end (or its kill), so that the new
    // copy does not meet the old one's lock.
    const auto killAt = QZPlatform::MainLoop::Clock::now() +
                        std::chrono::duration_cast<QZPlatform::MainLoop::Clock::duration>(
                            std::chrono::duration<double>(m_grace));
    auto check = [this, ean, killAt] {
        if (m_stopping.running() && QZPlatform::MainLoop::Clock::now() < killAt)
            return;
        if (m_killTimer)
            m_loop.cancelTimer(m_killTimer);
        m_killTimer = 0;
        if (m_stopping.running()) {
            VeskP_NSLog("hang guard: pid %ld did not end: killed",
                        static_cast<long>(m_stopping.pid()));
            m_stopping.sendSignal(SIGKILL);
            m_stopping.waitForEnd(5.0);
        }
        m_stopping.release();
        if (m_actions.reportHang)
            m_actions.reportHang(ean);
        if (m_actions.relaunch)
            m_actions.relaunch();
    };
    m_killTimer = m_loop.repeating(0.05, check);
}

}  // namespace Tessaly
