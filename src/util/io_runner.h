#pragma once

#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace velquon::util {

// The network io_context and the threads that run it. Every socket, session and network timer
// lives here; nothing posted to it may block.
class IoRunner {
public:
    explicit IoRunner(std::size_t threads = 2);
    ~IoRunner();
    IoRunner(const IoRunner&) = delete;
    IoRunner& operator=(const IoRunner&) = delete;

    boost::asio::io_context& Context();
    void Start();
    // Stops the context and joins its threads. Safe to call twice.
    void Stop();
    bool RunsInThisThread() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velquon::util
