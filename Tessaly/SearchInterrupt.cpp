/*
 * Carries a Ctrl-C from the signal handler to the running search through lock-free atomics. The
 * state is static because a signal handler gets no object, so instances share it.
 */
#include "SearchInterrupt.h"

#include <sched.h>

namespace Tessaly {

std::atomic<bool> SearchInterrupt::s_interrupted{false};
std::atomic<QzIndexer::QzIndexSearch*> SearchInterrupt::s_search{nullptr};
std::atomic<int> SearchInterrupt::s_inHandler{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<QzIndexer::QzIndexSearch*>::is_always_lock_free,
              "the signal handler uses lock-free atomics only");

SearchInterrupt::SearchInterrupt(VeskUI_ISearchEventSync* next) : m_next(next) {
    // The flag outlives an instance, so an earlier Ctrl-C is cleared before the handler goes in.
    s_interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = &SearchInterrupt::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &m_previous);
}

SearchInterrupt::~SearchInterrupt() {
    sigaction(SIGINT, &m_previous, nullptr);
    s_search.store(nullptr);
    while (s_inHandler.load() != 0) sched_yield();
}

void SearchInterrupt::onSignal(int) {
    // Counted before s_search is read: whoever clears the pointer and then sees zero knows that no
    // handler still holds the old search.
    s_inHandler.fetch_add(1);
    s_interrupted.store(true);
    if (QzIndexer::QzIndexSearch* search = s_search.load())
        search->m_aborted.store(true);
    s_inHandler.fetch_sub(1);
}

void SearchInterrupt::OnSearchStarted(QzIndexer::QzIndexSearch* search) {
    m_started = true;
    // Published before the flag is read, while the handler sets the flag before it reads the
    // pointer. Whichever comes first, one side sets m_aborted.
    s_search.store(search);
    // A Ctrl-C that came just before the search was handed over stops it too.
    if (search && s_interrupted.load())
        search->m_aborted.store(true);
    if (m_next)
        m_next->OnSearchStarted(search);
}

void SearchInterrupt::OnSearchEnded() {
    // The search goes once this returns: a handler that already took it finishes first.
    s_search.store(nullptr);
    while (s_inHandler.load() != 0) sched_yield();
    if (m_next)
        m_next->OnSearchEnded();
}

}  // namespace Tessaly
