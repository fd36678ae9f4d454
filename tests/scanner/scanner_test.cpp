/*
 * Checks the presence scanner against a fake pinger whose answers, delay and counts the test
 * controls. The tests cover the records and room queries a pass produces, when online and offline
 * callbacks fire, how many pings are out at once, and how Start, Stop and destruction interact
 * with a pass in progress. They also cover how one-off checks and map reloads change records.
 * Passes are observed through the fake's ping counts, and callbacks are flushed through the
 * fixture's serial pool before events are compared. StampingPinger wraps the fake to time when
 * each pass begins.
 */
#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pinger.h"
#include "scanner/scan_fixture.h"
#include "storage/database.h"
#include "storage/shared_tables.h"
#include "support/db_fixture.h"
#include "support/fake_pinger.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/text.h"

namespace velquon::scanner {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::WaitUntil;
using velquon::testing::LogCapture;

TEST(IPStatusJson, FieldNamesAndDateTimeText) {
    // A record never answered has a zero LastSeen, which is written as the year-one text and not
    // as the Unix epoch.
    IPStatus status{"10.0.0.1", "PC-01", "101", false, {}};
    EXPECT_EQ(util::Dump(ToJson(status)),
              R"({"IP":"10.0.0.1","ComputerName":"PC-01","RoomNo":"101","Online":false,)"
              R"("LastSeen":"0001-01-01T00:00:00Z"})");

    status.Online = true;
    // Any nonzero time is written by FormatRfc3339.
    status.LastSeen = std::chrono::system_clock::time_point{} + 1772668029s;
    auto json = ToJson(status);
    EXPECT_EQ(json["Online"], true);
    EXPECT_EQ(json["LastSeen"], util::FormatRfc3339(status.LastSeen));
}

class FakeScanTest : public testing::ScanTest {
protected:
    // Passing pool_ sends callbacks to the fixture's serial pool, where drainCallbacks can flush
    // them; the recorder is installed before any Start.
    Scanner& make(std::chrono::milliseconds interval = 20ms) {
        scanner_ = std::make_unique<Scanner>(io_.Context(), pinger_, interval, &pool_);
        recorder_.Install(*scanner_);
        return *scanner_;
    }

    // Waits until k more passes that ping ip have been applied and their callbacks have run. Passes
    // never overlap, so a further ping of ip means the pass before it is done.
    void afterPassesOf(const std::string& ip, std::size_t k) {
        // If ip has 4 pings and k is 2, the wait ends at 4 + 2 + 1 = 7: the 5th and 6th pings
        // belong to two whole passes after the one in progress, the 7th shows the second is over,
        // and drainCallbacks then runs what they posted.
        std::size_t seen = pinger_.PingCount(ip);
        ASSERT_TRUE(WaitUntil([&] { return pinger_.PingCount(ip) >= seen + k + 1; })) << ip;
        drainCallbacks();
    }

    std::multiset<Event> events() const {
        auto list = recorder_.Events();
        return {list.begin(), list.end()};
    }

