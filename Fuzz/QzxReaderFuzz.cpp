// The index reader and the query engine on an index file of any bytes. The input's first byte
// gives the length of the query text that follows it (terms split at spaces); the rest is the
// file. Each file is loaded as written (the cache forgotten first) and queried word by word
// and as a phrase.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "IndexReader.h"
#include "QueryTerms.h"
#include "QzIndexFile.h"
#include "RmsdkDocument.h"
#include "TextPagesSource.h"

namespace {

std::string indexOf(std::vector<QzIndexer::TextPage> pages, uint32_t pageCount) {
    auto source = std::make_unique<QzIndexer::TextPagesSource>(std::move(pages), pageCount);
    source->setPageNames({"i", "", "3"});
    source->addChapter("Opening", source->positionOf(0, 0));
    QzIndexer::RmsdkDocument writer;
    QzIndexer::IndexSource* raw = source.release();
    writer.setSourceOpener(
        [raw](const std::string&) { return std::unique_ptr<QzIndexer::IndexSource>(raw); });
    const std::string path = qzfuzz::ScratchDir() + "/seed-11.qzx";
    if (!writer.createIndex(path, "seed"))
        qzfuzz::Fail("the writer made no seed");
    return qzfuzz::ReadFile(path);
}

std::string withQuery(const std::string& query, const std::string& file) {
    return std::string(1, static_cast<char>(query.size())) + query + file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (getenv("QZ_FUZZ_SEEDS")) {
        const std::string small =
            indexOf({{0, "alpha beta gamma"}, {2, "delta alpha, beta. Don't well-known 2011"}}, 3);
        const std::string one = indexOf({{0, "word"}}, 1);
        qzfuzz::WriteSeedsIfAsked({{"small", withQuery("alpha beta", small)},
                                   {"phrase", withQuery("beta gamma", small)},
                                   {"one", withQuery("word", one)}});
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t queryBytes = std::min<size_t>(data[0] % 64, size - 1);
    const std::string query(reinterpret_cast<const char*>(data + 1), queryBytes);
    static const std::string path = qzfuzz::ScratchDir() + "/book-11.qzx";
    qzfuzz::WriteFile(path, data + 1 + queryBytes, size - 1 - queryBytes);
    QzIndexer::ClearIndexCache();

    std::vector<std::string> terms;
    std::istringstream words(query);
    for (std::string word; words >> word;) terms.push_back(word);
    QzIndexer::DocumentSearch search("book", path, nullptr);
    std::string failure;
    std::shared_ptr<const QzIndexer::LoadedIndex> loaded = search.Load(&failure);
    if (!loaded || terms.empty())
        return 0;
    for (bool phrase : {false, true}) {
        std::vector<QzIndexer::Result> results;
        unsigned long termCount = 0;
        search.Query(terms, phrase, results, termCount);
        QzIndexer::QueryTerms counted(terms, phrase);
        search.CountHits(counted);
        QzIndexer::QueryTerms paged(terms, phrase);
        search.MatchingPages(paged);
    }
    return 0;
}
