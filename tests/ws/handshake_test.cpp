/*
 * Checks the client side of the WebSocket upgrade: the exact request text UpgradeRequest builds,
 * and the verdict CheckUpgradeAnswer gives on an HTTP response parsed by Beast. Each response case
 * expects a particular websocket error code, or none for an accepted upgrade.
 */
#include "ws/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/error.hpp>
#include <string>
#include <vector>

namespace velquon::ws {
namespace {

namespace http = boost::beast::http;
namespace wserr = boost::beast::websocket;

// Byte for byte what the library's client handshake wrote, the key aside.
TEST(UpgradeRequest, CarriesTheUpgradeFieldsAndAFreshKey) {
    std::string key;
    // `key` is filled with the key the request carries, so the expected text is built around it.
    const std::string request = UpgradeRequest("127.0.0.1:7272", "/ws?x=1", key);
    EXPECT_EQ(request,
              "GET /ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:7272\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
              "Sec-WebSocket-Key: " +
                  key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string again;
    UpgradeRequest("127.0.0.1:7272", "/ws?x=1", again);
    // A second request gets a different key.
    EXPECT_NE(again, key);
}

TEST(CheckUpgradeAnswer, AcceptsOnlyAnUpgradeForItsOwnKey) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The accept value expected for this fixed key, the same pair WebSocketAcceptKey is checked
    // against.
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    const std::string upgrade = "Upgrade: websocket\r\n";
    const std::string connection = "Connection: Upgrade\r\n";
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
    struct Case {
        const char* name;
        std::string answer;
        boost::system::error_code want;
    };
    // Field values may be token lists in any letter case. A status other than 101 gives
    // upgrade_declined, and each missing or wrong field gives its own error.
    const std::vector<Case> cases = {
        {"accepted", switching + upgrade + connection + accept, {}},
        {"fields as token lists, any case",
         switching + "Upgrade: foo, WebSocket\r\nConnection: keep-alive, UPGRADE\r\n" + accept,
         {}},
        {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden",
         wserr::error::upgrade_declined},
        {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n" + upgrade + connection + accept,
         wserr::error::bad_http_version},
        {"no Connection", switching + upgrade + accept, wserr::error::no_connection},
        {"Connection without upgrade", switching + upgrade + "Connection: close\r\n" + accept,
         wserr::error::no_connection_upgrade},
        {"no Upgrade", switching + connection + accept, wserr::error::no_upgrade},
        {"another protocol", switching + "Upgrade: h2c\r\n" + connection + accept,
         wserr::error::no_upgrade_websocket},
        {"no accept key", switching + upgrade + connection, wserr::error::no_sec_accept},
        {"another key's accept",
         switching + upgrade + connection + "Sec-WebSocket-Accept: x3JJHMbDL1EzLkh9GBhXDw==\r\n",
         wserr::error::bad_sec_accept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::response_parser<http::string_body> parser;
        boost::system::error_code ec;
        // Cases are written as header lists, so a blank line is added to end the head when the
        // text has none.
        const std::string text = c.answer + (c.answer.find("\r\n\r\n") == std::string::npos ? "\r\n" : "");
        // Eager parsing also reads the body in the same put, so is_done holds for the 403 answer
        // with its 9-byte body.
        parser.eager(true);
        parser.put(boost::asio::buffer(text), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(parser.is_done());
        EXPECT_EQ(CheckUpgradeAnswer(parser.get(), key), c.want);
    }
}

}  // namespace
}  // namespace velquon::ws