    support::FakePinger pinger_;
};

TEST_F(FakeScanTest, WithoutAddressesPassesDoNothing) {
    // A computer with an empty address is not scanned at all: no ping and no record.
    addComputer("PC-00", "", "101", "L1");
    auto& scanner = make();
    scanner.Start();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(scanner.IsRunning());
    EXPECT_EQ(pinger_.PingCount(), 0u);
    EXPECT_TRUE(scanner.GetAllStatus().empty());
    EXPECT_TRUE(scanner.GetOnlineIPs().empty());
    EXPECT_FALSE(scanner.HasRoomIPs("101"));
    EXPECT_FALSE(scanner.HasLightRoomIPs("L1"));
    EXPECT_EQ(scanner.CountRoomOnlineIPs("101"), 0);
    EXPECT_FALSE(scanner.IsLightRoomIPOnline("L1"));
    EXPECT_EQ(scanner.GetAcRoomByIP(""), "");
    EXPECT_EQ(recorder_.Count(), 0u);
}

TEST_F(FakeScanTest, MergedRoomsRecordsAndRoomQueries) {
    addComputer("PC-A", "10.0.0.1", "101", "L1");
    addComputer("PC-B", "10.0.0.2", "", "L2");
    addComputer("PC-C", "10.0.0.3");
    addComputer("PC-D", "10.0.0.4", "101");
    addComputer("PC-E", "10.0.0.5", "102", "L1");
    pinger_.SetAnswering({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    auto& scanner = make();
    scanner.Start();
    // Three passes, yet online is reported only once per address, not on each answer.
    afterPassesOf("10.0.0.1", 3);

    // Only first answers are reported, each with the merged room; the silent ones never are.
    EXPECT_EQ(events(), (std::multiset<Event>{{"online", "101", "PC-A", "10.0.0.1"},
                                              {"online", "L2", "PC-B", "10.0.0.2"},
                                              {"online", "", "PC-C", "10.0.0.3"}}));

    // A record's room is the ac room, else the light room, else empty: PC-B has only L2, and PC-E
    // has both and shows 102.
    struct Want {
        const char* ip;
        const char* name;
        const char* room;
        bool online;
    } records[] = {{"10.0.0.1", "PC-A", "101", true},
                   {"10.0.0.2", "PC-B", "L2", true},
                   {"10.0.0.3", "PC-C", "", true},
                   {"10.0.0.4", "PC-D", "101", false},
                   {"10.0.0.5", "PC-E", "102", false}};
    auto all = scanner.GetAllStatus();
    EXPECT_EQ(all.size(), std::size(records));
    for (const auto& w : records) {
        auto r = find(all, w.ip);
        ASSERT_TRUE(r) << w.ip;
        EXPECT_EQ(r->ComputerName, w.name) << w.ip;
        EXPECT_EQ(r->RoomNo, w.room) << w.ip;
        EXPECT_EQ(r->Online, w.online) << w.ip;
        // LastSeen is set only by an answer, so silent records keep the zero time.
        EXPECT_EQ(r->LastSeen == std::chrono::system_clock::time_point{}, !w.online) << w.ip;
    }
    EXPECT_EQ(scanner.GetOnlineIPs().size(), 3u);

    // HasRoomIPs and CountRoomOnlineIPs match ac rooms exactly, so L1, 10 and PC-B's L2 are not
    // found; HasRoomIPs 102 holds for a silent address; IsLightRoomIPOnline L1 is true through
    // PC-A although PC-E is silent.
    struct Query {
        const char* what;
        std::string got;
        std::string want;
    } queries[] = {
        {"HasRoomIPs 101", util::FormatBool(scanner.HasRoomIPs("101")), "true"},
        {"HasRoomIPs 102", util::FormatBool(scanner.HasRoomIPs("102")), "true"},
        {"HasRoomIPs L1", util::FormatBool(scanner.HasRoomIPs("L1")), "false"},
        {"HasRoomIPs 10", util::FormatBool(scanner.HasRoomIPs("10")), "false"},
        {"HasRoomIPs empty", util::FormatBool(scanner.HasRoomIPs("")), "false"},
        {"HasLightRoomIPs L2", util::FormatBool(scanner.HasLightRoomIPs("L2")), "true"},
        {"HasLightRoomIPs 101", util::FormatBool(scanner.HasLightRoomIPs("101")), "false"},
        {"CountRoomOnlineIPs 101", std::to_string(scanner.CountRoomOnlineIPs("101")), "1"},
        {"CountRoomOnlineIPs 102", std::to_string(scanner.CountRoomOnlineIPs("102")), "0"},
        {"CountRoomOnlineIPs L2", std::to_string(scanner.CountRoomOnlineIPs("L2")), "0"},
        {"IsLightRoomIPOnline L1", util::FormatBool(scanner.IsLightRoomIPOnline("L1")), "true"},
        {"IsLightRoomIPOnline L2", util::FormatBool(scanner.IsLightRoomIPOnline("L2")), "true"},
        {"IsLightRoomIPOnline 101", util::FormatBool(scanner.IsLightRoomIPOnline("101")), "false"},
        {"GetAcRoomByIP .1", scanner.GetAcRoomByIP("10.0.0.1"), "101"},
        {"GetAcRoomByIP .2", scanner.GetAcRoomByIP("10.0.0.2"), ""},
        {"GetAcRoomByIP .5", scanner.GetAcRoomByIP("10.0.0.5"), "102"},
        {"GetLightRoomByIP .1", scanner.GetLightRoomByIP("10.0.0.1"), "L1"},
        {"GetLightRoomByIP .4", scanner.GetLightRoomByIP("10.0.0.4"), ""},
    };
    for (const auto& q : queries) EXPECT_EQ(q.got, q.want) << q.what;
}

TEST_F(FakeScanTest, OnlineAtFirstAnswerOfflineAtFirstMiss) {
    LogCapture log;
    const std::string ip = "10.0.0.1";
    addComputer("PC-A", ip, "101");
    pinger_.SetAnswering({ip});
    auto& scanner = make();
    scanner.Start();
    afterPassesOf(ip, 1);
    ASSERT_EQ(recorder_.Count(), 1u);

    // The first missed pass takes the record offline at once, and the log line for the change
    // carries failCount 1 and the room.
    pinger_.SetAnswers(ip, false);
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Count() == 2; }));
    // LastSeen keeps the time of the last answer through the misses.
    auto seen = scanner.GetAllStatus().at(0).LastSeen;
    EXPECT_NE(seen, std::chrono::system_clock::time_point{});
    EXPECT_TRUE(log.Has({"设备下线", "\"failCount\":1", "\"roomNo\":\"101\""}));
    afterPassesOf(ip, 2);  // further misses only count
    EXPECT_EQ(recorder_.Count(), 2u);
    auto record = scanner.GetAllStatus().at(0);
    EXPECT_FALSE(record.Online);
    EXPECT_EQ(record.LastSeen, seen);
    EXPECT_EQ(scanner.CountRoomOnlineIPs("101"), 0);

