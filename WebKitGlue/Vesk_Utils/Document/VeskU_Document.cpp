// Creating and loading a document, the kit's loading callbacks, passwords and budgets.
#include "VeskU_Document.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "File.h"
#include "RezaVadiz.h"
#include "VeskP_Paths.h"
#include "VeskU_DocumentProduct.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"

namespace {

// Both strings are part of stored keys: if either changed, passwords already remembered would no
// longer be found under it.
const char kPasswordKeyPrefix[] = "pswd_";
const char kPasswordEansKey[] = "pswdEans";

// This thread's processor time in microseconds: what the search budgets count.
uint64_t threadCpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds are both brought to microseconds: 2 s and 5000 ns give 2000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// A name in the temporary folder that no other document of any process uses.
std::string uniqueTempCopyPath(const std::string& path) {
    // The process identifier separates processes and the counter separates copies within one; it
    // is atomic because documents may be made on several threads. In process 812 the first copy of
    // book.epub is named "812-1-book.epub".
    static std::atomic<unsigned> counter{0};
    const std::string name = std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
                             VeskP_FileNameFromPath(path);
    return VeskP_PathAppendComponent(VeskP_GetTempPath(), name, true);
}

}  // namespace

VeskU_Document::VeskU_Document(const std::string& ean) : m_ean(ean) {}

VeskU_Document::~VeskU_Document() {
    // The kit document goes first because its URL may name the temporary copy that is deleted
    // next.
    releaseKitDocument();
    if (!m_tempCopyPath.empty())
        QZUtil::File::deleteFile(m_tempCopyPath.c_str());
    std::fill(m_password.begin(), m_password.end(), '\0');
}

// May be called repeatedly: the pointer is cleared under the same lock, so a second call releases
// nothing. m_loaded is left as it was, which is why IsLoaded tests the pointer too.
void VeskU_Document::releaseKitDocument() {
    VeskU_GlobalLock lock;
    if (m_dpDoc)
        m_dpDoc->release();
    m_dpDoc = nullptr;
}

VeskU_Document* VeskU_Document::CreateFromEan(const std::string& ean,
                                              const std::string& documentStylesheet,
                                              const std::string& password, bool rememberPassword,
                                              bool quiet, bool copyToTemp, ReturnCode& result,
                                              std::vector<std::string>* kitErrors) {
    // The EAN names files (the docExtras cache, the temporary copy); a bad one forms no path.
    if (!ean.empty() && !VeskU_IsSafeEan(ean, "VeskU_Document::CreateFromEan")) {
        result = ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        return nullptr;
    }
    // An empty EAN also gets this far; its path stays empty and InitFromPath answers with the
    // not-found code.
    auto* document = new VeskU_Document(ean);
    result =
        document->InitFromEan(documentStylesheet, password, rememberPassword, quiet, copyToTemp);
    return loadOrDelete(document, result, kitErrors);
}

VeskU_Document* VeskU_Document::CreateFromPath(const std::string& path, bool quiet,
                                               ReturnCode& result) {
    auto* document = new VeskU_Document(std::string());
    result = document->InitFromPath(path, quiet);
    return loadOrDelete(document, result);
}

// Takes over the document: the caller gets it back loaded, or it is deleted here. An
// initialisation that already failed skips Load and keeps its own code.
VeskU_Document* VeskU_Document::loadOrDelete(VeskU_Document* document, ReturnCode& result,
                                             std::vector<std::string>* kitErrors) {
    if (result == kReturnCode_OK)
        result = document->Load();
    if (result != kReturnCode_OK) {
        // Copied before the delete, since the list is a member of the document. On success
        // kitErrors is not touched.
        if (kitErrors)
            *kitErrors = document->m_errorList.texts();
        delete document;
        return nullptr;
    }
    return document;
}

std::string VeskU_Document::getFileMimeType(const std::string& path) {
    static const struct {
        const char* extension;
        const char* mime;
    } kTypes[] = {
        {".epub", "application/epub+zip"}, {".pdf", "application/pdf"}, {".psf", "application/psf"},
        {".ocf", "application/psf"},       {".svg", "image/svg+xml"},
    };
    const std::string extension = VeskP_FileGetExtension(path);
    for (const auto& type : kTypes) {
        // Case is ignored, so ".EPUB" matches ".epub". The table's extensions include the dot.
        if (VeskU_CompareStringsNoCase(extension, type.extension) == 0)
            return type.mime;
    }
    return std::string();
}

