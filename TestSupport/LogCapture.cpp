/*
 * Sends the process-wide logger to a file in a fresh temporary directory and turns what it wrote
 * into short lines that tests can compare. The constructor starts the logger, and the first read
 * stops it, so everything to be checked must be logged before that. Later reads parse the same
 * file again.
 */
#include "LogCapture.h"

#include "Logger.h"
#include "TestSupport.h"

namespace qztest {

// m_path is declared before m_running and so is set first, which the logger's start relies on.
LogCapture::LogCapture()
    : m_path(qztest::MakeTempDir("log") + "/test.log"),
      m_running(QZUtil::Logger::initializeLoggerInstance(m_path.c_str(), QZUtil::kLogLevel_Info,
                                                         QZUtil::kLogType_File)) {}

LogCapture::~LogCapture() {
    if (m_running)
        QZUtil::Logger::shutdownLoggerInstance();
}

std::vector<std::string> LogCapture::lines() {
    if (m_running) {
        QZUtil::Logger::shutdownLoggerInstance();
        m_running = false;
    }
    std::string text = qztest::ReadFile(m_path);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // At the last line end is text.size(), so start passes it and the loop ends.
        start = end + 2;
        // "date time pid LEVEL [SUBSYSTEM] [file:line] [function] message"
        size_t level = 0;
        // Steps over date, time and pid, leaving level at the space before LEVEL; a line with
        // fewer spaces is dropped.
        for (int field = 0; field < 3 && level != std::string::npos; ++field)
            level = line.find(' ', level + 1);
        if (level == std::string::npos)
            continue;
        std::string levelName = line.substr(level + 1, line.find(' ', level + 1) - level - 1);
        size_t subsystem = line.find('[', level);
        size_t subsystemEnd = line.find(']', subsystem);
        // The inner find ends the subsystem, the outer one the file and line.
        size_t function = line.find("] [", line.find("] [", subsystemEnd) + 3);
        size_t message = line.find("] ", function + 3);
        if (subsystem == std::string::npos || message == std::string::npos)
            continue;
        std::string name = line.substr(subsystem, subsystemEnd - subsystem + 1);
        if (name == "[Client]")
            continue;  // the writer's own start line
        out.push_back(levelName + " " + name + " " + line.substr(message + 2));
    }
    return out;
}

std::vector<std::string> LogCapture::matching(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

}  // namespace qztest
