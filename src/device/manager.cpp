/*
 * Keeps the latest known record of each device, merged from entity JSON under mu_, and tracks each
 * entity's commands for telling its own changes from outside ones. Each command adds a pending
 * expected state with an expiry, and may also replace the entity's baseline (last-known state).
 * CheckExternalChange matches a report first against the pending states, then against the
 * baseline. Writers that touch both maps take expectedMu_ before lastKnownMu_.
 */
#include "device/manager.h"

#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "util/clock.h"

namespace velquon::device {

namespace {

// A field takes part only when the record sets it: a positive temperature, or non-empty mode, fan
// or state text. For a record with temperature 0 and mode "cool", only the mode is compared.
template <typename Rec>
bool differs(const Rec& r, const std::string& state, const std::string& mode, const std::string& fan,
             double temperature) {
    if (r.Temperature > 0 && r.Temperature != temperature) return true;
    if (!r.HvacMode.empty() && r.HvacMode != mode) return true;
    if (!r.FanMode.empty() && r.FanMode != fan) return true;
    if (!r.State.empty() && r.State != state) return true;
    return false;
}

}  // namespace

// Decides by the "switch." prefix of the entity id alone.
bool IsSwitchEntity(std::string_view entityId) { return entityId.starts_with("switch."); }

// Maps a fan-mode name to its canonical name; a name not in the table is returned unchanged.
std::string TranslateFanMode(const std::string& name) {
    static const std::map<std::string, std::string> table = {
        {"自动", "auto"},   {"8", "auto"},      {"低", "low"},       {"低风", "low"},     {"低速", "low"},
        {"中", "medium"},   {"中风", "medium"}, {"中速", "medium"},  {"middle", "medium"}, {"高", "high"},
        {"高风", "high"},   {"高速", "high"},   {"静音", "silent"},  {"强力", "full"},    {"最大", "full"},
        {"关", "off"},      {"关闭", "off"},    {"0", "off"},
    };
    auto it = table.find(name);
    return it == table.end() ? name : it->second;
}

// Zero numbers and empty texts are left out, so a temperature of exactly 0 is never written.
util::Json ToJson(const DeviceAttributes& a) {
    util::Json j = util::Json::object();
    if (a.Temperature != 0) j["temperature"] = util::Number(a.Temperature);
    if (a.CurrentTemperature != 0) j["current_temperature"] = util::Number(a.CurrentTemperature);
    if (!a.HvacMode.empty()) j["hvac_mode"] = a.HvacMode;
    if (!a.HvacModes.empty()) j["hvac_modes"] = a.HvacModes;
    if (!a.FanMode.empty()) j["fan_mode"] = a.FanMode;
    if (!a.FanModes.empty()) j["fan_modes"] = a.FanModes;
    return j;
}

util::Json ToJson(const Device& d) {
    return util::Json{{"entity_id", d.EntityID}, {"name", d.Name}, {"state", d.State}, {"attributes", ToJson(d.Attributes)}};
}

// Stores an entity only when it has an entity_id that the Store accepts as valid.
void Manager::UpdateFromData(config::Store& config, const util::Json& entity) {
    auto id = util::GetString(entity, "entity_id");
    if (id && config.IsValidEntityID(*id)) UpdateFromDataWithFilter(entity, true);
}

// Nothing is stored without an entity_id or when acceptAll is false. The record is built on a copy
// of the existing one, so any field missing from the JSON keeps its earlier value. The fan mode is
// translated before it is stored.
void Manager::UpdateFromDataWithFilter(const util::Json& entity, bool acceptAll) {
    auto id = util::GetString(entity, "entity_id");
    if (!id || !acceptAll) return;

    util::WriterLock lock(mu_);
    Device d;
    if (auto it = devices_.find(*id); it != devices_.end()) d = it->second;
    d.EntityID = *id;
    if (auto v = util::GetString(entity, "name")) d.Name = *v;
    if (auto v = util::GetString(entity, "state")) d.State = *v;
    if (const util::Json* attrs = util::GetObject(entity, "attributes")) {
        auto& a = d.Attributes;
        if (auto v = util::GetNumber(*attrs, "temperature")) a.Temperature = *v;
        if (auto v = util::GetNumber(*attrs, "current_temperature")) a.CurrentTemperature = *v;
        if (auto v = util::GetString(*attrs, "hvac_mode")) a.HvacMode = *v;
        if (auto v = util::GetString(*attrs, "fan_mode")) a.FanMode = TranslateFanMode(*v);
        if (auto v = util::GetStringList(*attrs, "hvac_modes")) a.HvacModes = std::move(*v);
        if (auto v = util::GetStringList(*attrs, "fan_modes")) a.FanModes = std::move(*v);
    }
    devices_[*id] = std::move(d);
}

std::optional<Device> Manager::Get(const std::string& entityId) const {
    util::ReaderLock lock(mu_);
    auto it = devices_.find(entityId);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

std::vector<Device> Manager::GetAll() const {
    util::ReaderLock lock(mu_);
    std::vector<Device> out;
    out.reserve(devices_.size());
    for (const auto& [id, d] : devices_) out.push_back(d);
    return out;
}

void Manager::Clear() {
    util::WriterLock lock(mu_);
    devices_.clear();
}

std::size_t Manager::Count() const {
    util::ReaderLock lock(mu_);
    return devices_.size();
}

// The caller must hold expectedMu_. A non-positive window becomes 10 seconds, so a window of 0
// expires 10 seconds after now. When kMaxPendingCommands are already pending, the oldest is
// dropped to make room. Ids come from one counter shared by all entities.
uint64_t Manager::addPendingLocked(const std::string& entityId, ExpectedState s, int64_t seconds) {
    if (seconds <= 0) seconds = 10;
    auto now = util::SteadyNow();
    s.SetAt = now;
    s.ExpireAt = now + std::chrono::seconds(seconds);
    auto& list = expectedStates_[entityId];
    if (list.size() >= kMaxPendingCommands) list.erase(list.begin());
    const uint64_t id = nextRecordId_++;
    list.push_back(Pending{std::move(s), id});
    return id;
}

void Manager::SetExpectedState(const std::string& entityId, ExpectedState s, int64_t seconds) {
    util::WriterLock lock(expectedMu_);
    addPendingLocked(entityId, std::move(s), seconds);
}

// The baseline's record id is 0, so WithdrawCommand on any command that recorded a nonzero id
// leaves this baseline in place.
void Manager::SetLastKnownState(const std::string& entityId, LastKnownState s) {
    s.SetAt = util::SteadyNow();
    util::WriterLock lock(lastKnownMu_);
    lastKnownStates_[entityId] = Baseline{std::move(s), 0};
}

std::optional<LastKnownState> Manager::GetLastKnownState(const std::string& entityId) const {
    util::ReaderLock lock(lastKnownMu_);
    auto it = lastKnownStates_.find(entityId);
    if (it == lastKnownStates_.end()) return std::nullopt;
    return it->second.state;
}

// Answers the most recent pending state only.
std::optional<ExpectedState> Manager::GetExpectedState(const std::string& entityId) const {
    util::ReaderLock lock(expectedMu_);
    auto it = expectedStates_.find(entityId);
    if (it == expectedStates_.end() || it->second.empty()) return std::nullopt;
    return it->second.back().state;
}

std::size_t Manager::PendingCommands(const std::string& entityId) const {
    util::ReaderLock lock(expectedMu_);
    auto it = expectedStates_.find(entityId);
    return it == expectedStates_.end() ? 0 : it->second.size();
}

// Always adds a pending state. With asBaseline it also makes that state the baseline and saves the
// replaced baseline and its record id in the result, so WithdrawCommand can restore them.
CommandRecord Manager::RecordCommand(const std::string& entityId, const ExpectedState& s, int64_t seconds,
                                     bool asBaseline) {
    util::WriterLock expectedLock(expectedMu_);
    CommandRecord record;
    record.id = addPendingLocked(entityId, s, seconds);
    if (!asBaseline) return record;
    util::WriterLock lastKnownLock(lastKnownMu_);
    record.baseline = true;
    Baseline next{LastKnownState{s.Temperature, s.HvacMode, s.FanMode, s.State, util::SteadyNow()},
                  record.id};
    if (auto it = lastKnownStates_.find(entityId); it != lastKnownStates_.end()) {
        record.previousBaseline = it->second.state;
        record.previousRecordId = it->second.recordId;
        it->second = std::move(next);
    } else {
        lastKnownStates_.emplace(entityId, std::move(next));
    }
    return record;
}

// Removes this command's pending state and drops the entity's list once it is empty. The baseline
// is rolled back only when it is still the one this command set. A baseline set later by another
// command or a report is left alone, and an entity that had no baseline before loses its baseline
// again.
void Manager::WithdrawCommand(const std::string& entityId, const CommandRecord& record) {
    util::WriterLock expectedLock(expectedMu_);
    if (auto it = expectedStates_.find(entityId); it != expectedStates_.end()) {
        auto& list = it->second;
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const Pending& p) { return p.id == record.id; }),
            list.end());
        if (list.empty()) expectedStates_.erase(it);
    }
    if (!record.baseline) return;
    util::WriterLock lastKnownLock(lastKnownMu_);
    auto it = lastKnownStates_.find(entityId);
    if (it == lastKnownStates_.end() || it->second.recordId != record.id) return;
    if (record.previousBaseline) {
        it->second = Baseline{*record.previousBaseline, record.previousRecordId};
    } else {
        lastKnownStates_.erase(it);
    }
}

