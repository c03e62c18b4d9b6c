// One entry of an open book's table of contents and one page of its page list.
#pragma once

#include <cstdint>
#include <string>

#include "Kit.h"

struct VeskU_BookLocationItem {
    VeskU_BookLocationItem();
    VeskU_BookLocationItem(int32_t level, const dpdoc::PagePosition& position,
                           const std::string& title, const std::string& location, int32_t index);

    // Position and title; level, location and index do not count.
    bool operator==(const VeskU_BookLocationItem& other) const;
    // The docExtras element of the entry.
    std::string ToXml() const;

    int32_t m_level;  // the kit's root is level 0
    dpdoc::PagePosition m_pagePosition;
    std::string m_title;
    std::string m_location;  // the kit's location string of the entry
    int32_t m_index;         // place in the flattened list
};

struct VeskU_PageInfo {
    VeskU_PageInfo(const std::string& pageName, int32_t pageNumber, const std::string& chapterName,
                   int32_t chapterNumber);

    std::string ToXml() const;

    std::string m_pageName;
    int32_t m_pageNumber;  // from 1
    std::string m_chapterName;
    int32_t m_chapterNumber;  // from 1; -1 for none
};
