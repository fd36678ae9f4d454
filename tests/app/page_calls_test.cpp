#include "app/page_calls.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "app/page_operations.h"
#include "app_fixture.h"
#include "peers/silent_server.h"
#include "support/wait.h"

namespace velquon::app::testing {
namespace {

using velquon::testing::kWaitBound;
using velquon::testing::WaitUntil;

const Json kLogin =
    Json{{"method", "BackendLogin"}, {"args", Json::array({{{"username", "u"}, {"password", "p"}}})}};
const Json kVersion = Json{{"method", "GetCurrentVersion"}, {"args", Json::array()}};

// Logins wait on a backend whose HTTP port takes connections and never answers.
class PageCallsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        silent.Start();
        AppOptions o = options();
        o.backendHttpPort = silent.Port();
        // Longer than any test waits: a login ends when the test silences the backend for good.
        o.loginTimeout = 60s;
        start(o);
    }
    void TearDown() override {
        silent.Stop();
        if (calls) calls->Stop();
        AppTest::TearDown();
    }
    // Posts a call; its answer arrives in the future.
    std::pair<PageCalls::Admission, std::shared_future<Json>> post(const Json& request,
                                                                   std::size_t bytes = 100) {
        auto answer = std::make_shared<std::promise<Json>>();
        std::shared_future<Json> f = answer->get_future().share();
        auto admission = calls->Post(request, bytes, [answer](Json a) { answer->set_value(std::move(a)); });
        return {admission, f};
    }

    peers::SilentServer silent;
    std::unique_ptr<PageCalls> calls;
};

TEST_F(PageCallsTest, OperationsThatWaitOnTheNetworkAreMarkedSo) {
    for (const char* name :
         {"BackendLogin", "ConnectWithToken", "GetWeather", "SearchCities", "GetSupportContacts"})
        EXPECT_EQ(LaneOf(name), PageLane::Network) << name;
    for (const char* name :
         {"GetCurrentVersion", "SaveUISetting", "ControlRoom", "GetConfig", "NoSuchOperation"})
        EXPECT_EQ(LaneOf(name), PageLane::Quick) << name;
}

// However many calls wait on a silent backend, they hold only their own threads: a quick call is
// answered while every one of them still waits.
TEST_F(PageCallsTest, CallsWaitingOnTheNetworkDoNotHoldUpQuickOnes) {
    PageCallLimits limits;
    limits.quickThreads = 2;
    limits.networkThreads = 2;
    calls = std::make_unique<PageCalls>(*app, limits);
    std::vector<std::shared_future<Json>> logins;
    for (int i = 0; i < 6; i++) {
        auto [admission, answer] = post(kLogin);
        ASSERT_EQ(admission, PageCalls::Admission::Accepted);
        logins.push_back(answer);
    }
    ASSERT_TRUE(WaitUntil([&] { return silent.Open() == 2; }));
    for (int i = 0; i < 10; i++) {
        auto [admission, answer] = post(kVersion);
        ASSERT_EQ(admission, PageCalls::Admission::Accepted);
        ASSERT_EQ(answer.wait_for(kWaitBound), std::future_status::ready);
        EXPECT_TRUE(answer.get().contains("result")) << answer.get();
    }
    // Only as many logins as the lane has threads ever reached the backend.
    EXPECT_EQ(silent.Accepted(), 2u);
    silent.Stop();
    for (auto& l : logins) ASSERT_EQ(l.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(silent.MostOpen(), 2u);
}

// Calls held past either bound are refused at once, with one warning; once what is held has come
// down, calls are taken again.
TEST_F(PageCallsTest, CallsPastTheBoundInCallsOrBytesAreRefused) {
    PageCallLimits limits;
    limits.networkThreads = 1;
    limits.maxCalls = 4;
    limits.maxBytes = 1000;
    calls = std::make_unique<PageCalls>(*app, limits);
    std::vector<std::shared_future<Json>> held;
    auto expect = [&](std::size_t bytes, PageCalls::Admission want) {
        auto [admission, answer] = post(kLogin, bytes);
        EXPECT_EQ(admission, want) << bytes;
        if (admission == PageCalls::Admission::Accepted) held.push_back(answer);
    };
    expect(400, PageCalls::Admission::Accepted);
    expect(400, PageCalls::Admission::Accepted);
    expect(300, PageCalls::Admission::Busy);  // 1100 bytes
    expect(100, PageCalls::Admission::Accepted);
    expect(100, PageCalls::Admission::Accepted);
    expect(1, PageCalls::Admission::Busy);  // a fifth call
    auto [admission, quick] = post(kVersion, 1);
    EXPECT_EQ(admission, PageCalls::Admission::Busy);
    EXPECT_EQ(PageCalls::Refusal(admission), (Json{{"error", "too many calls waiting; try again later"}}));
    EXPECT_EQ(logs.Count("页面调用过多"), 1u);

    silent.Stop();
    for (auto& h : held) ASSERT_EQ(h.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(logs.WaitFor({"页面调用恢复受理", "\"refused\":3"}, 1), 1u);
    // A call larger than the whole bound goes through alone.
    auto [alone, answer] = post(kVersion, 5000);
    EXPECT_EQ(alone, PageCalls::Admission::Accepted);
    ASSERT_EQ(answer.wait_for(kWaitBound), std::future_status::ready);

    calls->Stop();
    EXPECT_EQ(post(kVersion).first, PageCalls::Admission::Stopped);
    EXPECT_EQ(PageCalls::Refusal(PageCalls::Admission::Stopped), (Json{{"error", "the program is ending"}}));
}

}  // namespace
}  // namespace velquon::app::testing
