/*
 * Tests the fake backend the client tests run against: its HTTP login, contacts and download
 * routes, the consistency of the default cafe fixture, how the demo cloud model applies unit and
 * switch commands and remote changes, and its WebSocket side. Model cases call ApplyCommand and
 * ApplyRemoteChange on a fresh DefaultCafe and compare the returned report with the fixture's
 * device list. Live cases start a FakeBackend, speak to its WebSocket port through LinkPeer and
 * drive it over HTTP with call; with SetLiving(true) commands change the units and are reported
 * back, and without it they are not.
 */
#include "peers/fake_backend.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "peers/demo_cloud.h"
#include "util/digest.h"

namespace velquon::peers {
namespace {

namespace http = boost::beast::http;
using Json = util::Json;

// Opens a fresh io_context and connection per request and blocks until the whole HTTP/1.1 response
// is read; the port must already be listening.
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

// A body that doesn't parse becomes null, so it can be compared with an expected object without a
// separate check.
Json jsonOf(const http::response<http::string_body>& res) {
    return util::ParseJson(res.body()).value_or(nullptr);
}

// Login answers code 1 with the fixture's user for the right password, code 0 for a wrong one, and
// a parameter error for a body that isn't JSON.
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
    for (const char* key : {"token", "id", "username", "nickname", "mobile", "avatar"}) {
        EXPECT_TRUE(user.contains(key)) << key;
    }

    EXPECT_EQ(jsonOf(call(backend.HttpPort(), http::verb::get, "/api/support/contacts")),
              (Json{{"code", 1}, {"msg", "ok"}, {"data", cafe.supportContacts}}));

