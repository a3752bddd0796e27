// The virtual clock: the count at which a time is first reached, worked out
// with one division, against the clock read count by count.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/virtual_clock.h"

namespace {

struct Case {
  std::uint64_t hz;
  std::uint64_t changeAt;  // instructions before the clock moves to `laterHz`
  std::uint64_t laterHz;
};

// Core clocks a PLL gives from this crystal and odd ones whose period
// leaves every remainder, each also after a clock change.
const Case kCases[] = {
    {12'000'000, 0, 12'000'000}, {60'000'000, 0, 60'000'000},    {7, 0, 7},
    {999'983, 0, 999'983},       {12'000'000, 1234, 60'000'000}, {48'000'000, 77, 11'059'201},
};

// time() carries the rounding from one call to the next: after steps of
// every size, it is still the count's duration worked out afresh since the
// clock last changed.
TEST(VirtualClock, TimeIsTheDurationOfTheCountSinceTheLastChange) {
  std::mt19937_64 random(5);
  for (const Case &c : kCases) {
    sim::VirtualClock clock;
    clock.reset(c.hz);
    clock.count(c.changeAt);
    sim::Picoseconds base = 0;
    std::uint64_t baseCount = 0;
    for (int step = 0; step < 2000; ++step) {
      if (step == 500) {
        clock.setHz(c.laterHz);
        base = clock.time();
        baseCount = clock.instructions();
      }
      const std::uint64_t hz = step < 500 ? c.hz : c.laterHz;
      clock.count(step % 97 == 0 ? random() % 100000 : random() % 70);
      ASSERT_EQ(clock.time(), base + sim::cyclesToPs(clock.instructions() - baseCount, hz))
          << c.hz << " Hz then " << c.laterHz << " Hz, step " << step;
    }
  }
}

// reached() keeps the count of the last time it was asked about: asked
// again as the count moves, and after the clock changed under it, it is
// still time() >= t.
TEST(VirtualClock, ReachedIsTimeAtOrPastAsTheCountMovesAndTheClockChanges) {
  std::mt19937_64 random(23);
  for (const Case &c : kCases) {
    sim::VirtualClock clock;
    clock.reset(c.hz);
    clock.count(c.changeAt);
    // Passed after the change, under the new clock; a count kept from the
    // old one would pass it elsewhere.
    const sim::Picoseconds across = clock.time() + clock.duration(3000);
    sim::VirtualClock other = clock;
    for (int step = 0; step < 600; ++step) {
      if (step == 40) {
        clock.setHz(c.laterHz);
        other.setHz(c.laterHz);
      }
      const std::uint64_t n = random() % 50;
      clock.count(n);
      other.count(n);
      // The same time all along on one clock, a new one at every question
      // on the other.
      EXPECT_EQ(clock.reached(across), clock.time() >= across)
          << c.hz << " Hz then " << c.laterHz << " Hz, step " << step;
      const sim::Picoseconds now = other.time();
      for (const sim::Picoseconds t : {now, now + 1, now - 1, across}) {
        EXPECT_EQ(other.reached(t), now >= t)
            << c.hz << " Hz then " << c.laterHz << " Hz, step " << step << ", t " << t;
      }
    }
    EXPECT_FALSE(clock.reached(sim::kNever));
  }
}

TEST(VirtualClock, CountReachingIsTheFirstCountAtOrPastTheTime) {
  std::mt19937_64 random(19);
  for (const Case &c : kCases) {
    sim::VirtualClock clock;
    clock.reset(c.hz);
    clock.count(c.changeAt);
    clock.setHz(c.laterHz);
    const sim::Picoseconds start = clock.time();
    // Times on an instruction's end, one picosecond either side of it, and
    // anywhere: near the start and far out.
    std::vector<sim::Picoseconds> times;
    for (int i = 0; i < 100; ++i) {
      sim::VirtualClock later = clock;
      later.count(random() % (i < 50 ? 100 : 100'000'000));
      times.insert(times.end(), {later.time(), later.time() + 1});
      if (later.time() > 0) {
        times.push_back(later.time() - 1);
      }
      times.push_back(start + random() % (i < 50 ? 2'000'000 : sim::kPsPerSecond * 1000));
    }
    for (const sim::Picoseconds t : times) {
      const std::uint64_t reached = clock.countReaching(t);
      ASSERT_GE(reached, clock.instructions());
      sim::VirtualClock at = clock;
      at.count(reached - clock.instructions());
      EXPECT_GE(at.time(), t) << c.hz << " Hz, t " << t;
      if (reached > clock.instructions()) {
        sim::VirtualClock before = clock;
        before.count(reached - clock.instructions() - 1);
        EXPECT_LT(before.time(), t) << c.hz << " Hz, t " << t;
      }
    }
    EXPECT_EQ(clock.countReaching(start), clock.instructions());
    EXPECT_EQ(clock.countReaching(0), clock.instructions());
    EXPECT_EQ(clock.countReaching(sim::kNever), UINT64_MAX);
  }
}

}  // namespace