ReturnCode VeskU_Document::InitFromEan(const std::string& documentStylesheet,
                                       const std::string& password, bool rememberPassword,
                                       bool quiet, bool copyToTemp) {
    m_documentStylesheet = documentStylesheet;
    m_password = password;
    m_rememberPassword = rememberPassword;
    m_quiet = quiet;

    std::string path;
    if (!m_ean.empty())
        path = VeskU_AssetPathOfProduct(m_ean);
    if (copyToTemp && !path.empty()) {
        const std::string copy = uniqueTempCopyPath(path);
        // If the copy fails, the original file is opened instead, and m_tempCopyPath stays empty
        // so that the destructor deletes nothing.
        if (QZUtil::File::copyFile(path.c_str(), copy.c_str(), true)) {
            m_tempCopyPath = copy;
            path = copy;
        }
    }
    return InitFromPath(path, quiet);
}

// Checks the file and prepares the type and URL; the kit document itself is made only in Load. A
// missing file is reported before an unsupported type.
ReturnCode VeskU_Document::InitFromPath(const std::string& path, bool quiet) {
    m_quiet = quiet;
    if (path.empty() || !QZUtil::File::exists(path.c_str()))
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    if (!VeskU_IsFileTypeSupported(path))
        return ReturnCode(kReturnCode_FileTypeNotSupported, __FILE__, __LINE__);
    m_mimeType = getFileMimeType(path);
    if (m_mimeType.empty())
        return ReturnCode(kReturnCode_FileTypeNotSupported, __FILE__, __LINE__);
    // Everything but PDF counts as reflowable, SVG included.
    m_reflowable = m_mimeType != "application/pdf";
    m_fileName = VeskP_FileNameFromPath(path);
    VeskU_GlobalLock lock;
    m_url = VeskU_CreateUrlFromFilePath(path, "file");
    return ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
}

