// Speech written to a WAV file: 16-bit mono PCM at the engine's rate, as fast as the engine
// synthesises (no pacing), the header's sizes set when the file is finished. The engine writes
// on its thread, the host finishes on its own: every member is taken under the lock.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "SpeechEngine.h"

namespace Tessaly {

class WaveFile : public QZPlatform::AudioSink {
  public:
    // Creates the file; opened() tells whether it could.
    explicit WaveFile(const std::string& path);
    ~WaveFile() override;
    WaveFile(const WaveFile&) = delete;
    WaveFile& operator=(const WaveFile&) = delete;

    void begin(int sampleRate) override;
    bool write(const short* samples, std::size_t count) override;

    // Writes the sizes and closes the file; false with the reason (a file this made is then
    // removed).
    bool finish(std::string& error);
    // False with the reason when the file could not be made.
    bool opened(std::string& error) const;
    std::size_t sampleCount() const;
    int sampleRate() const;

  private:
    bool ok() const { return m_file && m_error.empty(); }

    mutable std::mutex m_lock;
    // Removes the file when this made it and it is a plain file (never what the path named
    // before: a device, a file of the user's).
    void removeMade();

    std::string m_path;
    FILE* m_file = nullptr;
    bool m_made = false;
    int m_rate = 0;
    std::size_t m_samples = 0;
    std::string m_error;
};

}  // namespace Tessaly
