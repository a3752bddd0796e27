// The event queue: events run at their own time, in order, ties in the
// order they were scheduled, and a cancelled event never runs; the same on
// generated schedules as a plain list searched for its earliest event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/timeline.h"
#include "core/timer.h"

namespace {

TEST(Timeline, RunsDueEventsInOrderAtTheirOwnTime) {
  sim::Timeline t;
  std::string log;
  t.schedule(30, [&] { log += "c@" + std::to_string(t.now()) + " "; });
  t.schedule(10, [&] { log += "a@" + std::to_string(t.now()) + " "; });
  t.schedule(10, [&] { log += "b@" + std::to_string(t.now()) + " "; });
  const auto cancelled = t.schedule(20, [&] { log += "x "; });
  t.cancel(cancelled);
  t.advanceTo(29);
  EXPECT_EQ(log, "a@10 b@10 ");
  EXPECT_EQ(t.now(), 29U);
  t.advanceTo(30);
  EXPECT_EQ(log, "a@10 b@10 c@30 ");
}

TEST(Timeline, EventsScheduledByEventsRunInTheSameAdvance) {
  sim::Timeline t;
  int fired = 0;
  t.schedule(5, [&] { t.scheduleIn(5, [&] { fired = static_cast<int>(t.now()); }); });
  t.advanceTo(100);
  EXPECT_EQ(fired, 10);
}

TEST(Timeline, CyclesToPsRoundsUp) {
  EXPECT_EQ(sim::cyclesToPs(1, 60000000), 16667U);  // 16666.67 ps
  EXPECT_EQ(sim::cyclesToPs(60000000, 60000000), sim::kPsPerSecond);
  EXPECT_EQ(sim::formatSeconds(1234567890123ULL), "1.234567890");
  // Both sides of the largest count whose picoseconds fit in 64 bits before
  // the division, against the division done in 128 bits.
  const std::uint64_t edge = UINT64_MAX / sim::kPsPerSecond;
  for (const std::uint64_t cycles : {edge - 1, edge, edge + 1}) {
    for (const std::uint64_t hz : {3ULL, 11059200ULL, 60000000ULL, 0xFFFFFFFFULL, 999999999999ULL}) {
      const unsigned __int128 ps = static_cast<unsigned __int128>(cycles) * sim::kPsPerSecond;
      EXPECT_EQ(sim::cyclesToPs(cycles, hz), static_cast<sim::Picoseconds>((ps + hz - 1) / hz))
          << cycles << " cycles at " << hz << " Hz";
    }
  }
}

// The queue as plainly as it can be written: a list, searched for the
// earliest (time, id) at each step.
class PlainQueue {
 public:
  sim::Picoseconds now() const { return now_; }
  std::uint64_t schedule(sim::Picoseconds at, std::function<void()> action) {
    items_.push_back(Item{std::max(at, now_), nextId_, std::move(action)});
    return nextId_++;
  }
  void cancel(std::uint64_t id) {
    items_.erase(std::remove_if(items_.begin(), items_.end(), [id](const Item &i) { return i.id == id; }),
                 items_.end());
  }
  sim::Picoseconds nextEventTime() const { return items_.empty() ? sim::kNever : items_[earliest()].at; }
  void advanceTo(sim::Picoseconds t) {
    while (!items_.empty() && items_[earliest()].at <= t) {
      const auto first = items_.begin() + static_cast<std::ptrdiff_t>(earliest());
      Item due = std::move(*first);
      items_.erase(first);
      now_ = std::max(now_, due.at);
      ++fired_;
      due.action();
    }
    now_ = std::max(now_, t);
  }
  std::uint64_t fired() const { return fired_; }
  void clear() {
    items_.clear();
    now_ = 0;
  }

