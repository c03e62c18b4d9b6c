/*
 * Delivers notifications synchronously, on the posting thread, to the observers whose name and
 * sender filters match. post copies the matching shared pointers under the mutex and then calls
 * the handlers unlocked, so handlers may add, remove or post themselves. Removal takes an observer
 * off the list and also sets its removed flag, which deliveries already under way check before
 * each call.
 */
#include "NotificationCenter.h"

#include <algorithm>

namespace QZPlatform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();  // outlives every poster
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name,
                                                               const void* sender, Handler handler,
                                                               const void* owner) {
    if (!handler) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto observer = std::make_shared<Observer>();
    observer->id = m_nextId++;
    observer->name = name;
    observer->sender = sender;
    observer->owner = owner;
    observer->handler = std::move(handler);
    m_observers.push_back(observer);
    return observer->id;
}

void NotificationCenter::removeObserver(ObserverId id) {
    std::vector<std::shared_ptr<Observer>> gone;  // handlers die outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_observers.begin(); it != m_observers.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->removed = true;
            // This reference keeps the observer alive past the erase; gone is declared before the
            // lock, so it is released after the mutex.
            gone.push_back(*it);
            m_observers.erase(it);
            break;
        }
    }
}

void NotificationCenter::removeObserversOf(const void* owner) {
    // A null owner would match every observer registered without one.
    if (!owner) {
        return;
    }
    std::vector<std::shared_ptr<Observer>> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stable, so the remaining observers keep their delivery order: removing A from owners A, B,
    // A, C leaves B, C. The partition also keeps the removed ones intact at the tail, to be
    // flagged below.
    auto keep = std::stable_partition(m_observers.begin(), m_observers.end(),
                                      [owner](const auto& o) { return o->owner != owner; });
    for (auto it = keep; it != m_observers.end(); ++it) {
        (*it)->removed = true;
        gone.push_back(*it);
    }
    m_observers.erase(keep, m_observers.end());
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& o : m_observers) {
            // An empty name or a null sender in the observer matches anything, so an observer with
            // neither receives every notification.
            if ((o->name.empty() || o->name == notification.name) &&
                (!o->sender || o->sender == notification.sender)) {
                matching.push_back(o);
            }
        }
    }
    for (const auto& o : matching) {
        {
            // Removed by an earlier observer of this delivery, or by another thread.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (o->removed) {
                continue;
            }
        }
        // The pointer in matching keeps the handler alive even if it removes its own observer.
        // Observers added during the delivery are not in matching and first hear the next post.
        o->handler(notification);
    }
}

void NotificationCenter::post(const std::string& name, const void* sender,
                              const UserInfo& userInfo) {
    post(Notification{name, sender, userInfo});
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_observers.size();
}

}  // namespace QZPlatform
