/*
 * Speaks queued texts one at a time through espeak-ng on a detached worker thread. speak() queues
 * an utterance and wakes threadMain, which makes it current and calls run; espeak-ng then calls
 * onSynth, which reports words, obeys pause and stop, and hands samples to the sink. Callers name
 * an utterance by its id, and their requests are flags guarded by m_mutex. One condition variable,
 * m_changed, wakes both the idle worker and a paused utterance. Listeners are called with the
 * mutex free, so they may call the engine themselves.
 */
#include "SpeechEngine.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "Logger.h"

namespace QZPlatform {

// Shared by the queue, the worker and espeak-ng's callback. The id, text and listener stay fixed
// once queued; the stop and pause flags are set by other threads under the engine's mutex, while
// sink and words belong to the worker.
struct SpeechEngine::Utterance {
    std::uint64_t id = 0;
    std::string text;
    Listener listener;
    bool stopRequested = false;
    bool pauseRequested = false;
    bool paused = false;
    bool started = false;
    std::shared_ptr<AudioSink> sink;  // for this synthesis; null while espeak-ng plays
    int words = 0;
};

namespace {

// The engine whose synthesis runs now (espeak-ng's callback has no user pointer of ours in
// synchronous mode beyond the event's user_data, which carries the utterance).
SpeechEngine* s_engine = nullptr;

// Only a guess from what exists on disk: the ALSA device folder, or a PulseAudio or PipeWire
// socket in the user's runtime folder. A wrong yes is caught in run, which falls back to pacing
// when playback fails.
bool soundDeviceLikely() {
    struct stat st;
    if (::stat("/dev/snd", &st) == 0) {
        return true;
    }
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime && (::stat((std::string(runtime) + "/pulse/native").c_str(), &st) == 0 ||
                    ::stat((std::string(runtime) + "/pipewire-0").c_str(), &st) == 0)) {
        return true;
    }
    return false;
}

class PacingSink : public AudioSink {
  public:
    // The rate is a divisor in write, so zero or a negative value is replaced.
    void begin(int sampleRate) override { m_rate = sampleRate > 0 ? sampleRate : 22050; }
    bool write(const short*, std::size_t count) override {
        // For example, 2205 samples at 22050 Hz sleep for 0.1 seconds.
        std::this_thread::sleep_for(
            std::chrono::duration<double>(static_cast<double>(count) / m_rate));
        return true;
    }

  private:
    int m_rate = 22050;
};

}  // namespace

SpeechEngine& SpeechEngine::shared() {
    // Never deleted: the detached thread uses the mutex and the queue until the process ends, so
    // destroying them at exit would pull them from under it.
    static SpeechEngine* engine = new SpeechEngine();  // its thread lives with the process
    return *engine;
}

std::shared_ptr<AudioSink> SpeechEngine::pacingSink() {
    return std::make_shared<PacingSink>();
}

SpeechEngine::SpeechEngine() {
    // Started in the constructor's body, when all members are initialised, so the thread finds the
    // mutex and the queue ready.
    m_thread = std::thread([this] { threadMain(); });
    m_thread.detach();
}

std::uint64_t SpeechEngine::speak(const std::string& text, Listener listener) {
    auto utterance = std::make_shared<Utterance>();
    utterance->text = text;
    utterance->listener = std::move(listener);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Numbered under the same lock as the push, so ids rise in queue order.
        utterance->id = m_next++;
        m_queue.push_back(utterance);
    }
    m_changed.notify_all();
    return utterance->id;
}

// Only sets a flag. A queued utterance keeps its place; the worker still takes it, run skips the
// synthesis, and its Finished event comes in turn. An unknown or finished id changes nothing.
void SpeechEngine::stop(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current && m_current->id == id) {
        m_current->stopRequested = true;
    }
    for (auto& queued : m_queue) {
        if (queued->id == id) {
            queued->stopRequested = true;
        }
    }
    // Wakes the wait in onSynth, so a paused utterance can end without being resumed first.
    m_changed.notify_all();
}

void SpeechEngine::pause(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current && m_current->id == id) {
        // Only a request: status() goes on saying Speaking until onSynth reaches a word and sets
        // paused.
        m_current->pauseRequested = true;
    }
}

void SpeechEngine::resume(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current && m_current->id == id) {
        m_current->pauseRequested = false;
        // Cleared here as well as in onSynth, so status() no longer says Paused once resume
        // returns, even if the worker has not woken yet.
        m_current->paused = false;
    }
    m_changed.notify_all();
}

SpeechEngine::Status SpeechEngine::status(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current && m_current->id == id) {
        return m_current->paused ? Status::Paused : Status::Speaking;
    }
    for (const auto& queued : m_queue) {
        if (queued->id == id) {
            return Status::Queued;
        }
    }
    return Status::None;
}

void SpeechEngine::setRate(int wordsPerMinute) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clamped to the range: 60 becomes 80 and 500 becomes 450. run reads the rate once at its
    // start, so a change is heard from the next utterance on.
    m_rate = wordsPerMinute < 80 ? 80 : (wordsPerMinute > 450 ? 450 : wordsPerMinute);
}

int SpeechEngine::rate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rate;
}

void SpeechEngine::setSink(std::shared_ptr<AudioSink> sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

bool SpeechEngine::pacing() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // False until the first utterance, because espeak-ng is started only then.
    return m_initialized && !m_playback;
}

