// A note (or highlight) and a bookmark of an open book: a view of its stored row, plus what the
// open book computed for it (its place in its collection, its positions, names and boxes).
// Copies name the same row.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "Annotation.h"
#include "Bookmark.h"
#include "Kit.h"
#include "VeskU_BoundingBox.h"
#include "VeskU_PagePositionEx.h"

class VeskU_Document;

class VeskU_AnnotationItem : public QZClient::Annotation {
  public:
    // A new note with a fresh identifier.
    VeskU_AnnotationItem();
    // The row, placed at the two locations of the document.
    VeskU_AnnotationItem(const QZClient::Annotation& annotation, VeskU_Document* document,
                         const dp::ref<dpdoc::Location>& start,
                         const dp::ref<dpdoc::Location>& end);
    // The row, placed by its position-data string (zero positions when it has none).
    explicit VeskU_AnnotationItem(const QZClient::Annotation& annotation);

    // The location strings of the note's ends (its position record, made when missing).
    std::string getStartOffset() const;
    std::string getEndOffset() const;
    void setStartOffset(const std::string& offset);
    void setEndOffset(const std::string& offset);

    int32_t m_index = -1;
    uint32_t m_reserved = 0;
    std::vector<VeskU_BoundingBox> m_boundingBoxes;
    VeskU_PagePositionEx m_startPosition;
    VeskU_PagePositionEx m_endPosition;
    std::string m_pageName;
    std::string m_chapterName;
};

class VeskU_BookmarkItem : public QZClient::Bookmark {
  public:
    // A new bookmark with a fresh identifier.
    VeskU_BookmarkItem();
    explicit VeskU_BookmarkItem(const QZClient::Bookmark& bookmark);

    int32_t m_index = -1;
    uint32_t m_reserved = 0;
    VeskU_PagePositionEx m_position;
};

// The note's style begins with "solid:" / "underline:", letters in any case.
bool VeskU_IsSolidAnnotation(const VeskU_AnnotationItem& item);
bool VeskU_IsUnderlineAnnotation(const VeskU_AnnotationItem& item);
// Adds 1 to the count of each non-empty comma-separated piece of every annotation's tags,
// pieces taken as they are; counts add to what the map holds.
void VeskU_ExtractTagsFromAnnotations(const std::list<QZClient::Annotation>& annotations,
                                      std::map<std::string, int>& counts);
