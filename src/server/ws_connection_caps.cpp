/*
 * Counts open connections in total and per address under one mutex: Take hands out a Slot whose
 * destructor gives its place back, and Live counts sessions still alive and asks for freed memory
 * to be trimmed once enough have gone since the peak. Take calls shared_from_this, so the caps
 * object must be owned by a shared_ptr.
 */
#include "server/ws_connection_caps.h"

#include <algorithm>

#include "util/memory_trim.h"

namespace velquon::server {

std::unique_ptr<ConnectionCaps::Slot> ConnectionCaps::Take(const std::string& address) {
    std::lock_guard lock(mu_);
    std::size_t& mine = byAddress_[address];
    if (total_ >= maxConnections_ || mine >= maxPerAddress_) {
        // Take's operator[] created this entry; a refused address with no connections must not
        // stay in the map.
        if (mine == 0) byAddress_.erase(address);
        return nullptr;
    }
    mine++;
    total_++;
    return std::unique_ptr<Slot>(new Slot(shared_from_this(), address));
}

ConnectionCaps::Slot::~Slot() {
    std::lock_guard lock(caps_->mu_);
    caps_->total_--;
    auto it = caps_->byAddress_.find(address_);
    if (it != caps_->byAddress_.end() && --it->second == 0) caps_->byAddress_.erase(it);
}

ConnectionCaps::Live::Live(std::shared_ptr<ConnectionCaps> caps) : caps_(std::move(caps)) {
    std::lock_guard lock(caps_->mu_);
    caps_->live_++;
    caps_->livePeak_ = std::max(caps_->livePeak_, caps_->live_);
}

ConnectionCaps::Live::~Live() {
    bool trim = false;
    {
        std::lock_guard lock(caps_->mu_);
        caps_->live_--;
        // With trimAfterClosing 100 and a peak of 500, the trim is asked for when live falls to
        // 400, and the peak restarts from 400.
        if (caps_->trimAfterClosing_ != 0 && caps_->livePeak_ - caps_->live_ >= caps_->trimAfterClosing_) {
            caps_->livePeak_ = caps_->live_;
            trim = true;
        }
    }
    if (trim) util::TrimFreedMemorySoon();
}

}  // namespace velquon::server