    pinger_.SetAnswers(ip, true);
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Count() == 3; }));
    afterPassesOf(ip, 1);
    EXPECT_EQ(recorder_.Events(), (std::vector<Event>{{"online", "101", "PC-A", ip},
                                                      {"offline", "101", "PC-A", ip},
                                                      {"online", "101", "PC-A", ip}}));
    // The renewed answer moves LastSeen forward.
    EXPECT_TRUE(scanner.GetAllStatus().at(0).LastSeen > seen);

    // The miss count starts again after an answer.
    pinger_.SetAnswers(ip, false);
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Count() == 4; }));
    auto lines = log.Lines();
    // Two lines with failCount 1, one per offline change, show the count went back to zero after
    // the answer.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("\"failCount\":1") != std::string::npos; }),
        2);
}

TEST_F(FakeScanTest, AtMostFiftyPingsInFlightAndOneTimeStampPerPass) {
    std::set<std::string> ips;
    // Rooms R0 to R6 come from i % 7 and play no part here.
    for (int i = 1; i <= 120; i++) {
        std::string ip = "10.0.1." + std::to_string(i);
        addComputer("PC-" + std::to_string(i), ip, "R" + std::to_string(i % 7));
        ips.insert(ip);
    }
    pinger_.SetAnswering(ips);
    // Long enough that fifty are out before the first is answered, even on a loaded machine.
    pinger_.SetDelay(500ms);
    // An hour's interval means only the first pass runs.
    auto& scanner = make(1h);
    scanner.Start();
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Count() == 120; }));

    // For 120 addresses the base limit is kept, and the fake saw exactly that many out at once,
    // never more.
    EXPECT_EQ(pinger_.MaxInFlight(), Scanner::kPingsInFlight);
    EXPECT_EQ(pinger_.PingCount(), 120u);
    auto all = scanner.GetAllStatus();
    EXPECT_NE(all.front().LastSeen, std::chrono::system_clock::time_point{});
    // Every record carries the same LastSeen, so a pass stamps all its answers with one time.
    for (const auto& r : all) EXPECT_EQ(r.LastSeen, all.front().LastSeen) << r.IP;
}

// However many addresses the table may hold, a pass over all of them silent, one time-out per
// round of pings, takes at most half the interval; small tables keep to fifty at a time.
TEST(PingsInFlight, APassOfSilentAddressesFitsHalfTheInterval) {
    constexpr auto timeout = 500ms;
    constexpr auto interval = Scanner::kDefaultInterval;
    for (std::size_t n : {std::size_t{1}, std::size_t{120}, std::size_t{500}, std::size_t{501},
                          std::size_t{3000}, storage::kMaxKnownComputers}) {
        // Rounds is a ceiling division: n = 120 with 50 in flight gives (120 + 49) / 50 = 3 rounds
        // of one time-out each.
        const std::size_t inFlight = Scanner::PingsInFlight(n, timeout, interval);
        const std::size_t rounds = (n + inFlight - 1) / inFlight;
        EXPECT_LE(rounds * timeout, interval / 2) << n;
        EXPECT_GE(inFlight, Scanner::kPingsInFlight) << n;
        // Up to 500 addresses the base limit already fits, so it is not raised.
        if (n <= 500) {
            EXPECT_EQ(inFlight, Scanner::kPingsInFlight) << n;
        }
    }
    // Very large tables are capped at kMostPingsInFlight.
    EXPECT_EQ(Scanner::PingsInFlight(1000000, timeout, interval), Scanner::kMostPingsInFlight);
    // A ping as long as the interval: as many at once as allowed.
    EXPECT_EQ(Scanner::PingsInFlight(10, interval, interval), Scanner::kMostPingsInFlight);
}

