#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velquon::peers {

// An HTTP server on 127.0.0.1 for downloads that misbehave: every request is answered 200 with a
// body of repeated bytes that never ends (or ends after a given count), optionally announcing a
// content length it does not keep, sent as fast as the client reads or paced. It counts what it
// sent and sees when the client hangs up. One thread per connection, for tests.
class StreamServer {
public:
    struct Options {
        // The Content-Length header's value; none: the body ends with the connection.
        std::optional<int64_t> contentLength;
        // Body bytes sent before the server closes; none: without end.
        std::optional<int64_t> total;
        // Bytes of body per write, and the pause after each (zero: none).
        std::size_t block = 16 * 1024;
        std::chrono::milliseconds pause{0};
        // The body, repeated; a pattern by default.
        std::string bytes;
    };

    StreamServer();
    explicit StreamServer(Options options);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    std::string Url(const std::string& path = "/stream.exe") const;
    // Body bytes written to connections so far.
    int64_t BytesSent() const;
    int Requests() const;
    // Connections that ended so far (the client hung up, or the body was done).
    int Ended() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::peers
