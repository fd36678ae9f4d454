/*
 * Counts one listener's connections in all and per address, and lets a not-yet-admitted connection
 * give its place to a newcomer when a cap is full. A Slot is counted from Take until its
 * destructor or until it gives way, and uncount is the one path that undoes the counts, always
 * under mu_. Live tracks sessions still alive and asks for a heap trim once enough have closed
 * since the last peak.
 */
#include "ws/connection_caps.h"

#include <sys/socket.h>

#include <algorithm>

#include "util/memory_trim.h"

namespace velquon::ws {

namespace {

// Whether the peer has sent anything that is not read yet.
bool unreadBytes(int socket) {
    // The default socket of -1, left when OnGiveWay gets none, counts as having nothing unread.
    // The peek with MSG_DONTWAIT leaves the byte in place and does not block while mu_ is held.
    if (socket < 0) return false;
    char b;
    return ::recv(socket, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

std::unique_ptr<ConnectionCaps::Slot> ConnectionCaps::Take(const std::string& address) {
    std::function<void()> closeGiving;
    std::unique_ptr<Slot> slot;
    {
        util::MutexLock lock(mu_);
        // operator[] creates a zero entry, so a refused address must erase it again to leave no
        // trace.
        std::size_t& mine = byAddress_[address];
        const bool addressFull = mine >= maxPerAddress_;
        if (total_ >= maxConnections_ || addressFull) {
            // With a full address, only a waiting slot from that same address makes room;
            // otherwise any waiting slot will do.
            Slot* gives = waitingGiveWay_ ? giving(address, addressFull) : nullptr;
            if (!gives) {
                if (mine == 0) byAddress_.erase(address);
                return nullptr;
            }
            uncount(*gives);
            // The close is only taken here and run after the lock is released, since closing may
            // reach OnGiveWay or the slot's destructor, which take mu_ again.
            closeGiving = std::move(gives->close_);
            gives->close_ = nullptr;
        }
        // uncount may have erased the entry that mine refers to.
        byAddress_[address]++;
        total_++;
        slot.reset(new Slot(shared_from_this(), address));
        if (waitingGiveWay_) {
            slot->waiting_ = true;
            slot->waitingAt_ = waiting_.insert(waiting_.end(), slot.get());
        }
    }
    if (closeGiving) closeGiving();
    return slot;
}

ConnectionCaps::Slot* ConnectionCaps::giving(const std::string& address, bool addressFull) const {
    for (Slot* s : waiting_) {
        if ((!addressFull || s->address_ == address) && !unreadBytes(s->socket_)) return s;
    }
    return nullptr;
}

void ConnectionCaps::uncount(Slot& slot) {
    if (slot.waiting_) {
        waiting_.erase(slot.waitingAt_);
        slot.waiting_ = false;
    }
    // A slot that already gave way is no longer counted, so its destructor does not decrement the
    // counts twice.
    if (!slot.counted_) return;
    slot.counted_ = false;
    total_--;
    auto it = byAddress_.find(slot.address_);
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

ConnectionCaps::Slot::~Slot() {
    util::MutexLock lock(caps_->mu_);
    caps_->uncount(*this);
}

void ConnectionCaps::Slot::OnGiveWay(std::function<void()> close, int socket) {
    {
        util::MutexLock lock(caps_->mu_);
        if (counted_) {
            close_ = std::move(close);
            socket_ = socket;
            return;
        }
    }
    close();
}

void ConnectionCaps::Slot::Admitted() {
    util::MutexLock lock(caps_->mu_);
    if (!waiting_) return;
    caps_->waiting_.erase(waitingAt_);
    waiting_ = false;
}

ConnectionCaps::Live::Live(std::shared_ptr<ConnectionCaps> caps) : caps_(std::move(caps)) {
    util::MutexLock lock(caps_->mu_);
    caps_->live_++;
    caps_->livePeak_ = std::max(caps_->livePeak_, caps_->live_);
}

ConnectionCaps::Live::~Live() {
    bool trim = false;
    {
        util::MutexLock lock(caps_->mu_);
        caps_->live_--;
        // With trimAfterClosing 100, a peak of 500 and live falling to 400, the heap is trimmed
        // and the peak becomes 400.
        if (caps_->trimAfterClosing_ != 0 && caps_->livePeak_ - caps_->live_ >= caps_->trimAfterClosing_) {
            caps_->livePeak_ = caps_->live_;
            trim = true;
        }
    }
    if (trim) util::TrimFreedMemorySoon();
}

}  // namespace velquon::ws
