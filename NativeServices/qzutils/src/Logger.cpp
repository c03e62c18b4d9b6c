/*
 * Passes log lines from the callers' threads to one writer thread. Callers reach the instance
 * through withInstance, make the text and append it to the producer queue; the writer swaps the
 * two queues, decides by level whether a line is written, held back or dropped, and sends it to
 * the file or to a memory buffer. The output lock covers settings, file and held lines, the queue
 * lock the queues. Locks are taken in the order setup, life, output, queue. Logging has no effect
 * before initializeLoggerInstance or after shutdownLoggerInstance.
 */
#include "Logger.h"

#include <ctype.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace QZUtil {

// Indexed by the LogLevel value, so the order must follow the enum.
const char* const LogLevelStrings[8] = {"",     "SUCC",  "ERROR", "WARN",
                                        "INFO", "DEBUG", "TRACE", "HEX"};

std::atomic<Logger*> Logger::s_instance{nullptr};
// The most verbose level that may still be written, kept by publishWidest; -1 while the logger is
// stopped, which is below every level.
std::atomic<int> Logger::s_widest{-1};
// Null while no writer runs: initialize then makes the queues, events and thread, and shutdown
// returns at once.
Thread<LoggerThread>* m_loggerThread = nullptr;

namespace {
constexpr uint64_t kDefaultMaxLogFileSize = 10485760;
constexpr const char* kLoggerSubsystem = "Client";

const char* levelName(LogLevel level) {
    return level >= 0 && level <= 7 ? LogLevelStrings[level] : "";
}

// Held shared by every entry point while it uses the instance, and exclusively while the
// instance, its queues or its events are made or taken apart, so that a thread logging during
// a shutdown never touches freed memory. Never destroyed: static destructors may still log.
// Comes before the logger's output and queue locks; the writer thread never takes it.
std::shared_mutex& lifeLock() {
    static std::shared_mutex* lock = new std::shared_mutex();
    return *lock;
}

// Serialises creating, initialising and shutting down the instance.
std::mutex& setupLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// How many threads wait for or hold lifeLock exclusively. The shared lock favours readers, so
// threads that log without pause kept a shutdown waiting for many seconds: new callers wait
// here until the exclusive holder is done, unless they already hold the lock shared.
std::atomic<int> s_exclusiveWanted{0};
// Counts this thread's nested uses of the instance. A thread that already holds the life lock
// shared must not wait for an exclusive holder, since that holder is waiting for it.
thread_local int t_inUse = 0;

class ExclusiveLife {
  public:
    ExclusiveLife() {
        // Raised before the lock is requested, so that new callers hold back while the present
        // ones leave.
        s_exclusiveWanted.fetch_add(1);
        lifeLock().lock();
    }
    ~ExclusiveLife() {
        lifeLock().unlock();
        s_exclusiveWanted.fetch_sub(1);
    }
    ExclusiveLife(const ExclusiveLife&) = delete;
    ExclusiveLife& operator=(const ExclusiveLife&) = delete;
};

// Runs use(instance) with the instance held in use; nothing without an instance.
template <typename Use>
void withInstance(Use use) {
    // Only the outermost use waits here. The count is a courtesy to the exclusive side; the shared
    // lock below is what protects the instance.
    if (t_inUse == 0) {
        while (s_exclusiveWanted.load() > 0) {
            std::this_thread::yield();
        }
    }
    std::shared_lock<std::shared_mutex> inUse(lifeLock());
    // Loaded under the lock: shutdownLoggerInstance clears the pointer under the exclusive lock,
    // so an instance found here lives until `use` returns.
    Logger* logger = Logger::s_instance.load();
    if (logger) {
        struct Depth {
            Depth() { ++t_inUse; }
            ~Depth() { --t_inUse; }
        } depth;
        use(logger);
    }
}
}  // namespace

