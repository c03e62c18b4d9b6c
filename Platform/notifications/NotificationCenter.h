// An in-process notification centre: a notification is a name, a sender and a map of texts.
// Posting delivers synchronously on the posting thread to every observer whose name and sender
// match (an empty name or a null sender matches any). No lock is held while an observer runs, so
// observers may post, add and remove observers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QZPlatform {

using UserInfo = std::map<std::string, std::string>;

struct Notification {
    std::string name;
    const void* sender = nullptr;
    UserInfo userInfo;
    // For a notification from another program: the sending process, as the bus daemon knows
    // it (0 when unknown, or posted on an in-process centre).
    long senderPid = 0;
};

class NotificationCenter {
  public:
    using ObserverId = std::uint64_t;  // 0 is never an observer
    using Handler = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's default centre.
    static NotificationCenter& defaultCenter();

    // `owner` groups observers for removeObserversOf (a view drops all of its own at once).
    ObserverId addObserver(const std::string& name, const void* sender, Handler handler,
                           const void* owner = nullptr);
    // Once this returns the observer is not called again; a call that already began on another
    // thread finishes.
    void removeObserver(ObserverId id);
    void removeObserversOf(const void* owner);

    void post(const Notification& notification);
    void post(const std::string& name, const void* sender = nullptr,
              const UserInfo& userInfo = UserInfo());

    std::size_t observerCount() const;

  private:
    struct Observer {
        ObserverId id;
        std::string name;
        const void* sender;
        const void* owner;
        Handler handler;
        bool removed = false;  // guarded by the centre's mutex
    };

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Observer>> m_observers;
    ObserverId m_nextId = 1;
};

}  // namespace QZPlatform
