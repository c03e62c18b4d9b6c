// The user's choices in the headless window: lines of standard input ("ok", "cancel"), read on
// a thread of their own and handed to the main loop; the end of the input closes the window.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "MainLoop.h"

namespace Farrow {

class FarrowChoices {
  public:
    using LineHandler = std::function<void(const std::string& line)>;
    using EndHandler = std::function<void()>;

    // A line longer than this is not a choice; it is dropped.
    static constexpr size_t kMaxLineBytes = 256;

    FarrowChoices() = default;
    ~FarrowChoices();  // stops reading
    FarrowChoices(const FarrowChoices&) = delete;
    FarrowChoices& operator=(const FarrowChoices&) = delete;

    // Reads `fd` until its end; every handler runs on `loop`.
    bool start(int fd, QZPlatform::MainLoop& loop, LineHandler onLine, EndHandler onEnd);
    void stop();

  private:
    void readLoop(int fd, QZPlatform::MainLoop& loop, LineHandler onLine, EndHandler onEnd);

    std::thread m_thread;
    int m_wake[2] = {-1, -1};
};

}  // namespace Farrow
