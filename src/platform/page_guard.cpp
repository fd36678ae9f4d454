/*
 * Decides whether a URI belongs to the app's own pages and maps it to a file name, trims URIs for
 * logging, and keeps two rate limits. PageProcessEnds counts ends of a page process within a
 * sliding window. EventBudget bounds the events and bytes outstanding at once; a refusal starts an
 * overload spell that lasts until usage falls to half of both limits.
 */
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

bool IsPagesEntry(std::string_view uri) {
    if (!IsOwnPage(uri)) return false;
    std::string_view rest = uri.substr(kOwnPagesRoot.size());
    // The entry is the bare root or the root followed only by a fragment.
    return rest.empty() || rest.front() == '#';
}

std::optional<std::string> PageFileOf(std::string_view uri) {
    if (!IsOwnPage(uri)) return std::nullopt;
    std::string_view path = uri.substr(kOwnPagesRoot.size());
    // Query and fragment are dropped before decoding.
    path = path.substr(0, path.find_first_of("?#"));
    std::string file;
    for (std::size_t i = 0; i < path.size(); i++) {
        if (path[i] != '%') {
            file += path[i];
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // The first digit is read only when two characters follow the '%', so "%4" at the end
        // gives nullopt.
        const int hi = i + 2 < path.size() ? hex(path[i + 1]) : -1;
        const int lo = hi >= 0 ? hex(path[i + 2]) : -1;
        // "%00" is refused, so the name never holds a NUL byte.
        if (lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        file += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // An empty path, for example the root plus "?x", means index.html.
    if (file.empty()) file = "index.html";
    return file;
}

std::string UriForLog(std::string_view uri) {
    std::size_t end = 0;
    while (end < uri.size()) {
        // Whole UTF-8 characters only: a 3-byte character starting at byte 255 would end past 256,
        // so the cut falls before it.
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
    // Written as a subtraction so bytes_ + bytes cannot overflow; bytes_ never exceeds maxBytes_,
    // since bytes are only added when they fit.
    if (events_ >= maxEvents_ || bytes > maxBytes_ - bytes_) {
        // FirstRefused marks only the first refusal of an overload spell; later ones return
        // Refused.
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
    // Clamped so a larger give-back than was taken leaves bytes_ at zero instead of wrapping.
    bytes_ -= bytes < bytes_ ? bytes : bytes_;
    endSpellWhenDrained();
}

void EventBudget::endSpellWhenDrained() {
    // The spell ends only when both counts are at most half their limits: with maxEvents_ 10,
    // events_ must drop to 5.
    if (overloaded_ && events_ <= maxEvents_ / 2 && bytes_ <= maxBytes_ / 2) overloaded_ = false;
}

}  // namespace velquon::platform