    // AddDownload serves the given bytes at the path and returns its full URL under HttpBaseUrl.
    std::string url = backend.AddDownload("/files/velquon-1.1.68.exe", "MZ-bytes");
    EXPECT_EQ(url, backend.HttpBaseUrl() + "/files/velquon-1.1.68.exe");
    EXPECT_EQ(call(backend.HttpPort(), http::verb::get, "/files/velquon-1.1.68.exe").body(), "MZ-bytes");
}

// Every unit maps back to its own room in deviceToRoom and every machine in machineToRoom, and the
// device list holds exactly the units plus the light switches, each with an attributes object.
TEST(FakeBackendFixtureTest, CafeIsConsistent) {
    CafeFixture cafe = DefaultCafe();
    const Json& config = cafe.config;
    ASSERT_GE(config["rooms"].size(), 3u);
    std::size_t units = 0;
    for (const Json& room : config["rooms"]) {
        for (const Json& d : room["devices"]) {
            units++;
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

// Returns a pointer into cafe.devices, or null when no entity has the id.
const Json* entityOf(const CafeFixture& cafe, const std::string& id) {
    for (const Json& e : cafe.devices) {
        if (e["entity_id"] == id) return &e;
    }
    return nullptr;
}

// A null params leaves the key out, while Json::object() sends an empty params object; unit cases
// pass the latter and switch commands the former.
Json command(const std::string& type, const std::string& entityId, const std::string& action,
             Json params = nullptr) {
    Json data{{"entity_id", entityId}, {"action", action}};
    if (!params.is_null()) data["params"] = std::move(params);
    return Json{{"type", type}, {"data", std::move(data)}};
}

TEST(DemoCloudTest, CommandsChangeTheUnitsAsTheyWouldReport) {
    // Each case starts from a fresh DefaultCafe; a refused command must return no report and leave
    // the device list unchanged.
    struct Case {
        const char* name;
        Json message;
        // state, hvac_mode, temperature, fan_mode reported; null report: the command is not taken.
        Json expected;
    };
    // Room 101's unit starts at cool, 24, 自动; room 102's is off at 26, 低风.
    const Case cases[] = {
        {"off keeps the set temperature",
         command("control", "climate.room_101", "turn_off", Json::object()),
         {"off", "off", 24, "自动"}},
        {"power-on with a temperature",
         command("control", "climate.room_102", "set_hvac_mode",
                 {{"hvac_mode", "cool"}, {"temperature", 25}}),
         {"cool", "cool", 25, "低风"}},
        {"mode alone",
         command("control", "climate.room_101", "set_hvac_mode", {{"hvac_mode", "dry"}}),
         {"dry", "dry", 24, "自动"}},
        {"temperature while off stays off",
         command("control", "climate.room_102", "set_temperature", {{"temperature", 28}}),
         {"off", "off", 28, "低风"}},
        {"fan",
         command("control", "climate.room_101", "set_fan_mode", {{"fan_mode", "高风"}}),
         {"cool", "cool", 24, "高风"}},
        {"unknown action", command("control", "climate.room_101", "toggle", Json::object()), nullptr},
        {"mode without a value", command("control", "climate.room_101", "set_hvac_mode", Json::object()),
         nullptr},
        {"unknown unit", command("control", "climate.nowhere", "turn_off", Json::object()), nullptr},
        {"a switch is not a unit", command("control", "switch.l1_main", "turn_off", Json::object()), nullptr},
        {"a unit is not a switch", command("light_control", "climate.room_101", "turn_off"), nullptr},
        {"no data", Json{{"type", "control"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CafeFixture cafe = DefaultCafe();
        const CafeFixture before = cafe;
        std::optional<Json> report = ApplyCommand(cafe, c.message);
        if (c.expected.is_null()) {
            EXPECT_FALSE(report);
            EXPECT_EQ(cafe.devices, before.devices);
            continue;
        }
        ASSERT_TRUE(report);
        const Json& a = (*report)["attributes"];
        // The four values are compared as one array, in the order listed for expected.
        EXPECT_EQ((Json{(*report)["state"], a["hvac_mode"], a["temperature"], a["fan_mode"]}), c.expected);
        // The device list answered later carries the new state.
        EXPECT_EQ(*entityOf(cafe, (*report)["entity_id"].get<std::string>()), *report);
    }
}

// switch.l2_left is the first switch of the second light room; toggle is refused for it, a panel
// change to off is taken and one to dim is refused.
TEST(DemoCloudTest, SwitchesFollowCommandsAndWallPanels) {
    CafeFixture cafe = DefaultCafe();
    std::string error;
    std::optional<Json> on = ApplyCommand(cafe, command("light_control", "switch.l2_left", "turn_on"));
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["state"], "on");
    EXPECT_EQ(cafe.lightRooms[1]["devices"][0]["state"], "on");
    EXPECT_FALSE(ApplyCommand(cafe, command("light_control", "switch.l2_left", "toggle")));

    std::optional<Json> panel =
        ApplyRemoteChange(cafe, {{"entity_id", "switch.l2_left"}, {"state", "off"}}, error);
    ASSERT_TRUE(panel) << error;
    EXPECT_EQ(cafe.lightRooms[1]["devices"][0]["state"], "off");
    EXPECT_FALSE(ApplyRemoteChange(cafe, {{"entity_id", "switch.l2_left"}, {"state", "dim"}}, error));
}

TEST(DemoCloudTest, RemoteChanges) {
    struct Case {
        const char* name;
        Json change;
        Json expected;  // state, hvac_mode, temperature, fan_mode; null: refused
    };
    // A refused change must set error and leave the devices as a fresh DefaultCafe has them, which
    // relies on DefaultCafe giving the same devices each time.
    const Case cases[] = {
        {"mode at the remote",
         {{"entity_id", "climate.room_101"}, {"hvac_mode", "heat"}},
         {"heat", "heat", 24, "自动"}},
        {"off as a state", {{"entity_id", "climate.room_101"}, {"state", "off"}}, {"off", "off", 24, "自动"}},
        {"temperature and fan",
         {{"entity_id", "climate.room_102"}, {"temperature", 18}, {"fan_mode", "中风"}},
         {"off", "off", 18, "中风"}},
        {"nothing to change", {{"entity_id", "climate.room_101"}}, nullptr},
        {"empty mode", {{"entity_id", "climate.room_101"}, {"hvac_mode", ""}}, nullptr},
        {"unknown unit", {{"entity_id", "climate.nowhere"}, {"state", "off"}}, nullptr},
        {"not an object", Json::array(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CafeFixture cafe = DefaultCafe();
        std::string error;
        std::optional<Json> report = ApplyRemoteChange(cafe, c.change, error);
        if (c.expected.is_null()) {
            EXPECT_FALSE(report);
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(cafe.devices, DefaultCafe().devices);
            continue;
        }
        ASSERT_TRUE(report) << error;
        const Json& a = (*report)["attributes"];
        EXPECT_EQ((Json{(*report)["state"], a["hvac_mode"], a["temperature"], a["fan_mode"]}), c.expected);
    }
}

// A bare WebSocket peer of the backend, as the controller's link would be.
class LinkPeer {
public:
    // Connects and completes the WebSocket handshake in the constructor with the throwing Boost
    // calls, so a refused connection surfaces as an exception, as the link test below relies on.
    explicit LinkPeer(uint16_t port) : ws_(ioc_) {
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws_.handshake("127.0.0.1", "/");
    }
    void Send(const Json& message) { ws_.write(boost::asio::buffer(util::Dump(message))); }
    // Blocks until the next message arrives; one that isn't JSON reads as null.
    Json Read() {
        boost::beast::flat_buffer buffer;
        ws_.read(buffer);
        return util::ParseJson(boost::beast::buffers_to_string(buffer.data())).value_or(nullptr);
    }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Searches a devices message's data for the id and returns null when it is absent.
Json deviceNamed(const Json& devicesMessage, const std::string& id) {
    for (const Json& e : devicesMessage["data"]) {
        if (e["entity_id"] == id) return e;
    }
    return nullptr;
}

// A living backend acknowledges a command with control_received, then pushes the unit's new state.
TEST(DemoCloudTest, LivingBackendReportsCommandsAndRemoteChanges) {
    FakeBackend backend;
    backend.SetLiving(true);
    backend.Start();
    LinkPeer link(backend.WsPort());

    link.Send(command("control", "climate.room_102", "set_hvac_mode",
                      {{"hvac_mode", "cool"}, {"temperature", 23}}));
    EXPECT_EQ(link.Read(),
              (Json{{"type", "control_received"}, {"data", {{"entity_id", "climate.room_102"}}}}));
    Json update = link.Read();
    EXPECT_EQ(update["type"], "state_update");
    EXPECT_EQ(update["data"]["state"], "cool");
    EXPECT_EQ(update["data"]["attributes"]["temperature"], 23);

    // A command no unit takes gets no answer: the next answer is the device list's.
    link.Send(command("control", "climate.room_102", "toggle", Json::object()));
    // get_devices is a marker: its answer being the next message read shows the toggle drew no
    // reply.
    link.Send(Json{{"type", "get_devices"}});
    Json devices = link.Read();
    ASSERT_EQ(devices["type"], "devices");
    EXPECT_EQ(deviceNamed(devices, "climate.room_102")["state"], "cool");

    // Someone uses the unit's own remote.
    auto res = call(backend.HttpPort(), http::verb::post, "/demo/remote",
                    util::Dump(Json{{"entity_id", "climate.room_102"}, {"hvac_mode", "heat"}}));
    // The remote change is accepted over HTTP, pushed on the open link as a state_update and
    // reflected in /demo/devices.
    EXPECT_EQ(res.result_int(), 200);
    update = link.Read();
    EXPECT_EQ(update["type"], "state_update");
    EXPECT_EQ(update["data"]["state"], "heat");
    EXPECT_EQ(deviceNamed(jsonOf(call(backend.HttpPort(), http::verb::get, "/demo/devices")),
                          "climate.room_102")["state"],
              "heat");

    // A body that isn't JSON and an unknown unit both get 400 with code 0.
    for (const char* body : {"not json", R"({"entity_id":"climate.nowhere","state":"off"})"}) {
        res = call(backend.HttpPort(), http::verb::post, "/demo/remote", body);
        EXPECT_EQ(res.result_int(), 400) << body;
        EXPECT_EQ(jsonOf(res)["code"], 0) << body;
    }
}

TEST(DemoCloudTest, HttpChannelPushesDropsTheLinkAndOffersAnUpdate) {
    FakeBackend backend;
    backend.Start();
    {
        LinkPeer link(backend.WsPort());
        // The handshake can finish on our side before the backend counts the connection.
        ASSERT_TRUE(
            backend.WaitFor([&] { return backend.OpenConnections() == 1; }, velquon::testing::kWaitBound));
        // /demo/push forwards the posted object to the open link and reports it sent; a non-object
        // body gets 400.
        auto res = call(backend.HttpPort(), http::verb::post, "/demo/push",
                        util::Dump(Json{{"type", "kicked"}, {"msg", "另一处登录"}}));
        EXPECT_EQ(jsonOf(res), (Json{{"code", 1}, {"sent", true}}));
        EXPECT_EQ(link.Read(), (Json{{"type", "kicked"}, {"msg", "另一处登录"}}));
        EXPECT_EQ(call(backend.HttpPort(), http::verb::post, "/demo/push", "[1]").result_int(), 400);

        // Taking the link down closes the open connection and refuses new ones until it is brought
        // up again; a refused LinkPeer throws.
        EXPECT_EQ(jsonOf(call(backend.HttpPort(), http::verb::post, "/demo/link", R"({"up":false})"))["code"],
                  1);
        EXPECT_TRUE(
            backend.WaitFor([&] { return backend.OpenConnections() == 0; }, velquon::testing::kWaitBound));
        EXPECT_THROW(LinkPeer{backend.WsPort()}, std::exception);
        call(backend.HttpPort(), http::verb::post, "/demo/link", R"({"up":true})");
        EXPECT_NO_THROW(LinkPeer{backend.WsPort()});
    }

    // Both peers were destroyed with the scope above. The offer's file_size and SHA-256 file_hash
    // must match the bytes actually served at download_url.
    Json offer = jsonOf(call(backend.HttpPort(), http::verb::get, "/demo/update"));
    EXPECT_EQ(offer["version_code"], 10168);
    std::string url = offer["download_url"].get<std::string>();
    // rfind at position 0 is a prefix test; stripping the base URL leaves the path to fetch.
    ASSERT_EQ(url.rfind(backend.HttpBaseUrl(), 0), 0u);
    std::string bytes =
        call(backend.HttpPort(), http::verb::get, url.substr(backend.HttpBaseUrl().size())).body();
    EXPECT_EQ(offer["file_size"], bytes.size());
    util::Hasher hasher(util::DigestAlgorithm::Sha256);
    hasher.Update(bytes);
    EXPECT_EQ(offer["file_hash"], hasher.HexDigest());
    // A delay_ms query on the offer request is carried into download_url.
    EXPECT_NE(jsonOf(call(backend.HttpPort(), http::verb::get, "/demo/update?delay_ms=500"))["download_url"]
                  .get<std::string>()
                  .find("delay_ms=500"),
              std::string::npos);
}

// Without SetLiving the backend applies no commands, so room 101's unit still reads cool after
// turn_off.
TEST(DemoCloudTest, StillBackendTakesNoCommands) {
    FakeBackend backend;
    backend.Start();
    LinkPeer link(backend.WsPort());
    link.Send(command("control", "climate.room_101", "turn_off", Json::object()));
    link.Send(Json{{"type", "get_devices"}});
    Json devices = link.Read();
    ASSERT_EQ(devices["type"], "devices");
    EXPECT_EQ(deviceNamed(devices, "climate.room_101")["state"], "cool");
}

}  // namespace
}  // namespace velquon::peers
