/*
 * Runs real synthesis through the process's one speech engine and checks word ranges, queue order,
 * stop, pause and pacing. A RecordingSink can hold its write, which freezes the engine's thread at
 * a known point while the test calls stop or pause; Heard gathers the events from that thread
 * under its own mutex. The engine is shared, so each test first sets the sink it needs. Waits for
 * the engine are limited to 60 seconds, so a hang becomes a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "SpeechEngine.h"

using namespace QZPlatform;
using namespace std::chrono_literals;

namespace {

// Keeps the samples instead of playing them; can hold the engine inside a write.
class RecordingSink : public AudioSink {
  public:
    void begin(int rate) override { sampleRate = rate; }
    bool write(const short*, std::size_t count) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++writes;
        samples += count;
        changed.notify_all();
        // The write is counted before it blocks, so waitForWrites sees the very write that is
        // being held. Waiting releases the mutex, which lets hold(false) in.
        changed.wait(lock, [this] { return !held; });
        return true;
    }
    // Must be switched off again before a test waits for an end, because the engine stays inside
    // write until then.
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        held = on;
        changed.notify_all();
    }
    bool waitForWrites(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return writes >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int writes = 0;
    std::size_t samples = 0;
    int sampleRate = 0;
};

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SpeechEvent> events;
    SpeechEngine::Listener listener() {
        // Captures this, so the object must outlive its utterances; the tests wait for the last
        // Finished event before they return.
        return [this](const SpeechEvent& e) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
            changed.notify_all();
        };
    }
    bool waitFinished(std::uint64_t id) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const auto& e : events) {
                if (e.kind == SpeechEvent::Kind::Finished && e.utterance == id) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<SpeechEvent> words(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SpeechEvent> out;
        for (const auto& e : events) {
            if (e.kind == SpeechEvent::Kind::Word && e.utterance == id) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Also false when no Finished event has come yet, so it tells something only after a wait for
    // the end.
    bool completed(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& e : events) {
            if (e.kind == SpeechEvent::Kind::Finished && e.utterance == id) {
                return e.completed;
            }
        }
        return false;
    }
};

}  // namespace

TEST(SpeechEngine, WordRangesOfAnAccentedSentenceInCodePoints) {
    auto sink = std::make_shared<RecordingSink>();
    SpeechEngine::shared().setSink(sink);
    Heard heard;
    // The literal is split before the last "e" because a hex escape takes in every hex digit that
    // follows, and "e" is one.
    std::uint64_t id = SpeechEngine::shared().speak(
        "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e.",
        heard.listener());
    ASSERT_TRUE(heard.waitFinished(id));
    EXPECT_TRUE(heard.completed(id));
    auto words = heard.words(id);
    ASSERT_EQ(words.size(), 3u);
    // Ranges count code points, not bytes: "Café" is 4 long though it takes 5 bytes, so the next
    // word starts at 5 after the space, where a byte count would say 6. The full stop is not part
    // of the last word.
    EXPECT_EQ(words[0].location, 0u);
    EXPECT_EQ(words[0].length, 4u);
    EXPECT_EQ(words[1].location, 5u);
    EXPECT_EQ(words[1].length, 5u);
    EXPECT_EQ(words[2].location, 11u);
    EXPECT_EQ(words[2].length, 6u);
    EXPECT_GT(sink->samples, 10000u);  // about a second of speech at 22 kHz
    EXPECT_EQ(sink->sampleRate, 22050);
    // The engine lets go of the utterance before it sends Finished, so this needs no further wait.
    EXPECT_EQ(SpeechEngine::shared().status(id), SpeechEngine::Status::None);
}

TEST(SpeechEngine, UtterancesInOrderAndStopWhileSpeaking) {
    auto sink = std::make_shared<RecordingSink>();
    SpeechEngine::shared().setSink(sink);
    // Held before anything is queued, so the first utterance cannot get past its first write.
    sink->hold(true);
    Heard heard;
    std::uint64_t first =
        SpeechEngine::shared().speak("The first sentence is rather long.", heard.listener());
    std::uint64_t second = SpeechEngine::shared().speak("Second.", heard.listener());
    // With a write under way the first utterance is current and the second cannot have left the
    // queue, so both status checks have a settled answer.
    ASSERT_TRUE(sink->waitForWrites(1));
    EXPECT_EQ(SpeechEngine::shared().status(first), SpeechEngine::Status::Speaking);
    EXPECT_EQ(SpeechEngine::shared().status(second), SpeechEngine::Status::Queued);
    SpeechEngine::shared().stop(first);
    sink->hold(false);
    // Utterances end in queue order, so waiting for the second covers the first too.
    ASSERT_TRUE(heard.waitFinished(second));
    EXPECT_FALSE(heard.completed(first));
    EXPECT_TRUE(heard.completed(second));
    // The first ended before the second said anything.
    std::lock_guard<std::mutex> lock(heard.mutex);
    size_t firstEnd = 0, secondWord = 0;
    for (size_t i = 0; i < heard.events.size(); ++i) {
        const auto& e = heard.events[i];
        if (e.utterance == first && e.kind == SpeechEvent::Kind::Finished) {
            firstEnd = i;
        }
        // Takes the first word only. If the second utterance reported none, secondWord stays 0 and
        // the comparison below fails.
        if (e.utterance == second && e.kind == SpeechEvent::Kind::Word && secondWord == 0) {
            secondWord = i;
        }
    }
    EXPECT_LT(firstEnd, secondWord);
}

TEST(SpeechEngine, PauseHoldsAtTheNextWord) {
    auto sink = std::make_shared<RecordingSink>();
    SpeechEngine::shared().setSink(sink);
    sink->hold(true);
    Heard heard;
    std::uint64_t id =
        SpeechEngine::shared().speak("One two three four five six seven eight.", heard.listener());
    ASSERT_TRUE(sink->waitForWrites(1));
    // Counted while the engine is stuck in the write, so no word can slip in between the count and
    // the pause.
    size_t before = heard.words(id).size();
    SpeechEngine::shared().pause(id);
    sink->hold(false);
    auto until = std::chrono::steady_clock::now() + 60s;
    // No event announces a pause, so the status is polled; it changes only when the synthesis
    // reaches its next word.
    while (SpeechEngine::shared().status(id) != SpeechEngine::Status::Paused &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(SpeechEngine::shared().status(id), SpeechEngine::Status::Paused);
    size_t held = heard.words(id).size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heard.words(id).size(), held);  // nothing while paused
    // The pause is tested before a word is reported, so the count should hardly move; the bound
    // allows one more.
    EXPECT_LE(held, before + 1);
    SpeechEngine::shared().resume(id);
    ASSERT_TRUE(heard.waitFinished(id));
    EXPECT_TRUE(heard.completed(id));
    // The word at which the engine was held is reported after the resume, so none of the eight is
    // lost.
    EXPECT_EQ(heard.words(id).size(), 8u);
}

TEST(SpeechEngine, WithoutASoundDeviceSpeechIsPacedAtItsSampleRate) {
    SpeechEngine::shared().setSink(nullptr);
    Heard heard;
    auto start = std::chrono::steady_clock::now();
    std::uint64_t id = SpeechEngine::shared().speak("Hello there.", heard.listener());
    ASSERT_TRUE(heard.waitFinished(id));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(heard.completed(id));
    EXPECT_EQ(heard.words(id).size(), 2u);
    // Duration is checked only when the pacing sink is in use, where sleeping for the length of
    // the samples sets the speed.
    if (SpeechEngine::shared().pacing()) {
        EXPECT_GT(took, 0.4);  // as long as the words last, not as fast as synthesis
    }
}
