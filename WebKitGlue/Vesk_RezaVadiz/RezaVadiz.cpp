/*
 * Keeps and reads texts under keys in the settings store, in plain or secure form as the flag
 * asks. Writes and deletions run through one guard, which first refuses secure calls that have no
 * real cipher and then turns an exception from the store into an error code. The reads repeat
 * those two steps themselves because they fill an argument of the caller. Numbers are stored as
 * plain decimal text by way of the string calls.
 */
#include "RezaVadiz.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "DataStorage.h"

// The settings store keeps no state of its own, so each call may use its own handle on it (the
// client's would bring the whole client into every program that keeps a setting); the store's
// lock serialises the reads and writes.
namespace {

QZClient::DataStorage& storage() {
    // Built on the first call, so it does not depend on the order in which static objects of other
    // sources are initialised; the language makes that first construction thread-safe.
    static QZClient::DataStorage s_storage;
    return s_storage;
}

// The store's built-in encoding is a reversible text code, not a cipher: secrets are not kept
// under it.
bool refusedSecure(bool secure, ReturnCode& rc) {
    QZUtil::Crypto* crypto = secure ? storage().GetDefaultCrypto() : nullptr;
    // The built-in encoding is recognised by its version number alone, so a cipher reporting the
    // same version is refused too. Plain calls skip the test, and rc is written only on refusal.
    if (secure && (!crypto || crypto->GetVersion() == QZUtil::SimpleCrypto().GetVersion())) {
        rc = ReturnCode(kReturnCode_CryptoProviderException, __FILE__, __LINE__);
        rc.m_info = "no cipher is installed for secure values";
        return true;
    }
    return false;
}

// The body is a plain function pointer, so the lambdas passed in must capture nothing; key, value
// and flag reach them as arguments.
ReturnCode guarded(ReturnCode (*body)(const std::string&, const std::string&, bool),
                   const std::string& key, const std::string& value, bool secure) {
    ReturnCode refused(kReturnCode_OK, std::string(), -1);
    if (refusedSecure(secure, refused)) {
        return refused;
    }
    try {
        return body(key, value, secure);
    } catch (...) {
        ReturnCode rc(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        rc.m_info = "key/value call failed for " + key;
        return rc;
    }
}

}  // namespace

ReturnCode VeskCC_SetValueForKey(const std::string& key, const std::string& value, bool secure) {
    return guarded(
        [](const std::string& k, const std::string& v, bool s) {
            if (s) {
                // The secure setter takes the key's whole list, so the single value is wrapped in
                // one.
                std::list<std::string> one{v};
                return storage().SetSecure(k, one);
            }
            return storage().SetPlaintext(k, v);
        },
        key, value, secure);
}

ReturnCode VeskCC_AddValueForKey(const std::string& key, const std::string& value, bool secure) {
    return guarded(
        [](const std::string& k, const std::string& v, bool s) {
            return s ? storage().AddSecure(k, v) : storage().AddPlaintext(k, v);
        },
        key, value, secure);
}

ReturnCode VeskCC_GetValueForKey(const std::string& key, std::string& value, bool secure) {
    ReturnCode refused(kReturnCode_OK, std::string(), -1);
    if (refusedSecure(secure, refused)) {
        return refused;
    }
    try {
        // Read into a local first, so a failed or throwing read leaves the caller's text as it
        // was.
        std::string first;
        ReturnCode rc(kReturnCode_OK, std::string(), -1);
        if (secure) {
            std::list<std::string> values;
            rc = storage().GetSecure(key, values);
            // A successful read with an empty list still counts as success and gives the caller an
            // empty text.
            if (rc == kReturnCode_OK && !values.empty()) {
                first = values.front();
            }
        } else {
            rc = storage().GetPlaintext(key, first);
        }
        if (rc == kReturnCode_OK) {
            value = first;
        }
        return rc;
    } catch (...) {
        ReturnCode rc(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        rc.m_info = "key/value read failed for " + key;
        return rc;
    }
}

std::string VeskCC_GetValueForKey(const std::string& key, bool secure) {
    std::string value;
    // A failed read and a stored empty text look the same here; use the overload with a return
    // code to tell them apart.
    return VeskCC_GetValueForKey(key, value, secure) == kReturnCode_OK ? value : std::string();
}

std::string VeskCC_GetStringValueForKey(const std::string& key, const std::string& defaultValue) {
    std::string value;
    // The default stands in only for a failed read: a stored empty text is returned as it is.
    return VeskCC_GetValueForKey(key, value, false) == kReturnCode_OK ? value : defaultValue;
}

ReturnCode VeskCC_GetValuesForKey(const std::string& key, std::list<std::string>& values,
                                  bool secure) {
    ReturnCode refused(kReturnCode_OK, std::string(), -1);
    if (refusedSecure(secure, refused)) {
        return refused;
    }
    try {
        // The caller's list goes straight to the store, without the local copy that the
        // single-value read uses.
        return secure ? storage().GetSecure(key, values) : storage().GetPlaintext(key, values);
    } catch (...) {
        return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
}

// Secure values are removed like plain ones, which needs no cipher.
ReturnCode VeskCC_DeleteValuesForKey(const std::string& key, bool /*secure*/) {
    return guarded(
        [](const std::string& k, const std::string&, bool) { return storage().ClearPlaintext(k); },
        key, std::string(), false);
}

ReturnCode VeskCC_DeleteKeyValuePair(const std::string& key, const std::string& value) {
    return guarded([](const std::string& k, const std::string& v,
                      bool) { return storage().ClearPlaintext(k, v); },
                   key, value, false);
}

ReturnCode VeskCC_SetValueForKey(const std::string& key, long value) {
    return VeskCC_SetValueForKey(key, std::to_string(value), false);
}

ReturnCode VeskCC_AddValueForKey(const std::string& key, long value) {
    return VeskCC_AddValueForKey(key, std::to_string(value), false);
}

ReturnCode VeskCC_GetValueForKey(const std::string& key, long& value) {
    std::string text;
    ReturnCode rc = VeskCC_GetValueForKey(key, text, false);
    long long number = 0;
    // Text that is not a number leaves value unchanged while rc still says OK, so set value to a
    // default before calling.
    if (rc == kReturnCode_OK && VeskCC_Internal::ParseLeadingNumber(text, number)) {
        value = static_cast<long>(number);
    }
    return rc;
}

namespace VeskCC_Internal {

// Text after the number is ignored: " -42px" gives -42. An empty text, "abc" or a lone "-" gives
// false and leaves out untouched.
bool ParseLeadingNumber(const std::string& text, long long& out) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    size_t start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        return false;
    }
    // strtoll does not reset errno on success, so an old ERANGE would otherwise be taken for an
    // overflow of this number.
    errno = 0;
    long long number = std::strtoll(text.c_str() + start, nullptr, 10);  // stops at a non-digit
    if (errno == ERANGE) {
        return false;
    }
    out = number;
    return true;
}

}  // namespace VeskCC_Internal
