/*
 * Keeps the library's entries in step with book files: adds files, lists the books with their
 * state and removes them. LibraryFiles loads the sideloaded entries once into two maps, from real
 * path to EAN and from content digest to EAN, and Add keeps both up to date so that later files of
 * the same run see earlier ones. A new entry gets the digest of its file as its EAN; if the file
 * later changes in place, the EAN stays and the new digest is stored under a key of its own. Code
 * that needs an entry's content must therefore ask digestOf, not the EAN.
 */
#include "LibraryBooks.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>

#include "Contributor.h"
#include "Librarian.h"
#include "LibraryParams.h"
#include "ObjectTypes.h"
#include "Product.h"
#include "ReaderLibrary.h"
#include "RecordLinks.h"
#include "RezaVadiz.h"
#include "RezaVadizProducts.h"
#include "StringUtils.h"
#include "TessalyApp.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_Library.h"

namespace Tessaly {

namespace {

// The digest of the content an entry stands for, when it is no longer its EAN (the file changed
// in place and was indexed again under the entry).
const char kDigestKey[] = "tessalyFileDigest/";

// stat follows links, so a link whose target is gone counts as gone.
bool exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Empty when the path is empty or does not resolve, as for a file that is gone. realpath allocates
// the result, which is freed here; free takes the null of a failure.
std::string realPath(const std::string& path) {
    char* resolved = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
    const std::string out = resolved ? resolved : "";
    ::free(resolved);
    return out;
}

std::string assetPathOf(const std::string& ean) {
    QZClient::Product product(ean);
    return product[QZClient::ProductParams::assetPath].getString();
}

// An entry that has not changed since it was added has no stored digest, and its EAN is the
// digest.
std::string digestOf(const std::string& ean) {
    const std::string stored = VeskCC_GetStringValueForKey(kDigestKey + ean, std::string());
    return stored.empty() ? ean : stored;
}

// The product's title becomes the one given (its first title is replaced, not added to).
void setTitle(QZClient::Product& product, const std::string& title) {
    const std::string row =
        QZClient::RecordLinks::FirstChild(QZClient::ObjectTypes::LibraryProduct,
                                          product.info().GetID(), QZClient::LinkFields::titles);
    // No title row exists yet to overwrite, so the first one is made.
    if (row.empty()) {
        product.setTitles({title});
        return;
    }
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
    QZInternal::Librarian& lib = store;
    lib[QZClient::ObjectTypes::Titles][row][QZClient::LibraryProductParams::titles] = title;
}

// The title and author the book gives.
void describe(QZClient::Product& product, const std::string& path) {
    VeskU_FileMetadata metadata;
    VeskU_ParseFileMetadata(path, metadata);
    setTitle(product, metadata.title);
    std::list<QZClient::Contributor> authors;
    QZClient::Contributor author("");
    // The author text goes whole into the last name; it is not split into parts.
    author[QZClient::ContributorParams::lastName] = metadata.author;
    author[QZClient::ContributorParams::role] = "Author";
    authors.push_back(author);
    VeskU_SetAuthors(product, authors);
}

}  // namespace

LibraryFiles::LibraryFiles() {
    std::list<QZClient::Product> products;
    VeskCC_GetAllSideloadedProducts(products);
    for (QZClient::Product& product : products) {
        const std::string ean = product.getEan();
        const std::string path = realPath(product[QZClient::ProductParams::assetPath].getString());
        // An entry whose file is gone has no real path and is left out here, but it still gets its
        // digest below; that is how Add recognises the same book at a new place.
        if (!path.empty())
            m_byPath[path] = ean;
        m_byDigest[digestOf(ean)] = ean;
    }
}

// Both sides are resolved, so a relative path or a link finds the entry of the file it leads to.
std::string LibraryFiles::EntryOf(const std::string& path) const {
    auto found = m_byPath.find(realPath(path));
    return found == m_byPath.end() ? std::string() : found->second;
}

// Tries the path first, then the content, and only then makes a new entry. In the other order a
// file changed in place would look like a new book and lose its tie to the old entry. When nothing
// can be added, only the message is set and the EAN is left as it was.
AddResult LibraryFiles::Add(const std::string& path) {
    AddResult result;
    const std::string digest = QZUtil::makeQZHashWithFileDataAtPath(path);
    if (digest.empty()) {
        result.message = OneLine(path) + ": not added: it cannot be read";
        return result;
    }
    const std::string entry = EntryOf(path);
    if (!entry.empty()) {
        result.ean = entry;
        if (digestOf(entry) == digest) {
            result.kind = AddResult::kPresent;
            return result;
        }
        // Overwritten where it lies: the entry (and the notes on it) stays; what the indexer
        // made of the old content goes, so that the book is indexed again.
        VeskU_DeleteStuffIndexerCreated(entry);
        // Must come before the new digest is stored: digestOf would then return the new one, and
        // the old digest would go on pointing to this entry. Example: entry A changes to content
        // B; A leaves the map, the key of A now holds B, and B leads to A.
        m_byDigest.erase(digestOf(entry));
        VeskCC_SetValueForKey(kDigestKey + entry, digest, false);
        m_byDigest[digest] = entry;
        QZClient::Product product(entry);
        describe(product, path);
        result.kind = AddResult::kChanged;
        result.message = OneLine(BookName(entry)) + ": changed since it was added: indexed again";
        return result;
    }
    // The content of an entry (under its own EAN, or under the one it had before it changed).
    auto same = m_byDigest.find(digest);
    // The second test finds an EAN that the map does not list as a digest, as with A after its
    // change to B. A new entry would take the digest as its EAN, and that one is taken.
    const std::string owner = same != m_byDigest.end()              ? same->second
                              : QZClient::Product(digest).hasItem() ? digest
                                                                    : std::string();
    if (!owner.empty()) {
        QZClient::Product known(owner);
        result.ean = owner;
        const std::string old = known[QZClient::ProductParams::assetPath].getString();
        // The entry's old file decides: if it still exists the new file is a copy and the entry is
        // left alone, otherwise the book has moved.
        if (exists(old)) {
            result.kind = AddResult::kCopy;
            result.message = OneLine(path) + ": not added: a copy of " + OneLine(BookName(owner)) +
                             ", which is in the library as " + OneLine(old);
            return result;
        }
        // Taken before describe runs, since the name may come from the file and the message should
        // give the one the user knew.
        const std::string name = BookName(owner);
        known[QZClient::ProductParams::assetPath] = path;
        // A book without a title of its own is named by its file: by its new one now.
        describe(known, path);
        m_byPath[realPath(path)] = owner;
        result.kind = AddResult::kMoved;
        result.message = OneLine(name) + ": moved from " + OneLine(old) + " to " + OneLine(path) +
                         "; its entry follows it";
        return result;
    }
    QZClient::Product product(digest);
    const ReturnCode rc = VeskCC_AddSideLoadedContent(path, 0, product);
    if (rc.failed()) {
        result.message = OneLine(path) + ": not added: " + rc.GetDescriptiveError();
        return result;
    }
    describe(product, path);
    // Recorded at once, so that the same file named again in this run is found as present, and
    // another file with the same content as a copy.
    m_byPath[realPath(path)] = digest;
    m_byDigest[digest] = digest;
    result.kind = AddResult::kAdded;
    result.ean = digest;
    result.message = "added " + OneLine(BookName(digest));
    return result;
}

int ListBooks(FILE* out) {
    ReaderLibrary library;
    const std::vector<std::string> eans = library.ProductEans();
    if (eans.empty()) {
        std::fprintf(stderr, "tessaly: the library has no book (tessaly index BOOK...)\n");
        return 1;
    }
    size_t indexed = 0, failed = 0, waiting = 0;
    for (const std::string& ean : eans) {
        const BookState state = StateOf(ean);
        const std::string path = assetPathOf(ean);
        std::string word = "waiting", why;
        switch (state.kind) {
            case BookState::kIndexed:
                word = "indexed";
                ++indexed;
                break;
            case BookState::kFailed:
            case BookState::kHung:
                word = "failed";
                // Cuts the 13 characters of "not indexed: ", as the line already says "failed".
                // This relies on DescribeState starting with that text for these two kinds; substr
                // throws if the text is shorter. The same holds for "waiting: " further down.
                why = DescribeState(state).substr(std::string("not indexed: ").size());
                ++failed;
                break;
            case BookState::kInterrupted:
                why = DescribeState(state).substr(std::string("waiting: ").size());
                ++waiting;
                break;
            case BookState::kWaiting:
                ++waiting;
                break;
        }
        // Only the reason changes: an indexed book whose file is gone is still shown and counted
        // as indexed.
        if (!exists(path))
            why = why.empty() ? "its file is gone" : "its file is gone; " + why;
        std::fprintf(out, "%s  %-7s  %s (%s)%s\n", OneLine(ean).c_str(), word.c_str(),
                     OneLine(TitleOf(ean)).c_str(), OneLine(path).c_str(),
                     why.empty() ? "" : (": " + why).c_str());
    }
    std::fprintf(out, "%zu books: %zu indexed, %zu failed, %zu waiting\n", eans.size(), indexed,
                 failed, waiting);
    return 0;
}

// Looks a name up as an EAN, then as a file that exists, then as the path stored in an entry. A
// name that fails sets the status to 2 and the rest are still worked through.
int RemoveBooks(const std::vector<std::string>& names, FILE* out) {
    ReaderLibrary library;
    LibraryFiles files;
    int status = 0;
    for (const std::string& name : names) {
        std::string ean = library.HasProduct(name) ? name : files.EntryOf(name);
        if (ean.empty()) {
            // A file that is gone is named by the path its entry still has.
            char* absolute = ::realpath(".", nullptr);
            // Made absolute by joining it to the current folder, because realpath fails for a file
            // that is gone. The comparison below is of plain text, so the path must be spelled as
            // the entry has it.
            const std::string path = !name.empty() && name[0] == '/'
                                         ? name
                                         : std::string(absolute ? absolute : "") + "/" + name;
            ::free(absolute);
            for (const std::string& candidate : library.ProductEans()) {
                if (assetPathOf(candidate) == path)
                    ean = candidate;
            }
        }
        if (ean.empty()) {
            std::fprintf(out, "%s: no book of the library has this identifier or file\n",
                         OneLine(name).c_str());
            status = 2;
            continue;
        }
        // Read while the entry still exists; the messages after the removal need it.
        const std::string book = BookName(ean);
        // The user's own file stays where it lies: the removal below deletes the file of the
        // path it finds.
        QZClient::Product product(ean);
        product[QZClient::ProductParams::assetPath] = std::string();
        const ReturnCode rc = VeskU_DeleteProductFromLibrary(ean, false);
        if (rc.failed()) {
            std::fprintf(out, "%s: not removed: %s\n", OneLine(book).c_str(),
                         rc.GetDescriptiveError().c_str());
            status = 2;
            continue;
        }
        // A digest left behind would be taken up again if a book with this EAN were added later,
        // and digestOf would then report content that the new entry does not have.
        VeskCC_DeleteValuesForKey(kDigestKey + ean, false);
        std::fprintf(out, "removed %s: its index and extras are gone, its file stays\n",
                     OneLine(book).c_str());
    }
    std::fflush(out);
    return status;
}

}  // namespace Tessaly
