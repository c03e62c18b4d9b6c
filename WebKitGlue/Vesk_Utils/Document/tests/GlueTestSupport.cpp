#include "GlueTestSupport.h"

#include "TestSupport.h"
#include "VeskU_GlueServices.h"

namespace gluetest {

void FakeKitTest::SetUp() {
    m_store.reset(new platformtest::RealStore);
    dpfake::FakeKit::reset();
    dpfake::FakeKit::install();
    gluestandins::Reset();
}

void FakeKitTest::TearDown() {
    dpfake::FakeKit::uninstall();
    dpfake::FakeKit::reset();
    m_store.reset();
}

std::string FakeKitTest::BookFile(const std::string& name) {
    const std::string path = qztest::MakeTempDir("book") + "/" + name;
    qztest::WriteFile(path, "book bytes");
    return path;
}

std::string FakeKitTest::BookFile(const std::string& name, const dpfake::Book& book) {
    const std::string path = BookFile(name);
    dpfake::FakeKit::addBook(UrlOf(path), book);
    return path;
}

std::string FakeKitTest::ProductBook(const std::string& ean, const std::string& name,
                                     const dpfake::Book& book) {
    const std::string path = BookFile(name, book);
    gluestandins::SetAssetPath(ean, path);
    return path;
}

std::string UrlOf(const std::string& path) {
    return VeskU_CreateUrlFromFilePath(path, "file").str();
}

std::vector<std::string> KitCalls(const std::string& prefix) {
    std::vector<std::string> calls;
    for (const std::string& call : dpfake::FakeKit::callLog()) {
        if (call.compare(0, prefix.size(), prefix) == 0)
            calls.push_back(call);
    }
    return calls;
}

std::string RecordingReader::OnDocumentCss(const std::string& css) {
    cssAsked.push_back(css);
    return cssPrefix.empty() ? std::string() : cssPrefix + css;
}

std::string RecordingReader::OnDocumentCustomCss(const std::string& guideType) {
    customCssAsked.push_back(guideType);
    if (onCustomCss)
        onCustomCss();
    return customCss;
}

}  // namespace gluetest