void Manager::ClearExpectedStates() {
    util::WriterLock lock(expectedMu_);
    expectedStates_.clear();
}

// Expired pending states are discarded first. A report matching any remaining pending state
// answers every matching one and becomes the new baseline. While nothing matches, a mismatch is
// tolerated if any pending state was set within the last 2 seconds; otherwise it counts as
// external, but only when a baseline exists. With nothing pending, the report is external only
// when it differs from the baseline.
ExternalChange Manager::CheckExternalChange(const std::string& entityId, const std::string& state,
                                            const std::string& mode, const std::string& fan, double temperature) {
    util::WriterLock expectedLock(expectedMu_);
    util::WriterLock lastKnownLock(lastKnownMu_);
    auto now = util::SteadyNow();
    auto b = lastKnownStates_.find(entityId);
    auto e = expectedStates_.find(entityId);
    if (e != expectedStates_.end()) {
        auto& list = e->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const Pending& p) { return now >= p.state.ExpireAt; }),
                   list.end());
        if (list.empty()) {
            expectedStates_.erase(e);
        } else {
            // A report that any pending command would produce is that command's answer.
            auto met = [&](const Pending& p) { return !differs(p.state, state, mode, fan, temperature); };
            if (std::any_of(list.begin(), list.end(), met)) {
                list.erase(std::remove_if(list.begin(), list.end(), met), list.end());
                if (list.empty()) expectedStates_.erase(e);
                // A baseline taken from a report has record id 0, so no later WithdrawCommand
                // rolls it back.
                lastKnownStates_[entityId] = Baseline{LastKnownState{temperature, mode, fan, state, now}, 0};
                return {};
            }
            // Tolerated while any pending command is within its first two seconds.
            const bool settling = std::any_of(list.begin(), list.end(), [&](const Pending& p) {
                return now - p.state.SetAt <= std::chrono::seconds(2);
            });
            // The answer carries the baseline so the caller has the state to switch back to.
            if (!settling && b != lastKnownStates_.end()) return {true, b->second.state};
            return {};
        }
    }
    // Also reached when every pending state had expired.
    if (b != lastKnownStates_.end() && differs(b->second.state, state, mode, fan, temperature)) {
        return {true, b->second.state};
    }
    return {};
}

}  // namespace velquon::device
