/*
 * Joins a contributor's name parts into one display text: "Ann", "B." and "Lee" give "Ann B. Lee".
 */
#include "Contributor.h"

namespace QZClient {

std::string Contributor::getFullName() const {
    std::string name = getFirstName();
    // A first name that already ends in a blank gets no second one.
    if (!name.empty() && name.back() != ' ') {
        name += ' ';
    }
    std::string middle = getMiddleName();
    name += middle;
    if (!middle.empty()) {
        name += ' ';
    }
    name += getLastName();
    return name.empty() ? "Anonymous" : name;
}

}  // namespace QZClient
