#include "peers/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <thread>
#include <type_traits>

namespace velquon::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Handlers refer to the server by plain pointer: they run only on its thread, which Stop joins
// before the server goes, and the ones still queued are destroyed with its io_context.
struct HttpServer::Impl {
    asio::io_context ioc;
    std::unique_ptr<ssl::context> tls;  // null: plain HTTP
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    uint16_t port = 0;

    mutable std::mutex mu;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<HttpRequest> requests;

    // Copies the handler out under the lock so it runs unlocked: a handler can call Route or
    // Requests without deadlocking. Answers an empty Handler when nothing matches.
    Handler find(const std::string& method, const std::string& path) {
        std::lock_guard lock(mu);
        auto it = routes.find({method, path});
        if (it != routes.end()) return it->second;
        return nullptr;
    }

    // Records the request and answers it from its route.
    HttpResponse answer(const http::request<http::string_body>& req) {
        HttpRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        // Without a query, find gives npos and substr keeps the whole target; for
        // /demo/update?delay_ms=5 the path is /demo/update.
        r.path = r.target.substr(0, r.target.find('?'));
        for (const auto& f : req) {
            std::string name(f.name_string());
            // Names are lower-cased so handlers find content-type whatever case the client sent; a
            // repeated header keeps only its last value.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = std::string(f.value());
        }
        r.body = req.body();
        {
            // Recorded before routing, so requests answered 404 also appear in Requests.
            std::lock_guard lock(mu);
            requests.push_back(r);
        }
        if (auto h = find(r.method, r.path)) return h(r);
        HttpResponse out;
        out.status = 404;
        out.contentType = "text/plain";
        out.body = "not found";
        return out;
    }

    void accept() {
        // Each completion re-arms accept; on an error, such as a closed acceptor, it stops and
        // nothing more is accepted.
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            if (tls) {
                std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(socket), *tls)
                    ->start();
            } else {
                std::make_shared<Conn<beast::tcp_stream>>(this, std::move(socket))->start();
            }
            accept();
        });
    }

    template <class Stream>
    struct Conn : std::enable_shared_from_this<Conn<Stream>> {
        static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

        Impl* server;
        Stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        std::shared_ptr<http::response<http::string_body>> res;
        asio::steady_timer delay;

        // The pack is empty for plain streams and holds the ssl::context for TLS ones, so one
        // constructor builds either stream.
        template <class... TlsContext>
        Conn(Impl* s, tcp::socket socket, TlsContext&... tls)
            : server(s), stream(beast::tcp_stream(std::move(socket)), tls...), delay(stream.get_executor()) {}

        void start() {
            if constexpr (kTls) {
                // A client that never finishes the handshake is cut after 10 s; the limit is
                // lifted afterwards so idle keep-alive connections survive between requests.
                beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
                stream.async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                           if (ec) return;
                                           beast::get_lowest_layer(self->stream).expires_never();
                                           self->read();
                                       });
            } else {
                read();
            }
        }

        void read() {
            // Reset because the message is reused for each request on a keep-alive connection;
            // buffer is kept, as it may already hold the next request's bytes.
            req = {};
            http::async_read(stream, buffer, req,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return;
                                 self->handle();
                             });
        }

        void handle() {
            HttpResponse out = server->answer(req);
            // No answer at all, so a test sees the connection close; no operation is started, so
            // the Conn ends here.
            if (out.drop) {
                beast::error_code ignored;
                auto& socket = beast::get_lowest_layer(stream).socket();
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                return;
            }
            // A shared_ptr member, because async_write needs the response alive until it
            // completes, including after the delayed path.
            res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status),
                                                                      req.version());
            res->set(http::field::content_type, out.contentType);
            // Set after the content type, so a handler's own Content-Type header overrides
            // contentType.
            for (const auto& [k, v] : out.headers) res->set(k, v);
            res->body() = out.body;
            res->keep_alive(req.keep_alive());
            if (out.chunked) {
                res->chunked(true);
            } else {
                res->prepare_payload();
            }
            if (out.delayMs > 0) {
                delay.expires_after(std::chrono::milliseconds(out.delayMs));
                // The wait's error code is ignored and the response is written when the timer
                // fires; if the io_context stops first, the handler never runs.
                delay.async_wait([self = this->shared_from_this()](beast::error_code) { self->write(); });
            } else {
                write();
            }
        }

        void write() {
            http::async_write(stream, *res,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return;
                                  // keep_alive mirrors the request, so an HTTP/1.1 client normally
                                  // gets its next request read on the same connection.
                                  if (self->res->keep_alive()) {
                                      self->read();
                                  } else if constexpr (kTls) {
                                      self->stream.async_shutdown([self](beast::error_code) {});
                                  } else {
                                      beast::error_code ignored;
                                      self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  }
                              });
        }
    };
};

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}

HttpServer::HttpServer(const TestCertificate& certificate) : HttpServer() {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certificate.certFile);
    impl_->tls->use_private_key_file(certificate.keyFile, ssl::context::pem);
}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Start(uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // With port 0 the kernel picks one; local_endpoint answers it, so Port and BaseUrl report the
    // real port.
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    // The first accept is already queued, so run has work and does not return at once; the thread
    // holds its own shared_ptr to Impl.
    impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
    return impl_->port;
}

void HttpServer::Stop() {
    // Returns when Start never ran or Stop already did, which keeps the destructor's call
    // harmless.
    if (!impl_->thread.joinable()) return;
    impl_->ioc.stop();
    impl_->thread.join();
    // The thread is gone, so the acceptor can be closed here; the port is free once Stop returns.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::BaseUrl() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void HttpServer::Route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    // Replaces any earlier handler for the same method and path; the lock lets tests call this
    // while serving.
    impl_->routes[{method, path}] = std::move(handler);
}

void HttpServer::AddFile(const std::string& path, std::string bytes, std::string contentType) {
    auto body = std::make_shared<std::string>(std::move(bytes));
    Route("GET", path, [body, contentType](const HttpRequest&) {
        HttpResponse r;
        r.contentType = contentType;
        r.body = *body;
        return r;
    });
}

std::vector<HttpRequest> HttpServer::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

void HttpServer::ClearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->requests.clear();
}

}  // namespace velquon::peers
