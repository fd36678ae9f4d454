#include "peers/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velquon::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Every OpenSSL step ends in check, so a failure throws runtime_error naming the step, for example
// "test certificate: sign".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject, as it signs itself; with no config database,
    // value must be a complete extension string.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores its own copy, so ext is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void writePem(const std::string& path, const std::function<int(FILE*)>& write) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open file");
    int ok = write(f);
    // Closed before the result is checked, so the file is not left open when the write fails; the
    // PEM writers answer 1 on success.
    std::fclose(f);
    check(ok == 1, "write PEM");
}

}  // namespace

TestCertificate MakeTestCertificate(const std::string& folder) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    check(cert != nullptr, "certificate");
    // The version field is zero-based: 2 means an X.509 v3 certificate, which the extensions below
    // need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour before now until a day after, so small clock differences do not reject
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // CA:TRUE lets the certificate serve as its own trust anchor, since issuer and subject are the
    // same name.
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    // The folder must already exist; files of these names are overwritten, and the key is written
    // unencrypted.
    TestCertificate out{folder + "/test-cert.pem", folder + "/test-key.pem"};
    writePem(out.certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    writePem(out.keyFile, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

// Unlike HttpServer::Impl, handlers keep this state alive through shared_from_this, so it must be
// owned by a shared_ptr before accept first runs.
struct HttpsServer::Impl : std::enable_shared_from_this<HttpsServer::Impl> {
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    uint16_t port = 0;

    mutable std::mutex mu;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<HttpRequest> requests;

    Handler find(const std::string& method, const std::string& path) {
        std::lock_guard lock(mu);
        auto it = routes.find({method, path});
        return it == routes.end() ? nullptr : it->second;
    }

    void accept() {
        acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Conn>(self, std::move(socket))->start();
            // Re-armed after each accepted socket; an accept error ends accepting.
            self->accept();
        });
    }

    struct Conn : std::enable_shared_from_this<Conn> {
        std::shared_ptr<Impl> server;
        beast::ssl_stream<beast::tcp_stream> stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::response<http::string_body> res;

        Conn(std::shared_ptr<Impl> s, tcp::socket socket)
            : server(std::move(s)), stream(beast::tcp_stream(std::move(socket)), server->tls) {}

        void start() {
            // This expiry is never cleared, so the handshake, read and write together must finish
            // within 10 s of the accept, or the pending operation fails.
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
            stream.async_handshake(ssl::stream_base::server,
                                   [self = shared_from_this()](beast::error_code ec) {
                                       if (ec) return;
                                       http::async_read(self->stream, self->buffer, self->req,
                                                        [self](beast::error_code ec2, std::size_t) {
                                                            if (!ec2) self->handle();
                                                        });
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
            // Only status, contentType, headers and body of the HttpResponse are used; delayMs,
            // drop and chunked have no effect here.
            HttpResponse out;
            if (auto h = server->find(r.method, r.path)) {
                out = h(r);
            } else {
                out.status = 404;
                out.contentType = "text/plain";
                out.body = "not found";
            }
            res = http::response<http::string_body>(static_cast<http::status>(out.status), req.version());
            res.set(http::field::content_type, out.contentType);
            for (const auto& [k, v] : out.headers) res.set(k, v);
            res.body() = out.body;
            // One request per connection: the answer says Connection: close, and once it is
            // written the TLS close_notify is sent.
            res.keep_alive(false);
            res.prepare_payload();
            http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->stream.async_shutdown([self](beast::error_code) {});
            });
        }
    };
};

// The certificate and key are loaded at construction; the calls throw if either file cannot be
// used.
HttpsServer::HttpsServer(TestCertificate certificate) : impl_(std::make_shared<Impl>()) {
    impl_->tls.use_certificate_chain_file(certificate.certFile);
    impl_->tls.use_private_key_file(certificate.keyFile, ssl::context::pem);
}

HttpsServer::~HttpsServer() { Stop(); }

uint16_t HttpsServer::Start(uint16_t port) {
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

// Stops the loop, joins the thread, then closes the acceptor so the port is free on return; a
// second call does nothing.
void HttpsServer::Stop() {
    if (!impl_->thread.joinable()) return;
    impl_->ioc.stop();
    impl_->thread.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

std::string HttpsServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces any earlier handler for the same method and path; the lock lets tests add routes while
// serving.
void HttpsServer::Route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[{method, path}] = std::move(handler);
}

std::vector<HttpRequest> HttpsServer::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

}  // namespace velquon::peers