// Silent addresses take a whole time-out each: with many of them the pass sends more pings at
// once, so that it still ends within its interval.
TEST_F(FakeScanTest, ManySilentAddressesArePingedTogetherWithinABound) {
    constexpr std::size_t kAddresses = 1500;
    for (std::size_t i = 0; i < kAddresses; i++) {
        // Addresses 10.1.(i/250).(i%250) are distinct for i below 1500; the last is 10.1.5.249.
        addComputer("PC-" + std::to_string(i),
                    "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    }
    constexpr auto delay = 250ms;
    constexpr auto interval = 2500ms;
    // No address is set to answer, so every ping is silent.
    pinger_.SetDelay(delay);
    auto& scanner = make(interval);
    scanner.Start();
    ASSERT_TRUE(WaitUntil([&] { return scanner.GetAllStatus().size() == kAddresses; }));

    // Half the interval is 1250 ms, room for 1250 / 250 = 5 rounds, so 1500 addresses need 1500 /
    // 5 = 300 at once.
    const std::size_t bound = Scanner::PingsInFlight(kAddresses, delay, interval);
    EXPECT_EQ(bound, 300u);
    // More than the base limit went out together, but never more than the computed bound.
    EXPECT_GT(pinger_.MaxInFlight(), Scanner::kPingsInFlight);
    EXPECT_LE(pinger_.MaxInFlight(), bound);
}

TEST_F(FakeScanTest, ReloadedMapsChangeRoomsWithoutCallbacks) {
    addComputer("PC-A", "10.0.0.1", "101");
    addComputer("PC-B", "10.0.0.2", "", "L1");
    pinger_.SetAnswering({"10.0.0.1", "10.0.0.2"});
    auto& scanner = make();
    scanner.Start();
    afterPassesOf("10.0.0.1", 1);
    ASSERT_EQ(recorder_.Count(), 2u);

    // A binding that moves: the next pass renames the room, and nothing is reported.
    ASSERT_TRUE(storage::SaveComputerBinding("PC-A", "ac", "102").ok());
    {
        LogCapture log;
        // The reload reads the tables again and logs the totals: two computers, both bound, one ac
        // and one light mapping.
        ASSERT_TRUE(scanner.ReloadMappings().ok());
        EXPECT_TRUE(log.Has({"IP映射已加载", "\"totalComputers\":2", "\"boundToRoom\":2", "\"acMappings\":1",
                             "\"lightMappings\":1"}));
    }
    // The next pass takes the new room, and the online count moves from 101 to 102 without a
    // callback.
    afterPassesOf("10.0.0.1", 1);
    EXPECT_EQ(find(scanner.GetAllStatus(), "10.0.0.1").value().RoomNo, "102");
    EXPECT_EQ(scanner.CountRoomOnlineIPs("102"), 1);
    EXPECT_EQ(scanner.CountRoomOnlineIPs("101"), 0);

    // A computer that goes is no longer pinged, and its record stays as it was.
    ASSERT_TRUE(storage::DeleteKnownComputerWithBindings("PC-B").ok());
    ASSERT_TRUE(scanner.ReloadMappings().ok());
    // Lets a pass that began before the reload finish, so B's count is sampled only once B is out
    // of the list.
    afterPassesOf("10.0.0.1", 1);
    std::size_t pingsOfB = pinger_.PingCount("10.0.0.2");
    afterPassesOf("10.0.0.1", 2);
    EXPECT_EQ(pinger_.PingCount("10.0.0.2"), pingsOfB);
    // B is no longer pinged, so its record stays online as last seen, while the light-room queries
    // lose it with its mapping.
    auto b = find(scanner.GetOnlineIPs(), "10.0.0.2");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ComputerName, "PC-B");
    EXPECT_FALSE(scanner.HasLightRoomIPs("L1"));
    EXPECT_FALSE(scanner.IsLightRoomIPOnline("L1"));
    EXPECT_EQ(recorder_.Count(), 2u);
}

TEST_F(FakeScanTest, StopThenStartNeverRunsTwoPassesAtOnce) {
    std::set<std::string> ips;
    for (int i = 1; i <= 120; i++) {
        std::string ip = "10.0.2." + std::to_string(i);
        addComputer("PC-" + std::to_string(i), ip, "101");
        ips.insert(ip);
    }
    pinger_.SetAnswering(ips);
    pinger_.SetDelay(60ms);
    auto& scanner = make();
    scanner.Start();
    ASSERT_TRUE(WaitUntil([&] { return pinger_.PingCount() >= 1; }));
    // Stop comes just after the first ping of a pass, and the immediate Start must not run a new
    // pass beside it.
    scanner.Stop();
    scanner.Start();
    afterPassesOf("10.0.2.1", 1);

    // Two passes at once would have more out than one pass has addresses.
    EXPECT_LE(pinger_.MaxInFlight(), ips.size());
    std::multiset<Event> want;
    for (const auto& ip : ips) want.insert({"online", "101", "PC-" + ip.substr(7), ip});
    EXPECT_EQ(events(), want);
}

TEST_F(FakeScanTest, StopLetsThePassInProgressFinish) {
    addComputer("PC-A", "10.0.0.1", "101");
    addComputer("PC-B", "10.0.0.2", "102");
    pinger_.SetAnswering({"10.0.0.1", "10.0.0.2"});
    // Long enough that the pass is still going when Stop comes, even on a loaded machine.
    pinger_.SetDelay(1s);
    auto& scanner = make();
    scanner.Start();
    ASSERT_TRUE(WaitUntil([&] { return pinger_.PingCount() >= 1; }));
    // Stop clears IsRunning at once, yet the pings already out still complete and report.
    scanner.Stop();
    EXPECT_FALSE(scanner.IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Count() == 2; }));
    std::this_thread::sleep_for(100ms);
    // No new pass starts after Stop: still only the two pings.
    EXPECT_EQ(pinger_.PingCount(), 2u);
}

