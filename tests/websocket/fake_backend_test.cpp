/*
 * Drives the fake backend over real HTTP on loopback and checks its cafe fixture. The login route
 * answers code 1 with the fixture user for the right credentials, and code 0 for a wrong password
 * or a body that is not JSON. The contacts route returns the fixture list, and a download added at
 * a path is served under the backend's base URL. The fixture test checks that the room maps agree
 * with the room lists and that the device list holds exactly the units and the light switches.
 */
#include "peers/fake_backend.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velquon::peers {
namespace {

namespace http = boost::beast::http;
using Json = util::Json;

// Sends one HTTP/1.1 request on a fresh blocking connection and reads exactly one response;
// prepare_payload sets Content-Length from the body so the server knows where the request ends.
http::response<http::string_body> call(uint16_t port, http::verb verb, const std::string& target,
                                       const std::string& body = "") {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
}

Json jsonOf(const http::response<http::string_body>& res) {
    // A body that is not JSON becomes null, so it fails the comparison instead of stopping the
    // test with an exception.
    return util::ParseJson(res.body()).value_or(nullptr);
}

TEST(FakeBackendHttpTest, LoginContactsAndDownloads) {
    FakeBackend backend;
    backend.Start();
    CafeFixture cafe = backend.Fixture();

    struct Case {
        std::string body;
        Json expected;
    };
    const Case cases[] = {
        {util::Dump(Json{{"account", cafe.account.username},
                         {"password", cafe.account.password},
                         {"client_version", "1.1.67"}}),
         {{"code", 1}, {"msg", "登录成功"}, {"data", {{"userinfo", cafe.account.user}}}}},
        {util::Dump(Json{{"account", cafe.account.username}, {"password", "wrong"}}),
         {{"code", 0}, {"msg", "账号或密码错误"}}},
        {"not json", {{"code", 0}, {"msg", "参数错误"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonOf(call(backend.HttpPort(), http::verb::post, "/api/user/login", c.body)), c.expected)
            << c.body;
    }
    const Json& user = cafe.account.user;
    // The login answer already matched the fixture user as a whole; these are the fields that user
    // must carry.
    for (const char* key : {"token", "id", "username", "nickname", "mobile", "avatar"}) {
        EXPECT_TRUE(user.contains(key)) << key;
    }

    EXPECT_EQ(jsonOf(call(backend.HttpPort(), http::verb::get, "/api/support/contacts")),
              (Json{{"code", 1}, {"msg", "ok"}, {"data", cafe.supportContacts}}));

    std::string url = backend.AddDownload("/files/velquon-1.1.68.exe", "MZ-bytes");
    EXPECT_EQ(url, backend.HttpBaseUrl() + "/files/velquon-1.1.68.exe");
    EXPECT_EQ(call(backend.HttpPort(), http::verb::get, "/files/velquon-1.1.68.exe").body(), "MZ-bytes");
}

TEST(FakeBackendFixtureTest, CafeIsConsistent) {
    CafeFixture cafe = DefaultCafe();
    const Json& config = cafe.config;
    ASSERT_GE(config["rooms"].size(), 3u);
    std::size_t units = 0;
    for (const Json& room : config["rooms"]) {
        for (const Json& d : room["devices"]) {
            units++;
            // The room that deviceToRoom gives for each entity_id must be the room that lists the
            // device; machines are checked the same way through machineToRoom.
            EXPECT_EQ(config["deviceToRoom"][d["entity_id"].get<std::string>()], room["roomNo"]);
        }
        for (const Json& m : room["machines"])
            EXPECT_EQ(config["machineToRoom"][m.get<std::string>()], room["roomNo"]);
    }
    ASSERT_GE(cafe.lightRooms.size(), 2u);
    std::size_t switches = 0;
    for (const Json& room : cafe.lightRooms) {
        EXPECT_GE(room["devices"].size(), 1u);
        EXPECT_LE(room["devices"].size(), 3u);
        switches += room["devices"].size();
    }
    // Every unit and every switch is in the device list.
    EXPECT_EQ(cafe.devices.size(), units + switches);
    for (const Json& e : cafe.devices) EXPECT_TRUE(e["attributes"].is_object());
}

}  // namespace
}  // namespace velquon::peers
