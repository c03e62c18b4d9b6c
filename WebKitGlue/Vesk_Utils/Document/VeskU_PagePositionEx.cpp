/*
 * Converts a book position between page numbers and a location string on demand, and compares or
 * resolves positions held in either form. The _Ensure methods return at once when their form is
 * present; otherwise they find a document through _FindDocument and derive the missing form from
 * the other. Compare and GetRmsdkLocation do this on copies, so these const calls leave the object
 * unchanged, while GetRmsdkLocationString keeps the string it makes. Calls on the kit's locations
 * are made under the global lock.
 */
#include "VeskU_PagePositionEx.h"

#include <cmath>
#include <vector>

#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_GlueGlobals.h"

namespace {

int sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int pageIndexOf(double p) {
    // Casting a double to int is defined only when the result fits, so NaN, infinity and
    // magnitudes from 2147483647 up give -1 instead. A p of 12.7 gives 12.
    return std::isfinite(p) && std::fabs(p) < 2147483647.0 ? static_cast<int>(std::trunc(p)) : -1;
}

}  // namespace

VeskU_PagePositionEx::VeskU_PagePositionEx() : dpdoc::PagePosition{-1.0, 0, 0} {}

VeskU_PagePositionEx::VeskU_PagePositionEx(const dpdoc::PagePosition& position,
                                           const std::string& ean,
                                           const std::string& locationString)
    : dpdoc::PagePosition(position), m_ean(ean), m_locationString(locationString) {}

VeskU_PagePositionEx::VeskU_PagePositionEx(VeskU_Document* document,
                                           const dp::ref<dpdoc::Location>& location)
    : dpdoc::PagePosition{0.0, 0, 0} {
    if (!document || !location)
        return;
    VeskU_GlobalLock lock;
    location->getPagePositionEx(this);
    m_ean = document->GetEan();
    m_locationString = location->getBookmark().str();
}

bool VeskU_PagePositionEx::_IsNumeric() const {
    // Only the exact triple -1.0, 0, 0 means that there are no numbers; p -1.0 with sp1 5 still
    // counts as numeric.
    return !(p == -1.0 && sp1 == 0 && sp2 == 0);
}

VeskU_Document* VeskU_PagePositionEx::_FindDocument(VeskU_Document* document) const {
    if (document)
        return document;
    if (m_ean.empty())
        return nullptr;
    std::vector<VeskU_IDocumentReader*> readers;
    VeskU_DocumentManager::GetReadersForEan(m_ean, readers, true);
    for (VeskU_IDocumentReader* reader : readers) {
        // The first non-null reader ends the search whatever document it returns, so callers still
        // check the result for null.
        if (reader)
            return reader->GetDocument();
    }
    return nullptr;
}

bool VeskU_PagePositionEx::_EnsureNumericForm(VeskU_Document* document) {
    if (_IsNumeric())
        return true;
    // Without a string there is nothing to convert, so the search for a reader is skipped.
    VeskU_Document* found = m_locationString.empty() ? nullptr : _FindDocument(document);
    if (!found)
        return false;
    dp::ref<dpdoc::Location> location = found->getLocationFromBookmark(m_locationString);
    if (!location)
        return false;
    VeskU_GlobalLock lock;
    // This object is itself a PagePosition, so the kit writes p, sp1 and sp2 straight into it.
    location->getPagePositionEx(this);
    return true;
}

bool VeskU_PagePositionEx::_EnsureStringForm(VeskU_Document* document) {
    if (!m_locationString.empty())
        return true;
    VeskU_Document* found = _IsNumeric() ? _FindDocument(document) : nullptr;
    if (!found || !found->GetDpDoc())
        return false;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> location = found->GetDpDoc()->getLocationFromPagePositionEx(*this);
    if (!location)
        return false;
    dp::String bookmark = location->getBookmark();
    if (bookmark.isNull())
        return false;
    m_locationString = bookmark.str();
    return true;
}

int VeskU_PagePositionEx::Compare(const VeskU_PagePositionEx& other,
                                  VeskU_Document* document) const {
    VeskU_PagePositionEx a(*this), b(other);
    // Numbers decide in the order p, sp1, sp2: (3.5, 0, 7) against (3.5, 0, 9) ties twice and
    // gives -1 on sp2.
    if (a._EnsureNumericForm(document) && b._EnsureNumericForm(document)) {
        if (a.p < b.p)
            return -1;
        if (a.p > b.p)
            return 1;
        if (a.p != b.p)  // not comparable (NaN)
            return b.p > a.p ? -1 : 1;
        if (a.sp1 != b.sp1)
            return a.sp1 < b.sp1 ? -1 : 1;
        if (a.sp2 != b.sp2)
            return a.sp2 < b.sp2 ? -1 : 1;
        return 0;
    }
    // One document serves both strings; when none is given, it is looked up by this position's
    // EAN, not the other's.
    VeskU_Document* found = a._FindDocument(document);
    if (!found || !a._EnsureStringForm(found) || !b._EnsureStringForm(found))
        return 0;
    return sign(found->CompareLocationStrings(a.m_locationString, b.m_locationString));
}

int VeskU_PagePositionEx::GetPageIndex() const {
    if (_IsNumeric())
        return pageIndexOf(p);
    VeskU_Document* found = _FindDocument(nullptr);
    if (!found || m_locationString.empty())
        return -1;
    dp::ref<dpdoc::Location> location = found->getLocationFromBookmark(m_locationString);
    if (!location)
        return -1;
    VeskU_GlobalLock lock;
    return pageIndexOf(location->getPagePosition());
}

std::string VeskU_PagePositionEx::GetRmsdkLocationString(VeskU_Document* document) {
    // The result can be ignored: after a failure m_locationString is still empty, and that is what
    // the caller gets.
    _EnsureStringForm(document);
    return m_locationString;
}

dp::ref<dpdoc::Location> VeskU_PagePositionEx::GetRmsdkLocation(VeskU_Document* document) const {
    VeskU_Document* found = _FindDocument(document);
    if (!found || !found->GetDpDoc())
        return nullptr;
    if (!m_locationString.empty()) {
        dp::ref<dpdoc::Location> location = found->getLocationFromBookmark(m_locationString);
        // A string of another engine does not resolve here; the numbers still place it.
        if (location || !_IsNumeric())
            return location;
    }
    VeskU_PagePositionEx numeric(*this);
    // Reached when the string is empty, or when it did not resolve but numbers exist. With neither
    // form this fails and the result is null.
    if (!numeric._EnsureNumericForm(found))
        return nullptr;
    VeskU_GlobalLock lock;
    return found->GetDpDoc()->getLocationFromPagePositionEx(numeric);
}
