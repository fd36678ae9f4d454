#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::client {

// One registered client PC.
struct ClientInfo {
    std::string ClientID;
    std::string SeatNo;  // the machineNo it sent, else its seatNo
    std::string ComputerName;
    std::string RoomNo;       // the air-conditioning room found at registration; empty when none
    std::string IP;           // the address the PC reported, not the peer address
    int64_t ConnectedAt = 0;  // Unix milliseconds
};

// clientId, seatNo, computerName, roomNo, ip, connectedAt, in that order.
util::OrderedJson ToJson(const ClientInfo& c);
// What util::Dump writes for util::Json(ToJson(c)) (the members in sorted order), without the tree:
// every PC of a cafe comes online at once.
std::string ToSortedJsonText(const ClientInfo& c);

// A registration as stored; its identity tells one registration of a client id from a later one.
using Registration = std::shared_ptr<const ClientInfo>;

using ClientHook = std::function<void(const ClientInfo&)>;

// The registered client PCs, keyed by client id. Hooks run on the caller's thread after the lock
// is released, so a hook may read the registry.
class Manager {
public:
    // Unset hooks are skipped.
    void SetCallbacks(ClientHook onOnline, ClientHook onOffline);

    // Stores a new record under the client id, replacing an earlier one without an offline call,
    // then calls the online hook. Keep the answer to unregister this registration later.
    Registration Register(const std::string& clientId, const std::string& seatNo,
                          const std::string& computerName, const std::string& roomNo, const std::string& ip);

    // Removes the entry only when it is still the given registration, then calls the offline hook.
    void UnregisterByID(const std::string& clientId, const Registration& registration);

    // Copies, in no fixed order.
    std::vector<ClientInfo> GetAll() const;
    // Entries whose room equals roomNo exactly; an empty roomNo selects the PCs without a room.
    std::vector<ClientInfo> GetByRoom(const std::string& roomNo) const;

private:
    mutable util::SharedMutex mu_;
    std::unordered_map<std::string, Registration> clients_ GUARDED_BY(mu_);
    ClientHook onOnline_ GUARDED_BY(mu_);
    ClientHook onOffline_ GUARDED_BY(mu_);
};

}  // namespace velquon::client
