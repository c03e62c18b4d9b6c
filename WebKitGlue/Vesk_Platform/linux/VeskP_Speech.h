// Read-aloud: a speaker reads a book sentence by sentence through the speech engine, asks its
// reader for each next sentence, tells it which word comes next, and pauses between sentences
// for a time that depends on the speaking rate; or it speaks one free text and then tells the
// host. Handles are opaque; null handles do nothing (the state of null is 0).
#pragma once

#include <string>

// What a speaker needs of the reader whose book it reads (the reader glue implements it).
class VeskP_SpeechReader {
  public:
    virtual ~VeskP_SpeechReader() = default;
    // The next `count` sentences (UTF-8), going on from the last call; empty at the end.
    virtual std::string getNextSentenceToSpeak(int count) = 0;
    // The word about to be spoken: its range, in code points, within the sentence.
    virtual void WillSpeakWord(unsigned long location, unsigned long length) = 0;
};

// Supplied by each program: a speaker without a reader finished an utterance.
void VeskUI_OnChatterboxDoneSpeaking();

// 0: no speaker; 1: speaking; 2: idle; 3: paused.
enum {
    kVeskP_SpeakerNone = 0,
    kVeskP_SpeakerSpeaking = 1,
    kVeskP_SpeakerIdle = 2,
    kVeskP_SpeakerPaused = 3
};

void* VeskP_CreateSpeaker(VeskP_SpeechReader* reader);
void VeskP_ReleaseSpeaker(void* speaker);
// Reading on, and the first sentence asked for and queued on the caller's thread.
void VeskP_StartSpeaker(void* speaker);
void VeskP_StopSpeaker(void* speaker);
void VeskP_PauseSpeaker(void* speaker);  // at the next word
void VeskP_ResumeSpeaker(void* speaker);
int VeskP_GetSpeakerState(void* speaker);
// Speaks a free text; the speaker leaves its reader for good.
void VeskP_SpeakText(void* speaker, const std::string& text);
bool VeskP_IsSpeechSupported();
void VeskP_OpenSpeechSettings(void* speaker);

namespace VeskP_Internal {
// The pause after a sentence at a rate: 180/rate times 0.2 after "Mr.", "Mrs." or "Dr.", else
// times 0.6.
float PauseAfterSentence(const std::string& sentence, float wordsPerMinute);
void SetSpeechRate(int wordsPerMinute);
}  // namespace VeskP_Internal
