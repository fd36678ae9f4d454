/*
 * Runs the scanner once over the real ICMP pinger on loopback. Two 127.x addresses answer and are
 * reported online. A dotted address with an impossible octet and a host name are kept as offline
 * records but never pinged. RequestsSent counts what actually went out, so it checks both the pass
 * and the later CheckAndUpdateIP calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "platform/icmp_pinger.h"
#include "scanner/scan_fixture.h"
#include "scanner/scanner.h"

namespace velquon::scanner {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::WaitUntil;

// The real pinger over loopback: needs root or CAP_NET_RAW.
class IcmpScanTest : public testing::ScanTest {
protected:
    // The scanner holds a reference to *pinger_, so it is destroyed first; the base TearDown then
    // stops the pool, the network threads and the database.
    void TearDown() override {
        scanner_.reset();
        pinger_.reset();
        ScanTest::TearDown();
    }
    std::unique_ptr<platform::IcmpPinger> pinger_;
};

TEST_F(IcmpScanTest, LoopbackAddressesAnswerAndMalformedOnesSendNothing) {
    addComputer("PC-1", "127.0.0.2", "101");
    addComputer("PC-2", "127.0.0.3", "", "L1");
    addComputer("PC-3", "999.1.1.1", "101");
    addComputer("PC-4", "pc-4.local", "102");
    // Long enough for a loaded machine to hand the loopback's answers over.
    pinger_ = std::make_unique<platform::IcmpPinger>(io_.Context(), 5s);
    ASSERT_TRUE(pinger_->Usable());
    // An hour's interval limits the test to the single pass that Start runs.
    scanner_ = std::make_unique<Scanner>(io_.Context(), *pinger_, 1h, &pool_);
    recorder_.Install(*scanner_);
    scanner_->Start();
    ASSERT_TRUE(WaitUntil([&] { return recorder_.Count() == 2; }));

    auto events = recorder_.Events();
    EXPECT_EQ(std::multiset<Event>(events.begin(), events.end()),
              (std::multiset<Event>{{"online", "101", "PC-1", "127.0.0.2"},
                                    {"online", "L1", "PC-2", "127.0.0.3"}}));
    auto all = scanner_->GetAllStatus();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_FALSE(find(all, "999.1.1.1").value().Online);
    EXPECT_FALSE(find(all, "pc-4.local").value().Online);
    EXPECT_EQ(scanner_->CountRoomOnlineIPs("101"), 1);
    EXPECT_EQ(pinger_->RequestsSent(), 2u);

    EXPECT_TRUE(scanner_->CheckAndUpdateIP("127.0.0.9", "PC-9", ""));
    // A three-part address is rejected without sending, so the count moves from 2 to 3 only for
    // 127.0.0.9.
    EXPECT_FALSE(scanner_->CheckAndUpdateIP("1.2.3", "PC-10", ""));
    EXPECT_EQ(pinger_->RequestsSent(), 3u);
}

}  // namespace
}  // namespace velquon::scanner
