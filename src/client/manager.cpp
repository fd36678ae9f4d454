/*
 * Turns client records into JSON and keeps the registry of connected client PCs, keyed by client
 * id under a reader/writer lock. Register builds a new shared record stamped with wall-clock
 * milliseconds and stores it. UnregisterByID removes the entry only when the stored pointer is the
 * one the caller holds, so an unregister from a stale connection is a no-op. Both copy the hook
 * while holding the lock and call it after the lock is released.
 */
#include "client/manager.h"

#include <mutex>

#include "util/clock.h"
#include "util/text.h"

namespace velquon::client {

util::OrderedJson ToJson(const ClientInfo& c) {
    util::OrderedJson j = util::OrderedJson::object();
    j["clientId"] = c.ClientID;
    j["seatNo"] = c.SeatNo;
    j["computerName"] = c.ComputerName;
    j["roomNo"] = c.RoomNo;
    j["ip"] = c.IP;
    j["connectedAt"] = c.ConnectedAt;
    return j;
}

std::string ToSortedJsonText(const ClientInfo& c) {
    std::string out;
    // The reserve is an estimate: fixed key text plus the raw string lengths, which escaping can
    // exceed.
    out.reserve(96 + c.ClientID.size() + c.ComputerName.size() + c.SeatNo.size() + c.RoomNo.size() +
                c.IP.size());
    // Keys are written by hand in alphabetical order, and ConnectedAt as a bare integer.
    out += "{\"clientId\":";
    util::AppendJsonText(out, c.ClientID);
    out += ",\"computerName\":";
    util::AppendJsonText(out, c.ComputerName);
    out += ",\"connectedAt\":";
    out += std::to_string(c.ConnectedAt);
    out += ",\"ip\":";
    util::AppendJsonText(out, c.IP);
    out += ",\"roomNo\":";
    util::AppendJsonText(out, c.RoomNo);
    out += ",\"seatNo\":";
    util::AppendJsonText(out, c.SeatNo);
    out += '}';
    return out;
}

void Manager::SetCallbacks(ClientHook onOnline, ClientHook onOffline) {
    util::WriterLock lock(mu_);
    onOnline_ = std::move(onOnline);
    onOffline_ = std::move(onOffline);
}

Registration Manager::Register(const std::string& clientId, const std::string& seatNo,
                               const std::string& computerName, const std::string& roomNo,
                               const std::string& ip) {
    auto info = std::make_shared<ClientInfo>();
    info->ClientID = clientId;
    info->SeatNo = seatNo;
    info->ComputerName = computerName;
    info->RoomNo = roomNo;
    info->IP = ip;
    info->ConnectedAt = util::UnixMillis(util::WallNow());
    Registration reg = info;
    ClientHook hook;
    {
        util::WriterLock lock(mu_);
        // Overwrites any earlier registration for this id with no offline call, so the earlier
        // holder's later UnregisterByID will no longer match.
        clients_[clientId] = reg;
        // Copied under the lock, so a concurrent SetCallbacks cannot change the hook that is about
        // to run.
        hook = onOnline_;
    }
    if (hook) hook(*reg);
    return reg;
}

void Manager::UnregisterByID(const std::string& clientId, const Registration& registration) {
    Registration removed;
    ClientHook hook;
    {
        util::WriterLock lock(mu_);
        auto it = clients_.find(clientId);
        // Compares pointer identity. For example, A registers as r1, then again as r2; an
        // unregister that still passes r1 leaves r2 in place. A null registration never removes
        // anything.
        if (it == clients_.end() || !registration || it->second != registration) return;
        // Moved out before the erase so the record outlives the map entry for the offline hook.
        removed = std::move(it->second);
        clients_.erase(it);
        hook = onOffline_;
    }
    if (hook) hook(*removed);
}

std::vector<ClientInfo> Manager::GetAll() const {
    util::ReaderLock lock(mu_);
    std::vector<ClientInfo> out;
    out.reserve(clients_.size());
    for (const auto& [id, reg] : clients_) out.push_back(*reg);
    return out;
}

std::vector<ClientInfo> Manager::GetByRoom(const std::string& roomNo) const {
    util::ReaderLock lock(mu_);
    std::vector<ClientInfo> out;
    for (const auto& [id, reg] : clients_) {
        if (reg->RoomNo == roomNo) out.push_back(*reg);
    }
    return out;
}

}  // namespace velquon::client
