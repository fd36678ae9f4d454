/*
 * Drives the client-PC protocol handlers directly through handleMessageText, with a
 * ClientConnectionState kept per connection and the fixture's recording BackendLink, on top of
 * ClientPcTest's cafe. Each answer is parsed back and compared as JSON, while the link's
 * recording, the registry's expected states, the operation log, the client hooks and captured log
 * lines show the side effects. The tests cover decoding, registration answers and their exact
 * text, re-registration, the order of refusal checks, how a request's room and operator are
 * chosen, AC commands at their limits and light control; one test holds the flat decoder to the
 * tree decoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "server/client_fixture.h"
#include "server/client_handlers.h"
#include "server/client_protocol.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace velquon::server {
namespace {

using testing::ClientPcTest;
using testing::FakeLink;
using util::Json;

// The reply to one message as JSON.
Json handleMessage(ClientConnectionState& state, std::string_view text, BackendLink* link,
                   device::Manager& devices, client::Manager& clients, config::Store& config,
                   config::LightModel& light, ClientTexts& texts) {
    // handleMessageText answers with text; it is parsed back so tests compare values, and text
    // that does not parse gives a null Json, which fails any comparison with an object.
    std::optional<Json> reply =
        util::ParseJson(handleMessageText(state, text, link, devices, clients, config, light, texts));
    return reply ? std::move(*reply) : Json();
}

class RequestsTest : public ClientPcTest {
protected:
    // The message is dumped to text first, so it passes the same decoder as input from a socket.
    Json handle(const Json& message) {
        return handleMessage(state, util::Dump(message), &link, devices, clients, *configIn, light, texts);
    }
    Json handleText(const std::string& text) {
        return handleMessage(state, text, &link, devices, clients, *configIn, light, texts);
    }
    // An empty computer name and seat number are sent as empty strings, not left out; the IP is
    // always 127.0.0.9.
    Json registerAs(const std::string& clientId, const std::string& machineNo,
                    const std::string& computerName = "", const std::string& seatNo = "") {
        return handle({{"cmd", "CLIENT_REGISTER"},
                       {"clientId", clientId},
                       {"machineNo", machineNo},
                       {"seatNo", seatNo},
                       {"computerName", computerName},
                       {"ip", "127.0.0.9"}});
    }
    // The data of the messages handed to the link.
    std::vector<Json> sentData() {
        // Drops the envelope the adapter wraps around each message and keeps only its data member.
        std::vector<Json> out;
        for (const auto& m : link.Sent()) out.push_back(m["data"]);
        return out;
    }

    // The configuration the requests read; a test may hand them one never set up.
    config::Store* configIn = &config;
    // One state per test plays one connection: registrations and later requests share it across
    // handle calls.
    ClientConnectionState state;
    FakeLink link{devices, light};
};

// The answer to text that fails to decode or has a listed member of the wrong type.
const Json kBadJson = {{"cmd", "ERROR"}, {"msg", "bad json"}, {"result", -1}};
// An unknown or missing command gets an answer without a cmd member.
const Json kUnknown = {{"msg", "unknown cmd"}, {"result", -1}};

// step must be a JSON integer that fits in 64 bits: a string, a fraction, 1.0, an exponent form, a
// value above the signed maximum and a boolean are all refused. Text that is not an object is bad
// JSON, while null and {} decode but name no command, and cmd matches exactly, with case and
// spaces counted.
TEST_F(RequestsTest, DecoderIsStrictAboutTypes) {
    struct Case {
        const char* text;
        Json want;
    } cases[] = {
        {R"({"cmd":"AC_ADJUST_REQ","step":"1"})", kBadJson},
        {R"({"cmd":"AC_ADJUST_REQ","step":1.5})", kBadJson},
        {R"({"cmd":"AC_ADJUST_REQ","step":1.0})", kBadJson},
        {R"({"cmd":"AC_ADJUST_REQ","step":1e2})", kBadJson},
        {R"({"cmd":"AC_ADJUST_REQ","step":18446744073709551615})", kBadJson},
        {R"({"cmd":"AC_ADJUST_REQ","step":true})", kBadJson},
        {R"({"cmd":"CLIENT_REGISTER","clientId":7})", kBadJson},
        {R"({"cmd":"AC_POWER_REQ","power":true})", kBadJson},
        {R"({"cmd":"LIGHT_CONTROL_REQ","entityId":["switch.l1"]})", kBadJson},
        {R"({"cmd":"HEARTBEAT","requestId":{}})", kBadJson},
        {R"({"cmd":1})", kBadJson},
        {R"(["HEARTBEAT"])", kBadJson},
        {R"("HEARTBEAT")", kBadJson},
        {R"({"cmd":"HEARTBEAT")", kBadJson},
        {"", kBadJson},
        // Members that are not listed are ignored whatever their type; null counts as missing.
        {R"({"cmd":"HEARTBEAT","extra":[1,2],"step":null,"roomNo":null})", {{"cmd", "HEARTBEAT_ACK"}}},
        {"null", kUnknown},
        {"{}", kUnknown},
        {R"({"cmd":"heartbeat"})", kUnknown},
        {R"({"cmd":"HEARTBEAT "})", kUnknown},
        {R"({"cmd":"HEARTBEAT"})", {{"cmd", "HEARTBEAT_ACK"}}},
    };
    // The first 15 cases each log one parse failure; the rest decode and log none.
    velquon::testing::LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(handleText(c.text), c.want) << c.text;
    EXPECT_EQ(log.CountMessage("解析命令失败"), 15u);
    // A parse failure is logged by offset, never by content.
    EXPECT_FALSE(log.Contains("switch.l1"));
    // No case gets as far as the link.
    EXPECT_TRUE(link.Sent().empty());
}

TEST_F(RequestsTest, DecodedStepKeepsWholeNumbers) {
    std::string error;
    // The signed extremes decode exactly, which a pass through a double could not keep.
    auto c = DecodeCommand(R"({"step":-9223372036854775808})", error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->step, INT64_MIN);
    c = DecodeCommand(R"({"step":9223372036854775807})", error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->step, INT64_MAX);
}

TEST_F(RequestsTest, RegistrationAnswerWithRoomAndLights) {
    // Light data is loaded so the answer carries L1, the light room listing machine 1.
    loadLights();
    // Empty display text, so clientDisplayText is checked as an empty string.
    config.Update([](config::Config& c) { c.ClientDisplayText = ""; });
    Json ack = registerAs("pc-1", "1", "PC-001");
    // minTemp and maxTemp are the AC settings' 18 and 30 rather than the room's 17 and 29;
    // heatModeDisabled is the 1 set in SetUp.
    Json want = {
        {"cmd", "CLIENT_REGISTER_ACK"},
        {"result", 0},
        {"msg", "ok"},
        {"roomNo", "101"},
        {"roomName", "包间101"},
        {"minTemp", 18},
        {"maxTemp", 30},
        {"currentSetTemp", 24},
        {"allowControl", true},
        {"clientDisplayText", ""},
        {"heatModeDisabled", 1},
        {"fanOnlyDisabled", 0},
        {"autoModeDisabled", 0},
        {"dryModeDisabled", 0},
        {"coolModeDisabled", 0},
        {"lightEnabled", true},
        {"lightDevices", {{{"device_name", "主灯"}, {"entity_id", "switch.l1"}, {"state", "on"}}}},
        {"switchNames", peers::DefaultCafe().lightSettings["switch_names"]},
        {"acDisabled", false},
        {"lightOnlyMode", false},
        {"hideMode", false},
    };
    // col2 is the default layout with controllableSwitches narrowed to left by loadLights; the
    // other columns are the default layouts unchanged.
    Json col = {{"autoOnSwitches", {"left", "right"}},
                {"autoOffSwitches", {"left", "right"}},
                {"visibleSwitches", {"left", "right"}},
                {"controllableSwitches", {"left"}}};
    want["col2"] = col;
    want["col1"] = {{"autoOnSwitches", {"single"}},
                    {"autoOffSwitches", {"single"}},
                    {"visibleSwitches", {"single"}},
                    {"controllableSwitches", {"single"}}};
    std::vector<std::string> three = {"left", "middle", "right"};
    want["col3"] = {{"autoOnSwitches", three},
                    {"autoOffSwitches", three},
                    {"visibleSwitches", three},
                    {"controllableSwitches", three}};
    // Columns 4 to 6 list the first n of six position names, so col4 runs from first to fourth.
    for (int n : {4, 5, 6}) {
        std::vector<std::string> keys = {"first", "second", "third", "fourth", "fifth", "sixth"};
        keys.resize(static_cast<std::size_t>(n));
        want["col" + std::to_string(n)] = {{"autoOnSwitches", keys},
                                           {"autoOffSwitches", keys},
                                           {"visibleSwitches", keys},
                                           {"controllableSwitches", keys}};
    }
    EXPECT_EQ(ack, want);
    // 21 named members plus col1 to col6 make 27, so the answer holds nothing else.
    EXPECT_EQ(ack.size(), 27u);

    // The connection keeps the registration: the seat reads "1" although only machineNo was sent,
    // and the IP is the one in the message.
    auto reg = state.Registration();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->SeatNo, "1");
    EXPECT_EQ(reg->RoomNo, "101");
    EXPECT_EQ(reg->IP, "127.0.0.9");
    // Registering also stores the computer under its name with the IP it sent.
    auto known = config::GetKnownComputerByName("PC-001");
    ASSERT_TRUE(known);
    EXPECT_EQ(known->IP, "127.0.0.9");
}

// Every answer has 27 members whether the registration succeeded or not; each case lists only the
// members it checks.
TEST_F(RequestsTest, RegistrationAnswerVariants) {
    // Traced: seat 8 has no AC room but L2 lists machine 8, so the answer is light-only; machine 3
    // gives locked room 102, so acDisabled and lightOnlyMode are set while L2 still supplies
    // lights; machine 4 gives room 103, where client control off clears allowControl but not
    // acDisabled; machine 1 with seat 6 gives room 101, not 105.
    struct Case {
        const char* what;
        bool lights;
        std::string machineNo, seatNo, computerName;
        Json want;  // members checked
    } cases[] = {
        {"no room, no light settings: lists and objects are null",
         false,
         "99",
         "",
         "",
         {{"result", 1},
          {"msg", "seat not mapped"},
          {"roomNo", ""},
          {"roomName", ""},
          {"minTemp", 18},
          {"currentSetTemp", 25},
          {"allowControl", false},
          {"lightEnabled", false},
          {"lightDevices", nullptr},
          {"switchNames", nullptr},
          {"col1", nullptr},
          {"col6", nullptr},
          {"acDisabled", false},
          {"lightOnlyMode", false},
          {"hideMode", true}}},
        {"no room but a light room: light-only",
         true,
         "",
         "8",
         "",
         {{"result", 1},
          {"lightEnabled", true},
          {"acDisabled", false},
          {"lightOnlyMode", true},
          {"hideMode", false}}},
        {"remote control locked, light room with two switches",
         true,
         "3",
         "",
         "",
         {{"roomNo", "102"},
          {"allowControl", false},
          {"acDisabled", true},
          {"lightEnabled", true},
          {"lightOnlyMode", true},
          {"hideMode", false}}},
        {"remote control locked, light room without switches",
         true,
         "5",
         "",
         "",
         {{"roomNo", "104"},
          {"allowControl", false},
          {"acDisabled", true},
          {"lightEnabled", false},
          {"lightDevices", nullptr},
          {"lightOnlyMode", false},
          {"hideMode", true}}},
        {"client control off",
         true,
         "4",
         "",
         "",
         {{"roomNo", "103"}, {"allowControl", false}, {"acDisabled", false}, {"hideMode", false}}},
        {"inside the disable window",
         false,
         "7",
         "",
         "",
         {{"roomNo", "106"}, {"allowControl", false}, {"result", 0}}},
        {"rooms found through the computer's bindings",
         true,
         "",
         "",
         "PC-201",
         {{"roomNo", "101"},
          {"lightEnabled", true},
          {"lightDevices",
           {{{"device_name", "左"}, {"entity_id", "switch.l2a"}, {"state", "off"}},
            {{"device_name", "右"}, {"entity_id", "switch.l2b"}, {"state", "on"}}}}}},
        {"the machine number wins over the seat number", false, "1", "6", "", {{"roomNo", "101"}}},
    };
    // Room 104 (machine 5) gets the remote-control lock here, and its light room L3 has no
    // switches: no AC and no lights, hence hideMode.
    config::RoomSetting locked;
    locked.RemoteControlDisabled = 1;
    config.SetRoomSetting("104", locked);
    // 03:00 lies inside room 106's 02:00 to 08:00 window, so machine 7 registers with result 0 but
    // allowControl false.
    util::ScopedManualClock clock;
    clock->SetLocalHHMM("03:00");
    for (const auto& c : cases) {
        // Cleared for every case, so a case without lights never sees those loaded for the one
        // before.
        light.clearLightData();
        if (c.lights) loadLights();
        // No ip member is sent here, unlike in registerAs.
        Json ack = handle({{"cmd", "CLIENT_REGISTER"},
                           {"clientId", "pc-v"},
                           {"machineNo", c.machineNo},
                           {"seatNo", c.seatNo},
                           {"computerName", c.computerName}});
        EXPECT_EQ(ack.size(), 27u) << c.what;
        for (const auto& [key, value] : c.want.items()) EXPECT_EQ(ack[key], value) << c.what << ": " << key;
    }
}

// The data text of each line with the message, as written.
std::vector<std::string> loggedData(const velquon::testing::LogCapture& log, const std::string& msg) {
    std::vector<std::string> out;
    const std::string head = "[central] " + msg + " ";
    for (const auto& line : log.Lines()) {
        auto at = line.find(head);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + head.size());
        if (!rest.empty() && rest.back() == '\n') rest.pop_back();
        out.push_back(rest);
    }
    return out;
}

// The answer and the log lines are written as text: they must stay what the encoder and
// FormatData write for the same values, also after the light settings, the light rooms and the
// bindings they are prepared from change.
TEST_F(RequestsTest, RegistrationTextsStayTheEncodersAcrossChanges) {
    // Calls handleMessageText directly so the raw reply text, not a parsed value, is available.
    auto registerText = [&](const std::string& machineNo, const std::string& computerName) {
        return handleMessageText(state,
                                 util::Dump(Json{{"cmd", "CLIENT_REGISTER"},
                                                 {"clientId", "pc-t"},
                                                 {"machineNo", machineNo},
                                                 {"computerName", computerName}}),
                                 &link, devices, clients, config, light, texts);
    };
    // Checks that the reply is exactly what Dump writes for its own parse, that is the encoder's
    // output, and returns the parsed value.
    auto canonical = [](const std::string& text) {
        auto parsed = util::ParseJson(text);
        EXPECT_TRUE(parsed) << text;
        if (!parsed) return Json();
        EXPECT_EQ(text, util::Dump(*parsed));
        return *parsed;
    };
    // What a text becomes after Dump and parse; comparing with this instead of the text itself
    // allows for bytes the encoder writes differently.
    auto encoded = [](const std::string& text) { return *util::ParseJson(util::Dump(Json(text))); };

    // Unusual texts in every member that carries outside text.
    const std::string odd[] = {"", "<b>\"显示\"\\</b>", "bad \xff bytes", "\x01\t\n", "sep\xE2\x80\xA8",
                               std::string(300, 'x')};
    loadLights();
    for (const auto& t : odd) {
        config.Update([&](config::Config& c) { c.ClientDisplayText = t; });
        // Each round puts the unusual text into L1's machine list, switch id and name, so the
        // registration below by machine t may find L1 by machine.
        light.UpdateLightRooms(Json::array(
            {{{"roomNo", "L1"},
              {"machines", {"1", t}},
              {"devices", {{{"entity_id", "switch." + t}, {"device_name", t}, {"state", "on"}}}}}}));
        // Machine 1 is in both room 101 and L1, so the answer holds L1's one device, named t.
        Json ack = canonical(registerText("1", t));
        EXPECT_EQ(ack["clientDisplayText"], encoded(t));
        EXPECT_EQ(ack["lightDevices"][0]["device_name"], encoded(t));
        EXPECT_EQ(ack.size(), 27u);

        // Snapshots of the light machine map and the light name bindings, as the lookup logs are
        // expected to print them.
        Json machineMap = Json::object();
        const auto lightMap = light.GetLightMachineToRoom();
        for (const auto& [m, r] : *lightMap) machineMap[m] = r;
        Json bindings = Json::object();
        for (const auto& [n, r] : config::GetLightComputerNameToRoom()) bindings[n] = r;
        // What the server receives: the request's texts after their encoding.
        const std::string id = encoded(t).get<std::string>();
        const std::string name = encoded("PC-" + t).get<std::string>();
        // Asks the model itself whether t finds a light room by machine, so the expected logs
        // follow whichever way the lookup goes.
        const bool byMachine = light.FindLightRoomByMachine(id) != nullptr;
        velquon::testing::LogCapture log;
        // Registers with machine t and computer name PC-t, which match no AC room, so the first
        // log line reports foundRoom false.
        canonical(registerText(t, "PC-" + t));
        EXPECT_EQ(loggedData(log, "WebSocket客户端注册"),
                  (std::vector<std::string>{logger::FormatData(
                      Json{{"identifier", id}, {"computerName", name}, {"foundRoom", false}})}));
        EXPECT_EQ(loggedData(log, "灰光房间查找"),
                  (std::vector<std::string>{logger::FormatData(Json{{"identifier", id},
                                                                    {"computerName", name},
                                                                    {"foundByMachine", byMachine},
                                                                    {"lightMachineToRoom", machineMap}})}));
        std::vector<std::string> byName;
        // The lookup by computer name is logged only after the lookup by machine has failed.
        if (!byMachine) {
            byName.push_back(logger::FormatData(Json{
                {"computerName", name}, {"foundByComputerName", false}, {"lightComputerToRoom", bindings}}));
        }
        EXPECT_EQ(loggedData(log, "灰光房间按计算机名查找"), byName);
    }

    // Settings, rooms and bindings changed between two registrations show in the second.
    config.Update([](config::Config& c) { c.ClientDisplayText = ""; });
    loadLights();
    // No machine, so both rooms come from PC-201's bindings: room 101 and L2 with its two
    // switches.
    Json before = canonical(registerText("", "PC-201"));
    EXPECT_EQ(before["switchNames"]["col2"]["left"], "照明");
    EXPECT_EQ(before["col2"]["controllableSwitches"], Json({"left"}));
    EXPECT_EQ(before["lightDevices"].size(), 2u);
    // A partial settings update: the answer below shows col2's new switch name and controllable
    // list.
    light.UpdateLightSettings(Json{{"switch_names", {{"col2", {{"left", "新左"}}}}},
                                   {"col2", {{"controllableSwitches", {"right"}}}}});
    // Moving the binding to L1 changes the light devices to L1's single switch.
    ASSERT_TRUE(config::SetLightComputerNameToRoom("PC-201", "L1").ok());
    velquon::testing::LogCapture log;
    Json after = canonical(registerText("", "PC-201"));
    EXPECT_EQ(after["switchNames"]["col2"]["left"], "新左");
    EXPECT_EQ(after["col2"]["controllableSwitches"], Json({"right"}));
    EXPECT_EQ(after["lightDevices"], Json::array({{{"device_name", "主灯"}, {"entity_id", "switch.l1"}, {"state", "on"}}}));
    // One lookup by name, since no machine was sent, and its log shows the changed binding.
    ASSERT_EQ(log.Data("灰光房间按计算机名查找").size(), 1u);
    EXPECT_EQ(log.Data("灰光房间按计算机名查找")[0]["lightComputerToRoom"], (Json{{"PC-201", "L1"}}));

    // Cleared light data (a logout) sends null members again.
    light.clearLightData();
    Json cleared = canonical(registerText("", "PC-201"));
    EXPECT_EQ(cleared["switchNames"], nullptr);
    EXPECT_EQ(cleared["col1"], nullptr);
    EXPECT_EQ(cleared["lightDevices"], nullptr);
}

// The decoder reads flat messages without a tree; every text must decode, or fail, exactly as
// the tree decoder has it.
TEST(CommandDecoder, FlatReadingAgreesWithTheTree) {
    const std::string cases[] = {
        R"({"cmd":"CLIENT_REGISTER","clientId":"c1","machineNo":"1","computerName":"PC-1","ip":"127.0.0.9"})",
        " \t\r\n{ \"cmd\" : \"HEARTBEAT\" , \"requestId\" : null }\n ",
        "{}",
        "{ }",
        R"({"cmd":"包间","seatNo":"ð"})",
        // The last of a repeated member counts; a null takes an earlier value away.
        R"({"cmd":"A","cmd":"B"})",
        R"({"seatNo":"1","seatNo":null})",
        R"({"step":null,"cmd":"X"})",
        R"({"extra":"x","ip":""})",
        // Everything below leaves the flat form at some point.
        R"({"cmd":"a\"b","seatNo":"\u0031"})",
        R"({"c\u006dd":"HEARTBEAT"})",
        R"({"cmd":"tab	here"})",
        R"({"cmd":"bad ÿ"})",
        R"({"cmd":"overlong À¯"})",
        R"({"cmd":"surrogate í "})",
        R"({"cmd":"x","step":2})",
        R"({"cmd":"x","step":"2"})",
        R"({"cmd":7})",
        R"({"cmd":"x","extra":[1,{"a":null}]})",
        R"({"cmd":"x","extra":true})",
        R"({"cmd":"x","extra":nul})",
        R"({"cmd":"x","extra":nullx})",
        R"({"cmd":"x",})",
        R"({"cmd":"x"} {})",
        R"({"cmd":"x"}x)",
        R"({"cmd" "x"})",
        R"({"cmd":"x")",
        R"({"cmd":"x)",
        R"({"cmd)",
        "{",
        "\xEF\xBB\xBF{\"cmd\":\"HEARTBEAT\"}",
        "null",
        "[]",
        "",
        std::string(R"({"cmd":"x"})") + std::string(1, '\0'),
        std::string(R"({"cmd":"a)") + std::string(1, '\0') + R"("})",
    };
    for (const auto& text : cases) {
        // Both errors start as "unset", so a decoder that writes no error on success agrees only
        // with one that also leaves it alone.
        std::string flatError = "unset";
        std::string treeError = "unset";
        const auto flat = DecodeCommand(text, flatError);
        const auto tree = DecodeCommandTree(text, treeError);
        EXPECT_EQ(flat.has_value(), tree.has_value()) << text;
        if (flat && tree) {
            EXPECT_TRUE(*flat == *tree) << text;
        }
        EXPECT_EQ(flatError, treeError) << text;
    }
}

// The minimum of 0 and of -5 becomes 16 and the maximum of 0 becomes 30: {0,0} gives 16 to 30 and
// {-5,45} gives 16 to 45, while {1,1} and {20,26} pass unchanged.
TEST_F(RequestsTest, RegistrationTemperatureLimits) {
    struct Case {
        int64_t min, max;
        int64_t wantMin, wantMax;
    } cases[] = {{0, 0, 16, 30}, {-5, 45, 16, 45}, {1, 1, 1, 1}, {20, 26, 20, 26}};
    for (const auto& c : cases) {
        config::AcSettings ac;
        ac.ClientMinTemp = c.min;
        ac.ClientMaxTemp = c.max;
        config.UpdateAcSettings(ac);
        Json ack = registerAs("pc-t", "1");
        EXPECT_EQ(ack["minTemp"], c.wantMin) << c.min;
        EXPECT_EQ(ack["maxTemp"], c.wantMax) << c.max;
    }
    // Before any configuration exists: 16 to 30 and no flags.
    config::Store unconfigured;
    configIn = &unconfigured;
    Json ack = registerAs("pc-t", "1");
    EXPECT_EQ(ack["minTemp"], 16);
    EXPECT_EQ(ack["maxTemp"], 30);
    EXPECT_EQ(ack["heatModeDisabled"], 0);
}

// Registering the same id again on one connection fires the online hook again but not the offline
// one.
TEST_F(RequestsTest, ReRegistrationKeepsOneEntryPerConnection) {
    auto registered = [this] {
        std::set<std::string> ids;
        for (const auto& c : clients.GetAll()) ids.insert(c.ClientID);
        return ids;
    };
    registerAs("rr-a", "1");
    registerAs("rr-a", "2");
    EXPECT_EQ(hooks.Online(), (std::vector<std::string>{"rr-a", "rr-a"}));
    EXPECT_TRUE(hooks.Offline().empty());

    // A different client id on the same connection takes the earlier entry away first.
    registerAs("rr-b", "2");
    EXPECT_EQ(hooks.Offline(), (std::vector<std::string>{"rr-a"}));
    EXPECT_FALSE(registered().count("rr-a"));
    EXPECT_TRUE(registered().count("rr-b"));
    EXPECT_EQ(state.Registration()->ClientID, "rr-b");

    // An entry of the earlier id that another connection has made since stays.
    registerAs("rr-c", "1");
    ClientConnectionState other;
    handleMessage(other, R"({"cmd":"CLIENT_REGISTER","clientId":"rr-c","machineNo":"3"})", &link, devices,
                  clients, config, light, texts);
    registerAs("rr-d", "1");
    // rr-b went offline when rr-c replaced it on this connection; rr-c did not, because the other
    // connection's entry under that id is left alone.
    EXPECT_EQ(hooks.Offline(), (std::vector<std::string>{"rr-a", "rr-b"}));
    EXPECT_TRUE(registered().count("rr-c"));
    EXPECT_TRUE(registered().count("rr-d"));
}

TEST_F(RequestsTest, PreCheckRefusalsInOrder) {
    // Stack every failing condition on one room and lift them one at a time.
    config::RoomSetting s;
    s.Disabled = 1;
    s.DisablePeriodEnabled = 1;
    s.DisableStartTime = "02:00";
    s.DisableEndTime = "08:00";
    s.RemoteControlDisabled = 1;
    config.SetRoomSetting("104", s);
    // The link is down from the start, so lifting each condition shows which one is checked next.
    link.SetConnected(false);
    util::ScopedManualClock clock;
    // 03:00 lies inside the window set above.
    clock->SetLocalHHMM("03:00");

    // Sends each of the four AC commands for room 104 with every member filled in, and expects the
    // same refusal for all.
    auto expectAll = [&](int result, const std::string& msg, const char* what) {
        int i = 0;
        for (const char* cmd : {"AC_ADJUST_REQ", "AC_POWER_REQ", "AC_MODE_REQ", "AC_FAN_REQ"}) {
            std::string ack = cmd;
            // Turns a name such as AC_POWER_REQ into AC_POWER_ACK by replacing its last four
            // characters.
            ack.replace(ack.size() - 4, 4, "_ACK");
            Json req = {{"cmd", cmd},          {"requestId", "r" + std::to_string(i++)},
                        {"roomNo", "104"},     {"power", "off"},
                        {"direction", "down"}, {"mode", "cool"},
                        {"fanSpeed", "low"}};
            EXPECT_EQ(handle(req),
                      (Json{{"cmd", ack}, {"requestId", req["requestId"]}, {"result", result}, {"msg", msg}}))
                << what << " " << cmd;
        }
    };
    // Order traced below: disabled -5, window -4, remote lock -2, no unit -1, client control off
    // -2, link down -1, link refusing -1; each step lifts the one before.
    expectAll(-5, "该区域不可用", "disabled");
    s.Disabled = 0;
    config.SetRoomSetting("104", s);
    expectAll(-4, "该时段不可用", "window");
    // 08:00 is already outside a 02:00 to 08:00 window: the end time itself is not disabled.
    clock->SetLocalHHMM("08:00");
    expectAll(-2, "该区域不允许遥控", "locked");
    s.RemoteControlDisabled = 0;
    config.SetRoomSetting("104", s);
    expectAll(-1, "room not mapped to device", "no unit");
    // Replaces the whole room list: 104 now has a unit but client control off, which gives the
    // same text as the remote lock.
    config.UpdateRooms({testing::room("104", "包间104", {"climate.r104"}, {"5"}, false)});
    expectAll(-2, "该区域不允许遥控", "client control off");
    config.UpdateRooms({testing::room("104", "包间104", {"climate.r104"}, {"5"})});
    expectAll(-1, "backend disconnected", "link down");
    link.SetConnected(true);
    link.SetAccepts(false);
    // A link that is up but refuses the message gives the same answer as one that is down.
    expectAll(-1, "backend disconnected", "link refuses the message");

    // No refusal sends anything, records an expected state for the unit or writes a log entry.
    EXPECT_TRUE(link.Sent().empty());
    EXPECT_FALSE(devices.GetExpectedState("climate.r104"));
    EXPECT_TRUE(logs().empty());
}

TEST_F(RequestsTest, RoomOfTheRequest) {
    // Unregistered: the request names the room; the operator is the generic one.
    EXPECT_EQ(handle({{"cmd", "AC_FAN_REQ"}, {"roomNo", "101"}, {"fanSpeed", "high"}})["result"], 0);
    // Registered without a room: still the request's room, under the seat's operator text.
    registerAs("pc-r", "88");
    // Seat 88 has no room, so the request's room 102 is used and its remote lock refuses.
    EXPECT_EQ(handle({{"cmd", "AC_FAN_REQ"}, {"roomNo", "102"}, {"fanSpeed", "high"}})["msg"],
              "该区域不允许遥控");
    EXPECT_EQ(handle({{"cmd", "AC_FAN_REQ"}, {"roomNo", "101"}, {"fanSpeed", "low"}})["result"], 0);
    // Registered with a room: the request's room is ignored.
    registerAs("pc-r", "1");
    EXPECT_EQ(handle({{"cmd", "AC_FAN_REQ"}, {"roomNo", "102"}, {"fanSpeed", "auto"}})["result"], 0);
    // An empty seat identifier gives the generic operator.
    registerAs("pc-r", "", "PC-201");

    // Three requests were sent, all to room 101's unit: the unregistered one, the one under seat
    // 88 and the one whose 102 was ignored.
    auto sent = sentData();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& d : sent) EXPECT_EQ(d["entity_id"], "climate.r101");
    // Newest first: seat 1, seat 88, then the generic operator of the unregistered request.
    auto entries = logs();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].Operator, "遥控端");
    EXPECT_EQ(entries[1].Operator, "遥控88号");
    EXPECT_EQ(entries[0].Operator, "遥控1号");
    // Registered through PC-201 without a seat: no roomNo is needed, room 101 comes from the
    // binding and the operator is generic.
    EXPECT_EQ(handle({{"cmd", "AC_FAN_REQ"}, {"fanSpeed", "auto"}})["result"], 0);
    EXPECT_EQ(logs()[0].Operator, "遥控端");
}

TEST_F(RequestsTest, SuccessfulRequests) {
    // Machine 2 lies in room 101, whose unit reports cool at 24.5 from SetUp.
    registerAs("pc-s", "2");
    struct Case {
        Json request;
        Json ackExtra;  // members of the answer besides cmd, requestId, result, msg
        Json data;      // the control message's data
        const char* logText;
        device::ExpectedState expect;
    } cases[] = {
        {{{"cmd", "AC_ADJUST_REQ"}, {"direction", "up"}, {"step", 2}},
         {{"newSetTemp", 26}},
         {{"action", "set_temperature"}, {"params", {{"temperature", 26}}}},
         "设温度26℃",
         {26, "", "", "", {}, {}}},
        {{{"cmd", "AC_POWER_REQ"}, {"power", "on"}},
         {{"power", "on"}},
         {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "cool"}, {"temperature", 24}}}},
         "开机",
         {24, "cool", "", "cool", {}, {}}},
        {{{"cmd", "AC_POWER_REQ"}, {"power", "on"}, {"mode", "heat"}},
         {{"power", "on"}},
         {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "heat"}, {"temperature", 24}}}},
         "开机",
         {24, "heat", "", "heat", {}, {}}},
        {{{"cmd", "AC_POWER_REQ"}, {"power", "ON"}},
         {{"power", "ON"}},
         {{"action", "turn_off"}, {"params", Json::object()}},
         "关机",
         {0, "off", "", "off", {}, {}}},
        {{{"cmd", "AC_POWER_REQ"}},
         {{"power", ""}},
         {{"action", "turn_off"}, {"params", Json::object()}},
         "关机",
         {0, "off", "", "off", {}, {}}},
        {{{"cmd", "AC_MODE_REQ"}, {"mode", "fan_only"}},
         {{"mode", "fan_only"}},
         {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "fan_only"}}}},
         "送风",
         {0, "fan_only", "", "fan_only", {}, {}}},
        {{{"cmd", "AC_MODE_REQ"}, {"mode", "turbo"}},
         {{"mode", "turbo"}},
         {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "turbo"}}}},
         "模式turbo",
         {0, "turbo", "", "turbo", {}, {}}},
        {{{"cmd", "AC_FAN_REQ"}, {"fanSpeed", "medium"}},
         {{"fanSpeed", "medium"}},
         {{"action", "set_fan_mode"}, {"params", {{"fan_mode", "medium"}}}},
         "风速中速",
         {0, "", "medium", "", {}, {}}},
        {{{"cmd", "AC_FAN_REQ"}, {"fanSpeed", "中风"}},
         {{"fanSpeed", "中风"}},
         {{"action", "set_fan_mode"}, {"params", {{"fan_mode", "中风"}}}},
         "风速中风",
         {0, "", "中风", "", {}, {}}},
    };
    // Traced: 24.5 plus 2 is 26.5, dropped to 26; power on keeps the unit's cool at 24 unless the
    // request names a mode, heat included; "ON" and a missing power both turn the unit off; a mode
    // or fan speed without a known text is passed on and logged with its raw value.
    int n = 0;
    for (const auto& c : cases) {
        Json req = c.request;
        // Numbered request ids, so each answer must echo its own.
        req["requestId"] = "q" + std::to_string(n++);
        std::string ack = req["cmd"].get<std::string>();
        ack.replace(ack.size() - 4, 4, "_ACK");
        Json want = {{"cmd", ack}, {"requestId", req["requestId"]}, {"result", 0}, {"msg", "command sent"}};
        // Merges the case's extra answer members into the common four.
        want.update(c.ackExtra);
        EXPECT_EQ(handle(req), want) << req;

        // The recording is never cleared in this loop, so after n cases it holds n messages.
        ASSERT_EQ(link.Sent().size(), static_cast<std::size_t>(n));
        Json data = c.data;
        data["entity_id"] = "climate.r101";
        EXPECT_EQ(link.Sent().back(), (Json{{"type", "control"}, {"data", data}})) << req;
        // Each command leaves an expected state for the unit that lasts 10 seconds from when it
        // was set.
        auto e = devices.GetExpectedState("climate.r101");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Temperature, c.expect.Temperature) << req;
        EXPECT_EQ(e->HvacMode, c.expect.HvacMode) << req;
        EXPECT_EQ(e->FanMode, c.expect.FanMode) << req;
        EXPECT_EQ(e->State, c.expect.State) << req;
        EXPECT_EQ(e->ExpireAt - e->SetAt, std::chrono::seconds(10));
        // The newest entry is this case's; each carries the AC device type, room 101 and machine
        // 2's operator text.
        auto entries = logs();
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(entries[0].DeviceType, "空调");
        EXPECT_EQ(entries[0].RoomNo, "101");
        EXPECT_EQ(entries[0].Operator, "遥控2号");
        EXPECT_EQ(entries[0].Action, c.logText);
    }
}

// Power-on takes mode and temperature from the unit's record: a unit reporting off goes to cool,
// any other mode is kept, and the fraction is dropped, 22.9 to 22 and 27.5 to 27; with no record
// it is cool at 26.
TEST_F(RequestsTest, PowerOnTakesTheUnitsLastState) {
    struct Case {
        const char* what;
        Json entity;  // null: the registry holds no record
        Json params;
    } cases[] = {
        {"a unit reporting off switches on in cool",
         peers::ClimateEntity("climate.r101", "a", "off", 22.9, "auto"),
         {{"hvac_mode", "cool"}, {"temperature", 22}}},
        {"its last mode",
         peers::ClimateEntity("climate.r101", "a", "dry", 27.5, "auto"),
         {{"hvac_mode", "dry"}, {"temperature", 27}}},
        {"no record: cool at 26", nullptr, {{"hvac_mode", "cool"}, {"temperature", 26}}},
    };
    for (const auto& c : cases) {
        // Cleared so that the case without an entity really has no record.
        devices.Clear();
        if (!c.entity.is_null()) devices.UpdateFromDataWithFilter(c.entity, true);
        link.Clear();
        EXPECT_EQ(handle({{"cmd", "AC_POWER_REQ"}, {"roomNo", "101"}, {"power", "on"}})["result"], 0)
            << c.what;
        ASSERT_EQ(link.Sent().size(), 1u);
        EXPECT_EQ(link.Sent()[0]["data"]["params"], c.params) << c.what;
    }
}

// Traced: 30.5 plus 1 is 31.5, dropped to 31 and refused above 30; 17.5 minus 1 is 16.5, dropped
// to 16 and refused below 18; 0.5 minus 1 is -0.5, dropped toward zero to 0 and accepted at
// minimum 0. A step of 0, below 0 or missing counts as 1, and any direction other than "up" goes
// down.
TEST_F(RequestsTest, AdjustAtTheLimits) {
    struct Case {
        const char* what;
        double current;  // NaN: no record of the unit
        const char* direction;
        Json step;
        int64_t min, max;
        Json want;  // newSetTemp on success, else the refusal text
    } cases[] = {
        {"step 0 counts as 1", 26, "up", 0, 18, 30, 27},
        {"missing step counts as 1", 26, "up", nullptr, 18, 30, 27},
        {"negative step counts as 1", 26, "down", -4, 18, 30, 25},
        {"fraction dropped after adding", 30.5, "up", 1, 18, 30, "温度不能高于30°C"},
        {"fraction dropped toward zero below", 17.5, "down", 1, 18, 30, "温度不能低于18°C"},
        {"anything but up goes down", 20, "UP", 1, 18, 30, 19},
        {"exactly the maximum", 29, "up", 1, 18, 30, 30},
        {"exactly the minimum", 19, "down", 1, 18, 30, 18},
        {"minimum 0 accepts 0", 1, "down", 1, 0, 30, 0},
        {"-0.5 truncates toward zero to 0", 0.5, "down", 1, 0, 30, 0},
        {"minimum 0 refuses -1", 0, "down", 1, 0, 30, "温度不能低于0°C"},
        {"no record: base 26", NAN, "up", 1, 18, 30, 27},
        {"a huge step saturates and is refused", 26, "up", INT64_MAX, 18, 30, "温度不能高于30°C"},
        {"a huge step down is refused", 26, "down", INT64_MAX, 18, 30, "温度不能低于18°C"},
        {"large limits are not replaced", 44, "up", 1, 18, 50, 45},
    };
    for (const auto& c : cases) {
        devices.Clear();
        if (!std::isnan(c.current)) {
            devices.UpdateFromDataWithFilter(
                peers::ClimateEntity("climate.r101", "a", "cool", c.current, "auto"), true);
        }
        config::AcSettings ac;
        ac.ClientMinTemp = c.min;
        ac.ClientMaxTemp = c.max;
        config.UpdateAcSettings(ac);
        link.Clear();
        // No requestId, so refusals echo an empty one.
        Json req = {{"cmd", "AC_ADJUST_REQ"}, {"roomNo", "101"}, {"direction", c.direction}};
        // A null step in the table means the member is left out.
        if (!c.step.is_null()) req["step"] = c.step;
        Json ack = handle(req);
        // A number in want means success with that temperature; a string is the refusal text,
        // answered with result -1.
        if (c.want.is_number()) {
            EXPECT_EQ(ack["result"], 0) << c.what;
            EXPECT_EQ(ack["newSetTemp"], c.want) << c.what;
            ASSERT_EQ(link.Sent().size(), 1u) << c.what;
            EXPECT_EQ(link.Sent()[0]["data"]["params"]["temperature"], c.want) << c.what;
        } else {
            EXPECT_EQ(ack,
                      (Json{{"cmd", "AC_ADJUST_ACK"}, {"requestId", ""}, {"result", -1}, {"msg", c.want}}))
                << c.what;
            EXPECT_TRUE(link.Sent().empty()) << c.what;
        }
    }
}

// Each disabled mode is refused with result -3 and its own text; nothing is sent or logged.
TEST_F(RequestsTest, DisabledModes) {
    config::AcSettings ac;
    ac.DryModeDisabled = 1;
    ac.AutoModeDisabled = 1;
    ac.CoolModeDisabled = 1;
    ac.HeatModeDisabled = 1;
    ac.FanOnlyDisabled = 1;
    config.UpdateAcSettings(ac);
    struct Case {
        const char* mode;
        const char* msg;
    } cases[] = {{"dry", "不支持除湿模式"},
                 {"auto", "不支持自动模式"},
                 {"cool", "不支持制冷模式"},
                 {"heat", "不支持制热模式"},
                 {"fan_only", "不支持送风模式"}};
    for (const auto& c : cases) {
        EXPECT_EQ(handle({{"cmd", "AC_MODE_REQ"}, {"roomNo", "101"}, {"requestId", "m"}, {"mode", c.mode}}),
                  (Json{{"cmd", "AC_MODE_ACK"}, {"requestId", "m"}, {"result", -3}, {"msg", c.msg}}));
    }
    EXPECT_TRUE(link.Sent().empty());
    EXPECT_TRUE(logs().empty());
    // Case matters: "Heat" is passed on unchecked, and a power-on ignores the disabled modes.
    EXPECT_EQ(handle({{"cmd", "AC_MODE_REQ"}, {"roomNo", "101"}, {"mode", "Heat"}})["result"], 0);
    EXPECT_EQ(
        handle({{"cmd", "AC_POWER_REQ"}, {"roomNo", "101"}, {"power", "on"}, {"mode", "heat"}})["result"], 0);
}

TEST_F(RequestsTest, LightControl) {
    loadLights();
    auto req = [](const std::string& entity, const std::string& action) {
        Json r = {{"cmd", "LIGHT_CONTROL_REQ"}, {"requestId", "l"}};
        if (!entity.empty()) r["entityId"] = entity;
        if (!action.empty()) r["action"] = action;
        return r;
    };
    auto refusal = [](const std::string& msg) {
        return Json{{"cmd", "LIGHT_CONTROL_ACK"}, {"requestId", "l"}, {"result", -1}, {"msg", msg}};
    };
    // Not registered: no light room, no switch.
    EXPECT_EQ(handle(req("switch.l1", "turn_on")), refusal("switch not permitted"));
    // Machine 3 puts this connection in light room L2; its AC room 102 is locked, yet the switch
    // below still works.
    registerAs("pc-l", "3");
    struct Case {
        Json request;
        Json want;
    } refusals[] = {
        {req("", "turn_on"), refusal("missing entityId or action")},
        {req("switch.l2a", ""), refusal("missing entityId or action")},
        {req("switch.l2a", "toggle"), refusal("invalid action")},
        {req("switch.l2a", "TURN_ON"), refusal("invalid action")},
        {req("switch.l1", "turn_on"), refusal("switch not permitted")},   // another light room
        {req("switch.l2b", "turn_on"), refusal("switch not permitted")},  // position not for PCs
        {req("switch.nope", "turn_on"), refusal("switch not permitted")},
    };
    // Checks run in the order shown: both members present, then a valid action (toggle and TURN_ON
    // are not), then the switch being in the connection's light room at a controllable position.
    for (const auto& c : refusals) EXPECT_EQ(handle(c.request), c.want) << c.request;
    link.SetConnected(false);
    EXPECT_EQ(handle(req("switch.l2a", "turn_on")), refusal("backend disconnected"));
    link.SetConnected(true);
    link.SetAccepts(false);
    EXPECT_EQ(handle(req("switch.l2a", "turn_on")), refusal("backend disconnected"));
    EXPECT_TRUE(logs().empty());
    // A refused light command leaves no pending command on the switch.
    EXPECT_EQ(light.PendingLightCommands("switch.l2a"), 0u);

    link.SetAccepts(true);
    // The success answer echoes the switch and the action.
    EXPECT_EQ(handle(req("switch.l2a", "turn_off")), (Json{{"cmd", "LIGHT_CONTROL_ACK"},
                                                           {"requestId", "l"},
                                                           {"result", 0},
                                                           {"msg", "command sent"},
                                                           {"entityId", "switch.l2a"},
                                                           {"action", "turn_off"}}));
    ASSERT_EQ(link.Sent().size(), 1u);
    EXPECT_EQ(link.Sent()[0], (Json{{"type", "light_control"},
                                    {"data", {{"entity_id", "switch.l2a"}, {"action", "turn_off"}}}}));
    auto entries = logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].DeviceType, "灯光");
    EXPECT_EQ(entries[0].RoomNo, "L2");
    EXPECT_EQ(entries[0].Operator, "遥控3号");
    EXPECT_EQ(entries[0].Action, "照明灯关闭");

    // Through the computer's light binding; air-conditioning rules do not apply to lights.
    config::RoomSetting s;
    s.Disabled = 1;
    config.SetRoomSetting("101", s);
    // No seat, so the light room comes from PC-201's binding to L2 and the operator text is
    // generic.
    registerAs("pc-l", "", "PC-201");
    EXPECT_EQ(handle(req("switch.l2a", "turn_on"))["result"], 0);
    EXPECT_EQ(logs()[0].Action, "照明灯开启");
    EXPECT_EQ(logs()[0].Operator, "遥控端");
}

TEST_F(RequestsTest, LightPositionsPastTheLayout) {
    // Seven switches use the three-switch layout; every switch past the third counts as "right".
    Json settings = peers::DefaultCafe().lightSettings;
    settings["col3"]["controllableSwitches"] = {"right"};
    light.UpdateLightSettings(settings);
    Json devices = Json::array();
    for (int i = 0; i < 7; i++)
        devices.push_back({{"entity_id", "switch.s" + std::to_string(i)}, {"state", "on"}});
    // Light room L9 lists machine 1, which registerAs below uses.
    light.UpdateLightRooms(Json::array({{{"roomNo", "L9"}, {"machines", {"1"}}, {"devices", devices}}}));
    registerAs("pc-p", "1");
    std::vector<int> results;
    for (int i = 0; i < 7; i++) {
        results.push_back(handle({{"cmd", "LIGHT_CONTROL_REQ"},
                                  {"entityId", "switch.s" + std::to_string(i)},
                                  {"action", "turn_on"}})["result"]
                              .get<int>());
    }
    // The left and middle positions are refused; right and every switch after it are allowed.
    EXPECT_EQ(results, (std::vector<int>{-1, -1, 0, 0, 0, 0, 0}));
}

TEST(ClientProtocol, Texts) {
    // Known values get their text; an unknown mode gets a prefix, while an unknown fan speed comes
    // back unchanged.
    EXPECT_EQ(getModeText("cool"), "制冷");
    EXPECT_EQ(getModeText("heat_cool"), "模式heat_cool");
    EXPECT_EQ(getFanSpeedText("high"), "高速");
    EXPECT_EQ(getFanSpeedText("turbo"), "turbo");
    EXPECT_EQ(
        BuildMappingChanged("config_loaded"),
        (Json{{"cmd", "MAPPING_CHANGED"}, {"action", "config_loaded"}, {"msg", "配置已加载，请重新注册"}}));
    // The dumped text lists members in key order, as the expected string shows.
    EXPECT_EQ(util::Dump(BuildMappingChanged("added")),
              R"({"action":"added","cmd":"MAPPING_CHANGED","msg":"机器映射已变更，请重新注册"})");
}

}  // namespace
}  // namespace velquon::server
