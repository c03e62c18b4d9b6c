// The reader's guard against an indexer that hangs on one book. Time counts only from a
// status 3 (indexing a book) to the next status of that book, or to the end of the book, which
// comes with the run's end or once one more book is under way than the indexer runs at once
// (books at once: 1, the next book of any kind); past the limit the pill that keeps the indexer
// from that book is written, the process that sent that status 3 is stopped (TERM, KILL after a
// grace), status 6 is reported and the indexer is started again. The process is held by
// descriptor from the moment its pid arrived and only when it is the indexer of this reader's
// library, so neither another program of the same identifier nor a reused pid is ever
// signalled.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "HeldProcess.h"
#include "MainLoop.h"

namespace Tessaly {

struct WatchdogActions {
    std::function<void(const std::string& ean)> writePill;
    std::function<void(const std::string& ean)> reportHang;  // status 6
    std::function<void()> relaunch;
};

// The process held by descriptor when it is the library's indexer (VeskP_IsLibraryIndexer); an
// empty hold otherwise.
QZPlatform::HeldProcess HoldLibraryIndexer(pid_t pid);

class HangWatchdog {
  public:
    HangWatchdog(QZPlatform::MainLoop& loop, double limitSeconds, double graceSeconds,
                 WatchdogActions actions, size_t booksAtOnce = 1);
    ~HangWatchdog();
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

    // One status as it came from the bus, with the sender's pid (0 when unknown). Runs on the
    // loop's thread.
    void onStatus(int status, const std::string& ean, pid_t sender);

    // Seconds the longest timed book has taken; 0 when none is under way.
    double hangTime() const;
    // How many times the limit was reached.
    int hangs() const { return m_hangs; }

  private:
    struct Book {
        std::string ean;
        bool timed = false;  // its status 3 came from this library's indexer
        QZPlatform::MainLoop::Clock::time_point since{};
        QZPlatform::HeldProcess sender;
    };
    void close(size_t index);
    std::vector<Book>::iterator longest();  // the timed book that started first
    void schedule();
    void expired();

    QZPlatform::MainLoop& m_loop;
    double m_limit;
    double m_grace;
    WatchdogActions m_actions;
    size_t m_booksAtOnce;
    QZPlatform::MainLoop::TimerId m_timer = 0;
    QZPlatform::MainLoop::TimerId m_killTimer = 0;
    std::vector<Book> m_books;           // under way, in the order they started
    QZPlatform::HeldProcess m_stopping;  // a hung copy between TERM and its end
    int m_hangs = 0;
};

}  // namespace Tessaly
