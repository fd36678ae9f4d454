#pragma once

// The opening handshake of both sides: the server's answer to an upgrade request and the client's
// request and its check of the answer. Byte for byte what the library's own handshakes send.
// Shared by the WebSocket sources only: it brings in Beast's HTTP types.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace velquon::ws {

// The bytes that answer a WebSocket upgrade request, and the request's fault when they refuse it
// (400, or 426 for another protocol version).
struct UpgradeAnswer {
    std::string bytes;
    boost::system::error_code fault;
};

UpgradeAnswer AnswerUpgrade(const boost::beast::http::request<boost::beast::http::string_body>& request);

// A client's upgrade request for the target on the host ("name:port"), with a fresh key that
// `key` receives for CheckUpgradeAnswer.
std::string UpgradeRequest(std::string_view host, std::string_view target, std::string& key);

// Whether the server's answer accepts the request that carried the key; the fault when not.
boost::system::error_code CheckUpgradeAnswer(
    const boost::beast::http::response<boost::beast::http::string_body>& answer, std::string_view key);

}  // namespace velquon::ws
