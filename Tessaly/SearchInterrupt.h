// The reader's search event sink: while it lives, Ctrl-C (SIGINT) stops the search under way at
// its next check, or one that has not started yet, instead of ending the program; the program
// then ends the search and its native stack as usual. Another sink may hear the search too.
#pragma once

#include <signal.h>

#include <atomic>

#include "VeskU_Search.h"

namespace Tessaly {

class SearchInterrupt : public VeskUI_ISearchEventSync {
  public:
    explicit SearchInterrupt(VeskUI_ISearchEventSync* next = nullptr);
    // The earlier SIGINT handling back.
    ~SearchInterrupt() override;
    SearchInterrupt(const SearchInterrupt&) = delete;
    SearchInterrupt& operator=(const SearchInterrupt&) = delete;

    void OnSearchStarted(QzIndexer::QzIndexSearch* search) override;
    void OnSearchEnded() override;

    // Set by Ctrl-C: the flag a search checks before it starts.
    const std::atomic<bool>* cancel() const { return &s_interrupted; }
    bool interrupted() const { return s_interrupted.load(); }
    bool started() const { return m_started; }

  private:
    static void onSignal(int);

    VeskUI_ISearchEventSync* m_next;
    struct sigaction m_previous {};
    bool m_started = false;
    static std::atomic<bool> s_interrupted;
    static std::atomic<QzIndexer::QzIndexSearch*> s_search;
    static std::atomic<int> s_inHandler;
};

}  // namespace Tessaly
