#include "core/timeline.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim {

Picoseconds cyclesToPs(std::uint64_t cycles, std::uint64_t hz) {
  if (hz == 0) {
    return kNever;
  }
  if (cycles <= UINT64_MAX / kPsPerSecond) {
    // Nearly always (under 18 million cycles): a 64-bit division.
    const std::uint64_t num = cycles * kPsPerSecond;
    return num / hz + (num % hz != 0 ? 1 : 0);
  }
  const unsigned __int128 num = static_cast<unsigned __int128>(cycles) * kPsPerSecond;
  return static_cast<Picoseconds>((num + hz - 1) / hz);
}

std::string formatSeconds(Picoseconds t) {
  const Picoseconds ns = t / kPsPerNs;
  return fmt::format("{}.{:09}", ns / 1000000000U, ns % 1000000000U);
}

void Timeline::readClock() const {
  behind_ = false;
  const Picoseconds t = clock_();
  if (t > now_) {
    now_ = t;
  }
}

void Timeline::advanceTo(Picoseconds t) {
  // Behind the clock, no event was due by its time, and `t` is at least
  // that: the events below and the time after them are those the clock's
  // time would have given.
  behind_ = false;
  while (!events_.empty() && events_.back().at <= t) {
    // Out of the queue before it runs: the action may schedule or cancel.
    Event due = std::move(events_.back());
    events_.pop_back();
    if (due.at > now_) {
      now_ = due.at;
    }
    ++fired_;
    due.action();
  }
  if (t > now_) {
    now_ = t;
  }
}

Timeline::EventId Timeline::schedule(Picoseconds at, std::function<void()> action) {
  const EventId id = nextId_++;
  at = std::max(at, now());
  // After every event due later, and after those due at the same time
  // (scheduled before this one, so they run first).
  const auto place =
      std::lower_bound(events_.begin(), events_.end(), at, [](const Event &e, Picoseconds t) { return e.at > t; });
  events_.insert(place, Event{at, id, std::move(action)});
  return id;
}

void Timeline::cancel(EventId id) {
  const auto it = std::find_if(events_.begin(), events_.end(), [id](const Event &e) { return e.id == id; });
  if (it != events_.end()) {
    events_.erase(it);
  }
}

void Timeline::clear() {
  events_.clear();
  now_ = 0;
  behind_ = false;
}

}  // namespace sim
