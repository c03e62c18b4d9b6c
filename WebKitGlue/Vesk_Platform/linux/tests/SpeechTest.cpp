/*
 * Drives speakers through the shared SpeechEngine with sinks that play nothing, and checks when
 * sentences are asked for and when the host is called back. The engine writes its samples away
 * from the test's thread, while ends of speech and pauses are handled on the main loop. A test
 * must therefore run that loop itself, through serveUntil or runFor, or nothing moves on.
 * BookReader hands out sentences and records each request, and g_chatterboxDone counts the host
 * callbacks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MainLoop.h"
#include "SpeechEngine.h"
#include "VeskP_Speech.h"

using QZPlatform::MainLoop;
using namespace std::chrono_literals;

namespace {

std::atomic<int> g_chatterboxDone{0};
// When set, the host callback releases this speaker from within the call and clears the pointer.
void* g_releaseInCallback = nullptr;

// Samples are kept, not played: fast and deterministic.
class QuietSink : public QZPlatform::AudioSink {
  public:
    void begin(int) override {}
    bool write(const short*, std::size_t) override { return true; }
};

// Can hold the engine inside a write, and let a given number of writes through.
class GateSink : public QZPlatform::AudioSink {
  public:
    void begin(int) override {}
    bool write(const short*, std::size_t) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        // waitHeld sleeps on the same condition, so it must hear that a write has arrived.
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_closed || m_credits > 0; });
        // An open gate costs nothing; only a write passing a closed gate uses up a credit.
        if (m_closed) {
            --m_credits;
        }
        --m_waiting;
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        // Drops unused credits, so a closed gate holds the very next write.
        m_credits = 0;
    }
    void let(int writes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_credits += writes;
        m_changed.notify_all();
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = false;
        m_changed.notify_all();
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Right after let(1) the old write still counts as waiting. Asking for zero credits as
        // well passes over it, so the wait ends at the next write that is really held.
        return m_changed.wait_for(lock, 20s, [this] { return m_waiting > 0 && m_credits == 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    int m_credits = 0;
    int m_waiting = 0;
};

class BookReader : public VeskP_SpeechReader {
  public:
    explicit BookReader(std::deque<std::string> sentences) : m_sentences(std::move(sentences)) {}
    std::string getNextSentenceToSpeak(int count) override {
        EXPECT_EQ(count, 1);
        // Recorded before the check for the end, so the request that finds no sentence left counts
        // too: three sentences make four entries.
        asked.push_back(std::chrono::steady_clock::now());
        if (m_sentences.empty()) {
            return std::string();
        }
        std::string next = m_sentences.front();
        m_sentences.pop_front();
        return next;
    }
    void WillSpeakWord(unsigned long location, unsigned long length) override {
        words.emplace_back(location, length);
    }
    std::vector<std::chrono::steady_clock::time_point> asked;
    std::vector<std::pair<unsigned long, unsigned long>> words;

  private:
    std::deque<std::string> m_sentences;
};

// The condition is tested before the loop runs, then again after every 10 ms of it. Hitting the
// deadline returns false, so a lost event fails the test instead of hanging it.
template <typename Condition>
bool serveUntil(Condition condition, double seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        MainLoop::main().runFor(0.01);
    }
    return true;
}

class Speech : public ::testing::Test {
  protected:
    // Sink, rate and counter outlive a test; without this reset a gate or a slow rate from an
    // earlier one would carry over.
    void SetUp() override {
        QZPlatform::SpeechEngine::shared().setSink(std::make_shared<QuietSink>());
        VeskP_Internal::SetSpeechRate(180);
        g_chatterboxDone = 0;
    }
};

}  // namespace

// Stands outside the unnamed namespace so that the speech code can link to it.
void VeskUI_OnChatterboxDoneSpeaking() {
    ++g_chatterboxDone;
    if (g_releaseInCallback) {
        VeskP_ReleaseSpeaker(g_releaseInCallback);
        g_releaseInCallback = nullptr;
    }
}

// The pause shrinks as the rate grows. The expected values fit 108 / rate seconds after a normal
// sentence and 36 / rate after one ending in a title: 0.6 and 0.2 at 180, 0.3 and 0.1 at 360.
TEST(SpeechPauses, DependOnTheRateAndOnTitles) {
    using VeskP_Internal::PauseAfterSentence;
    EXPECT_NEAR(PauseAfterSentence("Smith at noon.", 180), 0.6f, 1e-6);
    EXPECT_NEAR(PauseAfterSentence("He met Mr.", 180), 0.2f, 1e-6);
    EXPECT_NEAR(PauseAfterSentence("He met Mrs.", 180), 0.2f, 1e-6);
    EXPECT_NEAR(PauseAfterSentence("Call Dr.", 180), 0.2f, 1e-6);
    EXPECT_NEAR(PauseAfterSentence("Smith at noon.", 360), 0.3f, 1e-6);
    EXPECT_NEAR(PauseAfterSentence("He met Mr.", 360), 0.1f, 1e-6);
    // A title matters only at the end of the sentence, not at its start.
    EXPECT_NEAR(PauseAfterSentence("Mr. Smith left.", 180), 0.6f, 1e-6);
}

TEST_F(Speech, NullHandlesDoNothing) {
    EXPECT_EQ(VeskP_GetSpeakerState(nullptr), 0);
    VeskP_StartSpeaker(nullptr);
    VeskP_StopSpeaker(nullptr);
    VeskP_PauseSpeaker(nullptr);
    VeskP_ResumeSpeaker(nullptr);
    VeskP_SpeakText(nullptr, "text");
    VeskP_ReleaseSpeaker(nullptr);
    EXPECT_TRUE(VeskP_IsSpeechSupported());
}

TEST_F(Speech, ReadsSentencesUntilTheBookEndsWithPausesBetween) {
    BookReader reader({"He met Mr.", "Smith at noon.", "Then he left."});
    // The slowest rate: pauses of 0.45 s and 1.35 s, far enough apart that a loaded machine's
    // delays in speaking a sentence do not close the gap.
    VeskP_Internal::SetSpeechRate(80);
    void* speaker = VeskP_CreateSpeaker(&reader);
    EXPECT_EQ(VeskP_GetSpeakerState(speaker), kVeskP_SpeakerIdle);
    VeskP_StartSpeaker(speaker);
    ASSERT_EQ(reader.asked.size(), 1u);  // on this thread, at once
    EXPECT_NE(VeskP_GetSpeakerState(speaker), kVeskP_SpeakerIdle);
    // The fourth request is the one answered with the empty sentence.
    ASSERT_TRUE(serveUntil([&] { return reader.asked.size() == 4; }));
    ASSERT_TRUE(serveUntil([&] { return VeskP_GetSpeakerState(speaker) == kVeskP_SpeakerIdle; }));
    MainLoop::main().runFor(0.8);
    EXPECT_EQ(reader.asked.size(), 4u);  // the empty sentence ended the reading
    // Reading a book does not call the host; that is kept for free text.
    EXPECT_EQ(g_chatterboxDone, 0);
    // Words of all three sentences, in code points of each.
    ASSERT_GE(reader.words.size(), 8u);
    EXPECT_EQ(reader.words[0], (std::pair<unsigned long, unsigned long>(0, 2)));
    // The pause after "He met Mr." is shorter than after "Smith at noon.".
    auto gap = [&](size_t i) {
        return std::chrono::duration<double>(reader.asked[i + 1] - reader.asked[i]).count();
    };
    EXPECT_LT(gap(0), gap(1));
    // At rate 80 the pause is 108 / 80 = 1.35 s, less 10 ms of tolerance. The gap also holds the
    // time taken to speak the sentence, so only a lower bound is sure.
    EXPECT_GE(gap(1), 1.34);
    VeskP_ReleaseSpeaker(speaker);
}

TEST_F(Speech, FreeTextCallsTheHostOncePerUtteranceAndDropsTheBook) {
    BookReader reader({"A sentence of the book."});
    void* speaker = VeskP_CreateSpeaker(&reader);
    VeskP_SpeakText(speaker, "");  // nothing
    VeskP_SpeakText(speaker, "Hello.");
    ASSERT_TRUE(serveUntil([&] { return g_chatterboxDone == 1; }));
    VeskP_StartSpeaker(speaker);  // no book any more
    EXPECT_TRUE(reader.asked.empty());
    // Holding "One." inside a write guarantees that it is still being spoken when "Two." arrives,
    // however fast the machine is.
    auto gate = std::make_shared<GateSink>();
    QZPlatform::SpeechEngine::shared().setSink(gate);
    gate->close();
    VeskP_SpeakText(speaker, "One.");
    ASSERT_TRUE(gate->waitHeld());
    VeskP_SpeakText(speaker, "Two.");  // ends "One." before it is done
    gate->let(1);                      // "One." ends; "Two." is held at its first write
    ASSERT_TRUE(gate->waitHeld());
    MainLoop::main().runFor(0.3);  // the end of "One." arrives while "Two." is busy
    // The interrupted utterance must not be reported, and its late end must not be taken for the
    // end of "Two.".
    EXPECT_EQ(g_chatterboxDone, 1);
    gate->open();
    ASSERT_TRUE(serveUntil([&] { return g_chatterboxDone == 2; }));
    MainLoop::main().runFor(0.5);
    EXPECT_EQ(g_chatterboxDone, 2);
    EXPECT_TRUE(reader.words.empty());
    VeskP_ReleaseSpeaker(speaker);
}

TEST_F(Speech, StopInThePauseAndReleaseFromTheHostCallback) {
    BookReader reader({"First.", "Second.", "Third."});
    void* speaker = VeskP_CreateSpeaker(&reader);
    VeskP_Internal::SetSpeechRate(90);  // pauses of 1.2 s
    VeskP_StartSpeaker(speaker);
    ASSERT_TRUE(serveUntil([&] { return VeskP_GetSpeakerState(speaker) == kVeskP_SpeakerIdle; }));
    MainLoop::main().runFor(0.1);  // the end is handled: the pause timer runs
    VeskP_StopSpeaker(speaker);
    // 1.5 s outlasts the 1.2 s pause, so a timer that survived the stop would have asked for
    // "Second." by now.
    MainLoop::main().runFor(1.5);
    EXPECT_EQ(reader.asked.size(), 1u);  // the pause ended nothing
    VeskP_ReleaseSpeaker(speaker);

    // Free text needs no book, so a speaker may be made without a reader.
    void* chatter = VeskP_CreateSpeaker(nullptr);
    g_releaseInCallback = chatter;
    VeskP_SpeakText(chatter, "Bye.");
    ASSERT_TRUE(serveUntil([&] { return g_chatterboxDone == 1; }));
    EXPECT_EQ(g_releaseInCallback, nullptr);
    // A released handle is recognised and answers as a null one does.
    EXPECT_EQ(VeskP_GetSpeakerState(chatter), 0);  // released: no speaker
    MainLoop::main().runFor(0.2);
}

TEST_F(Speech, APausedOrBusySpeakerStartsNothingAtAnEnd) {
    auto gate = std::make_shared<GateSink>();
    QZPlatform::SpeechEngine::shared().setSink(gate);
    gate->close();
    BookReader reader({"One two three four five six seven eight nine ten.", "Next."});
    void* speaker = VeskP_CreateSpeaker(&reader);
    VeskP_StartSpeaker(speaker);
    // The pause below must land in the middle of the sentence, which only a held write makes
    // certain.
    ASSERT_TRUE(gate->waitHeld());
    EXPECT_EQ(VeskP_GetSpeakerState(speaker), kVeskP_SpeakerSpeaking);
    VeskP_PauseSpeaker(speaker);
    gate->open();
    ASSERT_TRUE(serveUntil([&] { return VeskP_GetSpeakerState(speaker) == kVeskP_SpeakerPaused; }));
    MainLoop::main().runFor(0.5);
    EXPECT_EQ(reader.asked.size(), 1u);
    VeskP_ResumeSpeaker(speaker);
    // Only after the resume can the sentence end and the next one be asked for.
    ASSERT_TRUE(serveUntil([&] { return reader.asked.size() == 2; }));
    VeskP_ReleaseSpeaker(speaker);
    MainLoop::main().runFor(0.3);  // events of a released speaker are dropped
}
