/*
 * Carries notifications and commands between programs over the user's D-Bus session, using sd-bus.
 * One thread owns the connection: other threads queue jobs under a mutex and wake it through an
 * eventfd, and it runs them between rounds of message processing. Incoming notifications and
 * commands are posted to a MainLoop, where the handlers run, and a command's answer goes back to
 * the bus thread as another job. The thread starts on first use and makes one connection attempt;
 * after a failure or a shutdown, new jobs are refused.
 */
#include "Bus.h"

#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "Logger.h"

#ifndef QZ_BUNDLE_ID_PREFIX
#error "QZ_BUNDLE_ID_PREFIX must be defined by the build"
#endif

namespace QZPlatform {

namespace {

// Bounds on what a message from another program may carry.
constexpr std::size_t kMaxEntries = 1024;
// Applied separately to a message's name and to the summed keys and values of its map.
constexpr std::size_t kMaxTextBytes = 1u << 20;
// Bounds the wait for the connection, and the wait for a serve or stop job to be carried out.
constexpr auto kConnectWait = std::chrono::seconds(5);

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Takes the file and line as arguments so that BUS_FAIL can record the place of its use rather
// than this one.
ReturnCode failure(QZReturnCode code, const std::string& info, const char* file, int line) {
    ReturnCode rc(code, file, line);
    rc.m_info = info;
    return rc;
}
#define BUS_FAIL(code, info) failure((code), (info), __FILE__, __LINE__)

// Reads a{ss} within the bounds. Negative errno on failure.
int readMap(sd_bus_message* m, UserInfo& map) {
    // Entries go into the caller's map as they are read, so after a failure it may hold part of
    // the message and must not be used.
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{ss}");
    if (r < 0) {
        return r;
    }
    std::size_t bytes = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    // The read gives 0 at the end of the array and a negative errno on a bad message. key and
    // value point into the message and are copied below.
    while ((r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0) {
        bytes += std::strlen(key) + std::strlen(value);
        // Checked before the insert: with 1024 entries held, the next one fails. Repeated keys
        // still add to the byte count although the map does not grow.
        if (map.size() >= kMaxEntries || bytes > kMaxTextBytes) {
            return -E2BIG;
        }
        map[key] = value;
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

// Reads (s, a{ss}) within the bounds.
int readNameAndMap(sd_bus_message* m, std::string& name, UserInfo& map) {
    const char* text = nullptr;
    int r = sd_bus_message_read(m, "s", &text);
    if (r < 0) {
        return r;
    }
    if (std::strlen(text) > kMaxTextBytes) {
        return -E2BIG;
    }
    name = text;
    return readMap(m, map);
}

// An error stops the loop and skips the close, which leaves the container open: the caller must
// then drop the message instead of sending it.
int appendMap(sd_bus_message* m, const UserInfo& map) {
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{ss}");
    for (auto it = map.begin(); r >= 0 && it != map.end(); ++it) {
        r = sd_bus_message_append(m, "{ss}", it->first.c_str(), it->second.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// Accepts a negative sd-bus result as well as a plain errno.
std::string errnoText(int r) {
    return std::strerror(r < 0 ? -r : r);
}

// A counted message handed between the bus thread and a main loop; released on the bus thread
// (or once that thread has ended).
struct MessageRef {
    // Takes a reference of its own, so the message outlives the callback that received it.
    explicit MessageRef(sd_bus_message* m) : message(sd_bus_message_ref(m)) {}
    ~MessageRef() { sd_bus_message_unref(message); }
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;
    sd_bus_message* message;
};

}  // namespace

// Everything the bus thread shares with its callers. The mutex guards the phase, the jobs, the
// observers and the warned flag; the fields marked as the bus thread's own have no lock and may be
// touched only from jobs and sd-bus callbacks.
struct Bus::State {
    using Job = std::function<void(sd_bus*)>;
    // start leaves NotStarted for Connecting, or for Failed when no eventfd can be made. The
    // thread then moves on to Connected or Failed, and shutdown sets Stopped. Nothing returns to
    // NotStarted, so there is no second connection.
    enum class Phase { NotStarted, Connecting, Connected, Failed, Stopped };

    // An empty name hears all notifications. The loop is a plain pointer and is not owned, so it
    // must outlast the registration and whatever is still being posted to it.
    struct Observer {
        std::string name;
        std::shared_ptr<NotificationHandler> handler;
        MainLoop* loop;
    };
    struct Served {
        std::shared_ptr<CommandHandler> handler;
        MainLoop* loop;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    Phase phase = Phase::NotStarted;
    bool warned = false;
    int wakeFd = -1;
    std::thread thread;
    std::map<ObserverId, Observer> observers;
    // Starts at 1 because 0 is what addNotificationObserver answers for an empty handler.
    ObserverId nextObserver = 1;

    // Bus thread only.
    sd_bus* bus = nullptr;
    // One object at "/" serves all command names, so the table is added to the connection once.
    bool vtableAdded = false;
    std::map<std::string, Served> served;
    std::map<std::string, long> senderPids;  // unique bus name -> pid; names are never reused

    void start(const std::shared_ptr<State>& self);
    void threadMain();
    bool enqueue(Job job);
    void warnOnce(const std::string& why);
    bool waitConnected();

    long senderPid(sd_bus_message* m);
    static int onNotification(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onCommand(sd_bus_message* m, void* userdata, sd_bus_error* error);
};

namespace {

// sd-bus keeps a pointer to this table, hence the static storage. A command takes a name and a
// string map and answers a string map.
const sd_bus_vtable kCommandVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Command", "sa{ss}", "a{ss}", Bus::State::onCommand, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// The caller holds the mutex, which guards the flag.
void Bus::State::warnOnce(const std::string& why) {
    if (warned) {
        return;
    }
    warned = true;
    std::string text = "no session bus (" + why + "): messages to other programs are dropped";
    QZ_LOG("Platform", QZUtil::kLogLevel_Warn, "%s", text.c_str());
    fprintf(stderr, "warning: %s\n", text.c_str());
}

// Does nothing after the first call, so each entry point can call it freely. The closure holds a
// reference to the state, which keeps it alive for as long as the thread runs.
void Bus::State::start(const std::shared_ptr<State>& self) {
    std::lock_guard<std::mutex> lock(mutex);
    if (phase != Phase::NotStarted) {
        return;
    }
    // Non-blocking, so neither a write to a full counter nor a read of an empty one can hang a
    // thread.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        phase = Phase::Failed;
        warnOnce(errnoText(errno));
        return;
    }
    phase = Phase::Connecting;
    // The lock is held until the thread handle is stored, so a shutdown that finds the phase past
    // NotStarted also finds the thread to join.
    thread = std::thread([self] { self->threadMain(); });
}

// False means the job was refused and will not run. True means it was queued, and it can still be
// dropped if the connection fails first, so callers that wait for a result bound their wait.
bool Bus::State::enqueue(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Jobs are accepted while connecting too; they wait for the loop's first round.
        if (phase != Phase::Connecting && phase != Phase::Connected) {
            return false;
        }
        jobs.push_back(std::move(job));
    }
    std::uint64_t one = 1;
    ssize_t written = ::write(wakeFd, &one, sizeof one);
    (void)written;  // a full counter still wakes the thread
    return true;
}

// Returns at once when the phase is already decided. After a time-out the phase is still
// Connecting, so a later call waits again and may succeed.
bool Bus::State::waitConnected() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, kConnectWait, [this] { return phase != Phase::Connecting; });
    return phase == Phase::Connected;
}

// Connects, then loops: run the queued jobs, let sd-bus process one step, and sleep in poll once
// there is nothing left to do.
void Bus::State::threadMain() {
    sd_bus* connection = nullptr;
    int r = sd_bus_open_user(&connection);
    if (r >= 0) {
        // The match is installed before the phase becomes Connected, so whoever waits for that
        // phase can rely on notifications being heard.
        r = sd_bus_match_signal(connection, nullptr, nullptr, nullptr,
                                notificationInterface().c_str(), "Notification", onNotification,
                                this);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (r < 0) {
            phase = Phase::Failed;
            warnOnce(errnoText(r));
            // These jobs will not run, so they and what their closures hold are released.
            jobs.clear();
        } else if (phase == Phase::Connecting) {
            // A shutdown during the connect has already set Stopped. That is kept, and the loop
            // then makes one last round for the queued jobs and ends.
            phase = Phase::Connected;
        }
    }
    changed.notify_all();
    if (r < 0) {
        sd_bus_flush_close_unref(connection);
        return;
    }
    bus = connection;
    for (;;) {
        std::deque<Job> ready;
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = phase == Phase::Stopped;
            // Taking the whole queue lets the jobs run without the mutex, so a job can lock it or
            // enqueue another.
            ready.swap(jobs);
        }
        // What was queued before the stop still goes out (a reply to a "quit", say); the
        // close below flushes it.
        for (Job& job : ready) {
            job(bus);
        }
        // Releases what the closures hold, such as message references, now rather than after the
        // poll below.
        ready.clear();
        if (stopping) {
            break;
        }
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            std::lock_guard<std::mutex> lock(mutex);
            // An error that comes after a shutdown request is not reported as a lost connection.
            if (phase != Phase::Stopped) {
                phase = Phase::Failed;
                warnOnce("connection lost: " + errnoText(r));
            }
            jobs.clear();
            break;
        }
        // sd-bus did some work and may have more waiting in its own buffers, which poll cannot
        // see. Sleep only once it answers 0.
        if (r > 0) {
            continue;
        }
        // An absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX for no deadline, which
        // becomes poll's endless -1.
        std::uint64_t due = UINT64_MAX;
        sd_bus_get_timeout(bus, &due);
        int timeoutMs = -1;
        if (due != UINT64_MAX) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
            // Rounded up to whole milliseconds: 1500 us left gives (1500 + 999) / 1000 = 2 ms.
            // Rounding down would wake the thread too early and make it spin until the deadline. A
            // deadline already past gives 0.
            timeoutMs = due <= nowUs ? 0 : static_cast<int>((due - nowUs + 999) / 1000);
        }
        struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                                {wakeFd, POLLIN, 0}};
        // Reading resets the counter to zero; left unread, it would make each later poll return at
        // once. A wake-up that comes between the swap above and this poll is not lost, because the
        // descriptor stays readable.
        if (::poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count;
            ssize_t got = ::read(wakeFd, &count, sizeof count);
            (void)got;
        }
    }
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
}

// Bus thread only, since it uses the cache without a lock. Answers 0 when the sender cannot be
// told.
long Bus::State::senderPid(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender) {
        return 0;
    }
    auto known = senderPids.find(sender);
    if (known != senderPids.end()) {
        return known->second;
    }
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID, &creds) < 0 ||
        sd_bus_creds_get_pid(creds, &pid) < 0) {
        pid = 0;  // gone already: unknown, and not remembered
    }
    sd_bus_creds_unref(creds);
    if (pid > 0) {
        // Keeps the cache from growing with each program that ever sent something. Clearing it
        // costs only fresh queries.
        if (senderPids.size() >= 256) {
            senderPids.clear();
        }
        senderPids[sender] = pid;
    }
    return pid;
}

