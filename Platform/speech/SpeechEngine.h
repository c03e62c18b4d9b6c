// Speech output over espeak-ng: one engine a process, speaking queued utterances in order on a
// thread of its own. Each utterance reports the words it is about to speak (code-point ranges
// of its text) and its end. Audio goes to espeak-ng's own playback; where that cannot play (no
// sound device, found at the first utterance) the samples go to a sink that paces them at their
// sample rate, so words and ends still come at speaking speed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace QZPlatform {

struct SpeechEvent {
    enum class Kind { Word, Finished };
    Kind kind = Kind::Word;
    std::uint64_t utterance = 0;
    unsigned long location = 0;  // code points from the start of the text
    unsigned long length = 0;
    bool completed = false;  // Finished: spoken to the end (false: stopped or failed)
};

// Where synthesised samples go when the engine plays them itself.
class AudioSink {
  public:
    virtual ~AudioSink() = default;
    virtual void begin(int sampleRate) = 0;
    // Blocks as long as playing the samples takes; false asks the engine to stop.
    virtual bool write(const short* samples, std::size_t count) = 0;
};

class SpeechEngine {
  public:
    using Listener = std::function<void(const SpeechEvent&)>;
    enum class Status { None, Queued, Speaking, Paused };

    static SpeechEngine& shared();

    // Queues the text; the listener hears its events on the engine's thread. Returns the
    // utterance's id (never 0).
    std::uint64_t speak(const std::string& text, Listener listener);
    // Ends the utterance (queued or speaking); its Finished event says not completed.
    void stop(std::uint64_t utterance);
    // Holds the utterance at its next word until resumed.
    void pause(std::uint64_t utterance);
    void resume(std::uint64_t utterance);
    Status status(std::uint64_t utterance) const;

    // Words a minute (80 to 450); 180 unless set.
    void setRate(int wordsPerMinute);
    int rate() const;

    // Plays through this sink instead of espeak-ng's playback (tests); null goes back.
    void setSink(std::shared_ptr<AudioSink> sink);
    // True once espeak-ng could not play and the pacing sink took over.
    bool pacing() const;

    // The sink that sleeps as long as the samples last.
    static std::shared_ptr<AudioSink> pacingSink();

    struct Utterance;

  private:
    SpeechEngine();
    void threadMain();
    bool run(const std::shared_ptr<Utterance>& utterance);  // true: spoken to the end
    static int onSynth(short* samples, int count, void* events);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<Utterance>> m_queue;
    std::shared_ptr<Utterance> m_current;
    std::uint64_t m_next = 1;
    int m_rate = 180;
    std::shared_ptr<AudioSink> m_sink;  // set: synthesis without espeak-ng's playback
    bool m_initialized = false;
    bool m_available = false;
    bool m_playback = false;  // espeak-ng plays (else the sink does)
    int m_sampleRate = 22050;
    std::thread m_thread;
};

}  // namespace QZPlatform
