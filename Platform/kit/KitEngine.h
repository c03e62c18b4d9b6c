// What kit implementations (the MuPDF kit, the fake kit) share with the kit core and with each
// other: document-type registration, reference counting, the file-URL rules and small helpers.
// Not for the kit's callers.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "Kit.h"

namespace qzkit {

using DocumentFactory = std::function<dpdoc::Document*(dpdoc::DocumentClient*)>;

// Registers the factory of a MIME type. A later registration with a higher or equal priority
// replaces an earlier one (the fake kit registers above the MuPDF kit); priority 0 is the
// engines'.
void registerDocumentFactory(const std::string& mimeType, DocumentFactory factory,
                             int priority = 0);
void unregisterDocumentFactory(const std::string& mimeType, int priority);

// The local path of a "file:" URL ("file:///a/b", "file://localhost/a/b"), percent-decoded;
// false for any other URL or an encoded NUL.
bool filePathFromUrl(const std::string& url, std::string& path);

// A client that answers every callback with the neutral value, for documents made without one.
dpdoc::DocumentClient& nullClient();

// Reads a whole file; on failure false and the reason in *error (the strerror text).
bool readWholeFile(const std::string& path, std::string& bytes, std::string* error);

// addRef/release for one kit interface, counting from 0: the first dp::ref (or an explicit
// addRef by a factory that hands out raw pointers) makes it 1.
template <class Interface>
class Counted : public Interface {
  public:
    void addRef() override { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

  protected:
    ~Counted() override = default;

  private:
    std::atomic<int> m_refs{0};
};

// A raw pointer with one reference for the caller, as getChild, getErrorList and the like hand
// out.
template <class T>
T* handOut(T* object) {
    object->addRef();
    return object;
}

}  // namespace qzkit