TEST_F(FakeScanTest, StartAndStopAreIdempotentAndRecordsSurviveThem) {
    LogCapture log;
    addComputer("PC-A", "10.0.0.1", "101");
    pinger_.SetAnswering({"10.0.0.1"});
    auto& scanner = make(1h);
    scanner.Start();
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Count() == 1; }));
    // A second Start while running neither logs again nor pings again within the hour.
    scanner.Start();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pinger_.PingCount(), 1u);
    scanner.Stop();
    // A second Stop does nothing and logs nothing.
    scanner.Stop();

    auto count = [&](const std::string& text) {
        auto lines = log.Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("单中控模式IP扫描器已启动"), 1);
    // The start line carries the interval written as 1h0m0s and the address count.
    EXPECT_TRUE(log.Has({"单中控模式IP扫描器已启动", "\"interval\":\"1h0m0s\"", "\"ipCount\":1"}));
    EXPECT_EQ(count("单中控模式IP扫描器已停止"), 1);

    // A new start passes at once; the address is online already, so nothing is reported.
    auto seen = scanner.GetAllStatus().at(0).LastSeen;
    scanner.Start();
    ASSERT_TRUE(WaitUntil([&] { return scanner.GetAllStatus().at(0).LastSeen > seen; }));
    // The new pass finds the address already online, so after flushing there is still one event.
    drainCallbacks();
    EXPECT_EQ(pinger_.PingCount(), 2u);
    EXPECT_EQ(recorder_.Count(), 1u);
}

// Forwards to the fake and notes when each ping went out.
class StampingPinger : public platform::Pinger {
public:
    // Adds only a steady-clock stamp per Ping; inner_ is a reference and must outlive the wrapper.
    explicit StampingPinger(platform::Pinger& inner) : inner_(inner) {}
    void Ping(const std::string& ip, std::function<void(bool)> done) override {
        {
            // Ping may be called from the network threads, so the stamps are kept under a mutex.
            std::lock_guard lock(mu_);
            stamps_.push_back(std::chrono::steady_clock::now());
        }
        inner_.Ping(ip, std::move(done));
    }
    std::chrono::milliseconds Timeout() const override { return inner_.Timeout(); }
    std::vector<std::chrono::steady_clock::time_point> Stamps() const {
        std::lock_guard lock(mu_);
        return stamps_;
    }

private:
    platform::Pinger& inner_;
    mutable std::mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> stamps_;
};

