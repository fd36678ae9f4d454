#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::config {
class Store;
}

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

// What RecordCommand left in the registry, so that a command the link did not take leaves nothing.
struct CommandRecord {
    uint64_t id = 0;
    bool baseline = false;
    std::optional<LastKnownState> previousBaseline;
    uint64_t previousRecordId = 0;
};

// Commands of several senders may be under way on one unit at once; each keeps its own expectation
// until its report comes or its window ends. The oldest gives way when more are pending.
inline constexpr std::size_t kMaxPendingCommands = 8;

// JSON form of a device; attribute fields left out when zero or empty.
util::Json ToJson(const Device& d);
util::Json ToJson(const DeviceAttributes& a);

// The canonical fan-speed name; names outside the table come back unchanged.
std::string TranslateFanMode(const std::string& name);

// Whether the entity is a light switch: its id is in the "switch" domain.
bool IsSwitchEntity(std::string_view entityId);

class Manager {
public:
    // Stores the entity only when the configuration gives its id a room.
    void UpdateFromData(config::Store& config, const util::Json& entity);
    // Stores the entity whatever its id when acceptAll; the filter by room is UpdateFromData's.
    void UpdateFromDataWithFilter(const util::Json& entity, bool acceptAll);

    std::optional<Device> Get(const std::string& entityId) const;
    std::vector<Device> GetAll() const;
    void Clear();
    std::size_t Count() const;

    // Adds an expectation to the entity's pending commands; seconds <= 0 means 10 seconds.
    void SetExpectedState(const std::string& entityId, ExpectedState s, int64_t seconds);
    void SetLastKnownState(const std::string& entityId, LastKnownState s);
    std::optional<LastKnownState> GetLastKnownState(const std::string& entityId) const;
    // The newest pending expectation.
    std::optional<ExpectedState> GetExpectedState(const std::string& entityId) const;
    std::size_t PendingCommands(const std::string& entityId) const;

    // Records a command about to be sent: its expectation and, with asBaseline, the same state as
    // the accepted one at once.
    CommandRecord RecordCommand(const std::string& entityId, const ExpectedState& s, int64_t seconds,
                                bool asBaseline);
    // Takes back the record of a command that was not sent; a baseline set since by someone else stays.
    void WithdrawCommand(const std::string& entityId, const CommandRecord& record);
    // Forgets every pending expectation; the baselines stay.
    void ClearExpectedStates();

    ExternalChange CheckExternalChange(const std::string& entityId, const std::string& state,
                                       const std::string& mode, const std::string& fan, double temperature);

private:
    mutable util::SharedMutex mu_;
    std::map<std::string, Device> devices_ GUARDED_BY(mu_);
    struct Pending {
        ExpectedState state;
        uint64_t id = 0;
    };
    struct Baseline {
        LastKnownState state;
        uint64_t recordId = 0;  // the command record that set it, 0 for anyone else
    };

    uint64_t addPendingLocked(const std::string& entityId, ExpectedState s, int64_t seconds)
        REQUIRES(expectedMu_);

    mutable util::SharedMutex expectedMu_;
    // Oldest first.
    std::map<std::string, std::vector<Pending>> expectedStates_ GUARDED_BY(expectedMu_);
    uint64_t nextRecordId_ GUARDED_BY(expectedMu_) = 1;
    mutable util::SharedMutex lastKnownMu_ ACQUIRED_AFTER(expectedMu_);
    std::map<std::string, Baseline> lastKnownStates_ GUARDED_BY(lastKnownMu_);
};

}  // namespace velquon::device
