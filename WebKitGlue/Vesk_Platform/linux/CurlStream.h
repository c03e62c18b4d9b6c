// One network request of the document kit as a kit stream over a libcurl handle: the final
// response's header fields, its length and its bytes go to the stream's client. A GET can be
// served instead as a ranged download through the cloud client's transport.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "Kit.h"
#include "ReturnCode.h"

class CurlStream : public dputils::GuardedStream, public dpio::StreamClient {
  public:
    CurlStream(const dp::String& method, const dp::String& url, dpio::StreamClient* client,
               dpio::Stream* body, bool verbose);
    ~CurlStream() override;
    CurlStream(const CurlStream&) = delete;
    CurlStream& operator=(const CurlStream&) = delete;

    // The stream side.
    void setStreamClient(dpio::StreamClient* client) override { m_client = client; }
    unsigned int getCapabilities() override { return 1; }
    void requestInfo() override;
    void requestBytes(size_t offset, size_t length) override;
    void reportWriteError(const dp::String& error) override;

    // The client side, towards the request-body stream.
    void propertyReady(const dp::String& name, const dp::String& value) override;
    void totalLengthReady(size_t length) override;
    void propertiesReady() override {}
    void bytesReady(size_t offset, const dp::Data& data, bool eof) override;
    void reportError(const dp::String& error) override;

    void perform();
    static ReturnCode proxyCallbackBytesReady(unsigned char* bytes, unsigned long length,
                                              void* stream);

    size_t onHeader(const char* data, size_t size);
    size_t onBody(const char* data, size_t size);
    size_t onRead(char* buffer, size_t size);

  protected:
    void deleteThis() override { delete this; }

  private:
    enum State {
        kCreated = 0,
        kRunning = 1,  // transfer under way, final header block not yet done
        kHeadersDone = 2,
        kDelivering = 3,
    };

    // The ranged download of requestBytes; false when the server refused ranges and the
    // request is to go on as a plain transfer.
    bool rangedDownload(size_t offset, size_t length);
    // Ends the response: pending bytes, or nothing, with the end flag.
    void endOfStream();
    void deliver(const unsigned char* bytes, size_t length, bool eof);
    void print(const char* bytes, size_t length) const;

    dp::String m_method;
    dpio::StreamClient* m_client;
    dpio::Stream* m_body;
    size_t m_deliveryPosition = 0;
    size_t m_secondPosition = 0;
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    dp::String m_contentType;
    std::vector<unsigned char> m_bodyBytes;
    int m_state = kCreated;
    std::vector<unsigned char> m_pending;
    bool m_verbose;
    int m_progressTotal = -1;
    std::string m_url;
    std::string m_lowerMethod;
    bool m_stopped = false;
    bool m_ranged = false;
    // The response whose header lines arrive, and its fields until its block ends.
    unsigned int m_status = 0;
    std::vector<std::pair<std::string, std::string>> m_blockFields;
    size_t m_blockLength = 0;
    bool m_blockHasLocation = false;
    // A final status of 400 or more: reported as an error, its body kept from the client.
    bool m_httpFailed = false;
};