// Runs on the bus thread, inside sd_bus_process. It goes over the observers twice: once to see
// whether anyone wants the name, which spares a pid query for the rest, and once to post to each
// match.
int Bus::State::onNotification(sd_bus_message* m, void* userdata, sd_bus_error*) {
    State* state = static_cast<State*>(userdata);
    Notification notification;
    int r = readNameAndMap(m, notification.name, notification.userInfo);
    if (r < 0) {
        QZ_LOG("Platform", QZUtil::kLogLevel_Warn, "dropped a malformed notification from %s: %s",
               sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "?",
               errnoText(r).c_str());
        return 0;
    }
    bool observed = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (const auto& entry : state->observers) {
            observed =
                observed || entry.second.name.empty() || entry.second.name == notification.name;
        }
    }
    if (!observed) {
        return 0;
    }
    // Asked of the bus daemon (once per sender) outside the state's lock.
    notification.senderPid = state->senderPid(m);
    // Locked again because the pid query ran without it; the list may have changed, so the names
    // are compared afresh. The lock is held while posting, and the posted closure takes the same
    // mutex, so it must not run inside post.
    std::lock_guard<std::mutex> lock(state->mutex);
    for (const auto& [id, observer] : state->observers) {
        if (!observer.name.empty() && observer.name != notification.name) {
            continue;
        }
        // A plain copy, because C++17 lambdas cannot capture a structured binding.
        ObserverId observerId = id;
        observer.loop->post([state, observerId, notification] {
            std::shared_ptr<NotificationHandler> handler;
            {
                // The handler is looked up under the lock but called after it is released, so it
                // may add or remove observers, itself included. The shared pointer keeps it alive
                // during such a call.
                std::lock_guard<std::mutex> inner(state->mutex);
                auto it = state->observers.find(observerId);
                if (it == state->observers.end()) {
                    return;  // removed since the notification arrived
                }
                handler = it->second.handler;
            }
            (*handler)(notification);
        });
    }
    return 0;
}

