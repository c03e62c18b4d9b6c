/*
 * Reads text aloud through the shared speech engine. Starting a speaker fetches a sentence from
 * its reader and queues it; the engine's events are posted to the main loop, where the end of a
 * sentence sets a pause timer, and the timer fetches the next sentence until an empty one ends the
 * reading. s_mutex guards the speakers, but is released before the reader or the host is called.
 * Code that takes it again must look the speaker up by id, as it may have been released, stopped
 * or changed meanwhile.
 */
#include "VeskP_Speech.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "MainLoop.h"
#include "SpeechEngine.h"
#include "VeskP_Log.h"

using QZPlatform::MainLoop;
using QZPlatform::SpeechEngine;
using QZPlatform::SpeechEvent;

namespace {

// One speaker. The engine's events reach it on the main loop, by id, so a speaker released
// meanwhile simply never hears them.
struct Speaker {
    std::uint64_t id = 0;
    VeskP_SpeechReader* reader = nullptr;
    // True from the start until a stop or the end of the text. A timer or sentence that comes late
    // checks it and does nothing.
    bool reading = false;
    std::string lastSentence;
    // Stays set after the utterance has ended; whether it still speaks is asked of the engine in
    // stateOf. 0 before the first one.
    std::uint64_t utterance = 0;
    MainLoop::TimerId pauseTimer = 0;
};

std::recursive_mutex s_mutex;  // the registry and every speaker's fields
std::map<std::uint64_t, Speaker*> s_speakers;
// Starts at 1 because the id doubles as the handle, and a null handle means no speaker.
std::uint64_t s_nextId = 1;

// Call with s_mutex held, and use the pointer only as long as it is held.
Speaker* find(std::uint64_t id) {
    auto it = s_speakers.find(id);
    return it == s_speakers.end() ? nullptr : it->second;
}

bool endsWith(const std::string& text, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

int stateOf(const Speaker* s) {
    switch (SpeechEngine::shared().status(s->utterance)) {
        case SpeechEngine::Status::Queued:
        case SpeechEngine::Status::Speaking:
            return kVeskP_SpeakerSpeaking;
        case SpeechEngine::Status::Paused:
            return kVeskP_SpeakerPaused;
        case SpeechEngine::Status::None:
            break;
    }
    return kVeskP_SpeakerIdle;
}

void onEvent(std::uint64_t speakerId, const SpeechEvent& event);

// Queues the text for the speaker, ending what it said before (lock held).
void say(Speaker* s, const std::string& text) {
    if (s->utterance) {
        SpeechEngine::shared().stop(s->utterance);
    }
    std::uint64_t id = s->id;
    // The callback captures the id, not the pointer, and only posts to the main loop. It therefore
    // takes no speaker lock in the engine's callback.
    s->utterance = SpeechEngine::shared().speak(text, [id](const SpeechEvent& event) {
        MainLoop::main().post([id, event] { onEvent(id, event); });
    });
}

// Lock held. The pending pause is cancelled too, else its timer would outlive the reading it
// belongs to.
void stopSpeaking(Speaker* s) {
    s->reading = false;
    s->lastSentence.clear();
    if (s->pauseTimer) {
        MainLoop::main().cancelTimer(s->pauseTimer);
        s->pauseTimer = 0;
    }
    if (s->utterance) {
        SpeechEngine::shared().stop(s->utterance);
    }
}

// The reader is asked without the speakers' lock: it takes the kit's lock, and the host may
// come back into this layer from there.
void speakNextSentence(std::uint64_t id) {
    VeskP_SpeechReader* reader;
    {
        std::lock_guard<std::recursive_mutex> lock(s_mutex);
        Speaker* s = find(id);
        if (!s || !s->reader || !s->reading) {
            return;
        }
        reader = s->reader;
    }
    std::string sentence = reader->getNextSentenceToSpeak(1);
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    Speaker* s = find(id);
    // The lock was open while the reader worked. If the speaker was stopped, released or given a
    // free text in that time, the fetched sentence is dropped.
    if (!s || !s->reading || s->reader != reader) {
        return;
    }
    s->lastSentence = sentence;
    if (sentence.empty()) {
        stopSpeaking(s);
    } else {
        say(s, sentence);
    }
}

void onEvent(std::uint64_t speakerId, const SpeechEvent& event) {
    std::unique_lock<std::recursive_mutex> lock(s_mutex);
    Speaker* s = find(speakerId);
    if (!s) {
        return;  // released
    }
    if (event.kind == SpeechEvent::Kind::Word) {
        VeskP_SpeechReader* reader = s->reader;
        // A word of an utterance that has since been replaced is not reported, as its range would
        // refer to another sentence.
        if (reader && event.utterance == s->utterance) {
            lock.unlock();
            reader->WillSpeakWord(event.location, event.length);
        }
        return;
    }
    if (stateOf(s) != kVeskP_SpeakerIdle) {
        return;  // something newer is speaking or held: this end starts nothing
    }
    if (!s->reader) {
        lock.unlock();
        VeskUI_OnChatterboxDoneSpeaking();  // last: the host may release the speaker here
        return;
    }
    float pause = VeskP_Internal::PauseAfterSentence(
        s->lastSentence, static_cast<float>(SpeechEngine::shared().rate()));
    // Keeps at most one pause per speaker, so two end events in a row do not fetch two sentences.
    if (s->pauseTimer) {
        MainLoop::main().cancelTimer(s->pauseTimer);
    }
    s->pauseTimer = MainLoop::main().oneShot(pause, [speakerId] {
        {
            std::lock_guard<std::recursive_mutex> inner(s_mutex);
            Speaker* again = find(speakerId);
            if (!again) {
                return;
            }
            // The timer has fired, so its id is forgotten; a later stop must not cancel by a spent
            // id.
            again->pauseTimer = 0;
        }
        // Outside the inner block on purpose: speakNextSentence calls the reader, which must
        // happen without the lock.
        speakNextSentence(speakerId);
    });
}

Speaker* lookup(void* handle) {
    if (!handle) {
        return nullptr;
    }
    return find(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace

namespace VeskP_Internal {

float PauseAfterSentence(const std::string& sentence, float wordsPerMinute) {
    // At 180 words per minute the base is 1, giving 0.6 or 0.2 after a title; at 360 it is 0.5,
    // giving 0.3 or 0.1. A rate of zero or less counts as 180.
    float base = 180.0f / (wordsPerMinute > 0 ? wordsPerMinute : 180.0f);
    bool title =
        endsWith(sentence, "Mr.") || endsWith(sentence, "Mrs.") || endsWith(sentence, "Dr.");
    return static_cast<float>(static_cast<double>(base) * (title ? 0.2 : 0.6));
}

void SetSpeechRate(int wordsPerMinute) {
    SpeechEngine::shared().setRate(wordsPerMinute);
}

}  // namespace VeskP_Internal

void* VeskP_CreateSpeaker(VeskP_SpeechReader* reader) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    auto* s = new Speaker();
    s->id = s_nextId++;
    s->reader = reader;
    s_speakers[s->id] = s;
    // The handle is the speaker's id, so a stale handle finds nothing instead of freed memory.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(s->id));
}

void VeskP_ReleaseSpeaker(void* handle) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    Speaker* s = lookup(handle);
    if (!s) {
        return;
    }
    // Ends the speech and the timer before the speaker is deleted. Events already posted carry the
    // id and find nothing.
    stopSpeaking(s);
    s_speakers.erase(s->id);
    delete s;
}

void VeskP_StartSpeaker(void* handle) {
    std::uint64_t id;
    {
        std::lock_guard<std::recursive_mutex> lock(s_mutex);
        Speaker* s = lookup(handle);
        if (!s) {
            return;
        }
        s->reading = true;
        id = s->id;
    }
    // Called after the lock's block has closed, for the reader's sake. On a speaker that is
    // already speaking, the new sentence replaces the current one.
    speakNextSentence(id);
}

void VeskP_StopSpeaker(void* handle) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    if (Speaker* s = lookup(handle)) {
        stopSpeaking(s);
    }
}

void VeskP_PauseSpeaker(void* handle) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    if (Speaker* s = lookup(handle)) {
        SpeechEngine::shared().pause(s->utterance);
    }
}

