#include "peers/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace velquon::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    uint16_t port = 0;

    mutable std::mutex mu;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<HttpRequest> requests;

    Handler find(const std::string& method, const std::string& path) {
        std::lock_guard lock(mu);
        auto it = routes.find({method, path});
        if (it != routes.end()) return it->second;
        return nullptr;
    }

    void accept() {
        acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Conn>(self, std::move(socket))->read();
            self->accept();
        });
    }

    struct Conn : std::enable_shared_from_this<Conn> {
        std::shared_ptr<Impl> server;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        std::shared_ptr<http::response<http::string_body>> res;
        asio::steady_timer delay;

        Conn(std::shared_ptr<Impl> s, tcp::socket socket)
            : server(std::move(s)), stream(std::move(socket)), delay(stream.get_executor()) {}

        void read() {
            req = {};
            http::async_read(stream, buffer, req,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return;
                                 self->handle();
                             });
        }

        void handle() {
            HttpRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            r.path = r.target.substr(0, r.target.find('?'));
            for (const auto& f : req) {
                std::string name(f.name_string());
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r.headers[name] = std::string(f.value());
            }
            r.body = req.body();
            {
                std::lock_guard lock(server->mu);
                server->requests.push_back(r);
            }
            HttpResponse out;
            if (auto h = server->find(r.method, r.path)) {
                out = h(r);
            } else {
                out.status = 404;
                out.contentType = "text/plain";
                out.body = "not found";
            }
            if (out.drop) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                stream.socket().close(ignored);
                return;
            }
            res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status),
                                                                      req.version());
            res->set(http::field::content_type, out.contentType);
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
                delay.async_wait([self = shared_from_this()](beast::error_code) { self->write(); });
            } else {
                write();
            }
        }

        void write() {
            http::async_write(stream, *res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                if (self->res->keep_alive()) {
                    self->read();
                } else {
                    beast::error_code ignored;
                    self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
            });
        }
    };
};

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::Start(uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
    return impl_->port;
}

void HttpServer::Stop() {
    if (!impl_->thread.joinable()) return;
    impl_->ioc.stop();
    impl_->thread.join();
    // The thread is gone, so the acceptor can be closed here; the port is free once Stop returns.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void HttpServer::Route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mu);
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
