// The process log, run into a file of its own while a test looks at it.
#pragma once

#include <string>
#include <vector>

namespace qztest {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Stops the log and answers its lines as "LEVEL [SUBSYSTEM] message".
    std::vector<std::string> lines();
    // The lines holding the text.
    std::vector<std::string> matching(const std::string& text);

  private:
    std::string m_path;
    bool m_running;
};

}  // namespace qztest
