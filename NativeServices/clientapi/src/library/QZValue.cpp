/*
 * Reads and writes one field of one stored row, looking the row up again through the librarian on
 * each call. The typed getters hand a small conversion to read, which runs it under the lock; the
 * assignment operators go through write, which stores the value and, for a user change, notifies
 * the ancestors. The lock has to be re-entrant, since Products::AddSideLoadedContent assigns
 * fields while holding its own guard. Nothing here calls commit: that caller follows its
 * assignments with a single one.
 */
#include "QZValue.h"

#include <ctime>

#include "Librarian.h"

namespace QZClient {

namespace {

// Fields the store keeps for itself; writing one is no change for the user.
bool isInternalField(const std::string& name) {
    // True for "qz_ean", false for "ean"; a name shorter than three characters, even an empty one,
    // compares unequal without throwing.
    return name.compare(0, 3, "qz_") == 0;
}

// Marks a number of seconds as a time, so that overload choice can tell it from a plain 64-bit
// integer.
struct TimeMS {
    int64_t seconds;
};

void setValue(QZInternal::DBValue& target, const TimeMS& value, bool userChange) {
    target.setTimeMS(static_cast<long>(value.seconds), userChange);
}

template <typename T>
void setValue(QZInternal::DBValue& target, const T& value, bool userChange) {
    target.set(value, userChange);
}

// The librarian held for one field access: its lock, without the data-store reference and
// transaction holder of a full guard, which a field access never uses.
class FieldAccess {
  public:
    // m_lock is built from m_lib, so m_lib must stay declared first. On the way out the destructor
    // body calls release before m_lock is destroyed.
    FieldAccess() : m_lib(QZInternal::Librarian::getInstance()), m_lock(m_lib) {}
    ~FieldAccess() { m_lib->release(); }
    FieldAccess(const FieldAccess&) = delete;
    FieldAccess& operator=(const FieldAccess&) = delete;
    QZInternal::Librarian& lib() { return *m_lib; }

  private:
    QZInternal::Librarian* m_lib;
    QZInternal::Librarian::ScopedLock m_lock;
};

}  // namespace

QZValue::QZValue(const std::string& table, const std::string& id, const std::string& field)
    : m_fieldName(field), m_tableName(table), m_id(id) {}

template <typename Read>
auto QZValue::read(Read reader) const {
    // The plain auto return type yields a value, not a reference, so the result is copied before
    // access gives up the lock.
    FieldAccess access;
    return reader(access.lib()[m_tableName][m_id][m_fieldName]);
}

template <typename T>
const QZValue& QZValue::write(const T& value) const {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    QZInternal::Librarian& lib = guard;
    // One flag steers both steps: assigning "guid" counts as a user change and reaches the
    // ancestors, assigning "qz_ean" does neither.
    bool userChange = !isInternalField(m_fieldName);
    setValue(lib[m_tableName][m_id][m_fieldName], value, userChange);
    if (userChange) {
        // Also when the text did not change: the ancestors synchronise with the child.
        lib.notifyAncestors(m_tableName, m_id, static_cast<long>(std::time(nullptr)));
    }
    return *this;
}

bool QZValue::getBool() const {
    return read([](const QZInternal::DBValue& v) { return v.getBool(); });
}

int32_t QZValue::getInt() const {
    return read([](const QZInternal::DBValue& v) { return v.getInt(); });
}

uint32_t QZValue::getUInt() const {
    return read([](const QZInternal::DBValue& v) { return v.getUint32(); });
}

uint64_t QZValue::getUInt64() const {
    return read([](const QZInternal::DBValue& v) { return v.getUint64(); });
}

double QZValue::getDouble() const {
    return read([](const QZInternal::DBValue& v) { return v.getDouble(); });
}

int64_t QZValue::getTime() const {
    return read([](const QZInternal::DBValue& v) { return v.getTime(); });
}

int64_t QZValue::getTimeMS() const {
    return read([](const QZInternal::DBValue& v) { return static_cast<int64_t>(v.getTimeMS()); });
}

std::string QZValue::getString() const {
    return read([](const QZInternal::DBValue& v) { return v.getString(); });
}

QZValueType QZValue::getValueType() const {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    return guard.getLib().getValueType(m_tableName, m_fieldName);
}

// The read and the write are two separate holds of the lock; a caller that needs them as one unit
// must hold a guard around the assignment.
const QZValue& QZValue::operator=(const QZValue& other) const {
    return write(other.getString());
}

const QZValue& QZValue::operator=(bool value) const {
    return write(value);
}

const QZValue& QZValue::operator=(int value) const {
    return write(value);
}

const QZValue& QZValue::operator=(unsigned int value) const {
    return write(value);
}

const QZValue& QZValue::operator=(unsigned long long value) const {
    return write(value);
}

const QZValue& QZValue::operator=(long long value) const {
    return write(value);
}

const QZValue& QZValue::operator=(long value) const {
    return write(static_cast<long long>(value));
}

const QZValue& QZValue::operator=(unsigned long value) const {
    return write(static_cast<unsigned long long>(value));
}

const QZValue& QZValue::operator=(double value) const {
    return write(value);
}

const QZValue& QZValue::operator=(float value) const {
    return write(value);
}

const QZValue& QZValue::operator=(const std::string& value) const {
    return write(value);
}

// Without this overload a string literal would convert to bool, which the language prefers to
// building a std::string. A null pointer is stored as empty text.
const QZValue& QZValue::operator=(const char* value) const {
    return write(std::string(value ? value : ""));
}

const QZValue& QZValue::setTimeMS(int64_t seconds) const {
    return write(TimeMS{seconds});
}

bool QZValue::operator==(const std::string& text) const {
    return read([&text](const QZInternal::DBValue& v) { return v.getText() == text; });
}

bool operator==(const std::string& text, const QZValue& value) {
    return value == text;
}

std::ostream& operator<<(std::ostream& out, const QZValue& value) {
    return out << value.getString();
}

}  // namespace QZClient