TEST_F(FakeScanTest, AnOverrunPassIsFollowedAtOnceAndMissedTicksAreDropped) {
    addComputer("PC-A", "10.0.0.1", "101");
    StampingPinger stamping(pinger_);
    constexpr auto interval = 1000ms;
    // The first ping lasts 2.2 s, more than two intervals.
    pinger_.SetDelay(2200ms);
    scanner_ = std::make_unique<Scanner>(io_.Context(), stamping, interval, &pool_);
    // Every tick is counted from the start, which comes after this.
    const auto start = std::chrono::steady_clock::now();
    scanner_->Start();
    ASSERT_TRUE(WaitUntil([&] { return stamping.Stamps().size() == 1; }));
    // Later pings answer at once, so their stamps mark when each following pass starts.
    pinger_.SetDelay(0ms);
    ASSERT_TRUE(WaitUntil([&] { return stamping.Stamps().size() >= 3; }));
    auto t = stamping.Stamps();
    // Ticks at 1 and 2 s fall into the first pass (2.2 s): one pass follows at once, before the
    // tick at 3 s (0.8 s to spare on a loaded machine), and the next waits for that tick, which a
    // timer never reaches early.
    EXPECT_LT(t[1] - start, 3 * interval);
    EXPECT_GE(t[2] - start, 3 * interval);
}

TEST_F(FakeScanTest, CheckAndUpdateIP) {
    // The manual clock fixes WallNow; each case advances it 3 s, so a fresh LastSeen differs from
    // the one before.
    util::ScopedManualClock clock;
    auto& scanner = make();
    const auto zero = std::chrono::system_clock::time_point{};

    // An empty address is rejected before any ping and leaves no record.
    EXPECT_FALSE(scanner.CheckAndUpdateIP("", "PC-X", "101"));
    EXPECT_EQ(pinger_.PingCount(), 0u);
    EXPECT_TRUE(scanner.GetAllStatus().empty());

    // Each check sets the name and room to what is passed, and an answer sets Online; a miss does
    // not take an online record offline, and LastSeen moves only on an answer.
    struct Case {
        const char* what;
        const char* ip;
        const char* name;
        const char* room;
        bool answers;
        bool wantOnline;
        bool seenNow;  // LastSeen is the clock's time now, else as before
    } cases[] = {
        {"new, answers", "10.0.0.1", "PC-1", "101", true, true, true},
        {"online, misses: stays online", "10.0.0.1", "PC-1b", "102", false, true, false},
        {"new, misses", "10.0.0.2", "PC-2", "", false, false, false},
        {"offline, answers", "10.0.0.2", "PC-2", "L1", true, true, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        clock->Advance(3s);
        pinger_.SetAnswers(c.ip, c.answers);
        auto before = find(scanner.GetAllStatus(), c.ip);
        auto seenBefore = before ? before->LastSeen : zero;
        EXPECT_EQ(scanner.CheckAndUpdateIP(c.ip, c.name, c.room), c.answers) << c.what;
        auto r = find(scanner.GetAllStatus(), c.ip);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->ComputerName, c.name) << c.what;
        EXPECT_EQ(r->RoomNo, c.room) << c.what;
        EXPECT_EQ(r->Online, c.wantOnline) << c.what;
        EXPECT_EQ(r->LastSeen, c.seenNow ? util::WallNow() : seenBefore) << c.what;
        // Each check logs its result under online.
        EXPECT_TRUE(log.Has({"即时检测IP状态", std::string("\"online\":") + util::FormatBool(c.answers)}))
            << c.what;
    }
    // Checks change records but post no callbacks.
    drainCallbacks();
    EXPECT_EQ(recorder_.Count(), 0u);
}

