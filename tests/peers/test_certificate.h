#pragma once

#include <string>

namespace velquon::peers {

// A self-signed certificate for 127.0.0.1 and localhost, written as PEM files into a folder; the
// certificate file doubles as the trust anchor a client is given.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
};
TestCertificate MakeTestCertificate(const std::string& folder);

}  // namespace velquon::peers
