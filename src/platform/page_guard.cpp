#include "platform/page_guard.h"

#include "util/utf8.h"

namespace velquon::platform {

namespace {

constexpr std::size_t kLoggedUriBytes = 256;

}  // namespace

bool IsOwnPage(std::string_view uri) {
    // The whole root, slash included: "velquon://app.example/" or "velquon://app@example/" name
    // another host.
    return uri.substr(0, kOwnPagesRoot.size()) == kOwnPagesRoot;
}

std::string UriForLog(std::string_view uri) {
    std::size_t end = 0;
    while (end < uri.size()) {
        std::size_t width = util::Utf8CharWidth(uri, end);
        if (end + width > kLoggedUriBytes) break;
        end += width;
    }
    return std::string(uri.substr(0, end));
}

bool PageProcessEnds::Record(Clock::time_point now) {
    while (!ends_.empty() && now - ends_.front() >= window_) ends_.pop_front();
    ends_.push_back(now);
    return ends_.size() >= limit_;
}

EventBudget::Outcome EventBudget::Take(std::size_t bytes) {
    if (events_ >= maxEvents_ || bytes > maxBytes_ - bytes_) {
        Outcome outcome = overloaded_ ? Outcome::Refused : Outcome::FirstRefused;
        overloaded_ = true;
        return outcome;
    }
    events_++;
    bytes_ += bytes;
    endSpellWhenDrained();
    return Outcome::Taken;
}

void EventBudget::Give(std::size_t bytes) {
    if (events_ > 0) events_--;
    bytes_ -= bytes < bytes_ ? bytes : bytes_;
    endSpellWhenDrained();
}

void EventBudget::endSpellWhenDrained() {
    if (overloaded_ && events_ <= maxEvents_ / 2 && bytes_ <= maxBytes_ / 2) overloaded_ = false;
}

}  // namespace velquon::platform