void SpeechEngine::threadMain() {
    for (;;) {
        std::shared_ptr<Utterance> next;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // stop and resume signal the same condition variable, so a wake does not mean there is
            // work; the predicate checks.
            m_changed.wait(lock, [this] { return !m_queue.empty(); });
            next = m_queue.front();
            m_queue.pop_front();
            // Set under the same lock as the pop, so status() cannot find the utterance in neither
            // place.
            m_current = next;
        }
        bool completed = run(next);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_current.reset();
        }
        m_changed.notify_all();
        // Heard once the engine is done with it, so the listener sees it no longer speaking.
        SpeechEvent end;
        end.kind = SpeechEvent::Kind::Finished;
        end.utterance = next->id;
        end.completed = completed;
        if (next->listener) {
            next->listener(end);
        }
    }
}

bool SpeechEngine::run(const std::shared_ptr<Utterance>& utterance) {
    std::shared_ptr<AudioSink> sink;
    int rate;
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sink = m_sink;
        rate = m_rate;
        stopped = utterance->stopRequested;
        if (!m_initialized) {
            // Set even if the start below fails: it is not tried again, and later utterances end
            // at once as not completed.
            m_initialized = true;
            // Synchronous synthesis hands samples to us; playback lets espeak-ng play them.
            m_playback = !sink && soundDeviceLikely();
            // Gives the sample rate, or a negative value on failure. The DONT_EXIT option keeps
            // espeak-ng from ending the whole process when its data is missing.
            int sampleRate = espeak_Initialize(
                m_playback ? AUDIO_OUTPUT_SYNCH_PLAYBACK : AUDIO_OUTPUT_SYNCHRONOUS, 50, nullptr,
                espeakINITIALIZE_DONT_EXIT);
            m_available = sampleRate > 0;
            if (m_available) {
                m_sampleRate = sampleRate;
                espeak_SetSynthCallback([](short* wav, int n, espeak_EVENT* events) {
                    return onSynth(wav, n, events);
                });
            } else {
                QZ_LOG("Platform", QZUtil::kLogLevel_Error, "espeak-ng could not start");
            }
        }
        if (sink && m_playback) {
            // A sink set after espeak-ng began to play: hand the samples over from now on.
            espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 50, nullptr);
            m_playback = false;
        }
        // From here on the local sink is null exactly when espeak-ng plays the sound itself.
        if (!sink && !m_playback) {
            sink = pacingSink();
        }
    }
    bool completed = false;
    if (m_available && !stopped && !utterance->text.empty()) {
        s_engine = this;
        espeak_SetParameter(espeakRATE, rate, 0);
        utterance->sink = sink;
        if (sink) {
            sink->begin(m_sampleRate);
        }
        // The size counts the terminating zero. The raw utterance pointer comes back in each
        // event's user_data; it stays valid because the caller's shared_ptr outlives this blocking
        // call.
        espeak_ERROR result =
            espeak_Synth(utterance->text.c_str(), utterance->text.size() + 1, 0, POS_CHARACTER, 0,
                         espeakCHARS_UTF8, nullptr, utterance.get());
        // Tried again only if no word was reported yet; otherwise the listener would hear the same
        // words twice.
        if (result == EE_INTERNAL_ERROR && m_playback && utterance->words == 0 &&
            !utterance->stopRequested) {
            // No sound device after all: pace the samples ourselves from here on.
            espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 50, nullptr);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_playback = false;
            }
            QZ_LOG("Platform", QZUtil::kLogLevel_Warn,
                   "espeak-ng cannot play here; speech is paced without sound");
            utterance->sink = pacingSink();
            utterance->sink->begin(m_sampleRate);
            result = espeak_Synth(utterance->text.c_str(), utterance->text.size() + 1, 0,
                                  POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, utterance.get());
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // A stop that arrives after the last callback still makes the utterance count as not
        // completed.
        completed = result == EE_OK && !utterance->stopRequested;
    }
    return completed;
}

// Called by espeak-ng with a chunk of samples and its events; 0 goes on, 1 ends the synthesis.
// Words are reported before the chunk's samples are written, so a listener hears of a word ahead
// of its sound.
int SpeechEngine::onSynth(short* samples, int count, void* data) {
    auto* events = static_cast<espeak_EVENT*>(data);
    SpeechEngine* engine = s_engine;
    Utterance* utterance = nullptr;
    for (espeak_EVENT* e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        utterance = static_cast<Utterance*>(e->user_data);
        if (!utterance || e->type != espeakEVENT_WORD || e->length <= 0) {
            continue;
        }
        {
            // Pause holds here, at the next word.
            std::unique_lock<std::mutex> lock(engine->m_mutex);
            if (utterance->pauseRequested) {
                utterance->paused = true;
                // Waiting releases the mutex, so resume, stop and status can get in while the
                // synthesis stands still.
                engine->m_changed.wait(lock, [utterance] {
                    return !utterance->pauseRequested || utterance->stopRequested;
                });
                utterance->paused = false;
            }
            if (utterance->stopRequested) {
                return 1;
            }
        }
        ++utterance->words;
        SpeechEvent word;
        word.kind = SpeechEvent::Kind::Word;
        word.utterance = utterance->id;
        word.location = static_cast<unsigned long>(e->text_position - 1);  // 1-based in espeak
        word.length = static_cast<unsigned long>(e->length);
        if (utterance->listener) {
            utterance->listener(word);
        }
    }
    // A chunk may hold nothing but the terminator, which the loop does not look at; its user_data
    // still leads to the utterance, needed for the stop check and the sink.
    if (!utterance && events) {
        utterance = static_cast<Utterance*>(events->user_data);
    }
    if (utterance) {
        {
            std::lock_guard<std::mutex> lock(engine->m_mutex);
            if (utterance->stopRequested) {
                return 1;
            }
        }
        // Written without the mutex, because a sink may block for as long as the samples last and
        // would hold up every call to the engine.
        if (samples && count > 0 && utterance->sink &&
            !utterance->sink->write(samples, static_cast<std::size_t>(count))) {
            return 1;
        }
    }
    return 0;
}

}  // namespace QZPlatform