ReturnCode VeskU_Document::Load() {
    ReturnCode result(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    // Cleared for each load, so that a ReLoad can offer the same password again.
    m_triedRememberedPassword = false;
    m_triedGivenPassword = false;
    {
        VeskU_GlobalLock lock;
        // The document passes itself as the client, so the kit's callbacks arrive at the methods
        // below.
        m_dpDoc = dpdoc::Document::createDocument(this, dp::String(m_mimeType));
    }
    if (!m_dpDoc)
        return result;
    // Emptied before the URL is set, so that an error from an earlier load cannot become this
    // one's result.
    m_errorList.Reset();
    {
        VeskU_GlobalLock lock;
        m_dpDoc->setURL(m_url);
    }
    // setURL's outcome is known only through the callbacks: reportLoadingState must have set
    // m_loaded by now. Otherwise the first collected error is the result, or the generic one when
    // none was collected.
    if (!m_loaded) {
        if (!m_errorList.entries().empty())
            result = m_errorList.GetFirstError();
        releaseKitDocument();
        return result;
    }

    // Only a password that was given and that opened the book is remembered; one already
    // remembered is not written again, and the indexer restarts only for a new one.
    bool remembered = false;
    if (m_rememberPassword && !m_ean.empty() && !m_password.empty() && m_triedGivenPassword &&
        VeskU_GetRememberedDocumentPassword(m_ean) != m_password) {
        VeskU_RememberDocumentPassword(m_ean, m_password);
        remembered = true;
    }
    result = ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
    // A quiet document skips the contents and the indexer, but its password has still been
    // remembered above.
    if (!m_quiet) {
        FillTocAndPageInfo(false);
        if (remembered)
            VeskU_CopyDbAndLaunchIndexerApp();
    }
    return result;
}

ReturnCode VeskU_Document::ReLoad() {
    // Load judges success by this flag; left true, it would make a failed reload look loaded.
    m_loaded = false;
    releaseKitDocument();
    m_customCssCache.clear();
    return Load();
}

void* VeskU_Document::getOptionalInterface(const char* /*name*/) {
    return nullptr;
}

int VeskU_Document::getInterfaceVersion() {
    return 1;
}

// Modes other than search go on unless the mode is 0. A search stops when interrupted or over
// budget.
bool VeskU_Document::canContinueProcessing(int mode) {
    if (mode != dpdoc::PK_SEARCH)
        return mode != 0;
    // The exchange also clears the request, so one interrupt ends one search.
    if (m_cancelProcessing.exchange(false))
        return false;
    // With a start of 5000 and a budget of 2000, a reading of 7000 goes on and 7001 stops. The
    // clock is per thread, so the poll must come on the thread that called findText.
    return threadCpuMicroseconds() - m_processingStart <= m_processingBudget;
}

void VeskU_Document::reportLoadingState(int state) {
    LoadMetadata();
    if (state == dpdoc::LS_COMPLETE) {
        m_loaded = true;
    } else if (state == dpdoc::LS_ERROR && m_dpDoc) {
        // m_dpDoc is still null while createDocument runs, hence the test above. If the kit
        // reports from inside setURL, Load already holds this lock on the same thread, so the lock
        // has to be re-entrant.
        VeskU_GlobalLock lock;
        dpdoc::ErrorList* errors = m_dpDoc->getErrorList();
        if (errors) {
            const size_t count = errors->length();
            for (size_t i = 0; i < count; ++i) {
                dp::String item = errors->item(i);
                m_errorList.AddError(item.isNull() ? nullptr : item.utf8());
            }
            errors->release();
        }
    }
}

void VeskU_Document::reportDocumentError(const dp::String& error) {
    m_errorList.AddError(error.isNull() ? nullptr : error.utf8());
}

void VeskU_Document::reportErrorListChange() {}

void VeskU_Document::documentSerialized() {}

// Each password is offered once per load. A given one rules out the remembered one, and a second
// request means it was wrong. Without one, the remembered password is tried; if the kit asks
// again, it is forgotten and the password-required error is added.
void VeskU_Document::requestDocumentPassword() {
    ReturnCode failure(kReturnCode_PasswordRequired, __FILE__, __LINE__);
    std::string offer;
    if (!m_password.empty()) {
        if (!m_triedGivenPassword) {
            // Load also reads this flag, to tell that the kit really asked for the given password.
            m_triedGivenPassword = true;
            offer = m_password;
        } else {
            failure = ReturnCode(kReturnCode_WrongDocumentPassword, __FILE__, __LINE__);
        }
    } else if (!m_ean.empty()) {
        if (!m_triedRememberedPassword) {
            offer = VeskU_GetRememberedDocumentPassword(m_ean);
            // Set only when there was something to offer, so the forgetting branch runs only after
            // a stored password was tried.
            if (!offer.empty())
                m_triedRememberedPassword = true;
        } else {
            VeskU_ForgetDocumentPassword(m_ean);
        }
    }
    if (!offer.empty() && m_dpDoc) {
        VeskU_GlobalLock lock;
        // The tried flags are set before this call, so a request made from inside it does not
        // offer the same password again.
        m_dpDoc->setDocumentPassword(dp::String(offer));
        std::fill(offer.begin(), offer.end(), '\0');
    } else {
        m_errorList.AddError(failure);
    }
}

bool VeskU_Document::findText(const dp::ref<dpdoc::Location>& start,
                              const dp::ref<dpdoc::Location>& end, unsigned int flags,
                              const dp::String& text, dpdoc::Range* result, uint64_t budget) {
    if (!m_dpDoc)
        return false;
    // Drops an interrupt left from before this search. The start and budget must also be set
    // before the kit call, because canContinueProcessing reads them during it.
    m_cancelProcessing.store(false);
    m_processingStart = threadCpuMicroseconds();
    m_processingBudget = budget;
    VeskU_GlobalLock lock;
    return m_dpDoc->findText(start, end, flags, text, result);
}

void VeskU_RememberDocumentPassword(const std::string& ean, const std::string& password) {
    // The EAN is listed only once its password is stored, so a failed write adds no entry to the
    // list.
    if (VeskCC_SetValueForKey(kPasswordKeyPrefix + ean, password, true) == kReturnCode_OK)
        VeskU_AddToStringValueArray(kPasswordEansKey, ean, false);
}

void VeskU_ForgetDocumentPassword(const std::string& ean) {
    // If the deletion fails, the EAN stays listed along with its password.
    if (VeskCC_DeleteValuesForKey(kPasswordKeyPrefix + ean, true) == kReturnCode_OK)
        RemoveValueFromStringValueArray(kPasswordEansKey, ean);
}

std::string VeskU_GetRememberedDocumentPassword(const std::string& ean) {
    return VeskCC_GetValueForKey(kPasswordKeyPrefix + ean, true);
}