// Runs on the bus thread: checks the sender's user, finds the handler for the addressed name, and
// leaves the answer to the main loop.
int Bus::State::onCommand(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    State* state = static_cast<State*>(userdata);
    sd_bus_creds* creds = nullptr;
    uid_t uid = static_cast<uid_t>(-1);
    // Any failure to learn the sender's user refuses the command, just as a different user does.
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) < 0 ||
        sd_bus_creds_get_euid(creds, &uid) < 0 || uid != ::geteuid()) {
        sd_bus_creds_unref(creds);
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "commands from this user only");
    }
    sd_bus_creds_unref(creds);
    const char* destination = sd_bus_message_get_destination(m);
    // Looks up the name the caller addressed. A message without a destination gives the empty
    // string, which serveCommands does not accept as a name, so it ends in the error below.
    auto it = state->served.find(destination ? destination : "");
    if (it == state->served.end()) {
        return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "no commands served here");
    }
    std::string command;
    UserInfo parameters;
    int r = readNameAndMap(m, command, parameters);
    if (r < 0) {
        return sd_bus_error_set_errno(error, r);
    }
    // The reply is built after this callback has returned, so the request needs a reference that
    // lasts until then.
    auto request = std::make_shared<MessageRef>(m);
    // Copied here because the served map belongs to the bus thread and the loop may not look into
    // it. A command already posted therefore still runs after stopServing.
    std::shared_ptr<CommandHandler> handler = it->second.handler;
    it->second.loop->post([state, request, handler, command, parameters] {
        UserInfo answer = (*handler)(command, parameters);
        // The connection is used from the bus thread alone, so the answer travels back as a job.
        // If the bus has stopped, the job is refused and the answer is dropped.
        state->enqueue([request, answer](sd_bus*) {
            // sendCommand without a reply argument marks its message this way, and such a command
            // gets no answer.
            if (!sd_bus_message_get_expect_reply(request->message)) {
                return;
            }
            sd_bus_message* reply = nullptr;
            if (sd_bus_message_new_method_return(request->message, &reply) >= 0 &&
                appendMap(reply, answer) >= 0) {
                // With no bus given, sd-bus uses the connection the message belongs to.
                sd_bus_send(nullptr, reply, nullptr);
            }
            sd_bus_message_unref(reply);
        });
    });
    return 1;  // answered later, from the main loop's result
}

