/*
 * Builds the search's notes from the annotations of one product, taking each range out of the name
 * of the annotation's first link.
 */
#include "VeskU_SearchNotes.h"

#include <list>

#include "Annotation.h"
#include "ObjectTypes.h"
#include "Product.h"
#include "RecordLinks.h"
#include "VeskU_PositionData.h"

bool VeskU_ReadSearchNotes(const std::string& ean, std::vector<QzIndexer::SearchNote>& notes) {
    std::list<QZClient::Annotation> annotations;
    // Nothing has been appended when this fails.
    if (QZClient::Product(ean).getAnnotations(annotations) != kReturnCode_OK)
        return false;
    for (const QZClient::Annotation& annotation : annotations) {
        QzIndexer::SearchNote note;
        // Start and end stay at p -1 unless a link is found below.
        note.start = dpdoc::PagePosition{-1.0, 0, 0};
        note.end = note.start;
        note.style = annotation.getStyle();
        const std::string link = QZClient::RecordLinks::FirstChild(
            QZClient::ObjectTypes::Annotation, annotation.GetID(), QZClient::LinkFields::link);
        if (!link.empty()) {
            std::string page, chapter;
            VeskU_ParsePositionDataString(QZClient::Link(link).getName(), note.start, note.end,
                                          page, chapter);
        }
        // Appended without clearing, so notes already in the caller's vector stay in front.
        notes.push_back(note);
    }
    return true;
}
