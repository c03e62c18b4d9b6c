// A position in a book in either of two forms: the kit's page position (p, sp1, sp2) and the
// kit's location string. Either is made from the other through an open document of the book:
// the one given, or the document of the first reader that has the book open.
#pragma once

#include <string>

#include "Kit.h"

class VeskU_Document;

class VeskU_PagePositionEx : public dpdoc::PagePosition {
  public:
    // Neither form: p -1.0, sp1 0, sp2 0, no location string.
    VeskU_PagePositionEx();
    VeskU_PagePositionEx(const dpdoc::PagePosition& position, const std::string& ean,
                         const std::string& locationString);
    // Both forms of the location, with the document's EAN; p 0.0 (a numeric form) when either
    // is missing.
    VeskU_PagePositionEx(VeskU_Document* document, const dp::ref<dpdoc::Location>& location);

    // -1, 0 or 1: by the numbers when both have them, else by the kit's comparison of the
    // location strings; 0 when neither way works.
    int Compare(const VeskU_PagePositionEx& other, VeskU_Document* document) const;
    // The 0-based page index; -1 when it cannot be found.
    int GetPageIndex() const;
    // The string form, made first when needed (empty when it cannot be).
    std::string GetRmsdkLocationString(VeskU_Document* document);
    // The kit's location: from the string form, or from the numbers when there is no string or
    // it does not resolve here (another engine's); null when neither gives one.
    dp::ref<dpdoc::Location> GetRmsdkLocation(VeskU_Document* document) const;

    bool _IsNumeric() const;
    VeskU_Document* _FindDocument(VeskU_Document* document) const;
    bool _EnsureNumericForm(VeskU_Document* document);
    bool _EnsureStringForm(VeskU_Document* document);

    std::string m_ean;
    std::string m_locationString;
};