// Opens nothing yet; the thread and the connection wait for the first call that needs them.
Bus::Bus() : m_state(std::make_shared<State>()) {}

Bus& Bus::session() {
    static Bus* bus = new Bus();  // the thread may outlive static destruction order otherwise
    // The Bus itself is not deleted, so this object's destructor is what stops the thread at exit
    // and lets queued messages go out.
    static struct ExitGuard {
        ~ExitGuard() { bus->shutdown(); }
    } guard;
    return *bus;
}

// Never destroyed: the bus thread may still use them while static objects are torn down at exit.
const std::string& Bus::notificationInterface() {
    static const std::string& name =
        *new std::string(std::string(QZ_BUNDLE_ID_PREFIX) + ".Notifications");
    return name;
}

const std::string& Bus::commandInterface() {
    static const std::string& name =
        *new std::string(std::string(QZ_BUNDLE_ID_PREFIX) + ".Commands");
    return name;
}

// Accepts two or more elements separated by dots, 255 characters at most, and no element that
// starts with a digit. "org.example.reader" passes; "reader" has one element, "org..x" an empty
// one, and "org.7x" starts one with a digit. Unique names such as ":1.42" fail on the colon.
bool Bus::isValidBusName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') {
        return false;
    }
    int elements = 1;
    bool elementStart = true;
    for (char c : name) {
        if (c == '.') {
            if (elementStart) {
                return false;  // empty element
            }
            ++elements;
            elementStart = true;
            continue;
        }
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        bool digit = c >= '0' && c <= '9';
        // A digit is fine anywhere except at the start of an element.
        if (!letter && !(digit && !elementStart)) {
            return false;
        }
        elementStart = false;
    }
    return elements >= 2;
}

