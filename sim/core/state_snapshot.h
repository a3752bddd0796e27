// The board's state as the fast-forward compares it from one pass of a
// polling loop to the next, for loops whose passes access the peripherals:
// each model writes what decides how it goes on (its registers, its phase,
// its pending event), and two snapshots taken a pass apart tell whether
// that pass left everything as it found it, apart from time moving on and
// counters counting.
//
// Plain values must be equal. A time the model keeps, and a timer's due
// time, must either be the same time (it is fixed: the event it stands for
// was there before the pass and bounds how far passes can be skipped) or
// lie the same distance ahead of now (the pass set it again: skipping
// moves it on with the passes). A counter must step by the same amount
// each pass; the pass that would bring it to its limit (a fault armed at
// that count) is not skipped. The entries hold references, so that a skip
// can move the times and the counters on where the models keep them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/timeline.h"
#include "core/timer.h"

namespace sim {

class StateSnapshot {
 public:
  void begin(Picoseconds now) {
    now_ = now;
    used_ = 0;
    times_.clear();
    counters_.clear();
    refused_ = false;
  }
  Picoseconds now() const { return now_; }

  template <class T>
  void value(const T &v) {
    static_assert(std::is_trivially_copyable_v<T>, "a plain value");
    append(&v, sizeof(T));
  }
  void bytes(const void *data, std::size_t length) {
    value(length);
    append(data, length);
  }
  // A time the model keeps (kNever for none).
  void time(Picoseconds &t) { times_.push_back(Time{Kind::kept, &t, nullptr, t}); }
  void timer(Timer &t) { times_.push_back(Time{Kind::timer, nullptr, &t, t.pending() ? t.due() : kNever}); }
  // A pending event's time as the timeline has it: one that moved with
  // the pass must be a timer's that moved (its model moves it on).
  void event(Picoseconds t) { times_.push_back(Time{Kind::event, nullptr, nullptr, t}); }
  // From `t` on the model acts otherwise, with no event to say so (it
  // compares the time with one it keeps): a fixed such time bounds the
  // skip like an event.
  void until(Picoseconds t) { times_.push_back(Time{Kind::until, nullptr, nullptr, t}); }
  void counter(std::uint64_t &c, std::uint64_t limit = UINT64_MAX) { counters_.push_back(Counter{&c, c, limit}); }
  // What this model is in cannot be compared (a model that does not say).
  void refuse() { refused_ = true; }

  // How the pass from `before` to `after` left the board.
  struct Match {
    bool same = false;
    Picoseconds horizon = kNever;  // the first fixed time still ahead
  };
  static Match compare(const StateSnapshot &before, const StateSnapshot &after);
  // Passes that can be skipped after `after` before a counter comes within
  // a pass of its limit, with `before` a pass earlier.
  static std::uint64_t passesWithinLimits(const StateSnapshot &before, const StateSnapshot &after);
  // `passes` more passes, each as the one from `before` to `after`, taking
  // `elapsed` in all: times that moved with the pass and counters move on.
  static void moveOn(const StateSnapshot &before, StateSnapshot &after, std::uint64_t passes, Picoseconds elapsed);

 private:
  // A snapshot is taken at every pass the fast-forward looks at, a few
  // bytes at a time: the buffer stays as large as it has been, and only
  // its first used_ bytes count.
  void append(const void *data, std::size_t length) {
    if (bytes_.size() - used_ < length) {
      bytes_.resize(std::max(2 * bytes_.size(), used_ + length + kFirstBytes));
    }
    std::memcpy(bytes_.data() + used_, data, length);
    used_ += length;
  }
  static constexpr std::size_t kFirstBytes = 256;

  enum class Kind : std::uint8_t { kept, timer, event, until };
  struct Time {
    Kind kind;
    Picoseconds *kept;
    Timer *timer;
    Picoseconds at;
  };
  struct Counter {
    std::uint64_t *kept;
    std::uint64_t at;
    std::uint64_t limit;
  };
  Picoseconds now_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
  std::vector<Time> times_;
  std::vector<Counter> counters_;
  bool refused_ = false;
};

}  // namespace sim
