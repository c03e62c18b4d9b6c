#include "VeskU_DocumentManager.h"

#include "File.h"
#include "Logger.h"
#include "VeskP_Paths.h"
#include "VeskU_Document.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"

namespace {
const char kGlue[] = "GLUE";
}

VeskU_DocumentManager VeskU_DocumentManager::s_documentManager;

VeskU_DocumentManager::EPUB_DOC_INFO::~EPUB_DOC_INFO() {
    for (auto& entry : documents) delete entry.second;
}

VeskU_DocumentManager::PDF_DOC_INFO::~PDF_DOC_INFO() {
    delete document;
}

std::string VeskU_DocumentManager::MarkerFilePath(const std::string& ean) {
    return VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), ean + ".txt", true);
}

VeskU_Document* VeskU_DocumentManager::GetDocument(const std::string& ean,
                                                   VeskU_IDocumentReader* reader,
                                                   const std::string& password,
                                                   bool rememberPassword, ReturnCode& result) {
    return s_documentManager._GetDocument(ean, reader, password, rememberPassword, result);
}

void VeskU_DocumentManager::ReleaseDocument(const std::string& ean, VeskU_IDocumentReader* reader) {
    s_documentManager._ReleaseDocument(ean, reader);
}

void VeskU_DocumentManager::SetPrimaryReader(bool primary, const std::string& ean,
                                             VeskU_IDocumentReader* reader) {
    s_documentManager._SetPrimaryReader(primary, ean, reader);
}

void VeskU_DocumentManager::SetDocumentDirtyFlag(const std::string& ean, bool dirty) {
    s_documentManager._SetDocumentDirtyFlag(ean, dirty);
}

VeskU_IDocumentReader* VeskU_DocumentManager::GetReaderWithId(const std::string& id) {
    return s_documentManager._GetReaderWithId(id);
}

void VeskU_DocumentManager::GetReadersForEan(const std::string& ean,
                                             std::vector<VeskU_IDocumentReader*>& readers,
                                             bool includeOpening) {
    s_documentManager._GetReadersForEan(ean, readers, includeOpening);
}

void VeskU_DocumentManager::PersistAllProductStates() {
    s_documentManager._PersistAllProductStates();
}

std::vector<VeskU_IDocumentReader*> VeskU_DocumentManager::readersOf(const DOC_INFO* info) {
    std::vector<VeskU_IDocumentReader*> readers;
    if (!info)
        return readers;
    if (info->isPdf) {
        const auto* pdf = static_cast<const PDF_DOC_INFO*>(info);
        readers.assign(pdf->readers.begin(), pdf->readers.end());
    } else {
        for (const auto& entry : static_cast<const EPUB_DOC_INFO*>(info)->documents)
            readers.push_back(entry.first);
    }
    return readers;
}

VeskU_Document* VeskU_DocumentManager::_GetDocument(const std::string& ean,
                                                    VeskU_IDocumentReader* reader,
                                                    const std::string& password,
                                                    bool rememberPassword, ReturnCode& result) {
    // The EAN names the marker and the extras file: a bad one forms no path at all.
    if (!VeskU_IsSafeEan(ean, "VeskU_DocumentManager::_GetDocument")) {
        result = ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        return nullptr;
    }
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    auto found = m_docInfos.find(ean);
    if (found == m_docInfos.end()) {
        const std::string marker = MarkerFilePath(ean);
        if (QZUtil::File::exists(marker.c_str())) {
            result = ReturnCode(kReturnCode_GenericErrorExceptionPleaseRetry, __FILE__, __LINE__);
            if (!m_ownMarkers.count(ean)) {
                // The process that wrote it ended with the book open. Kept aside for whoever
                // looks into that, so that the retry this answer asks for opens the book.
                const std::string aside = marker + ".crashed";
                const bool moved = QZUtil::File::moveFile(marker.c_str(), aside.c_str());
                QZ_LOG(kGlue, QZUtil::kLogLevel_Error,
                       "EAN %s was open when an earlier run ended; its marker %s %s", ean.c_str(),
                       moved ? "was moved to" : "could not be moved to", aside.c_str());
            }
            return nullptr;
        }
        VeskU_WriteTextFile(marker, ean);
        m_ownMarkers.insert(ean);
        {
            QZUtil::AutoScopedCriticalSection registry(m_registryLock);
            m_openingEan = ean;
            m_openingReader = reader;
        }
        VeskU_Document* document = VeskU_Document::CreateFromEan(
            ean, std::string(), password, rememberPassword, false, false, result);
        if (result == kReturnCode_OK && document) {
            DOC_INFO* info;
            if (document->IsReflowable()) {
                auto* epub = new EPUB_DOC_INFO;
                epub->documents[reader] = document;
                info = epub;
            } else {
                auto* pdf = new PDF_DOC_INFO;
                pdf->document = document;
                pdf->readers.insert(reader);
                info = pdf;
            }
            {
                QZUtil::AutoScopedCriticalSection registry(m_registryLock);
                m_docInfos[ean] = info;
            }
            LoadState(info, document);
        } else {
            delete document;
            document = nullptr;
            QZUtil::File::deleteFile(marker.c_str());
            m_ownMarkers.erase(ean);
        }
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        m_openingEan.clear();
        m_openingReader = nullptr;
        return document;
    }

    DOC_INFO* info = found->second;
    if (info->isPdf) {
        auto* pdf = static_cast<PDF_DOC_INFO*>(info);
        {
            QZUtil::AutoScopedCriticalSection registry(m_registryLock);
            pdf->readers.insert(reader);
        }
        result = ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
        if (info->isDirty)
            LoadState(info, pdf->document);
        return pdf->document;
    }
    auto* epub = static_cast<EPUB_DOC_INFO*>(info);
    auto held = epub->documents.find(reader);
    if (held != epub->documents.end()) {
        // A reader that asks again keeps the document it holds (replacing it would leave the
        // reader with a dangling or leaked one).
        result = ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
        return held->second;
    }
    VeskU_Document* document = VeskU_Document::CreateFromEan(
        ean, std::string(), password, rememberPassword, false, false, result);
    if (!document)
        return nullptr;
    {
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        epub->documents[reader] = document;
    }
    if (info->isDirty)
        LoadState(info, document);
    return document;
}