// Starts the bus if needed and may block for up to kConnectWait while the connection is being
// made.
bool Bus::available() {
    m_state->start(m_state);
    return m_state->waitConnected();
}

// Returns without waiting for the connection or the send. With no bus the job is refused and the
// notification is dropped; a failed send shows in the log.
void Bus::postNotification(const std::string& name, const UserInfo& userInfo) {
    m_state->start(m_state);
    m_state->enqueue([name, userInfo](sd_bus* bus) {
        sd_bus_message* m = nullptr;
        // Each step below runs only if the ones before it succeeded, and the message is released
        // at the end either way.
        int r = sd_bus_message_new_signal(bus, &m, "/", notificationInterface().c_str(),
                                          "Notification");
        if (r >= 0) {
            r = sd_bus_message_append(m, "s", name.c_str());
        }
        if (r >= 0) {
            r = appendMap(m, userInfo);
        }
        if (r >= 0) {
            r = sd_bus_send(bus, m, nullptr);
        }
        if (r < 0) {
            QZ_LOG("Platform", QZUtil::kLogLevel_Warn, "could not send the notification %s: %s",
                   name.c_str(), errnoText(r).c_str());
        }
        sd_bus_message_unref(m);
    });
}

Bus::ObserverId Bus::addNotificationObserver(const std::string& name, NotificationHandler handler,
                                             MainLoop* loop) {
    if (!handler) {
        return 0;
    }
    m_state->start(m_state);
    ObserverId id = 0;
    {
        // Registered before the wait below, so the observer is in place when the first
        // notification arrives. The id is returned even when there is no bus.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        id = m_state->nextObserver++;
        m_state->observers[id] =
            State::Observer{name, std::make_shared<NotificationHandler>(std::move(handler)),
                            loop ? loop : &MainLoop::main()};
    }
    // The match is in place once connected: a notification posted after this returns (by a
    // program the caller starts next, say) is heard, not lost to a connection still being made.
    m_state->waitConnected();
    return id;
}

