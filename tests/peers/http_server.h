#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/test_certificate.h"

namespace velquon::peers {

struct HttpRequest {
    std::string method;                          // "GET", "POST", ...
    std::string target;                          // path with query, as sent
    std::string path;                            // target without the query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
    // When set, the server waits this long before answering (to test client time-outs).
    int delayMs = 0;
    // When set, the connection is closed without any answer.
    bool drop = false;
    // When set, the body is sent chunked, without a content length.
    bool chunked = false;
};

// A small HTTP/1.1 server on 127.0.0.1 with its own thread, for tests, plain or over TLS. Routes
// are matched by method and path; an unmatched request is answered 404. Every request is recorded.
class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    HttpServer();
    // Serves HTTPS with the certificate.
    explicit HttpServer(const TestCertificate& certificate);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1 on the given port (0: a free one) and starts serving. Returns the port.
    uint16_t Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const;
    std::string BaseUrl() const;  // http[s]://127.0.0.1:<port>

    void Route(const std::string& method, const std::string& path, Handler handler);
    // Serves fixed bytes at a path for GET.
    void AddFile(const std::string& path, std::string bytes,
                 std::string contentType = "application/octet-stream");

    std::vector<HttpRequest> Requests() const;
    void ClearRequests();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::peers
