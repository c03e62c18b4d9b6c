// The target of a download: where the body goes, and what the transport learnt about the
// resource while fetching it (its size, the last range received, the server's file name).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace QZClient {

class Asset {
  public:
    Asset() = default;

    void* getData() const { return m_data; }
    void setData(void* data) { m_data = data; }

    uint32_t getTotalSize() const { return m_totalSize; }
    void setTotalSize(uint32_t size) { m_totalSize = size; }
    uint32_t getBytesWritten() const { return m_bytesWritten; }
    void setBytesWritten(uint32_t count) { m_bytesWritten = count; }
    void increaseBytesWritten(uint32_t count) { m_bytesWritten += count; }
    uint32_t getRangeStartByte() const { return m_rangeStartByte; }
    void setRangeStartByte(uint32_t byte) { m_rangeStartByte = byte; }
    uint32_t getRangeEndByte() const { return m_rangeEndByte; }
    void setRangeEndByte(uint32_t byte) { m_rangeEndByte = byte; }

    std::string getRangeContentMD5() const { return m_rangeContentMD5; }
    void setRangeContentMD5(std::string md5) { m_rangeContentMD5 = std::move(md5); }
    std::string getSuggestedFileName() const { return m_suggestedFileName; }
    void setSuggestedFileName(const std::string& name) { m_suggestedFileName = name; }
    std::string getSavedFileName() const { return m_savedFileName; }
    void setSavedFileName(const std::string& name) { m_savedFileName = name; }
    std::string getServerFileName() const { return m_serverFileName; }
    void setServerFileName(const std::string& name) { m_serverFileName = name; }
    std::string getPartialFileName() const { return m_partialFileName; }
    void setPartialFileName(const std::string& name) { m_partialFileName = name; }
    // The status of the last reply the transport saw for this target (0 before one).
    unsigned int getHttpStatus() const { return m_httpStatus; }
    void setHttpStatus(unsigned int status) { m_httpStatus = status; }

  private:
    void* m_data = nullptr;
    uint32_t m_totalSize = 0;
    uint32_t m_bytesWritten = 0;
    uint32_t m_rangeStartByte = 0;
    uint32_t m_rangeEndByte = 0;
    std::string m_rangeContentMD5;
    std::string m_suggestedFileName;
    std::string m_savedFileName;
    std::string m_serverFileName;
    std::string m_partialFileName;
    unsigned int m_httpStatus = 0;
};

}  // namespace QZClient