void VeskP_ResumeSpeaker(void* handle) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    if (Speaker* s = lookup(handle)) {
        SpeechEngine::shared().resume(s->utterance);
    }
}

int VeskP_GetSpeakerState(void* handle) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    Speaker* s = lookup(handle);
    // A stale handle gives the same answer as a null one.
    return s ? stateOf(s) : kVeskP_SpeakerNone;
}

void VeskP_SpeakText(void* handle, const std::string& text) {
    // An empty text is ignored altogether: what is being said goes on, and the speaker keeps its
    // reader.
    if (!handle || text.empty()) {
        return;
    }
    VeskP_Internal::GuardedVoid([&] {
        std::lock_guard<std::recursive_mutex> lock(s_mutex);
        Speaker* s = lookup(handle);
        if (!s) {
            return;
        }
        s->reader = nullptr;  // a free-text speaker from now on
        if (s->pauseTimer) {
            MainLoop::main().cancelTimer(s->pauseTimer);
            s->pauseTimer = 0;
        }
        say(s, text);
    });
}

bool VeskP_IsSpeechSupported() {
    return true;
}

void VeskP_OpenSpeechSettings(void*) {
    // The desktop has no speech settings panel to open; the engine's rate is a setting here.
    VeskP_NSLog("VeskP_OpenSpeechSettings: no speech settings panel on this system");
}
