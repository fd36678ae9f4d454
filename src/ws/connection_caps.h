#pragma once

// What one listener's connections hold between them: how many are open, in all and from each
// address, the budget of their unfinished messages, and how many sessions are still alive, so
// that the heap is trimmed once many of them have gone.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/thread_annotations.h"
#include "ws/frames.h"

namespace velquon::ws {

class ConnectionCaps : public std::enable_shared_from_this<ConnectionCaps> {
public:
    // One counted connection; letting go of it gives its place back.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        const std::shared_ptr<ConnectionCaps>& Caps() const { return caps_; }
        // How the connection is closed when it gives its place to a newcomer (at once when it
        // already has), and its socket: one whose peer has sent what is not read yet is on its
        // way to being admitted and does not give way.
        void OnGiveWay(std::function<void()> close, int socket = -1);
        // Its request was admitted: it keeps its place from now on.
        void Admitted();

    private:
        friend class ConnectionCaps;
        Slot(std::shared_ptr<ConnectionCaps> caps, std::string address)
            : caps_(std::move(caps)), address_(std::move(address)) {}
        std::shared_ptr<ConnectionCaps> caps_;
        std::string address_;
        // Under the caps' lock, which the analysis cannot name from a slot that another one reaches.
        bool counted_ = true;
        bool waiting_ = false;
        std::list<Slot*>::iterator waitingAt_;
        std::function<void()> close_;
        int socket_ = -1;
    };

    // A session's place among the live ones. Let go of last, once everything the session held is
    // freed: after many have gone, that memory goes back to the system instead of staying with the
    // process.
    class Live {
    public:
        explicit Live(std::shared_ptr<ConnectionCaps> caps);
        ~Live();
        Live(const Live&) = delete;
        Live& operator=(const Live&) = delete;

    private:
        std::shared_ptr<ConnectionCaps> caps_;
    };

    // With waitingGiveWay, a connection whose request has not been admitted yet gives its place to a
    // newcomer when a cap is full: silent connections then cannot keep out one that is admitted
    // at once. One whose request has arrived but is not read yet keeps its place, so a crowd of
    // silent newcomers cannot push out a request on its way in. A non-zero unfinishedMessageBytes bounds what
    // the connections' readers hold together.
    ConnectionCaps(std::size_t maxConnections, std::size_t maxPerAddress, std::size_t trimAfterClosing,
                   bool waitingGiveWay = false, std::size_t unfinishedMessageBytes = 0)
        : maxConnections_(maxConnections),
          maxPerAddress_(maxPerAddress),
          trimAfterClosing_(trimAfterClosing),
          waitingGiveWay_(waitingGiveWay),
          budget_(unfinishedMessageBytes != 0 ? std::make_unique<MessageBudget>(unfinishedMessageBytes)
                                              : nullptr) {}

    // A place for a connection from the address; none when the listener or the address is full
    // (and, with waitingGiveWay, no connection that could give way holds a place there).
    std::unique_ptr<Slot> Take(const std::string& address);
    // Shared by the connections' readers; null without a bound.
    MessageBudget* Budget() const { return budget_.get(); }

private:
    // The oldest waiting connection whose leaving makes room for one from the address.
    Slot* giving(const std::string& address, bool addressFull) const REQUIRES(mu_);
    void uncount(Slot& slot) REQUIRES(mu_);

    const std::size_t maxConnections_;
    const std::size_t maxPerAddress_;
    const std::size_t trimAfterClosing_;
    const bool waitingGiveWay_;
    const std::unique_ptr<MessageBudget> budget_;
    util::Mutex mu_;
    std::size_t total_ GUARDED_BY(mu_) = 0;
    std::map<std::string, std::size_t> byAddress_ GUARDED_BY(mu_);
    // With waitingGiveWay: the counted connections not yet admitted, oldest first.
    std::list<Slot*> waiting_ GUARDED_BY(mu_);
    // Sessions not yet destroyed, and the most of them since the heap was last trimmed.
    std::size_t live_ GUARDED_BY(mu_) = 0;
    std::size_t livePeak_ GUARDED_BY(mu_) = 0;
};

}  // namespace velquon::ws
