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

    // Writes the sizes and closes the file; false with the reason (the file is then removed).
    bool finish(std::string& error);
    // False with the reason when the file could not be made.
    bool opened(std::string& error) const;
    std::size_t sampleCount() const;
    int sampleRate() const;

  private:
    bool ok() const { return m_file && m_error.empty(); }

    mutable std::mutex m_lock;
    std::string m_path;
    FILE* m_file = nullptr;
    int m_rate = 0;
    std::size_t m_samples = 0;
    std::string m_error;
};

}  // namespace Tessaly
