// Virtual time and the one queue of delayed work.
//
// Time is in picoseconds from reset. Nothing here reads the host clock: the
// board moves time forward from the instructions the CPU has run, and model
// tests move it by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

using Picoseconds = std::uint64_t;

constexpr Picoseconds kPsPerNs = 1000;
constexpr Picoseconds kPsPerUs = 1000 * kPsPerNs;
constexpr Picoseconds kPsPerMs = 1000 * kPsPerUs;
constexpr Picoseconds kPsPerSecond = 1000 * kPsPerMs;
constexpr Picoseconds kNever = UINT64_MAX;

// Duration of `cycles` periods of a clock at `hz`, rounded up to a whole ps.
Picoseconds cyclesToPs(std::uint64_t cycles, std::uint64_t hz);

// "0.001234567" (seconds, nanosecond resolution).
std::string formatSeconds(Picoseconds t);

class Timeline {
 public:
  using EventId = std::uint64_t;

  Picoseconds now() const {
    if (behind_) {
      readClock();
    }
    return now_;
  }

  // Runs every event due at or before `t`, in time order (ties in the order
  // they were scheduled), with now() at each event's own time; then sets
  // now() to `t`. Time never goes back. With a clock (below), `t` is at
  // least the clock's time.
  void advanceTo(Picoseconds t);

  // The clock that time follows on a board: the CPU's, which counts
  // instructions.
  void setClock(std::function<Picoseconds()> clock) { clock_ = std::move(clock); }
  // advanceTo(the clock's time) for a caller that knows no event is due by
  // then: the clock is read only if now() is asked for before the next
  // advanceTo(), which most register reads never do. The clock must not
  // move until then except through advanceTo().
  void advanceToClock() { behind_ = true; }

  EventId schedule(Picoseconds at, std::function<void()> action);
  EventId scheduleIn(Picoseconds delay, std::function<void()> action) {
    return schedule(now() + delay, std::move(action));
  }
  void cancel(EventId id);
  Picoseconds nextEventTime() const { return events_.empty() ? kNever : events_.back().at; }
  // Each pending event's time, soonest first.
  template <class F>
  void forEachPending(F f) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      f(it->at);
    }
  }
  // How many events have run since the timeline was made.
  std::uint64_t fired() const { return fired_; }

  // Drops all events and returns to time 0.
  void clear();

 private:
  void readClock() const;

  // now() brings these up to the clock's time when it is behind.
  mutable Picoseconds now_ = 0;
  mutable bool behind_ = false;
  std::function<Picoseconds()> clock_;
  EventId nextId_ = 1;
  std::uint64_t fired_ = 0;
  struct Event {
    Picoseconds at;
    EventId id;
    std::function<void()> action;
  };
  // Latest first, so that the next event is the last element: a handful
  // are pending at any time, and a flat vector costs no allocation per
  // event where a tree costs a node (and a second tree for cancelling).
  std::vector<Event> events_;
};

}  // namespace sim
