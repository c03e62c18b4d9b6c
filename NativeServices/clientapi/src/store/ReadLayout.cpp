/*
 * Finds a column by binary search through order, whose indices must already be sorted by
 * SQLText::NameLess, since nothing here sorts or checks them.
 */
#include "ReadLayout.h"

#include <algorithm>

#include "SQLText.h"

namespace QZInternal {

int ReadLayout::find(const std::string& name) const {
    SQLText::NameLess less;
    auto found = std::lower_bound(order.begin(), order.end(), name,
                                  [this, &less](int column, const std::string& n) {
                                      return less(names[static_cast<size_t>(column)], n);
                                  });
    // lower_bound gives the first name not less than the wanted one; the reverse comparison then
    // rejects a greater name.
    if (found == order.end() || less(name, names[static_cast<size_t>(*found)])) {
        return -1;
    }
    return *found;
}

}  // namespace QZInternal
