// The one-time note position upgrade. Kept in a file of its own: programs that do not link the
// reading view supply their own.
#include "VeskU_NotePositionUpgrade.h"

#include <list>
#include <memory>

#include "Annotation.h"
#include "Librarian.h"
#include "NoteParams.h"
#include "RezaVadiz.h"
#include "RezaVadizAccount.h"
#include "RezaVadizNotes.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_PositionData.h"
#include "VeskU_Reader.h"

namespace {

// Reads as 0 until a run has finished and its notes were committed, then holds 1.
const char kUpgradedKey[] = "notesPositionDataUpgraded2";

// Accepts an empty pointer, so callers need not know whether the last open succeeded. The reader
// is closed before it is destroyed.
void closeReader(std::unique_ptr<VeskU_Reader>& reader) {
    if (!reader)
        return;
    reader->CloseReader();
    reader.reset();
}

// The note's position-data string from its two location strings; false when the book does not
// place them.
bool upgradeNote(VeskU_Reader& reader, const QZClient::Annotation& note) {
    const QZClient::AnnotationPosition position = note.position();
    const std::string startString = position.getStartAbsOffset();
    const std::string endString = position.getEndAbsOffset();
    if (startString.empty() || endString.empty())
        return false;
    dp::ref<dpdoc::Location> start = reader.getLocationFromBookmark(dp::String(startString));
    dp::ref<dpdoc::Location> end = reader.getLocationFromBookmark(dp::String(endString));
    // All the checks come before pass-through is switched on, so no early return can leave the
    // document in that mode.
    VeskU_Document* document = reader.GetDocument();
    if (!start || !end || !document)
        return false;
    document->SetPassThroughResources(true);
    dpdoc::PagePosition first{0, 0, 0}, last{0, 0, 0};
    {
        // The locations are kit objects and are read under the global lock. The scope ends here so
        // that the lock is not held during the document calls that follow.
        VeskU_GlobalLock lock;
        start->getPagePositionEx(&first);
        end->getPagePositionEx(&last);
    }
    const std::string pageName = document->GetPageName(first);
    VeskU_BookLocationItem chapter;
    document->GetTocInformationAtLocation(first, chapter);
    const QZClient::Link link = note.link();
    link.getValue(QZClient::LinkParams::name) = VeskU_UpdateOrCreatePositionDataString(
        link.getName(), first, last, pageName, chapter.m_title);
    document->SetPassThroughResources(false);
    // The references are dropped by hand while the lock is held. Left to the end of the function
    // they would be released after it, because the lock is declared later and so destroyed first.
    VeskU_GlobalLock lock;
    start = nullptr;
    end = nullptr;
    return true;
}

}  // namespace

void UpgradeNotePositionData(VeskU_ProgressCallback callback, void* context) {
    if (!VeskCC_IsSignedIn())
        return;
    // The flag counts only for calls with a callback; a call without one goes through the pending
    // notes again even when the flag is set.
    if (callback && VeskCC_GetNumericValueForKey<long>(kUpgradedKey, 0) != 0)
        return;
    std::list<QZClient::Annotation> notes;
    VeskCC_GetAnnotationsNotUpgradedYet(notes);
    const int count = static_cast<int>(notes.size());
    std::unique_ptr<VeskU_Reader> reader;
    std::string currentEan;
    int index = 0;
    for (const QZClient::Annotation& note : notes) {
        // Reported before any note is skipped, so the index advances for each one: 3 notes give 0,
        // 1 and 2, never 3.
        if (callback)
            callback(kProgressStatusEx_UpgradingNotePositions, ReturnCode(kReturnCode_OK, "", 0),
                     count, index, context);
        ++index;
        if (VeskU_IsPositionDataString(note.link().getName()))
            continue;
        const std::string ean = note.getEan();
        if (ean != currentEan) {
            // Remembered before the open is tried, so a book that fails is not tried again for the
            // notes directly after it; they are skipped while reader is null. One reader serves a
            // run of notes with the same EAN, so the order A, A, B, A opens A twice.
            currentEan = ean;
            closeReader(reader);
            reader.reset(new VeskU_Reader(nullptr, "", ean, false, "", false, true));
            if (reader->OpenProduct("") != kReturnCode_OK || !reader->AreBookAndReaderOpen())
                closeReader(reader);
        }
        if (reader)
            upgradeNote(*reader, note);
    }
    closeReader(reader);
    // The flag only once the notes are stored: a failed write leaves the upgrade to run again.
    ReturnCode committed(kReturnCode_OK, "", 0);
    // With no pending notes nothing is written, committed keeps its initial OK and the flag is
    // still set.
    if (count > 0) {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        committed = guard->commit(true);
    }
    if (committed == kReturnCode_OK)
        VeskCC_SetNumericValueForKey<long>(kUpgradedKey, 1);
}
