// Reading and writing the stored forms of notes and bookmarks without changing what need not
// change: a child record is read without being made, and a synced field is written only when
// its value differs (every write marks the row and its ancestors for synchronisation).
#pragma once

#include <string>

#include "Annotation.h"
#include "QZValue.h"

namespace VeskU_StoredMarks {

// Writes the text when the field holds another; true when it wrote.
bool WriteIfChanged(const QZClient::QZValue& field, const std::string& text);

// The note's location strings and position-data string as stored; empty when the record that
// holds them does not exist (it is not made).
std::string StartOffset(const QZClient::Annotation& note);
std::string EndOffset(const QZClient::Annotation& note);
std::string PositionDataString(const QZClient::Annotation& note);

}  // namespace VeskU_StoredMarks
