#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers/http_server.h"

namespace velquon::peers {

// A self-signed certificate for 127.0.0.1 and localhost, written as PEM files into a folder; the
// certificate file doubles as the trust anchor a client is given.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
};
TestCertificate MakeTestCertificate(const std::string& folder);

// A small HTTPS server on 127.0.0.1 with its own thread, for tests: one request per connection,
// routes by method and path (unmatched: 404), every request recorded.
class HttpsServer {
public:
    using Handler = HttpServer::Handler;

    explicit HttpsServer(TestCertificate certificate);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Binds 127.0.0.1 on the given port (0: a free one) and starts serving. Returns the port.
    uint16_t Start(uint16_t port = 0);
    void Stop();
    std::string BaseUrl() const;  // https://127.0.0.1:<port>

    void Route(const std::string& method, const std::string& path, Handler handler);
    std::vector<HttpRequest> Requests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::peers
