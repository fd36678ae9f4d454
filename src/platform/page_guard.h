#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace velquon::platform {

// Every page the window shows lives below this address; the shell serves it from memory.
inline constexpr std::string_view kOwnPagesRoot = "velquon://app/";

// Whether the window may show, or one of its frames load, this address: only the program's own pages.
// The address is compared as the web view writes it (scheme in lower case, nothing decoded).
bool IsOwnPage(std::string_view uri);

// The pages' own entry, the one document the window's top frame may show: the root, optionally with a
// route fragment, as the shell loads the pages and as they navigate themselves.
bool IsPagesEntry(std::string_view uri);

// The file of the pages that an own address names, as the shell looks it up: the root is "index.html",
// query and fragment are no part of it, escapes are decoded. Nothing for an address that is not the
// program's or whose path does not decode to a plain text (an escaped zero byte, a broken escape).
std::optional<std::string> PageFileOf(std::string_view uri);

// An address as a log line carries it: cut to 256 bytes, never inside a character.
std::string UriForLog(std::string_view uri);

// The ends of the page process: too many close together and the shell stops reloading.
class PageProcessEnds {
public:
    using Clock = std::chrono::steady_clock;

    PageProcessEnds(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // Records an end; true when it is the limit-th within the window, i.e. it is time to give up.
    bool Record(Clock::time_point now);

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> ends_;
};

// What the queue of page events holds, bounded by count and by bytes; an event is held from its
// posting until the page has run it.
class EventBudget {
public:
    EventBudget(std::size_t maxEvents, std::size_t maxBytes) : maxEvents_(maxEvents), maxBytes_(maxBytes) {}

    enum class Outcome {
        Taken,
        // Refused, the first time in a spell of overload, worth a warning. A spell ends once the queue
        // has drained to half of both bounds, so a queue that hovers at its bound warns once.
        FirstRefused,
        Refused,
    };
    Outcome Take(std::size_t bytes);
    // Gives back what one taken event held.
    void Give(std::size_t bytes);

    std::size_t Events() const { return events_; }
    std::size_t Bytes() const { return bytes_; }

private:
    std::size_t maxEvents_;
    std::size_t maxBytes_;
    std::size_t events_ = 0;
    std::size_t bytes_ = 0;
    bool overloaded_ = false;
    void endSpellWhenDrained();
};

}  // namespace velquon::platform
