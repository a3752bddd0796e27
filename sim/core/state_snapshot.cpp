/*
 * Checks whether one pass of a loop can stand for many, then applies many at once. compare() comes
 * first: the other two pair entries of both snapshots by index and subtract counters unchecked,
 * which holds only after a match. passesWithinLimits() bounds the count by the counters, and
 * moveOn() writes through the later snapshot's pointers into the models, so what they point to
 * must still exist.
 */
#include "core/state_snapshot.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// Whether a time moved on with the pass: the same distance from now.
bool movedWithPass(Picoseconds before, Picoseconds beforeNow, Picoseconds after, Picoseconds afterNow) {
  // kNever marks no time, so one set or dropped during the pass counts as a change.
  if (before == kNever || after == kNever) {
    return false;
  }
  // Signed, so a time already past gives a negative distance. With now going from 100 to 150, a
  // time going from 130 to 180 moved: 30 ahead in both.
  return static_cast<std::int64_t>(after - afterNow) == static_cast<std::int64_t>(before - beforeNow);
}

}  // namespace

StateSnapshot::Match StateSnapshot::compare(const StateSnapshot &before, const StateSnapshot &after) {
  Match m;
  if (before.refused_ || after.refused_ || before.used_ != after.used_ ||
      (after.used_ != 0 && std::memcmp(before.bytes_.data(), after.bytes_.data(), after.used_) != 0) ||
      before.times_.size() != after.times_.size() || before.counters_.size() != after.counters_.size()) {
    return m;
  }
  std::size_t movedTimers = 0;
  std::size_t movedEvents = 0;
  for (std::size_t i = 0; i < after.times_.size(); ++i) {
    const Time &a = before.times_[i];
    const Time &b = after.times_[i];
    if (a.kind != b.kind || a.kept != b.kept || a.timer != b.timer) {
      return m;
    }
    if (a.at == b.at) {
      // A fixed time at or before now bounds nothing.
      if (b.at != kNever && b.at > after.now_) {
        m.horizon = std::min(m.horizon, b.at);
      }
    } else if (movedWithPass(a.at, before.now_, b.at, after.now_)) {
      movedTimers += b.kind == Kind::timer ? 1 : 0;
      movedEvents += b.kind == Kind::event ? 1 : 0;
    } else {
      return m;
    }
  }
  if (movedEvents != movedTimers) {
    return m;  // an event that moved with the pass that no model would move on
  }
  for (std::size_t i = 0; i < after.counters_.size(); ++i) {
    const Counter &a = before.counters_[i];
    const Counter &b = after.counters_[i];
    // A counter that went down would make the unsigned step huge.
    if (a.kept != b.kept || a.limit != b.limit || b.at < a.at) {
      return m;
    }
  }
  m.same = true;
  return m;
}

std::uint64_t StateSnapshot::passesWithinLimits(const StateSnapshot &before, const StateSnapshot &after) {
  std::uint64_t passes = UINT64_MAX;
  for (std::size_t i = 0; i < after.counters_.size(); ++i) {
    const std::uint64_t step = after.counters_[i].at - before.counters_[i].at;
    const std::uint64_t at = after.counters_[i].at;
    const std::uint64_t limit = after.counters_[i].limit;
    if (step == 0) {
      continue;
    }
    // Also keeps the subtraction below from wrapping.
    if (at >= limit) {
      return 0;
    }
    // Skipped passes and the one run after them stay below the limit.
    const std::uint64_t within = (limit - at - 1) / step;
    // At 10 with step 2 and limit 20, within is 4, so 3 are skipped (16) and the pass run next
    // reaches 18.
    passes = std::min(passes, within > 0 ? within - 1 : 0);
  }
  return passes;
}

void StateSnapshot::moveOn(const StateSnapshot &before, StateSnapshot &after, std::uint64_t passes,
                           Picoseconds elapsed) {
  std::vector<Timer *> timers;
  for (std::size_t i = 0; i < after.times_.size(); ++i) {
    const Time &a = before.times_[i];
    Time &b = after.times_[i];
    if (a.at == b.at) {
      continue;  // fixed
    }
    // Moved event and until entries have no pointer to write through; a moved event follows its
    // timer's postpone().
    if (b.kind == Kind::kept) {
      *b.kept += elapsed;
      b.at = *b.kept;
    } else if (b.kind == Kind::timer) {
      timers.push_back(b.timer);
    }
  }
  // Armed again in the order they were armed, so that two due at the same
  // time still run in that order.
  std::sort(timers.begin(), timers.end(), [](const Timer *x, const Timer *y) { return x->id() < y->id(); });
  for (Timer *t : timers) {
    t->postpone(elapsed);
  }
  for (std::size_t i = 0; i < after.counters_.size(); ++i) {
    Counter &b = after.counters_[i];
    *b.kept += passes * (b.at - before.counters_[i].at);
    b.at = *b.kept;
  }
  after.now_ += elapsed;
}

}  // namespace sim
