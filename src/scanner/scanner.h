#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace boost::asio {
class io_context;
}

namespace velquon::platform {
class Pinger;
}

namespace velquon::util {
class ThreadPool;
}

namespace velquon::scanner {

// One scanned address.
struct IPStatus {
    std::string IP;
    std::string ComputerName;
    std::string RoomNo;
    bool Online = false;
    // The zero time point until the address first answers.
    std::chrono::system_clock::time_point LastSeen{};
};

// How LastSeen reads before the first answer.
inline constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

// The record as the page gets it: keys IP, ComputerName, RoomNo, Online, LastSeen (RFC 3339).
util::OrderedJson ToJson(const IPStatus& status);

// (room number, computer name, address); runs on a task of its own.
using PresenceCallback =
    std::function<void(const std::string& roomNo, const std::string& computerName, const std::string& ip)>;

// Pings the addresses of the known computers on every interval and keeps one record per address;
// reports addresses that start or stop answering through the presence callbacks.
//
// The loop's timer lives on the io_context and pings are asynchronous, so no network thread ever
// waits. Callbacks run on the given pool, or on a pool of the scanner's own, never under its lock.
// Pings and callbacks still pending when the scanner is destroyed never reach it. Destroy the
// scanner before the pinger and the io_context, and never from inside one of its own callbacks.
class Scanner {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{10000};
    // Pings a pass keeps in flight: as many as it takes for a pass over silent addresses, each
    // waiting for the pinger's whole time-out, to end within half the interval, and never fewer
    // than kPingsInFlight nor more than kMostPingsInFlight.
    static constexpr std::size_t kPingsInFlight = 50;
    static constexpr std::size_t kMostPingsInFlight = 512;
    static std::size_t PingsInFlight(std::size_t addresses, std::chrono::milliseconds pingTimeout,
                                     std::chrono::milliseconds interval);

    Scanner(boost::asio::io_context& io, platform::Pinger& pinger,
            std::chrono::milliseconds interval = kDefaultInterval, util::ThreadPool* callbackPool = nullptr);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Either may be empty; replaces the earlier pair.
    void SetCallbacks(PresenceCallback onOnline, PresenceCallback onOffline);
    // Loads the maps (a failure is logged) and starts the loop; nothing when already running.
    void Start();
    // The loop ends after the pass in progress; nothing when stopped.
    void Stop();
    bool IsRunning() const;

    // Replaces the address maps from the database; on failure they stay as they were.
    util::Status ReloadMappings();

    // Copies of the records, in no fixed order.
    std::vector<IPStatus> GetOnlineIPs() const;
    std::vector<IPStatus> GetAllStatus() const;

    bool HasRoomIPs(const std::string& roomNo) const;
    bool HasLightRoomIPs(const std::string& roomNo) const;
    int CountRoomOnlineIPs(const std::string& roomNo) const;
    bool IsLightRoomIPOnline(const std::string& roomNo) const;
    std::string GetAcRoomByIP(const std::string& ip) const;
    std::string GetLightRoomByIP(const std::string& ip) const;

    // Pings one address now, records the result with the name and room and answers it. Never takes
    // a record offline and calls no callback. Blocks for the ping: not for network threads.
    bool CheckAndUpdateIP(const std::string& ip, const std::string& computerName, const std::string& roomNo);

private:
    struct Impl;
    std::unique_ptr<util::ThreadPool> ownedPool_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::scanner
