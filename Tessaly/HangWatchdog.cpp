/*
 * Keeps a list of the books under way, fed by onStatus, and stops the indexer when one of them
 * takes too long. A single one-shot timer runs for the book timed longest, and schedule() sets it
 * anew as onStatus changes the list. When it fires, expired() writes the pill, empties the list,
 * asks the process to quit and polls until it has ended or is killed; only then come the report
 * and the relaunch. No lock is taken here, so calls and timers must share the loop's thread.
 */
#include "HangWatchdog.h"

#include <signal.h>

#include <algorithm>
#include <chrono>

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

// At least one book at once: with 0, the loop in onStatus that makes room would go on closing
// books in an empty list.
HangWatchdog::HangWatchdog(QZPlatform::MainLoop& loop, double limitSeconds, double graceSeconds,
                           WatchdogActions actions, size_t booksAtOnce)
    : m_loop(loop),
      m_limit(limitSeconds),
      m_grace(graceSeconds),
      m_actions(std::move(actions)),
      m_booksAtOnce(std::max<size_t>(1, booksAtOnce)) {}

// Both timers' callbacks hold this object's address, so neither may outlive it.
HangWatchdog::~HangWatchdog() {
    if (m_timer)
        m_loop.cancelTimer(m_timer);
    if (m_killTimer)
        m_loop.cancelTimer(m_killTimer);
}

void HangWatchdog::close(size_t index) {
    m_books[index].sender.release();
    m_books.erase(m_books.begin() + static_cast<ptrdiff_t>(index));
}

// Gives end() when no book is timed; an untimed one is under way but does not count against the
// limit.
std::vector<HangWatchdog::Book>::iterator HangWatchdog::longest() {
    auto found = m_books.end();
    for (auto it = m_books.begin(); it != m_books.end(); ++it) {
        if (it->timed && (found == m_books.end() || it->since < found->since))
            found = it;
    }
    return found;
}

// One timer, for the book timed longest.
void HangWatchdog::schedule() {
    if (m_timer)
        m_loop.cancelTimer(m_timer);
    m_timer = 0;
    auto book = longest();
    if (book == m_books.end())
        return;
    // With a limit of 600 s and a book begun 450 s ago the timer is set to 150 s; a book already
    // past the limit gets 0.
    const double left =
        m_limit -
        std::chrono::duration<double>(QZPlatform::MainLoop::Clock::now() - book->since).count();
    m_timer = m_loop.oneShot(std::max(0.0, left), [this] { expired(); });
}

void HangWatchdog::onStatus(int status, const std::string& ean, pid_t sender) {
    if (status == kIndexerStatus_IndexingFinished) {
        while (!m_books.empty()) close(0);
        schedule();
        return;
    }
    if (ean.empty())
        return;
    auto open = std::find_if(m_books.begin(), m_books.end(),
                             [&ean](const Book& book) { return book.ean == ean; });
    if (open == m_books.end()) {
        // One more book than the indexer runs at once: the oldest is over.
        while (m_books.size() >= m_booksAtOnce) close(0);
        m_books.push_back(Book());
        m_books.back().ean = ean;
        // push_back may move the list's storage, so the iterator is taken afresh.
        open = m_books.end() - 1;
    }
    // The book's next status ends its count; status 4 ends the book.
    open->timed = false;
    open->sender.release();
    if (status == kIndexerStatus_IndexingEanDone || status == kIndexerStatus_KilledForHang ||
        status == kIndexerStatus_KilledForMemoryUse) {
        close(static_cast<size_t>(open - m_books.begin()));
    } else if (status == kIndexerStatus_IndexingEan) {
        // A sender that is not the library's indexer, or has already ended, leaves the book listed
        // but untimed.
        open->sender = HoldLibraryIndexer(sender);
        if (!open->sender.running()) {
            VeskP_NSLog("hang guard: status 3 from pid %ld, not this library's indexer",
                        static_cast<long>(sender));
            open->sender.release();
        } else {
            open->timed = true;
            open->since = QZPlatform::MainLoop::Clock::now();
        }
    }
    schedule();
}

double HangWatchdog::hangTime() const {
    double longest = 0.0;
    for (const Book& book : m_books) {
        if (book.timed) {
            longest = std::max(longest, std::chrono::duration<double>(
                                            QZPlatform::MainLoop::Clock::now() - book.since)
                                            .count());
        }
    }
    return longest;
}

void HangWatchdog::expired() {
    // The one-shot has fired, so its id is dropped lest schedule() cancel it later.
    m_timer = 0;
    auto hung = longest();
    if (hung == m_books.end())
        return;
    ++m_hangs;
    const std::string ean = hung->ean;
    VeskP_NSLog("hang guard: EAN %s took more than %.0f s: stopping pid %ld", ean.c_str(), m_limit,
                static_cast<long>(hung->sender.pid()));
    if (m_actions.writePill)
        m_actions.writePill(ean);
    // Taken out before the books are closed, since close() releases the sender it finds in them.
    m_stopping = std::move(hung->sender);
    // The indexer is stopped with every book it has under way.
    while (!m_books.empty()) close(0);
    if (m_stopping.running())
        m_stopping.askToQuit();
    // The report and the restart wait for the hung copy's end (or its kill), so that the new
    // copy does not meet the old one's lock.
    const auto killAt = QZPlatform::MainLoop::Clock::now() +
                        std::chrono::duration_cast<QZPlatform::MainLoop::Clock::duration>(
                            std::chrono::duration<double>(m_grace));
    // Runs every 0.05 s until the process has ended or the grace is up; ean and killAt are
    // captured by value because expired() has returned by then.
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
