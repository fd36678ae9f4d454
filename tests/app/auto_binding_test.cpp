/*
 * Tests how numbers are read out of computer and room names, and the one-click binding built on
 * that. extractNumber joins the digits of a name into one number, capped at the int64 maximum.
 * extractNumberRange reads a room name as ranges, underscore lists, comma lists, blank-separated
 * lists or a single number. AutoBindTest fills rooms, light rooms and known computers through the
 * management fixture, then runs AutoBindMachines or AutoBindLightMachines. It checks the returned
 * details, the stored bindings, the log and what is sent to the backend.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "app/computers.h"
#include "app/management_fixture.h"
#include "app/number_scan.h"
#include "app/page_operations.h"

namespace velquon::app {
namespace {

using testing::ManagementTest;
using util::Json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Inclusive list from from to to, so span(1, 3) is {1, 2, 3}. to must be at least from - 1, or the
// size cast wraps around.
std::vector<int64_t> span(int64_t from, int64_t to) {
    std::vector<int64_t> out(static_cast<std::size_t>(to - from + 1));
    std::iota(out.begin(), out.end(), from);
    return out;
}

// Appends b after a and keeps duplicates, as overlapping ranges produce them.
std::vector<int64_t> join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Digits are joined across letters ("A1B2" gives 12) and leading zeros vanish. A name with no
// ASCII digits, or with only zeros, gives 0. A value past the int64 range saturates at kMax
// instead of failing.
TEST(NumberScanner, ComputerNumbers) {
    const std::pair<const char*, int64_t> cases[] = {
        {"PC-012", 12},
        {"A1B2", 12},
        {"", 0},
        {"前台", 0},
        {"PC000", 0},
        {"\xEF\xBC\x91\xEF\xBC\x92", 0},  // fullwidth digits are not digits
        {"00000000000000000000000000042", 42},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"PC-99999999999999999999999", kMax},
    };
    for (const auto& [text, number] : cases) EXPECT_EQ(extractNumber(text), number) << text;
}

// Ranges longer than 100 numbers, reversed ranges and ranges whose end overflows are not read as
// ranges; the first number is taken alone. A range starting at 0 gives nothing, and zeros are
// dropped everywhere ("0_4" gives {4}). After a first range the rest is ignored ("1-2-3" gives {1,
// 2}). An overflowing lone number gives nothing. In "1 2,3" the comma list wins over the blank
// list.
TEST(NumberScanner, RoomNumbers) {
    struct Case {
        const char* text;
        std::vector<int64_t> numbers;
    } cases[] = {
        // Ranges, with every separator and blanks around it.
        {"1-10号", span(1, 10)},
        {"A区 01~05", span(1, 5)},
        {"1\xE2\x80\x94"
         "3",
         span(1, 3)},  // em dash
        {"7\xE2\x80\x93"
         "9",
         span(7, 9)},  // en dash
        {"2 ~\t4", span(2, 4)},
        {"5-5", {5}},
        {"1-100", span(1, 100)},
        {"1-101", {1}},  // too long a range, then the single number
        {"5-1", {5}},
        {"0-5", {}},
        {"10-20, 30-40", join(span(10, 20), span(30, 40))},
        {"1-3,2-4", join(span(1, 3), span(2, 4))},
        {"1-2-3", {1, 2}},
        {"12号-5", {12}},
        {"1\xE2\x80", {1}},  // a dash cut short
        {"9223372036854775806-9223372036854775807", {kMax - 1, kMax}},
        {"1-99999999999999999999", {1}},  // an end that does not fit is no range
        // Underscores.
        {"3_5_7", {3, 5, 7}},
        {"包间 21_22_23", {21, 22, 23}},
        {"0_4", {4}},
        {"99999999999999999999_3", {3}},
        {"1_", {1}},
        // Commas, fullwidth ones too, before blanks.
        {"1\xEF\xBC\x8C"
         "2, 3",
         {1, 2, 3}},
        {"8,9", {8, 9}},
        {"4 , 5", {4, 5}},
        {"1 2,3", {2, 3}},
        // Blanks.
        {"11 12 13", {11, 12, 13}},
        {"11\t12\r\n13", {11, 12, 13}},
        {"a1 b2", {1}},
        // A single number.
        {"VIP8", {8}},
        {"007", {7}},
        {"0", {}},
        {"大厅", {}},
        {"", {}},
        {"99999999999999999999", {}},
        {"9223372036854775807", {kMax}},
    };
    for (const auto& c : cases) EXPECT_EQ(extractNumberRange(c.text), c.numbers) << c.text;
}

class AutoBindTest : public ManagementTest {
protected:
    // Replaces the whole room configuration with rooms that have only a number and a name, so
    // rooms({}) leaves no rooms at all.
    void rooms(const std::vector<std::pair<std::string, std::string>>& noAndName) {
        std::vector<config::Room> list;
        for (const auto& [no, name] : noAndName) {
            config::Room r;
            r.RoomNo = no;
            r.RoomName = name;
            list.push_back(r);
        }
        app->config().UpdateRooms(list);
    }
};

// With no known computers, both operations fail with the same result before rooms matter. With one
// computer, empty room and light room lists each give their own error. All four calls log a start
// message, two of each kind.
TEST_F(AutoBindTest, EmptyInputsFail) {
    open();
    const Json noComputers{{"success", false},
                           {"boundCount", 0},
                           {"roomCount", 0},
                           {"details", nullptr},
                           {"error", "没有已导入的计算机"}};
    EXPECT_EQ(Invoke(*app, "AutoBindMachines", Json::array()), noComputers);
    EXPECT_EQ(Invoke(*app, "AutoBindLightMachines", Json::array()), noComputers);

    known("PC1", "");
    rooms({});
    setLightRooms("[]");
    EXPECT_EQ(Json(ToJson(app->computers().AutoBindMachines()))["error"], "没有房间配置");
    EXPECT_EQ(Json(ToJson(app->computers().AutoBindLightMachines()))["error"], "没有灯光房间配置");
    EXPECT_EQ(log.CountMessage("一键配置导入开始"), 2u);
    EXPECT_EQ(log.CountMessage("灯光一键配置开始"), 2u);
    EXPECT_TRUE(stored("ac").empty());
}

TEST_F(AutoBindTest, BindsEveryComputerItsRoomAnnounces) {
    open();
    connect();
    runScanner();
    // Room 101 gives 1 to 3, room 102 gives 3 and 5, room 103 gives no number, and room 104 gives
    // 6, 7, 7 and 8. PC-001 is number 1, PC002 and B-002 are both 2, PC-003 is 3, PC7 is 7, and
    // Front and PC000 are 0. Number 3 ends bound to 102, the later room. Other keeps its hand-made
    // binding.
    rooms({{"101", "1-3号"}, {"102", "包间 3_5"}, {"103", "大厅"}, {"104", "6-7,7-8"}});
    known("PC-001", "10.0.0.1", 300);
    known("PC002", "", 200);
    known("PC-003", "", 100);
    known("B-002", "", 50);  // seen least recently: it takes number 2
    known("PC7", "10.0.0.7", 40);
    known("Front", "", 30);
    known("PC000", "", 20);
    bind("Other", "ac", "999");

    auto r = app->computers().AutoBindMachines();

    // boundCount counts every machine number listed, duplicates included: 3 + 1 + 2 = 6. Room 103
    // matched nothing, so it is left out of both details and roomCount. Machine numbers are padded
    // to three digits.
    EXPECT_EQ(
        Json(ToJson(r)),
        (Json{
            {"success", true},
            {"boundCount", 6},
            {"roomCount", 3},
            {"details",
             Json::array({{{"roomNo", "101"}, {"roomName", "1-3号"}, {"machineNos", {"001", "002", "003"}}},
                          // The later room takes computer 3; both list it.
                          {{"roomNo", "102"}, {"roomName", "包间 3_5"}, {"machineNos", {"003"}}},
                          // Overlapping ranges bind a computer twice.
                          {{"roomNo", "104"}, {"roomName", "6-7,7-8"}, {"machineNos", {"007", "007"}}}})}}));
    // Each computer keeps a single room, the binding made by hand included, and all five stored
    // bindings go to the backend in one message.
    EXPECT_EQ(stored("ac"),
              (std::map<std::string, std::string>{
                  {"B-002", "101"}, {"Other", "999"}, {"PC-001", "101"}, {"PC-003", "102"}, {"PC7", "104"}}));
    EXPECT_EQ(log.Data("解析计算机号"), (std::vector<Json>{Json{{"count", 4}}}));
    EXPECT_EQ(log.Data("一键配置导入完成"), (std::vector<Json>{Json{{"boundCount", 6}, {"roomCount", 3}}}));
    flush();
    ASSERT_EQ(sent("update_computer_bindings").size(), 1u);
    EXPECT_EQ(sent("update_computer_bindings")[0]["bindings"].size(), 5u);
    EXPECT_EQ(log.CountMessage("空调一键配置完成，已刷新scanner映射"), 1u);
    EXPECT_EQ(scanner->GetAcRoomByIP("10.0.0.7"), "104");
}

// PC50 is number 50, which a room range of 1-3 does not cover, so both operations succeed with
// nothing bound and null details.
TEST_F(AutoBindTest, NothingMatching) {
    open();
    runScanner();
    rooms({{"101", "1-3"}});
    setLightRooms(R"([{"roomNo":"L1","roomName":"1-3","devices":[]}])");
    known("PC50", "");

    for (const char* op : {"AutoBindMachines", "AutoBindLightMachines"}) {
        EXPECT_EQ(Invoke(*app, op, Json::array()),
                  (Json{{"success", true}, {"boundCount", 0}, {"roomCount", 0}, {"details", nullptr}}))
            << op;
    }
    // The bindings still go to the backend (here: only the warning of a link that is down).
    EXPECT_EQ(log.CountMessage("同步计算机绑定失败: WebSocket未连接"), 1u);
    EXPECT_EQ(log.CountMessage("同步灯光计算机绑定失败: WebSocket未连接"), 1u);
    // With nothing bound, only the light run logs that it refreshed the scanner mapping.
    EXPECT_EQ(log.CountMessage("空调一键配置完成，已刷新scanner映射"), 0u);
    EXPECT_EQ(log.CountMessage("灯光一键配置完成，已刷新scanner映射"), 1u);

    // Once the link is up, an empty binding list is still sent.
    connect();
    EXPECT_TRUE(app->computers().AutoBindMachines().Success);
    flush();
    EXPECT_EQ(sent("update_computer_bindings"), (std::vector<Json>{Json{{"bindings", Json::array()}}}));
}

// A light room's numbers come from its first device's name. L1 reads "1-2号" and ignores both the
// second device's "9" and its room name, so PC9 stays unbound. L2's first device name is empty, so
// its room name "灯 3" is read instead, and details show whichever name the numbers came from.
TEST_F(AutoBindTest, LightRoomsAreReadFromTheirFirstDeviceName) {
    open();
    connect();
    setLightRooms(R"([
        {"roomNo":"L1","roomName":"Room 9","devices":[{"entity_id":"switch.a","device_name":"1-2号"},
                                                     {"entity_id":"switch.b","device_name":"9"}]},
        {"roomNo":"L2","roomName":"灯 3","devices":[{"entity_id":"switch.c","device_name":""}]},
        {"roomNo":"L4","roomName":"5","devices":[]}])");
    known("PC1", "");
    known("PC2", "");
    known("PC3", "");
    known("PC9", "");

    auto r = Json(ToJson(app->computers().AutoBindLightMachines()));

    EXPECT_EQ(r,
              (Json{{"success", true},
                    {"boundCount", 3},
                    {"roomCount", 2},
                    {"details",
                     Json::array({{{"roomNo", "L1"}, {"roomName", "1-2号"}, {"machineNos", {"001", "002"}}},
                                  {{"roomNo", "L2"}, {"roomName", "灯 3"}, {"machineNos", {"003"}}}})}}));
    EXPECT_EQ(stored("light"),
              (std::map<std::string, std::string>{{"PC1", "L1"}, {"PC2", "L1"}, {"PC3", "L2"}}));
    EXPECT_TRUE(stored("ac").empty());
    EXPECT_EQ(log.Data("灯光一键配置完成"), (std::vector<Json>{Json{{"boundCount", 3}, {"roomCount", 2}}}));
    flush();
    ASSERT_EQ(sent("update_light_computer_bindings").size(), 1u);
    EXPECT_EQ(sent("update_light_computer_bindings")[0]["bindings"].size(), 3u);
    // The scanner is not running: nothing to reload.
    EXPECT_EQ(log.CountMessage("灯光一键配置完成，已刷新scanner映射"), 0u);
}

}  // namespace
}  // namespace velquon::app
