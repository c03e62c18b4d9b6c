// Read-aloud: the book's text between two locations cut into sentences for the speaker, with
// the place of each fragment so that the word being spoken can be lit; the sentences spoken
// and skipped kept for moving back and forth; starting, pausing, skipping and stopping.
#include "VeskP_Speech.h"
#include "VeskP_Text.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"

namespace {

// Words joined, numbers joined, soft hyphens dropped; white space and punctuation come as
// fragments of their own.
const unsigned int kSentenceIteratorFlags =
    dpdoc::CI_JOIN_ALPHA | dpdoc::CI_JOIN_NUMERIC | dpdoc::CI_IGNORE_SOFT_HYPHEN;
const uint64_t kSpokenWordBudget = 10000000;

// An empty text counts as white space too, as nothing in it differs from the four characters.
bool onlyWhiteSpace(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// a lies before b (under the kit lock).
bool before(const dp::ref<dpdoc::Location>& a, const dp::ref<dpdoc::Location>& b) {
    // The comparison is strict, so equal places are not before each other. Both locations must be
    // non-null, which the callers check first.
    VeskU_GlobalLock lock;
    return a->compare(b) < 0;
}

}  // namespace

// ---- the sentence source ----

bool VeskU_Reader::fragmentEndsSentence(const std::string& fragment, bool fragmentRead) const {
    // The mark has to be the whole fragment; one inside a longer fragment ends nothing.
    if (!fragmentRead)
        return false;
    return fragment == "." || fragment == ";" || fragment == ":" || fragment == "!" ||
           fragment == "?";
}

// Standing exactly on the end is not yet past it, and without an end or a read position the answer
// is false.
bool VeskU_Reader::speechPastEnd() const {
    return m_pSpeechEnd && m_pReadPosition && before(m_pSpeechEnd, m_pReadPosition);
}

// A count of 0 repeats the current sentence. Otherwise the current one goes onto the previous
// stack, and the next one comes from the sentences stepped back over or, when there are none, from
// the content iterator. An empty answer means there is nothing to speak.
std::string VeskU_Reader::getNextSentenceToSpeak(int count) {
    std::string result;
    // Everything but the tail; returns to it early.
    [&] {
        if (!m_bSpeechActive || !m_pSpeechStart)
            return;
        if (count == 0 && !m_currentSentence.strText.empty()) {
            result = m_currentSentence.strText;
            return;
        }
        if (count != 0 && !m_currentSentence.strText.empty())
            m_previousSentences.push(m_currentSentence);
        if (!m_nextSentences.empty()) {
            m_currentSentence = m_nextSentences.top();
            m_nextSentences.pop();
            result = m_currentSentence.strText;
            return;
        }
        if (!m_pContentIterator) {
            VeskU_GlobalLock lock;
            if (m_pDocument)
                m_pContentIterator =
                    m_pDocument->getContentIterator(dpdoc::CV_TEXT, m_pSpeechStart);
            if (!m_pContentIterator)
                return;
        }
        if (m_pSpeechEnd && m_pSentenceStart && before(m_pSpeechEnd, m_pSentenceStart)) {
            m_bSpeechEndReached = true;
            return;
        }
        std::string lastFragment;
        bool fragmentRead = false;
        bool exhausted = false;
        for (int pass = 0; pass < count && !exhausted; ++pass) {
            m_currentSentence.clear();
            m_bSpeechActive = false;
            if (speechPastEnd()) {
                m_bSpeechEndReached = true;
                break;
            }
            {
                VeskU_GlobalLock lock;
                dp::ref<dpdoc::Location> here = m_pContentIterator->getCurrentPosition();
                // All four places start out at the iterator's position; the loop below then moves
                // the fragment's two ends and the read position, while the sentence start stays.
                m_pSentenceStart = m_pDocument->CopyLocation(here);
                m_pFragmentEnd = m_pDocument->CopyLocation(here);
                m_pFragmentStart = m_pDocument->CopyLocation(here);
                m_pReadPosition = m_pDocument->CopyLocation(here);
            }
            while (!fragmentEndsSentence(lastFragment, fragmentRead)) {
                // Tested before each fragment, so in page mode the fragment that crosses the
                // screen's end is still spoken whole and the sentence stops after it.
                if (speechPastEnd()) {
                    m_bSpeechEndReached = true;
                    break;
                }
                // Taken before the iterator moves on, as this is the place the fragment is later
                // lit from.
                m_pFragmentStart = m_pReadPosition;
                std::string fragment;
                {
                    VeskU_GlobalLock lock;
                    fragment = m_pContentIterator->next(kSentenceIteratorFlags).str();
                    dp::ref<dpdoc::Location> here = m_pContentIterator->getCurrentPosition();
                    m_pFragmentEnd = m_pDocument->CopyLocation(here);
                    m_pReadPosition = m_pDocument->CopyLocation(here);
                }
                if (!m_bSpeechPageMode && speechPastEnd()) {
                    // A selection ends where it ends, inside a word too.
                    m_bSpeechEndReached = true;
                    // The fragment is read again, cut at the selection's end: a selection that
                    // stops after the fourth letter of "wonderful" yields "wond". If nothing is
                    // left before the end, the empty fragment finishes the reading below.
                    fragment.clear();
                    m_pDocument->GetUtf8TextBetweenLocations(m_pFragmentStart, m_pSpeechEnd,
                                                             fragment, 0);
                }
                if (fragment.empty()) {
                    m_bSpeechActive = false;
                    result = m_currentSentence.strText;
                    fragmentRead = true;
                    exhausted = true;
                    break;
                }
                lastFragment = fragment;
                // Stores the fragment's place along with its text; WillSpeakWord looks it up by
                // the byte offset in the sentence.
                m_currentSentence.appendWord(fragment, m_pFragmentStart);
                fragmentRead = true;
            }
            // A sentence otherwise closes with a mark, so only the rest at the end of the text can
            // be all white space. Clearing it turns that rest into an empty answer.
            if (onlyWhiteSpace(m_currentSentence.strText))
                m_currentSentence.clear();
            result = m_currentSentence.strText;
        }
        // The last sentence is still returned, but with the flag off the next call gives an empty
        // answer at its first check, and that one reports the screen's end.
        if (speechPastEnd()) {
            m_bSpeechEndReached = true;
            m_bSpeechActive = false;
        } else {
            m_bSpeechActive = true;
        }
    }();
    // Reached from the early returns as well, so each empty answer after the end queues another
    // OnScreenEnd. It is queued, not called from inside the request for text.
    if (m_bSpeechPageMode && m_bSpeechEndReached && result.empty())
        ScheduleOperation(0, &VeskU_Reader::OnScreenEnd, nullptr, false);
    return result;
}

// Works on the two stacks alone, without the iterator. With A and B spoken and C current, a count
// of 2 makes A current and leaves B on top of C for the way forward. Running out of previous
// sentences leaves the current one empty.
std::string VeskU_Reader::getPreviousSentenceToSpeak(int count) {
    if (!m_bSpeechActive)
        return std::string();
    for (int i = 0; i < count; ++i) {
        if (!m_currentSentence.strText.empty())
            m_nextSentences.push(m_currentSentence);
        if (m_previousSentences.empty()) {
            m_currentSentence.clear();
            break;
        }
        m_currentSentence = m_previousSentences.top();
        m_previousSentences.pop();
    }
    return m_currentSentence.strText;
}

// Releases the iterator by hand, since it is a plain pointer, and forgets both stacks. The active
// and page mode flags are left to the caller.
void VeskU_Reader::ResetSpeechIteratorState() {
    VeskU_GlobalLock lock;
    if (m_pContentIterator) {
        m_pContentIterator->release();
        m_pContentIterator = nullptr;
    }
    m_pSpeechStart = nullptr;
    m_pSpeechEnd = nullptr;
    m_pSentenceStart = nullptr;
    m_pFragmentEnd = nullptr;
    m_pFragmentStart = nullptr;
    m_pReadPosition = nullptr;
    m_currentSentence.clear();
    while (!m_previousSentences.empty()) m_previousSentences.pop();
    while (!m_nextSentences.empty()) m_nextSentences.pop();
    m_bSpeechEndReached = false;
}

// ---- control ----

void* VeskU_Reader::speaker() {
    // Created at the first request and then kept, so even asking for the state makes a speaker.
    if (!m_pSpeaker)
        m_pSpeaker = VeskP_CreateSpeaker(this);
    return m_pSpeaker;
}

void* VeskU_Reader::getSpeakerInstance() {
    return speaker();
}

int VeskU_Reader::GetSpeakingState() {
    void* handle = speaker();
    return handle ? VeskP_GetSpeakerState(handle) : kVeskP_SpeakerNone;
}

void VeskU_Reader::StartSpeakingTextBetweelLocations(dp::ref<dpdoc::Location>& start,
                                                     dp::ref<dpdoc::Location>& end, bool pageMode) {
    if (!m_pDocument || !start || !end)
        return;
    // The arguments may be this view's own fields, which stopping clears.
    const dp::ref<dpdoc::Location> first = start, last = end;
    // Stopping resets the whole speech state, so the new range can only be stored after it.
    StopSpeaking();
    m_bSpeechActive = false;
    m_bSpeechPageMode = pageMode;
    ResetSpeechIteratorState();
    m_pSpeechStart = first;
    m_pSpeechEnd = last;
    m_pFragmentStart = m_pDocument->CopyLocation(first);
    void* handle = speaker();
    if (!handle)
        return;
    // Has to be set before the speaker starts, because getNextSentenceToSpeak gives nothing while
    // it is off.
    m_bSpeechActive = true;
    VeskP_StartSpeaker(handle);
}

void VeskU_Reader::StartSpeakingPage() {
    if (!loaded())
        return;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
    dp::ref<dpdoc::Location> end = m_pRenderer->getScreenEnd();
    StartSpeakingTextBetweelLocations(beginning, end, true);
}

void VeskU_Reader::StartSpeakingSelection() {
    if (!loaded())
        return;
    dp::ref<dpdoc::Location> start, end;
    if (GetSelection(&start, &end))
        StartSpeakingTextBetweelLocations(start, end, false);
}

// Speaks from the given place to the end of the current screen in page mode. A position that
// yields no location is refused by the call at the end.
void VeskU_Reader::StartSpeakingFromLocation(const VeskU_PagePositionEx& position) {
    if (!loaded())
        return;
    dp::ref<dpdoc::Location> start, end;
    {
        VeskU_GlobalLock lock;
        start = position.GetRmsdkLocation(m_pDocument);
        end = m_pRenderer->getScreenEnd();
    }
    StartSpeakingTextBetweelLocations(start, end, true);
}

void VeskU_Reader::StopSpeaking() {
    if (!m_pDocument)
        return;
    m_bSpeechActive = false;
    // Passes the field itself and not speaker(), so stopping a view that never spoke creates no
    // speaker.
    VeskP_StopSpeaker(m_pSpeaker);
    ResetSpeechIteratorState();
    FindSelectionClear();
    InvalidateAndRedrawWebKitArea(true);
}

void VeskU_Reader::PauseSpeaking() {
    if (!m_pDocument)
        return;
    // Turns off the supply of sentences but keeps the iterator, range and stacks, which is what
    // lets ContinueSpeaking go on from here.
    m_bSpeechActive = false;
    VeskP_PauseSpeaker(speaker());
}

void VeskU_Reader::ContinueSpeaking() {
    if (!m_pDocument)
        return;
    m_bSpeechActive = true;
    VeskP_ResumeSpeaker(speaker());
}

void VeskU_Reader::SkipSpeakingBackward(int count) {
    if (!m_pDocument || !m_bSpeechActive || !m_pSpeechStart || !m_pSpeechEnd)
        return;
    void* handle = speaker();
    if (!handle)
        return;
    m_bSpeechActive = true;
    // The returned text is not needed: the sentence moved to is now the current one, and a request
    // with count 0 gives it out.
    getPreviousSentenceToSpeak(count);
    VeskP_StartSpeaker(handle);
}

void VeskU_Reader::SkipSpeakingForward(int count) {
    if (!m_pDocument || !m_bSpeechActive || !m_pSpeechStart || !m_pSpeechEnd)
        return;
    void* handle = speaker();
    if (!handle)
        return;
    m_bSpeechActive = true;
    getNextSentenceToSpeak(count);
    VeskP_StartSpeaker(handle);
}

// Start and length count wide characters, while the fragment places are keyed by UTF-8 bytes, so
// the text before the word is converted back to get the key. In "Café noir" the second word starts
// at character 5 but at byte 6.
void VeskU_Reader::WillSpeakWord(unsigned long start, unsigned long length) {
    if (!loaded())
        return;
    const std::wstring sentence = VeskP_Utf8ToWide(m_currentSentence.strText.c_str());
    // The length is compared with what remains after start, because adding the two could overflow.
    if (start > sentence.size() || length > sentence.size() - start)
        return;
    const std::string prefix = VeskP_WideToUtf8(sentence.substr(0, start).c_str());
    const std::string word = VeskP_WideToUtf8(sentence.substr(start, length).c_str());
    // Only a word that begins where a fragment began has a place in the book.
    auto found = m_currentSentence.locations.find(static_cast<unsigned long>(prefix.size()));
    dp::ref<dpdoc::Location> location;
    if (found != m_currentSentence.locations.end())
        location = found->second;
    dp::ref<dpdoc::Location> screenEnd;
    {
        VeskU_GlobalLock lock;
        screenEnd = m_pRenderer->getScreenEnd();
    }
    if (word.empty() || !location || !screenEnd)
        return;
    dpdoc::Range range;
    bool matched;
    {
        VeskU_GlobalLock lock;
        matched = m_pDocument->findText(location, screenEnd, dpdoc::SF_MATCH_CASE, dp::String(word),
                                        &range, kSpokenWordBudget);
    }
    if (!matched || !range.end)
        return;
    // Clearing comes only after a match, so one word is lit at a time and a word that is not found
    // leaves the former one lit.
    FindSelectionClear();
    AddFindSelection(location, range.end, g_HTMLDefaultFindHighlightColor);
    if (m_pReaderProvider)
        m_pReaderProvider->OnWordHighlighted(m_findSelectionBoxes);
}
