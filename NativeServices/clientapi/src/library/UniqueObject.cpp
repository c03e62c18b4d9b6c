/*
 * Settles a view's identifier and reads its row's field names under the librarian lock.
 */
#include "UniqueObject.h"

#include "IDGen.h"
#include "Librarian.h"

namespace QZClient {

UniqueObject::UniqueObject(const std::string& id) : m_id(id.empty() ? idGen.GetID() : id) {}

std::set<std::string> UniqueObject::getKeys() const {
    // Held until the returned set is built.
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    QZInternal::Librarian& lib = guard;
    return lib[m_tableName][m_id].getKeys();
}

}  // namespace QZClient