 private:
  struct Item {
    sim::Picoseconds at;
    std::uint64_t id;
    std::function<void()> action;
  };
  std::size_t earliest() const {
    const auto first = std::min_element(items_.begin(), items_.end(), [](const Item &a, const Item &b) {
      return a.at != b.at ? a.at < b.at : a.id < b.id;
    });
    return static_cast<std::size_t>(first - items_.begin());
  }
  std::vector<Item> items_;
  sim::Picoseconds now_ = 0;
  std::uint64_t nextId_ = 1;
  std::uint64_t fired_ = 0;
};

// What a queue does with the operations drawn from `seed`: many ties, times
// already past, cancels of pending, run and unknown ids, events that
// schedule and cancel others as they run. The log is every event run (its
// label and time) and the queue's state after each operation.
template <class Queue>
std::string replay(unsigned seed) {
  Queue q;
  std::string log;
  std::mt19937 rng(seed);
  const auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::uint64_t scheduled = 0;
  std::function<void(unsigned, int)> add = [&](unsigned label, int depth) {
    sim::Picoseconds at = q.now() + 10 * pick(6);
    if (pick(4) == 0) {
      at = at >= 15 ? at - 15 : 0;  // already past, or between the steps
    }
    const auto fire = [&, label, depth] {
      log += std::to_string(label) + "@" + std::to_string(q.now()) + " ";
      if (depth < 2 && label % 3 == 0) {
        add(label * 7 + 1, depth + 1);
      }
      if (label % 5 == 0) {
        q.cancel(label % (scheduled + 2));
      }
    };
    q.schedule(at, fire);
    ++scheduled;
  };
  for (int op = 0; op < 300; ++op) {
    switch (pick(8)) {
      case 0:
        q.cancel(pick(static_cast<unsigned>(scheduled) + 3));
        break;
      case 1:
      case 2:
        q.advanceTo(q.now() + 10 * pick(4));
        break;
      case 3:
        if (pick(20) == 0) {
          q.clear();
        }
        break;
      default:
        add(pick(1000), 0);
    }
    log += "| now " + std::to_string(q.now()) + " next " + std::to_string(q.nextEventTime()) + " fired " +
           std::to_string(q.fired()) + "\n";
  }
  q.advanceTo(sim::kNever - 1);
  return log;
}

TEST(Timeline, GeneratedSchedulesRunAsAPlainListRunsThem) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    ASSERT_EQ(replay<sim::Timeline>(seed), replay<PlainQueue>(seed)) << "seed " << seed;
  }
}

// Behind its clock, the timeline reads the clock only once something asks
// for the time, and then counts from the clock's time: an event scheduled
// from there, and the events and the time after the next advanceTo().
TEST(Timeline, BehindItsClockReadsItOnlyWhenAsked) {
  sim::Timeline t;
  sim::Picoseconds clock = 0;
  int reads = 0;
  t.setClock([&] {
    ++reads;
    return clock;
  });
  std::string log;
  t.schedule(100, [&] { log += "a@" + std::to_string(t.now()) + " "; });
  clock = 40;
  t.advanceToClock();
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(t.now(), 40U);
  EXPECT_EQ(t.now(), 40U);
  EXPECT_EQ(reads, 1);
  clock = 60;
  t.advanceToClock();
  t.scheduleIn(5, [&] { log += "b@" + std::to_string(t.now()) + " "; });
  clock = 90;
  t.advanceToClock();  // nobody asks
  clock = 120;
  t.advanceTo(clock);
  EXPECT_EQ(log, "b@65 a@100 ");
  EXPECT_EQ(t.now(), 120U);
  EXPECT_EQ(reads, 2);
  t.advanceToClock();
  t.clear();
  EXPECT_EQ(t.now(), 0U);
  EXPECT_EQ(reads, 2);
}

// A timer's action is its own: re-armed from inside itself it runs again,
// cancelled it never runs, and one timer's events leave another's alone.
TEST(Timer, ReArmedFromItsOwnActionAndCancelled) {
  sim::Timeline t;
  sim::Timer a(t);
  sim::Timer b(t);
  std::string log;
  int rounds = 0;
  std::function<void()> tick = [&] {
    log += "a@" + std::to_string(t.now()) + " ";
    if (++rounds < 3) {
      a.armIn(10, tick);
    }
  };
  a.armIn(10, tick);
  b.armAt(25, [&] { log += "b "; });
  b.armAt(15, [&] { log += "b@" + std::to_string(t.now()) + " "; });  // replaces the one at 25
  t.advanceTo(100);
  EXPECT_EQ(log, "a@10 b@15 a@20 a@30 ");
  EXPECT_FALSE(a.pending());
  a.armIn(5, [&] { log += "never "; });
  EXPECT_TRUE(a.pending());
  a.cancel();
  t.advanceTo(200);
  EXPECT_FALSE(a.pending());
  EXPECT_EQ(log, "a@10 b@15 a@20 a@30 ");
}

}  // namespace
