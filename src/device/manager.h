#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/json.h"

namespace velquon::device {

struct DeviceAttributes {
    double Temperature = 0;
    double CurrentTemperature = 0;
    std::string HvacMode;
    std::vector<std::string> HvacModes;
    std::string FanMode;  // canonical, see TranslateFanMode
    std::vector<std::string> FanModes;
};

// An entity as last reported by the backend.
struct Device {
    std::string EntityID;
    std::string Name;
    std::string State;
    DeviceAttributes Attributes;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// What a command just sent should produce; empty fields and temperatures <= 0 are not part of it.
struct ExpectedState {
    double Temperature = 0;
    std::string HvacMode;
    std::string FanMode;
    std::string State;
    SteadyTime SetAt{};
    SteadyTime ExpireAt{};
};

// An entity's last accepted state.
struct LastKnownState {
    double Temperature = 0;
    std::string HvacMode;
    std::string FanMode;
    std::string State;
    SteadyTime SetAt{};
};

struct ExternalChange {
    bool changed = false;
    std::optional<LastKnownState> baseline;  // the state to return to, when changed
};

// JSON form of a device; attribute fields left out when zero or empty.
util::Json ToJson(const Device& d);
util::Json ToJson(const DeviceAttributes& a);

// The canonical fan-speed name; names outside the table come back unchanged.
std::string TranslateFanMode(const std::string& name);

class Manager {
public:
    // Stores the entity only when its id belongs to a room.
    void UpdateFromData(const util::Json& entity);
    void UpdateFromDataWithFilter(const util::Json& entity, bool acceptAll);

    std::optional<Device> Get(const std::string& entityId) const;
    std::vector<Device> GetAll() const;
    void Clear();
    std::size_t Count() const;

    // seconds <= 0 means 10 seconds.
    void SetExpectedState(const std::string& entityId, ExpectedState s, int64_t seconds);
    void SetLastKnownState(const std::string& entityId, LastKnownState s);
    std::optional<LastKnownState> GetLastKnownState(const std::string& entityId) const;
    std::optional<ExpectedState> GetExpectedState(const std::string& entityId) const;

    ExternalChange CheckExternalChange(const std::string& entityId, const std::string& state,
                                       const std::string& mode, const std::string& fan, double temperature);

    // Empties all three tables (tests only).
    void ResetForTest();

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, Device> devices_;
    mutable std::shared_mutex expectedMu_;
    std::map<std::string, ExpectedState> expectedStates_;
    mutable std::shared_mutex lastKnownMu_;
    std::map<std::string, LastKnownState> lastKnownStates_;
};

Manager& GetManager();

}  // namespace velquon::device
