// A throwaway certificate authority for the TLS tests, made with the openssl program: a server
// certificate for 127.0.0.1 and one for another name, both signed by it.
#pragma once

#include <string>

namespace transporttest {

struct TestCertificates {
    std::string caFile;      // the authority's certificate (PEM)
    std::string serverCert;  // for IP 127.0.0.1
    std::string serverKey;
    std::string otherNameCert;  // for the name other.invalid only
    std::string otherNameKey;
};

// Makes the files in the folder; throws with openssl's exit status when a step fails.
TestCertificates MakeTestCertificates(const std::string& folder);

}  // namespace transporttest
