// The event queue: events run at their own time, in order, ties in the
// order they were scheduled, and a cancelled event never runs.
#include <gtest/gtest.h>

#include <string>

#include "core/timeline.h"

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
}

}  // namespace
