/*
 * Checks the notification centre's delivery rules: which observers a post reaches, in what order,
 * and what happens when handlers add, remove or post during a delivery. Each test builds its own
 * centre, so nothing carries over. The first three tests log calls in a vector and compare it
 * whole, so a missing, extra or misplaced call fails alike; the last counts with an atomic, since
 * its handler can run on several posting threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NotificationCenter.h"

using QZPlatform::Notification;
using QZPlatform::NotificationCenter;

TEST(NotificationCenter, OnlyMatchingObserversAreCalled) {
    NotificationCenter center;
    int senderA = 0;
    int senderB = 0;
    std::vector<std::string> calls;
    center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("N/any"); });
    center.addObserver("N", &senderA, [&](const Notification&) { calls.push_back("N/A"); });
    // An empty name matches any notification, but the sender must still fit, so the post from
    // senderA passes this observer by.
    center.addObserver("", &senderB, [&](const Notification&) { calls.push_back("any/B"); });
    center.addObserver("", nullptr, [&](const Notification& n) {
        calls.push_back("any/any:" + n.name + ":" +
                        (n.userInfo.count("k") ? n.userInfo.at("k") : ""));
    });
    center.post("N", &senderA, {{"k", "v"}});
    EXPECT_EQ(calls, (std::vector<std::string>{"N/any", "N/A", "any/any:N:v"}));
    calls.clear();
    // Both "N" observers drop out on the name. No user info is sent, so the text after the last
    // colon is empty.
    center.post("M", &senderB);
    EXPECT_EQ(calls, (std::vector<std::string>{"any/B", "any/any:M:"}));
}

TEST(NotificationCenter, RemovalAlsoDuringDelivery) {
    NotificationCenter center;
    int owner = 0;
    std::vector<std::string> calls;
    // Declared before the first observer because that handler captures it by reference; the real
    // id is filled in before any post reads it.
    NotificationCenter::ObserverId second = 0;
    center.addObserver("N", nullptr, [&](const Notification&) {
        calls.push_back("first");
        center.removeObserver(second);  // later in this very delivery
    });
    second =
        center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("second"); });
    center.addObserver(
        "N", nullptr, [&](const Notification&) { calls.push_back("owned1"); }, &owner);
    center.addObserver(
        "M", nullptr, [&](const Notification&) { calls.push_back("owned2"); }, &owner);
    center.post("N");
    // "second" was registered when the post began and is still skipped, so a removal takes effect
    // inside a delivery already under way.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "owned1"}));
    center.removeObserversOf(&owner);
    calls.clear();
    center.post("N");
    center.post("M");
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenter, ReentrantPostsAndObserversAddedInHandlers) {
    NotificationCenter center;
    std::vector<std::string> calls;
    center.addObserver("outer", nullptr, [&](const Notification&) {
        calls.push_back("outer");
        // Adding and posting from inside a handler both need the centre's mutex, so this could not
        // get through if the mutex were held during delivery.
        center.addObserver("outer", nullptr,
                           [&](const Notification&) { calls.push_back("added"); });
        center.post("inner");
    });
    center.addObserver("inner", nullptr, [&](const Notification&) { calls.push_back("inner"); });
    center.post("outer");
    // The observer added during delivery waits for the next post.
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
}

TEST(NotificationCenter, ConcurrentPostersAndObservers) {
    NotificationCenter center;
    std::atomic<int> delivered{0};
    center.addObserver("N", nullptr, [&](const Notification& n) {
        if (n.userInfo.at("i").size() > 0) {
            ++delivered;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                center.post("N", nullptr, {{"i", std::to_string(t * 1000 + i)}});
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            // Changes the observer list while the other threads post. No post uses the name "X",
            // so the count stays unaffected.
            auto id = center.addObserver("X", nullptr, [](const Notification&) {});
            center.removeObserver(id);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // Four threads with 500 posts each make 2000; the joins above ensure that all of them have
    // been delivered.
    EXPECT_EQ(delivered, 2000);
}