// Notifications already posted to a loop check the id again before calling the handler, so they
// are dropped too. A call that has already fetched its handler still completes.
void Bus::removeNotificationObserver(ObserverId id) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->observers.erase(id);
}

// Takes a bus name and routes the commands sent to it to the handler on the given loop. The work
// is done by a job on the bus thread, and this thread waits for its outcome.
ReturnCode Bus::serveCommands(const std::string& busName, CommandHandler handler, MainLoop* loop) {
    if (!isValidBusName(busName)) {
        return BUS_FAIL(kReturnCode_IllegalArgumentException,
                        "not a valid bus name: " + busName.substr(0, 256));
    }
    if (!handler || !available()) {
        return BUS_FAIL(kReturnCode_ConnectionException,
                        "no session bus to serve " + busName + " on");
    }
    // Shared because a std::function must be copyable and a promise is not. It also keeps the
    // promise valid for a job that runs after this call has given up waiting.
    auto result = std::make_shared<std::promise<ReturnCode>>();
    std::future<ReturnCode> done = result->get_future();
    State* state = m_state.get();
    auto shared = std::make_shared<CommandHandler>(std::move(handler));
    MainLoop* target = loop ? loop : &MainLoop::main();
    bool queued = m_state->enqueue([state, busName, shared, target, result](sd_bus* bus) {
        int r = 0;
        if (!state->vtableAdded) {
            r = sd_bus_add_object_vtable(bus, nullptr, "/", commandInterface().c_str(),
                                         kCommandVtable, state);
            state->vtableAdded = r >= 0;
        }
        if (r >= 0) {
            // Entered before the name is requested, so a command that arrives as soon as the name
            // is ours finds its handler. Taken out again if the request fails.
            state->served[busName] = State::Served{shared, target};
            // No flags: the request neither queues behind another owner nor replaces it, but
            // fails.
            r = sd_bus_request_name(bus, busName.c_str(), 0);
            if (r < 0) {
                state->served.erase(busName);
            }
        }
        result->set_value(r < 0
                              ? failure(kReturnCode_AlreadyRegisteredException,
                                        "cannot take the bus name " + busName + ": " + errnoText(r),
                                        __FILE__, __LINE__)
                              : ok());
    });
    // The wait is bounded because a job dropped with the connection never sets the promise.
    if (!queued || done.wait_for(kConnectWait) != std::future_status::ready) {
        return BUS_FAIL(kReturnCode_ConnectionException, "the session bus did not answer");
    }
    return done.get();
}

ReturnCode Bus::stopServing(const std::string& busName) {
    auto result = std::make_shared<std::promise<void>>();
    std::future<void> done = result->get_future();
    State* state = m_state.get();
    // Commands are handed to loops on the bus thread, so an erase made there is the last word.
    const bool queued = m_state->enqueue([state, busName, result](sd_bus* bus) {
        // The name is released only if it was being served, so stopping an unknown name succeeds
        // without doing anything on the bus.
        if (state->served.erase(busName) != 0) {
            sd_bus_release_name(bus, busName.c_str());
        }
        result->set_value();
    });
    if (!queued) {
        return ok();  // the bus thread has ended: it hands nothing over any more
    }
    if (done.wait_for(kConnectWait) != std::future_status::ready) {
        return BUS_FAIL(kReturnCode_ConnectionException,
                        "the session bus did not answer: " + busName + " may still be served");
    }
    return ok();
}

namespace {
// A command's outcome as the bus thread hands it over: the answer's values and who sent it.
struct CommandAnswer {
    // The values stay empty unless rc is OK; pid is -1 when the sender is not known.
    ReturnCode rc;
    UserInfo values;
    long pid = -1;
};
}  // namespace

