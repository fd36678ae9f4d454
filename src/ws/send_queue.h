#pragma once

// A first-in first-out queue for a connection's outgoing messages. Unlike std::deque, which takes
// over half a kilobyte for every connection before anything is queued, it holds no memory until
// the first message and gives back all but a few slots whenever it runs empty, so thousands of
// idle connections cost next to nothing. Not thread-safe: one strand owns it.

#include <cstddef>
#include <memory>
#include <utility>

namespace velquon::ws {

template <class T>
class SendQueue {
public:
    // Slots kept when the queue runs empty, so a connection that gets one message now and then
    // does not allocate for each.
    static constexpr std::size_t kKeptSlots = 4;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    T& front() noexcept { return slots_[head_]; }

    void push_back(T value) {
        if (size_ == capacity_) grow();
        slots_[(head_ + size_) & (capacity_ - 1)] = std::move(value);
        size_++;
    }

    void pop_front() {
        slots_[head_] = T();
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--size_ == 0) becameEmpty();
    }

    void clear() {
        for (std::size_t i = 0; i < size_; i++) slots_[(head_ + i) & (capacity_ - 1)] = T();
        size_ = 0;
        becameEmpty();
    }

private:
    // Capacities are powers of two, so an index wraps with a mask.
    void grow() {
        const std::size_t next = capacity_ == 0 ? kKeptSlots : 2 * capacity_;
        auto slots = std::make_unique<T[]>(next);
        for (std::size_t i = 0; i < size_; i++) slots[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
        slots_ = std::move(slots);
        capacity_ = next;
        head_ = 0;
    }

    void becameEmpty() {
        head_ = 0;
        if (capacity_ > kKeptSlots) {
            slots_.reset();
            capacity_ = 0;
        }
    }

    std::unique_ptr<T[]> slots_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velquon::ws
