/*
 * Turns a stored note or bookmark into the item an open book works with. One constructor places a
 * note from two given locations, while the one taking just the row reads the note's position-data
 * string. The offset accessors go through the note's position record, so the item keeps no copy of
 * those strings. The free functions classify a note by the prefix of its style and tally tags over
 * a list of notes.
 */
#include "VeskU_AnnotationItem.h"

#include "StringUtils.h"
#include "VeskU_GlueServices.h"
#include "VeskU_PositionData.h"

VeskU_AnnotationItem::VeskU_AnnotationItem() : QZClient::Annotation(std::string()) {}

VeskU_AnnotationItem::VeskU_AnnotationItem(const QZClient::Annotation& annotation,
                                           VeskU_Document* document,
                                           const dp::ref<dpdoc::Location>& start,
                                           const dp::ref<dpdoc::Location>& end)
    : QZClient::Annotation(annotation),
      m_startPosition(document, start),
      m_endPosition(document, end) {}

VeskU_AnnotationItem::VeskU_AnnotationItem(const QZClient::Annotation& annotation)
    : QZClient::Annotation(annotation) {
    // A note without a position-data string stands at zero, not unset.
    dpdoc::PagePosition start{0.0, 0, 0}, end{0.0, 0, 0};
    const std::string positionData = link().getName();
    // The same parse fills the page and chapter names, which stay empty for a note without the
    // string.
    if (!positionData.empty())
        VeskU_ParsePositionDataString(positionData, start, end, m_pageName, m_chapterName);
    // Assigning through the base type sets the numeric part alone; what the derived type adds
    // keeps its default.
    static_cast<dpdoc::PagePosition&>(m_startPosition) = start;
    static_cast<dpdoc::PagePosition&>(m_endPosition) = end;
}

std::string VeskU_AnnotationItem::getStartOffset() const {
    return position().getStartAbsOffset();
}

std::string VeskU_AnnotationItem::getEndOffset() const {
    return position().getEndAbsOffset();
}

void VeskU_AnnotationItem::setStartOffset(const std::string& offset) {
    position().getValue(QZClient::AnnotationPositionParams::startAbsOffset) = offset;
}

void VeskU_AnnotationItem::setEndOffset(const std::string& offset) {
    position().getValue(QZClient::AnnotationPositionParams::endAbsOffset) = offset;
}

VeskU_BookmarkItem::VeskU_BookmarkItem() : QZClient::Bookmark(std::string()) {}

VeskU_BookmarkItem::VeskU_BookmarkItem(const QZClient::Bookmark& bookmark)
    : QZClient::Bookmark(bookmark) {}

bool VeskU_IsSolidAnnotation(const VeskU_AnnotationItem& item) {
    return VeskU_DoesStringStartWithStringNoCase(item.getStyle(), "solid:");
}

bool VeskU_IsUnderlineAnnotation(const VeskU_AnnotationItem& item) {
    return VeskU_DoesStringStartWithStringNoCase(item.getStyle(), "underline:");
}

void VeskU_ExtractTagsFromAnnotations(const std::list<QZClient::Annotation>& annotations,
                                      std::map<std::string, int>& counts) {
    for (const QZClient::Annotation& annotation : annotations) {
        std::vector<std::string> pieces;
        QZUtil::Tokenize(annotation.getTags(), pieces, ",");
        // A tag seen for the first time starts from 0. Pieces are not trimmed, so "work, home"
        // counts "work" and " home".
        for (const std::string& piece : pieces) ++counts[piece];
    }
}
