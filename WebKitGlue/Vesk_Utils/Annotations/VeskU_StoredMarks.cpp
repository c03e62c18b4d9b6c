/*
 * Reads a note's child records by way of the record links and writes a field only on a real
 * difference. The three readers ask childId for the first child's identifier and open the record
 * only when there is one, so reading a note that lacks it does not make it.
 */
#include "VeskU_StoredMarks.h"

#include "ObjectTypes.h"
#include "RecordLinks.h"

namespace VeskU_StoredMarks {

namespace {

std::string childId(const QZClient::Annotation& note, const std::string& field) {
    return QZClient::RecordLinks::FirstChild(QZClient::ObjectTypes::Annotation, note.GetID(),
                                             field);
}

}  // namespace

// The field can be const because assigning to it changes the stored value it stands for, not the
// object itself.
bool WriteIfChanged(const QZClient::QZValue& field, const std::string& text) {
    if (field.getString() == text)
        return false;
    field = text;
    return true;
}

std::string StartOffset(const QZClient::Annotation& note) {
    const std::string id = childId(note, QZClient::LinkFields::rmsdkPostion);
    return id.empty() ? std::string() : QZClient::AnnotationPosition(id).getStartAbsOffset();
}

std::string EndOffset(const QZClient::Annotation& note) {
    const std::string id = childId(note, QZClient::LinkFields::rmsdkPostion);
    return id.empty() ? std::string() : QZClient::AnnotationPosition(id).getEndAbsOffset();
}

std::string PositionDataString(const QZClient::Annotation& note) {
    const std::string id = childId(note, QZClient::LinkFields::link);
    return id.empty() ? std::string() : QZClient::Link(id).getName();
}

}  // namespace VeskU_StoredMarks
