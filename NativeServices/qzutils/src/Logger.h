// The process-wide log. Callers format and queue a line, stamped with the time of the call; a
// writer thread filters the lines by per-subsystem levels, keeps the latest suppressed lines to
// write out when an error follows, writes the file and rolls it over to ".old" when it grows
// beyond its limit. Any thread may log at any time, also while another shuts the logger down:
// the instance, its queues and its events are taken apart only once no caller is inside.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CriticalSection.h"
#include "Events.h"
#include "File.h"
#include "LogLevel.h"
#include "Thread.h"

namespace QZUtil {

// printf-style formatting into a new text of any length; a null format gives "".
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_arg_list(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Level names by level number.
extern const char* const LogLevelStrings[8];

struct LoggerParams {
    uint64_t maxLogFileSize;
    uint64_t reservedCount;
    LogLevel logLevel;
    uint16_t lowPriorityQueueSize;
    uint32_t lowPriorityMaxLevel;
    uint32_t flushLevel;
};

struct LogItem {
    std::string subsystem;
    LogLevel level;
    std::string file;
    int line;
    std::string function;
    std::string processText;
    std::string message;
    // When the line was logged.
    timeval time;
};

class Logger;

// Body of the writer thread.
class LoggerThread {
  public:
    explicit LoggerThread(Logger* logger) : m_logger(logger) {}
    void operator()();

  private:
    Logger* m_logger;
};

class Logger {
  public:
    static bool initializeLoggerInstance(const char* logPath, LogLevel level, LogType type);
    static void shutdownLoggerInstance();

    static void log(const char* subsystem, LogLevel level, const char* file, int line,
                    const char* function, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    static void logVaList(const char* subsystem, LogLevel level, const char* file, int line,
                          const char* function, const char* format, va_list args)
        __attribute__((format(printf, 6, 0)));
    static void logHex(const char* subsystem, LogLevel level, const char* file, int line,
                       const char* function, const void* data, long length);

    // Whether a line of this level may be written or kept for later (as a suppressed line that
    // an error brings out) by any subsystem's setting. Callers test it before they format
    // anything; false while no logger runs.
    static bool wants(LogLevel level) {
        return static_cast<int>(level) <= s_widest.load(std::memory_order_relaxed);
    }

    static void setGlobalLoglevel(LogLevel level);
    static void setSubsystemLoglevel(const char* subsystem, LogLevel level);
    static LoggerParams getParams();
    static void setParams(const LoggerParams& params);
    static std::string getLogOutput();
    static void flush();

    bool initialize(const char* logPath, LogLevel level, LogType type);
    void shutdown();
    void logInternal(const char* subsystem, LogLevel level, const char* file, int line,
                     const char* function, const char* format, va_list args)
        __attribute__((format(printf, 7, 0)));
    void hexDump(const char* subsystem, LogLevel level, const char* file, int line,
                 const char* function, const void* data, long length);
    void writeLog();
    void rollOver();

    // Parts of a line, used by the writer. The time stamp is of now, or of the given time.
    static std::string getTimeStamp();
    static std::string getTimeStamp(const timeval& time);
    static std::string getThreadId();
    static std::string getFileInfo(const std::string& subsystem, LogLevel level,
                                   const std::string& file, int line, const std::string& function);
    static std::string logFormatNoVararg(const std::string& subsystem, LogLevel level,
                                         const std::string& file, int line,
                                         const std::string& function,
                                         const std::string& processText,
                                         const std::string& message);
    static std::string logFormatNoVararg(const timeval& time, const std::string& subsystem,
                                         LogLevel level, const std::string& file, int line,
                                         const std::string& function,
                                         const std::string& processText,
                                         const std::string& message);
    static std::string logFormat(const std::string& subsystem, LogLevel level,
                                 const std::string& file, int line, const std::string& function,
                                 const std::string& processText, const char* format, va_list args)
        __attribute__((format(printf, 7, 0)));

    static std::atomic<Logger*> s_instance;
    // The widest level any line is taken at; below every level while no logger runs.
    static std::atomic<int> s_widest;

  private:
    friend class LoggerThread;

    Logger();
    ~Logger();

    bool stopRequested();
    // Queues one formatted line stamped now. The caller is the writer thread or holds the
    // instance in use (the public entry points do).
    void queue(const char* subsystem, LogLevel level, const char* file, int line,
               const char* function, std::string message);
    // Takes the lines queued so far and writes or buffers each.
    void processBatch();
    void processItem(const LogItem& item);
    void writeLine(const std::string& line);
    void flushLowPriorityMessages();
    // Sets s_widest from the levels and parameters; the caller holds m_outputLock.
    void publishWidest();

    std::string m_logOutput;
    File m_logFile;
    CriticalSection m_outputLock;
    LogLevel m_globalLevel;
    LogLevel m_defaultLevel;
    LogType m_logType;
    std::deque<std::string> m_memoryBuffer;
    std::map<std::string, LogLevel> m_subsystemLevels;
    std::deque<std::pair<LogLevel, std::string>> m_lowPriority;
    std::vector<LogItem>* m_producer;
    std::vector<LogItem>* m_consumer;
    t_HANDLE* m_itemsEvent;
    t_HANDLE* m_stopEvent;
    CriticalSection m_queueLock;
    LoggerParams m_params;
    // Set from the stop until a new writer thread starts: lines are dropped.
    std::atomic<bool> m_stopping;
};

// The writer thread, one per process.
extern Thread<LoggerThread>* m_loggerThread;

// Collects named values and logs them as one aligned block.
class LogDump {
  public:
    void Add(unsigned short indent, const char* name, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void Log(const char* subsystem, LogLevel level, const char* file, int line,
             const char* function, const char* format, ...) __attribute__((format(printf, 7, 8)));

  private:
    struct Entry {
        unsigned short indent;
        std::string name;
        std::string value;
    };
    std::vector<Entry> m_entries;
};

}  // namespace QZUtil

// The arguments are evaluated only when a line of that level is taken.
#define QZ_LOG(subsystem, level, ...)                                                           \
    (QZUtil::Logger::wants(level)                                                               \
         ? QZUtil::Logger::log((subsystem), (level), __FILE__, __LINE__, __func__, __VA_ARGS__) \
         : void())
