// Messages between programs over the D-Bus session bus.
//
// A notification is a broadcast signal "Notification" of the interface
// "<QZ_BUNDLE_ID_PREFIX>.Notifications" with the arguments (name, a{ss}). A command is a method
// call "Command" (command, a{ss}) -> a{ss} of "<QZ_BUNDLE_ID_PREFIX>.Commands" on object "/",
// addressed to the receiving application's bundle identifier as its bus name.
//
// One thread owns the connection: sends from any thread are queued to it, and received
// notifications and commands are handed to a main loop and run on its thread. Without a session
// bus the program warns once and keeps working: sends are dropped, commands fail at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "MainLoop.h"
#include "NotificationCenter.h"
#include "ReturnCode.h"

namespace QZPlatform {

class Bus {
  public:
    using ObserverId = std::uint64_t;
    using NotificationHandler = std::function<void(const Notification&)>;
    // Runs on the main loop's thread; what it returns is the reply.
    using CommandHandler =
        std::function<UserInfo(const std::string& command, const UserInfo& parameters)>;

    static constexpr int kDefaultReplyTimeoutMs = 2000;

    // The process's connection to the session bus, made on first use.
    static Bus& session();

    // True while connected; the first failure to connect logs the one warning.
    bool available();

    // Queues a notification for every program that observes it. Never blocks.
    void postNotification(const std::string& name, const UserInfo& userInfo = UserInfo());
    // An empty name observes every notification. The handler runs on `loop`'s thread.
    ObserverId addNotificationObserver(const std::string& name, NotificationHandler handler,
                                       MainLoop* loop = nullptr);
    void removeNotificationObserver(ObserverId id);

    // Takes the bus name and answers the commands sent to it; the handler runs on `loop`'s
    // thread (the main loop when null). Commands from another user are refused.
    ReturnCode serveCommands(const std::string& busName, CommandHandler handler,
                             MainLoop* loop = nullptr);
    // Gives the bus name up and stops answering its commands. Once it returns no command of
    // that name is handed to the loop given to serveCommands any more, so the loop may go.
    ReturnCode stopServing(const std::string& busName);
    // Sends a command. With `reply` it waits at most the time-out for the answer; without it
    // no answer is expected and the call returns once the command is queued. An answer from
    // another user is refused; `replierPid` gets the answering process's pid as the bus daemon
    // knows it (-1 when it cannot tell, e.g. the sender has gone since).
    ReturnCode sendCommand(const std::string& busName, const std::string& command,
                           const UserInfo& parameters, UserInfo* reply = nullptr,
                           int timeoutMs = kDefaultReplyTimeoutMs, long* replierPid = nullptr);

    // The D-Bus rules for a well-known name (elements of [A-Za-z0-9_-], none starting with a
    // digit, at least two, at most 255 characters).
    static bool isValidBusName(const std::string& name);
    static const std::string& notificationInterface();
    static const std::string& commandInterface();

    // Ends the bus thread; later sends are dropped. Runs at exit by itself.
    void shutdown();

    struct State;

  private:
    Bus();
    std::shared_ptr<State> m_state;
};

}  // namespace QZPlatform