// Formats into a string of whatever length is needed. Each attempt works on its own copy of args,
// because vsnprintf uses up the list it is given.
std::string format_arg_list(const char* format, va_list args) {
    if (!format) {
        return std::string();
    }
    // The first 256-byte attempt is on the stack: most texts fit, and this runs for every log
    // line and every result made.
    char first[256];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(first, sizeof first, format, copy);
    va_end(copy);
    // Strictly less, because the terminating null needs a place too: a text of 255 characters
    // fits, one of 256 goes on to the 512-byte buffer.
    if (n >= 0 && static_cast<size_t>(n) < sizeof first) {
        return std::string(first, static_cast<size_t>(n));
    }
    std::vector<char> buffer(sizeof first * 2);
    for (;;) {
        va_copy(copy, args);
        n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(n));
        }
        if (n < 0 && buffer.size() >= (1u << 30)) {
            return std::string();  // the formatter refuses this format at any size
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = format_arg_list(fmt, args);
    va_end(args);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Writer thread

void LoggerThread::operator()() {
    Logger* logger = m_logger;
    // Calls queue directly rather than log, since the writer must stay off the life lock: shutdown
    // joins this thread, and the line needs no outside protection while the thread runs.
    logger->queue(kLoggerSubsystem, kLogLevel_Info, __FILE__, __LINE__, "operator()",
                  "Starting thread");
    t_HANDLE* handles[2] = {logger->m_itemsEvent, logger->m_stopEvent};
    for (;;) {
        unsigned int which = WaitForMultipleObjects(2, handles, false, kWaitInfinite);
        // Stop wins when both are signalled; the lines queued until then are still written,
        // since they are the ones that explain why the process is ending.
        logger->processBatch();
        // An index other than the items event's ends the thread, after the batch above.
        if (which != 0) {
            return;
        }
    }
}

// Starts out stopped and without queues or events; initialize supplies them and only then clears
// the stop.
Logger::Logger()
    : m_globalLevel(kLogLevel_Info),
      m_defaultLevel(kLogLevel_Info),
      m_logType(kLogType_File),
      m_producer(nullptr),
      m_consumer(nullptr),
      m_itemsEvent(nullptr),
      m_stopEvent(nullptr),
      m_params{kDefaultMaxLogFileSize, 100, kLogLevel_Info, 50, kLogLevel_Debug, kLogLevel_Error},
      m_stopping(true) {}

// Frees the queues only. The writer reads both, so shutdown must have joined it before.
Logger::~Logger() {
    delete m_producer;
    delete m_consumer;
}

void Logger::processBatch() {
    // Reset before the swap: a line added after the swap sets the event again and wakes the writer
    // for the next batch. Reset afterwards, that signal could be wiped out and the line left
    // waiting.
    ResetEvent(m_itemsEvent);
    {
        AutoScopedCriticalSection guard(m_queueLock);
        // Swapping keeps the queue lock short: callers go on filling the emptied vector while this
        // one is formatted and written without blocking them.
        std::swap(m_producer, m_consumer);
    }
    for (const LogItem& item : *m_consumer) {
        processItem(item);
    }
    m_consumer->clear();
    AutoScopedCriticalSection guard(m_outputLock);
    if (m_logType == kLogType_Batched) {
        writeLog();
    }
}

// Writes, holds back or drops one line. With the global level INFO (4), lowPriorityMaxLevel DEBUG
// (5) and flushLevel ERROR (2), a TRACE line (6) is dropped, a DEBUG line is held in memory, and a
// later ERROR line first writes the held lines and then itself, so that the details before an
// error reach the log.
void Logger::processItem(const LogItem& item) {
    // writeLine, flushLowPriorityMessages and rollOver take this lock again further down, so the
    // code depends on its being re-entrant for the owning thread.
    AutoScopedCriticalSection guard(m_outputLock);
    auto found = m_subsystemLevels.find(item.subsystem);
    if (found == m_subsystemLevels.end()) {
        // A subsystem seen for the first time is entered with the marker, so it follows later
        // changes of the global level.
        found = m_subsystemLevels.emplace(item.subsystem, kLogLevel_UseGlobal).first;
    }
    LogLevel effective = found->second == kLogLevel_UseGlobal ? m_globalLevel : found->second;
    LogLevel v = item.level;
    std::string line;
    if (v > effective) {
        // SUCC has the number 1, below ERROR, and would pass as more urgent than an error by
        // number alone. It is excepted here and at the flush test below.
        if (static_cast<uint32_t>(v) > m_params.lowPriorityMaxLevel || v == kLogLevel_Succ) {
            return;
        }
        line = logFormatNoVararg(item.time, item.subsystem, v, item.file, item.line, item.function,
                                 item.processText, item.message);
        // Newest in front, so the trimming below drops the oldest. The line is already formatted
        // with its own time; when flushed later it can stand below lines with later times.
        m_lowPriority.emplace_front(v, std::move(line));
        while (m_lowPriority.size() > m_params.lowPriorityQueueSize) {
            m_lowPriority.pop_back();
        }
        return;
    }
    if (static_cast<uint32_t>(v) <= m_params.flushLevel && v != kLogLevel_Succ) {
        flushLowPriorityMessages();
    }
    line = logFormatNoVararg(item.time, item.subsystem, v, item.file, item.line, item.function,
                             item.processText, item.message);
    writeLine(line);
}

// Sums up the level settings in one number. With the global level at 4, held lines up to 5 and one
// subsystem at 6, it stores 6. The caller holds the output lock, and must call this after each
// change to the levels, or lines are filtered by the old settings.
void Logger::publishWidest() {
    if (m_stopping.load()) {
        s_widest.store(-1);
        return;
    }
    // processItem drops a line only above its subsystem's level and above the suppressed
    // lines' level: the widest of these takes every line that may be written.
    int widest = static_cast<int>(std::min<uint32_t>(m_params.lowPriorityMaxLevel, kLogLevel_Hex));
    widest = std::max(widest, static_cast<int>(m_globalLevel));
    for (const auto& entry : m_subsystemLevels) {
        if (entry.second != kLogLevel_UseGlobal) {
            widest = std::max(widest, static_cast<int>(entry.second));
        }
    }
    s_widest.store(widest);
}

void Logger::writeLine(const std::string& line) {
    AutoScopedCriticalSection guard(m_outputLock);
    if (m_logType == kLogType_File) {
        m_logFile.printf("%s\r\n", line.c_str());
        // getSize flushes the stream before it asks for the size, so the line has left the
        // stream's buffer by then. The test comes after the write: the line that crosses the limit
        // is the last in the old file.
        if (m_logFile.getSize() > m_params.maxLogFileSize) {
            rollOver();
        }
    } else if (m_logType == kLogType_Batched) {
        m_memoryBuffer.push_back(line);
    }
}

void Logger::flushLowPriorityMessages() {
    AutoScopedCriticalSection guard(m_outputLock);
    // From back to front is oldest first, the order in which the lines were logged.
    for (auto it = m_lowPriority.rbegin(); it != m_lowPriority.rend(); ++it) {
        if (m_logType == kLogType_File) {
            m_logFile.printf("%s\r\n", it->second.c_str());
        } else if (m_logType == kLogType_Batched) {
            m_memoryBuffer.push_back(it->second);
        }
    }
    m_lowPriority.clear();
}

// Appends the collected lines in one go and closes the file again. The size is tested before
// writing, so a batch can carry the file past the limit and the next one rolls it over.
void Logger::writeLog() {
    AutoScopedCriticalSection guard(m_outputLock);
    if (m_memoryBuffer.empty()) {
        return;
    }
    if (!m_logFile.open(m_logOutput.c_str(), false, true)) {
        return;  // kept for the next batch
    }
    if (m_logFile.getSize() > m_params.maxLogFileSize) {
        rollOver();
    }
    while (!m_memoryBuffer.empty()) {
        m_logFile.printf("%s\r\n", m_memoryBuffer.front().c_str());
        m_memoryBuffer.pop_front();
    }
    m_logFile.close();
}

// Keeps one earlier log, under the name with ".old" added. The two messages are queued, not
// written: they come out in a later batch, and queueing them does not lead back into writeLine and
// from there into another roll-over. They go to the producer queue, so the batch being walked by
// processBatch is not changed.
void Logger::rollOver() {
    AutoScopedCriticalSection guard(m_outputLock);
    std::string oldName = m_logOutput + ".old";
    queue(kLoggerSubsystem, kLogLevel_Info, __FILE__, __LINE__, "rollOver",
          format("rolling over logfile from [%s] to [%s]", m_logOutput.c_str(), oldName.c_str()));
    // Closed before the move, so that buffered text still goes to the old file and the open below
    // starts a new one.
    m_logFile.close();
    if (File::exists(oldName.c_str()) && !File::deleteFile(oldName.c_str())) {
        return;
    }
    if (File::moveFile(m_logOutput.c_str(), oldName.c_str())) {
        m_logFile.open(m_logOutput.c_str(), false, true);
        queue(
            kLoggerSubsystem, kLogLevel_Info, __FILE__, __LINE__, "rollOver",
            format("rolled over logfile from [%s] to [%s]", m_logOutput.c_str(), oldName.c_str()));
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

bool Logger::initializeLoggerInstance(const char* logPath, LogLevel level, LogType type) {
    std::lock_guard<std::mutex> setup(setupLock());
    Logger* logger = s_instance.load();
    if (!logger) {
        // Without queues and with the stop set, it ignores lines until initialize ends.
        logger = new Logger();
        s_instance.store(logger);
    }
    // A repeated call reuses the instance and applies the new path, level and type to it.
    return logger->initialize(logPath, level, type);
}

// Applies the settings and, when no writer runs, starts one. The result tells only whether the
// file opened; the writer starts either way. For the batched type it is true, since that file is
// opened later by writeLog.
bool Logger::initialize(const char* logPath, LogLevel level, LogType type) {
    bool ok = true;
    {
        AutoScopedCriticalSection guard(m_outputLock);
        m_params =
            LoggerParams{kDefaultMaxLogFileSize, 100, level, 50, kLogLevel_Debug, kLogLevel_Error};
        m_globalLevel = level;
        m_defaultLevel = level;
        // A null path keeps the one set before.
        if (logPath) {
            m_logOutput = logPath;
        }
        m_logType = type;
        if (type == kLogType_File) {
            // File::open leaves an open object as it is, so without this close a new path would
            // not take effect.
            m_logFile.close();
            ok = m_logFile.open(m_logOutput.c_str(), false, true);
        }
    }
    if (!m_loggerThread) {
        {
            // The output lock was released above for this: callers hold the life lock shared while
            // they take the output lock, so waiting here with the output lock held would deadlock.
            ExclusiveLife alone;
            delete m_producer;
            delete m_consumer;
            m_producer = new std::vector<LogItem>();
            m_consumer = new std::vector<LogItem>();
            m_itemsEvent = CreateEvent(nullptr, true, false, nullptr);
            m_stopEvent = CreateEvent(nullptr, true, false, nullptr);
        }
        // Cleared once queues and events exist, because queue accepts lines from here on, and
        // before the thread starts, because its first line would otherwise be dropped.
        m_stopping.store(false);
        m_loggerThread = new Thread<LoggerThread>(new LoggerThread(this));
    }
    AutoScopedCriticalSection guard(m_outputLock);
    // Must follow the clearing of m_stopping, or it would publish -1.
    publishWidest();
    return ok;
}

// Stops callers first, then the writer, and frees what they share last. The writer does not take
// the life lock, so it can finish its last batch while this thread waits in the join.
void Logger::shutdown() {
    if (!m_loggerThread) {
        return;
    }
    // From here lines are dropped; the writer still writes what was queued before.
    s_widest.store(-1);
    m_stopping.store(true);
    SetEvent(m_stopEvent);
    delete m_loggerThread;  // joins after the writer's last batch
    m_loggerThread = nullptr;
    // A caller that found the logger running may still be queueing a line or setting the
    // items event: the queues and events go only once no caller is inside.
    ExclusiveLife alone;
    {
        AutoScopedCriticalSection guard(m_outputLock);
        if (m_logType == kLogType_File) {
            m_logFile.close();
        }
        m_memoryBuffer.clear();
        m_lowPriority.clear();
    }
    {
        AutoScopedCriticalSection guard(m_queueLock);
        // Lines that slipped in after the writer's last batch are discarded here.
        m_producer->clear();
        m_consumer->clear();
    }
    CloseHandle(m_itemsEvent);
    CloseHandle(m_stopEvent);
    m_itemsEvent = nullptr;
    m_stopEvent = nullptr;
}

void Logger::shutdownLoggerInstance() {
    std::lock_guard<std::mutex> setup(setupLock());
    Logger* logger = s_instance.load();
    if (!logger) {
        return;
    }
    logger->shutdown();
    {
        ExclusiveLife alone;
        // Between shutdown and this point callers still find the instance but see the stop and
        // drop their lines. Once the pointer is cleared under the exclusive lock, no caller is
        // inside and none can get in, so the delete can follow outside the lock.
        s_instance.store(nullptr);
    }
    delete logger;
}

bool Logger::stopRequested() {
    return m_stopping.load();
}

// ---------------------------------------------------------------------------------------------
// Callers

void Logger::log(const char* subsystem, LogLevel level, const char* file, int line,
                 const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVaList(subsystem, level, file, line, function, format, args);
    va_end(args);
}

void Logger::logVaList(const char* subsystem, LogLevel level, const char* file, int line,
                       const char* function, const char* format, va_list args) {
    withInstance([&](Logger* logger) {
        logger->logInternal(subsystem, level, file, line, function, format, args);
    });
}

void Logger::logInternal(const char* subsystem, LogLevel level, const char* file, int line,
                         const char* function, const char* format, va_list args) {
    // Tested before formatting, so an unwanted line does not cost the work of making its text.
    if (stopRequested() || !wants(level)) {
        return;
    }
    // The text is made on the caller's thread, because args and what they point to need only last
    // for the call.
    queue(subsystem, level, file, line, function, format_arg_list(format, args));
}

// Adds a finished message to the producer queue. The time is taken here, so a line shows when it
// was logged and not when the writer got to it. It is taken before the queue lock, so lines of
// different threads can be queued slightly out of time order.
void Logger::queue(const char* subsystem, LogLevel level, const char* file, int line,
                   const char* function, std::string message) {
    if (stopRequested()) {
        return;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    LogItem item{subsystem ? subsystem : "", level,         file ? file : "",   line,
                 function ? function : "",   getThreadId(), std::move(message), now};
    {
        AutoScopedCriticalSection guard(m_queueLock);
        if (!m_producer) {
            return;
        }
        m_producer->push_back(std::move(item));
    }
    // Set after the line is in the queue, so that the writer it wakes finds the line.
    SetEvent(m_itemsEvent);
}

void Logger::logHex(const char* subsystem, LogLevel level, const char* file, int line,
                    const char* function, const void* data, long length) {
    withInstance([&](Logger* logger) {
        logger->hexDump(subsystem, level, file, line, function, data, length);
    });
}

// Queues one line for each 16 bytes, so lines of other threads can come between them. A row has 64
// columns: hex digits in four groups from column 2, the characters from column 39 and the offset
// in the last eight. A length of zero or less gives no rows.
void Logger::hexDump(const char* subsystem, LogLevel level, const char* file, int line,
                     const char* function, const void* data, long length) {
    if (!wants(level)) {
        return;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    static const char kHex[] = "0123456789ABCDEF";
    for (long offset = 0; offset < length; offset += 16) {
        char text[65];
        std::memset(text, ' ', 64);
        text[64] = '\0';
        long count = length - offset < 16 ? length - offset : 16;
        for (long i = 0; i < count; ++i) {
            unsigned char byte = bytes[offset + i];
            // Two digits a byte and a space after each group of four: byte 5 goes to 2 + 9 + 2 =
            // 13, byte 15 to 2 + 27 + 6 = 35.
            int column = 2 + static_cast<int>(i / 4) * 9 + static_cast<int>(i % 4) * 2;
            text[column] = kHex[byte >> 4];
            text[column + 1] = kHex[byte & 0x0F];
            text[39 + i] = isprint(byte) ? static_cast<char>(byte) : '.';
        }
        char offsetText[17];
        std::snprintf(offsetText, sizeof offsetText, "%08lX",
                      static_cast<unsigned long>(offset) & 0xFFFFFFFFUL);
        // Eight digits without the terminating null, since text has its own at 64.
        std::memcpy(text + 56, offsetText, 8);
        queue(subsystem, level, file, line, function, text);
    }
}

void Logger::setGlobalLoglevel(LogLevel level) {
    withInstance([level](Logger* logger) {
        AutoScopedCriticalSection guard(logger->m_outputLock);
        // The marker goes back to the default level from initialize or setParams.
        logger->m_globalLevel = level == kLogLevel_UseGlobal ? logger->m_defaultLevel : level;
        logger->publishWidest();
    });
}

void Logger::setSubsystemLoglevel(const char* subsystem, LogLevel level) {
    if (!subsystem) {
        return;
    }
    withInstance([subsystem, level](Logger* logger) {
        AutoScopedCriticalSection guard(logger->m_outputLock);
        // The marker is replaced by the global level of this moment, so the entry keeps that level
        // when the global one changes later.
        logger->m_subsystemLevels[subsystem] =
            level == kLogLevel_UseGlobal ? logger->m_globalLevel : level;
        logger->publishWidest();
    });
}

// Gives zeros without an instance. logLevel is the default level, not the global level now in
// force.
LoggerParams Logger::getParams() {
    LoggerParams params{};
    withInstance([&params](Logger* logger) {
        AutoScopedCriticalSection guard(logger->m_outputLock);
        params = logger->m_params;
        params.logLevel = logger->m_defaultLevel;
    });
    return params;
}

// logLevel becomes the default only: the global level stays until setGlobalLoglevel is called with
// the marker.
void Logger::setParams(const LoggerParams& params) {
    withInstance([&params](Logger* logger) {
        AutoScopedCriticalSection guard(logger->m_outputLock);
        logger->m_params = params;
        logger->m_defaultLevel = params.logLevel;
        logger->publishWidest();
    });
}

std::string Logger::getLogOutput() {
    std::string path;
    withInstance([&path](Logger* logger) {
        AutoScopedCriticalSection guard(logger->m_outputLock);
        path = logger->m_logOutput;
    });
    return path;
}

// Writes what the writer has collected for the batched type. Lines still in the queues or held
// back are not included.
void Logger::flush() {
    withInstance([](Logger* logger) {
        AutoScopedCriticalSection guard(logger->m_outputLock);
        if (logger->m_logType == kLogType_Batched) {
            logger->writeLog();
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Line format

std::string Logger::getTimeStamp() {
    timeval now;
    gettimeofday(&now, nullptr);
    return getTimeStamp(now);
}

std::string Logger::getTimeStamp(const timeval& time) {
    struct tm local;
    localtime_r(&time.tv_sec, &local);
    // Microseconds fill eight places, so 250000 shows as .00250000. The space at the end parts the
    // stamp from the text that follows.
    return format("%04d-%02d-%02d %02d:%02d:%02d.%08d ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(time.tv_usec));
}

std::string Logger::getThreadId() {
    // The number is the process id, so lines of processes sharing a log can be told apart.
    return format("%05ld ", static_cast<long>(getpid()));
}

std::string Logger::getFileInfo(const std::string& subsystem, LogLevel level,
                                const std::string& file, int line, const std::string& function) {
    // Only the name after the last slash is shown: "src/Logger.cpp" becomes "Logger.cpp".
    std::string::size_type slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    return format("%-5s [%s] [%s:%-d] [%s] ", levelName(level), subsystem.c_str(), name.c_str(),
                  line, function.c_str());
}

std::string Logger::logFormatNoVararg(const std::string& subsystem, LogLevel level,
                                      const std::string& file, int line,
                                      const std::string& function, const std::string& processText,
                                      const std::string& message) {
    timeval now;
    gettimeofday(&now, nullptr);
    return logFormatNoVararg(now, subsystem, level, file, line, function, processText, message);
}

std::string Logger::logFormatNoVararg(const timeval& time, const std::string& subsystem,
                                      LogLevel level, const std::string& file, int line,
                                      const std::string& function, const std::string& processText,
                                      const std::string& message) {
    return getTimeStamp(time) + processText + getFileInfo(subsystem, level, file, line, function) +
           message;
}

std::string Logger::logFormat(const std::string& subsystem, LogLevel level, const std::string& file,
                              int line, const std::string& function, const std::string& processText,
                              const char* fmt, va_list args) {
    return logFormatNoVararg(subsystem, level, file, line, function, processText,
                             format_arg_list(fmt, args));
}

// ---------------------------------------------------------------------------------------------
// LogDump

void LogDump::Add(unsigned short indent, const char* name, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The value is turned into text at once, so the arguments need not outlive this call.
    m_entries.push_back(Entry{indent, name ? name : "", format_arg_list(fmt, args)});
    va_end(args);
}

void LogDump::Log(const char* subsystem, LogLevel level, const char* file, int line,
                  const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = format_arg_list(fmt, args);
    va_end(args);
    size_t widest = 0;
    for (const Entry& entry : m_entries) {
        widest = entry.name.size() > widest ? entry.name.size() : widest;
    }
    for (const Entry& entry : m_entries) {
        // Names are right-aligned so that the colons line up within an indent: with a longest name
        // of 6, indent 1 gives 4 + 4 + 6 = 14 columns.
        int width = static_cast<int>(entry.indent * 4 + 4 + widest);
        text += format("\n%*s:  [%s]", width, entry.name.c_str(), entry.value.c_str());
    }
    // Sent as one message, so no other line comes between the entries, and through "%s", since the
    // values may contain percent signs. The entries are kept, so a second Log shows them again.
    Logger::log(subsystem, level, file, line, function, "%s", text.c_str());
}

}  // namespace QZUtil