TEST_F(FakeScanTest, CheckedAddressesAreNotReportedOnlineByTheNextPass) {
    addComputer("PC-1", "10.0.0.1", "101");
    addComputer("PC-2", "10.0.0.2", "102");
    pinger_.SetAnswering({"10.0.0.1", "10.0.0.2"});
    auto& scanner = make();
    ASSERT_TRUE(scanner.CheckAndUpdateIP("10.0.0.1", "PC-1", "101"));
    ASSERT_TRUE(scanner.CheckAndUpdateIP("10.0.0.2", "PC-2", "102"));
    pinger_.SetAnswers("10.0.0.2", false);
    scanner.Start();
    // The pass finds .1 still answering and reports nothing for it, since the check had already
    // set it online.
    afterPassesOf("10.0.0.1", 1);
    // The pass that finds a checked address silent does take it offline.
    EXPECT_EQ(recorder_.Events(), (std::vector<Event>{{"offline", "102", "PC-2", "10.0.0.2"}}));
}

TEST_F(FakeScanTest, DatabaseFailuresKeepTheMaps) {
    addComputer("PC-A", "10.0.0.1", "101");
    auto& scanner = make();
    ASSERT_TRUE(scanner.ReloadMappings().ok());
    // Closing the database makes the next reload fail.
    storage::Close();

    auto st = scanner.ReloadMappings();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "local database not initialized");
    // The failed reload keeps the maps from the earlier one.
    EXPECT_EQ(scanner.GetAcRoomByIP("10.0.0.1"), "101");

    LogCapture log;
    // Start still goes ahead on the kept maps, logging the load failure and then the start with
    // one address.
    scanner.Start();
    EXPECT_TRUE(scanner.IsRunning());
    EXPECT_TRUE(log.Has({"加载IP映射失败", "local database not initialized"}));
    EXPECT_TRUE(log.Has({"单中控模式IP扫描器已启动", "\"ipCount\":1"}));
    // A pass over the kept address still runs.
    afterPassesOf("10.0.0.1", 1);
}

TEST_F(FakeScanTest, CallbacksRunOnTheirOwnPoolOutsideTheLock) {
    addComputer("PC-A", "10.0.0.1", "101");
    addComputer("PC-B", "10.0.0.2", "101");
    pinger_.SetAnswering({"10.0.0.1", "10.0.0.2"});
    // No pool is passed, so callbacks go to a pool the scanner owns.
    scanner_ = std::make_unique<Scanner>(io_.Context(), pinger_, 20ms);
    Scanner& scanner = *scanner_;
    std::mutex mu;
    std::vector<int> counts;
    std::atomic<bool> onNetworkThread{false};
    // The offline callback is null; only online events reach the counts.
    scanner.SetCallbacks(
        [&](const std::string& room, const std::string&, const std::string&) {
            if (io_.RunsInThisThread()) onNetworkThread = true;
            int n = scanner.CountRoomOnlineIPs(room);  // would deadlock under the pass's lock
            std::lock_guard lock(mu);
            counts.push_back(n);
        },
        nullptr);
    scanner.Start();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mu);
        return counts.size() == 2;
    }));
    scanner_.reset();  // joins the scanner's own pool before the locals go
    // No callback ran on a network thread.
    EXPECT_FALSE(onNetworkThread);
    EXPECT_EQ(counts, (std::vector<int>{2, 2}));  // the whole pass is applied before any callback
}

TEST_F(FakeScanTest, PingsInFlightNeverReachADestroyedScanner) {
    std::set<std::string> ips;
    for (int i = 1; i <= 120; i++) {
        std::string ip = "10.0.3." + std::to_string(i);
        addComputer("PC-" + std::to_string(i), ip, "101");
        ips.insert(ip);
    }
    pinger_.SetAnswering(ips);
    // Long enough that the first fifty are still out when the scanner goes, even on a loaded machine.
    pinger_.SetDelay(2s);
    auto& scanner = make(1h);
    scanner.Start();
    // Exactly the first batch is out, each held for 2 s, when the scanner is destroyed.
    ASSERT_TRUE(WaitUntil([&] { return pinger_.PingCount() == Scanner::kPingsInFlight; }));
    scanner_.reset();
    std::size_t sent = pinger_.PingCount();
    // WaitIdle lets the fake complete every ping that was out; those completions must neither
    // start new pings nor reach the recorder.
    ASSERT_TRUE(pinger_.WaitIdle(velquon::testing::kWaitBound));
    drainCallbacks();
    EXPECT_EQ(pinger_.PingCount(), sent);  // no ping started after
    EXPECT_EQ(recorder_.Count(), 0u);
}

}  // namespace
}  // namespace velquon::scanner
