/*
 * Builds the server's answer to a WebSocket upgrade request, the client's upgrade request, and the
 * client's check of the server's answer, all as Beast HTTP messages. Both the server answer and
 * the client check go through WebSocketAcceptKey, so the key that UpgradeRequest hands back must
 * be passed to CheckUpgradeAnswer. Messages are turned into strings by serialize, and the callers
 * send those bytes themselves.
 */
#include "ws/handshake.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>
#include <sstream>

#include "ws/frames.h"

namespace velquon::ws {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The longest Sec-WebSocket-Key taken: the base64 of 16 bytes.
constexpr std::size_t kMaxSecKey = 24;

// Uses Beast's stream output of an HTTP message, which writes the start line, the fields and the
// body.
template <class Message>
std::string serialize(const Message& m) {
    std::ostringstream out;
    out << m;
    return std::move(out).str();
}

}  // namespace

UpgradeAnswer AnswerUpgrade(const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    beast::error_code fault;
    // Every refusal is a 400 whose body is the fault's message, and prepare_payload makes the
    // length fields match it.
    auto refuse = [&](beast::websocket::error e) {
        fault = e;
        res.result(http::status::bad_request);
        res.body() = fault.message();
        res.prepare_payload();
    };
    // A lambda called at once lets each check return early, while the Server field and the Expect
    // handling below still apply to every outcome. The checks run in this order, so a request
    // missing both Host and Connection reports no_host.
    [&] {
        if (req.version() != 11) return refuse(beast::websocket::error::bad_http_version);
        if (req.method() != http::verb::get) return refuse(beast::websocket::error::bad_method);
        if (!req.count(http::field::host)) return refuse(beast::websocket::error::no_host);
        auto connection = req.find(http::field::connection);
        if (connection == req.end()) return refuse(beast::websocket::error::no_connection);
        // Connection is read as a token list, so a value such as "keep-alive, upgrade" passes.
        if (!http::token_list{connection->value()}.exists("upgrade"))
            return refuse(beast::websocket::error::no_connection_upgrade);
        auto upgrade = req.find(http::field::upgrade);
        if (upgrade == req.end()) return refuse(beast::websocket::error::no_upgrade);
        if (!http::token_list{upgrade->value()}.exists("websocket"))
            return refuse(beast::websocket::error::no_upgrade_websocket);
        auto key = req.find(http::field::sec_websocket_key);
        if (key == req.end()) return refuse(beast::websocket::error::no_sec_key);
        // Only the length is bounded; a shorter key is hashed just as given.
        if (key->value().size() > kMaxSecKey) return refuse(beast::websocket::error::bad_sec_key);
        auto version = req.find(http::field::sec_websocket_version);
        if (version == req.end()) return refuse(beast::websocket::error::no_sec_version);
        // A wrong version gets 426 rather than 400, together with the version this side speaks.
        if (version->value() != "13") {
            fault = beast::websocket::error::bad_sec_version;
            res.result(http::status::upgrade_required);
            res.set(http::field::sec_websocket_version, "13");
            res.body() = fault.message();
            res.prepare_payload();
            return;
        }
        // On success fault stays empty and the answer carries no body.
        res.result(http::status::switching_protocols);
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "upgrade");
        res.set(http::field::sec_websocket_accept, WebSocketAcceptKey(key->value()));
    }();
    res.set(http::field::server, BOOST_BEAST_VERSION_STRING);

    UpgradeAnswer answer;
    auto expect = req.find(http::field::expect);
    // The interim 100 Continue goes ahead of the answer whenever it is asked for, refused or not,
    // so bytes may hold two responses back to back.
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> goOn;
        goOn.version(res.version());
        goOn.set(http::field::server, BOOST_BEAST_VERSION_STRING);
        goOn.result(http::status::continue_);
        goOn.prepare_payload();
        answer.bytes = serialize(goOn);
    }
    answer.bytes += serialize(res);
    // The caller tells acceptance from refusal by fault, not by parsing bytes.
    answer.fault = fault;
    return answer;
}

std::string UpgradeRequest(std::string_view host, std::string_view target, std::string& key) {
    // The key is handed back through the reference so that CheckUpgradeAnswer can compare against
    // it later.
    key = NewWebSocketKey();
    http::request<http::empty_body> req;
    req.target(target);
    req.version(11);
    req.method(http::verb::get);
    req.set(http::field::host, host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    return serialize(req);
}

beast::error_code CheckUpgradeAnswer(const http::response<http::string_body>& res, std::string_view key) {
    // The first failing check decides the error; an empty code means the answer may be taken.
    if (res.result() != http::status::switching_protocols) return beast::websocket::error::upgrade_declined;
    if (res.version() != 11) return beast::websocket::error::bad_http_version;
    auto connection = res.find(http::field::connection);
    if (connection == res.end()) return beast::websocket::error::no_connection;
    if (!http::token_list{connection->value()}.exists("upgrade"))
        return beast::websocket::error::no_connection_upgrade;
    auto upgrade = res.find(http::field::upgrade);
    if (upgrade == res.end()) return beast::websocket::error::no_upgrade;
    if (!http::token_list{upgrade->value()}.exists("websocket"))
        return beast::websocket::error::no_upgrade_websocket;
    auto accept = res.find(http::field::sec_websocket_accept);
    if (accept == res.end()) return beast::websocket::error::no_sec_accept;
    // An accept value that does not match this request's key is refused even when every other
    // field is right.
    if (accept->value() != WebSocketAcceptKey(key)) return beast::websocket::error::bad_sec_accept;
    return {};
}

}  // namespace velquon::ws
