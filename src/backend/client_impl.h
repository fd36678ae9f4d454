#pragma once

// Internals of the backend link shared by its source files. Keeps Asio/Beast out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/client.h"
#include "util/executor.h"
#include "util/thread_annotations.h"

namespace velquon::backend {

class Session;
struct Reconnector;

// The failure of a dial that Disconnect or the shutdown ended.
inline constexpr const char* kCanceled = "operation canceled";

struct Address {
    std::string host;
    std::string port;
    std::string target;
};

// Parses ws://host[:port][/path]; nullopt for anything else.
std::optional<Address> ParseWsUrl(const std::string& url);

struct Handlers {
    ConnectionHandler onConnected;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    using DialDone = std::function<void(util::Status)>;

    Impl(boost::asio::io_context& ioc, std::string url, ClientOptions options);
    ~Impl();

    boost::asio::io_context& ioc;
    const ClientOptions options;
    util::ThreadPool dispatcher{1, "backend-dispatch"};
    std::shared_ptr<Reconnector> reconnector;

    // Guards everything below.
    mutable util::SharedMutex mu;
    std::string url GUARDED_BY(mu);
    std::string token GUARDED_BY(mu);
    bool connected GUARDED_BY(mu) = false;
    bool authenticated GUARDED_BY(mu) = false;
    bool reconnecting GUARDED_BY(mu) = false;
    bool intentionalDisconnect GUARDED_BY(mu) = false;
    bool shutDown GUARDED_BY(mu) = false;
    int64_t reconnectAttempts GUARDED_BY(mu) = 0;
    // Every dial and every Disconnect starts a new generation; a session of an older one is stale.
    uint64_t generation GUARDED_BY(mu) = 0;
    uint64_t reconnectLoop GUARDED_BY(mu) = 0;
    std::shared_ptr<Session> session GUARDED_BY(mu);  // the connected session
    std::shared_ptr<Session> dialing GUARDED_BY(mu);  // the session being dialled
    std::vector<DialDone> dialWaiters GUARDED_BY(mu);
    Handlers handlers GUARDED_BY(mu);
    std::function<void()> clearUserData GUARDED_BY(mu);
    PushHandler* pushHandler GUARDED_BY(mu) = nullptr;
    PushHandler* pushes() const {
        util::ReaderLock lock(mu);
        return pushHandler;
    }

    // The session whose message the dispatcher is handling (dispatch thread only).
    std::shared_ptr<Session> dispatching;

    util::Status connect(const std::string& newUrl, const std::string& newToken);
    void disconnect();
    void shutdown();
    bool send(const util::Json& message);
    // Queues on the given session only while it is the connected one.
    bool sendOn(const std::shared_ptr<Session>& s, const util::Json& message);
    // Answers from the dispatcher go to the session the message came from.
    bool reply(const util::Json& message);
    bool queueOn(const std::shared_ptr<Session>& s, const util::Json& message);
    // Whether s is the connected session.
    bool isCurrent(const Session& s) const;

    void startDial(DialDone done);
    void onDialed(const std::shared_ptr<Session>& s, const std::string& error);
    void sendAuth(const std::shared_ptr<Session>& s);
    // The session's tasks end here: clears the link only while the session is current.
    void teardown(const std::shared_ptr<Session>& s);
    void readFailed(const std::shared_ptr<Session>& s, const std::string& error);
    // The reader asks before each read whether to go on.
    bool keepReading(const std::shared_ptr<Session>& s);
    void scheduleReconnect();
    void reconnectStep(uint64_t loop);
    void endReconnectLoop(uint64_t loop);

    // Runs fn on the dispatch thread (inline on that thread or after shutdown); answers whether it
    // finished within the bound.
    bool runOnDispatcher(const std::function<void()>& fn, std::chrono::milliseconds bound);
    void postStatus(bool up);
    void tellStatus(bool up);
    template <typename F>
    F handler(F Handlers::*member) const {
        util::ReaderLock lock(mu);
        return handlers.*member;
    }

    // Called by a session's reader with one whole message; next() resumes the reader.
    void dispatch(std::shared_ptr<Session> s, std::string bytes, std::function<void()> next);
    void handleMessage(const std::string& bytes);
    void renewSignOfLife();
    // Marks the dispatching session closed by request; answers it when it was still current.
    std::shared_ptr<Session> closeByRequest();
    void closeSession(const std::shared_ptr<Session>& s);
    void handleConfigUpdate(const util::Json& msg);
};

}  // namespace velquon::backend