// With a null reply the command is queued and the call returns. Otherwise the calling thread
// blocks until an answer, an error or the time-out, so the serving handler must not depend on a
// loop that this same thread runs.
ReturnCode Bus::sendCommand(const std::string& busName, const std::string& command,
                            const UserInfo& parameters, UserInfo* reply, int timeoutMs,
                            long* replierPid) {
    if (!isValidBusName(busName)) {
        ReturnCode rc = BUS_FAIL(kReturnCode_IllegalArgumentException,
                                 "not a valid bus name: " + busName.substr(0, 256));
        rc.Log("Platform", QZUtil::kLogLevel_Error);
        return rc;
    }
    if (!available()) {
        return BUS_FAIL(kReturnCode_ConnectionException,
                        "no session bus: the command " + command + " was dropped");
    }
    if (timeoutMs <= 0) {
        timeoutMs = kDefaultReplyTimeoutMs;
    }
    bool wantReply = reply != nullptr;
    auto result = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> done = result->get_future();
    // May leave a message in *m even when a later step fails; the job that calls it releases the
    // message in either case.
    auto build = [busName, command, parameters](sd_bus* bus, sd_bus_message** m) {
        int r = sd_bus_message_new_method_call(bus, m, busName.c_str(), "/",
                                               commandInterface().c_str(), "Command");
        if (r >= 0) {
            r = sd_bus_message_append(*m, "s", command.c_str());
        }
        return r >= 0 ? appendMap(*m, parameters) : r;
    };
    bool queued = m_state->enqueue([build, wantReply, timeoutMs, result, busName](sd_bus* bus) {
        sd_bus_message* m = nullptr;
        int r = build(bus, &m);
        if (r >= 0 && !wantReply) {
            // Tells the receiver that no answer is wanted, which onCommand checks before it
            // replies.
            r = sd_bus_message_set_expect_reply(m, 0);
            if (r >= 0) {
                r = sd_bus_send(bus, m, nullptr);
            }
        } else if (r >= 0) {
            // Captures nothing so that it can serve as a C callback; the promise arrives through
            // userdata. It runs on the bus thread, for an answer as well as for an error or
            // sd-bus's own time-out.
            auto onReply = [](sd_bus_message* answer, void* userdata, sd_bus_error*) -> int {
                auto* promise =
                    static_cast<std::shared_ptr<std::promise<CommandAnswer>>*>(userdata);
                const sd_bus_error* error = sd_bus_message_get_error(answer);
                UserInfo values;
                ReturnCode rc = ok();
                if (error) {
                    QZReturnCode code = kReturnCode_GenericErrorException;
                    // Both names mean that nobody holds the bus name, which callers can tell from
                    // a program that is there but does not answer.
                    if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                        sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
                        code = kReturnCode_NotFoundException;
                    } else if (sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT) ||
                               sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY)) {
                        code = kReturnCode_NetworkTimeoutException;
                    }
                    rc = failure(code,
                                 std::string(error->name ? error->name : "error") + ": " +
                                     (error->message ? error->message : ""),
                                 __FILE__, __LINE__);
                } else if (int got = readMap(answer, values); got < 0) {
                    rc = failure(kReturnCode_GenericErrorException,
                                 "malformed reply: " + errnoText(got), __FILE__, __LINE__);
                    // readMap may have stored part of the answer before it failed.
                    values.clear();
                }
                // Who answered, from the bus daemon rather than from the answer's own words. A
                // sender already gone (one that answers and quits) cannot be told: pid -1.
                long pid = -1;
                sd_bus_creds* creds = nullptr;
                uid_t uid = 0;
                pid_t sender = 0;
                // The sender is looked up only for a usable answer. An error may come from the bus
                // itself and has no program to identify.
                if (!error && !rc.failed() &&
                    sd_bus_query_sender_creds(answer, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID,
                                              &creds) >= 0) {
                    if (sd_bus_creds_get_euid(creds, &uid) >= 0 && uid != ::geteuid()) {
                        rc = failure(kReturnCode_ConnectionException,
                                     "the answer came from another user", __FILE__, __LINE__);
                        values.clear();
                    } else if (sd_bus_creds_get_pid(creds, &sender) >= 0) {
                        pid = sender;
                    }
                }
                sd_bus_creds_unref(creds);
                (*promise)->set_value({rc, values, pid});
                return 1;
            };
            using Holder = std::shared_ptr<std::promise<CommandAnswer>>;
            // A C callback carries one plain pointer, so a copy of the shared pointer goes on the
            // heap.
            auto* holder = new Holder(result);
            sd_bus_slot* slot = nullptr;
            // sd-bus counts in microseconds: 2500 ms becomes 2500000. The cast comes first, so the
            // product is worked out in 64 bits.
            r = sd_bus_call_async(bus, &slot, m, onReply, holder,
                                  static_cast<std::uint64_t>(timeoutMs) * 1000u);
            // The call was not made, so no destroy callback will free the holder.
            if (r < 0) {
                delete holder;
            } else {
                // The bus owns the call from here; the holder goes when the call does.
                sd_bus_slot_set_destroy_callback(
                    slot, [](void* userdata) { delete static_cast<Holder*>(userdata); });
                // A floating slot belongs to the connection. Without this, dropping our reference
                // on the next line would cancel the call.
                sd_bus_slot_set_floating(slot, 1);
                sd_bus_slot_unref(slot);
            }
        }
        sd_bus_message_unref(m);
        // The promise may be set only once. Here it is set for a failure and for a command without
        // reply; a call under way leaves it to onReply.
        if (r < 0) {
            result->set_value({failure(kReturnCode_GenericErrorException,
                                       "cannot send a command to " + busName + ": " + errnoText(r),
                                       __FILE__, __LINE__),
                               UserInfo(), -1});
        } else if (!wantReply) {
            result->set_value({ok(), UserInfo(), -1});
        }
    });
    if (!queued) {
        return BUS_FAIL(kReturnCode_ConnectionException,
                        "no session bus: the command " + command + " was dropped");
    }
    if (!wantReply) {
        return ok();  // queued; the bus thread reports a failed send in the log
    }
    // sd-bus ends the call at the time-out; the margin only covers a stalled bus thread.
    if (done.wait_for(std::chrono::milliseconds(timeoutMs + 1000)) != std::future_status::ready) {
        return BUS_FAIL(kReturnCode_NetworkTimeoutException,
                        "no answer from " + busName + " to " + command);
    }
    try {
        CommandAnswer answer = done.get();
        // The caller's reply and replierPid are written on success only.
        if (!answer.rc.failed()) {
            *reply = std::move(answer.values);
            if (replierPid) {
                *replierPid = answer.pid;
            }
        }
        return answer.rc;
    } catch (const std::future_error&) {
        // The connection closed with the call pending.
        return BUS_FAIL(kReturnCode_ConnectionException,
                        "the session bus closed before " + busName + " answered");
    }
}

// Stops the thread and waits for it to end. Jobs queued before the stop still run if the
// connection stands, and a second call finds no thread to join.
void Bus::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->phase == State::Phase::NotStarted) {
            // No thread exists, and this phase keeps a later start from making one.
            m_state->phase = State::Phase::Stopped;
            return;
        }
        m_state->phase = State::Phase::Stopped;
    }
    // Releases callers that are still waiting for the connection.
    m_state->changed.notify_all();
    // Wakes the thread from its poll, which may have no time-out of its own.
    if (m_state->wakeFd >= 0) {
        std::uint64_t one = 1;
        ssize_t written = ::write(m_state->wakeFd, &one, sizeof one);
        (void)written;
    }
    // A thread cannot join itself, so a call made on the bus thread only requests the stop.
    if (m_state->thread.joinable() && m_state->thread.get_id() != std::this_thread::get_id()) {
        m_state->thread.join();
    }
}

}  // namespace QZPlatform