void VeskU_DocumentManager::LoadState(DOC_INFO* info, VeskU_Document* /*document*/) {
    info->isDirty = false;
}

void VeskU_DocumentManager::removeRecord(const std::string& ean) {
    DOC_INFO* info = nullptr;
    {
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        auto found = m_docInfos.find(ean);
        if (found == m_docInfos.end())
            return;
        info = found->second;
        m_docInfos.erase(found);
    }
    delete info;
    const std::string marker = MarkerFilePath(ean);
    if (QZUtil::File::exists(marker.c_str()))
        QZUtil::File::deleteFile(marker.c_str());
    m_ownMarkers.erase(ean);
}

void VeskU_DocumentManager::_ReleaseDocument(const std::string& ean,
                                             VeskU_IDocumentReader* reader) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    auto found = m_docInfos.find(ean);
    if (found == m_docInfos.end())
        return;
    DOC_INFO* info = found->second;
    bool empty;
    if (info->isPdf) {
        auto* pdf = static_cast<PDF_DOC_INFO*>(info);
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        pdf->readers.erase(reader);
        empty = pdf->readers.empty();
    } else {
        auto* epub = static_cast<EPUB_DOC_INFO*>(info);
        VeskU_Document* document = nullptr;
        {
            QZUtil::AutoScopedCriticalSection registry(m_registryLock);
            auto entry = epub->documents.find(reader);
            if (entry != epub->documents.end()) {
                document = entry->second;
                epub->documents.erase(entry);
            }
            empty = epub->documents.empty();
        }
        delete document;
    }
    if (empty)
        removeRecord(ean);
}

void VeskU_DocumentManager::_SetPrimaryReader(bool primary, const std::string& ean,
                                              VeskU_IDocumentReader* reader) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    auto found = m_docInfos.find(ean);
    if (found == m_docInfos.end())
        return;
    for (VeskU_IDocumentReader* each : readersOf(found->second)) {
        if (!each)
            continue;
        if (each == reader) {
            each->SetPrimary(primary);
        } else if (primary) {
            each->SetPrimary(false);
        }
    }
}

void VeskU_DocumentManager::_SetDocumentDirtyFlag(const std::string& ean, bool dirty) {
    QZUtil::AutoScopedCriticalSection lock(m_lock);
    auto found = m_docInfos.find(ean);
    if (found != m_docInfos.end())
        found->second->isDirty = dirty;
}

std::vector<VeskU_IDocumentReader*> VeskU_DocumentManager::allReaders() {
    std::vector<VeskU_IDocumentReader*> readers;
    QZUtil::AutoScopedCriticalSection registry(m_registryLock);
    for (const auto& entry : m_docInfos) {
        std::vector<VeskU_IDocumentReader*> some = readersOf(entry.second);
        readers.insert(readers.end(), some.begin(), some.end());
    }
    return readers;
}

VeskU_IDocumentReader* VeskU_DocumentManager::_GetReaderWithId(const std::string& id) {
    for (VeskU_IDocumentReader* reader : allReaders()) {
        if (reader && reader->GetReaderId() == id)
            return reader;
    }
    return nullptr;
}

void VeskU_DocumentManager::_GetReadersForEan(const std::string& ean,
                                              std::vector<VeskU_IDocumentReader*>& readers,
                                              bool includeOpening) {
    QZUtil::AutoScopedCriticalSection registry(m_registryLock);
    auto found = m_docInfos.find(ean);
    if (found != m_docInfos.end()) {
        std::vector<VeskU_IDocumentReader*> some = readersOf(found->second);
        readers.insert(readers.end(), some.begin(), some.end());
    }
    if (includeOpening && !ean.empty() && m_openingEan == ean)
        readers.push_back(m_openingReader);
}

void VeskU_DocumentManager::_PersistAllProductStates() {
    for (VeskU_IDocumentReader* reader : allReaders()) {
        if (reader)
            reader->PersistProductState();
    }
}
