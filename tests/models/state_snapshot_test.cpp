// The fast-forward's snapshots: two are the same only if every plain value
// written into them is, in order, whatever the snapshot held before it was
// taken again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/state_snapshot.h"

namespace {

struct SnapshotCase {
  const char *what;
  std::vector<std::uint32_t> before;
  std::vector<std::uint32_t> after;
  bool same;
};

TEST(StateSnapshot, TheSameOnlyWithTheSameValuesWhateverWasTakenBefore) {
  const std::vector<SnapshotCase> cases = {
      {"the same values", {1, 2, 3}, {1, 2, 3}, true}, {"one value differs", {1, 2, 3}, {1, 2, 4}, false},
      {"one more value", {1, 2}, {1, 2, 0}, false},    {"one value fewer", {1, 2, 0}, {1, 2}, false},
      {"none on either side", {}, {}, true},
  };
  // Each taken again into snapshots that held more (over a kilobyte) and
  // other values.
  sim::StateSnapshot before;
  sim::StateSnapshot after;
  const auto take = [](sim::StateSnapshot &s, const std::vector<std::uint32_t> &values) {
    s.begin(0);
    for (const std::uint32_t v : values) {
      s.value(v);
    }
  };
  const std::vector<std::uint32_t> large(300, 0xA5A5A5A5U);
  for (const SnapshotCase &c : cases) {
    take(before, large);
    take(after, large);
    take(before, c.before);
    take(after, c.after);
    EXPECT_EQ(sim::StateSnapshot::compare(before, after).same, c.same) << c.what;
  }
  // A block of bytes carries its length: the same bytes cut otherwise differ.
  const std::string text = "abc";
  before.begin(0);
  before.bytes(text.data(), 2);
  before.bytes(text.data() + 2, 1);
  after.begin(0);
  after.bytes(text.data(), 1);
  after.bytes(text.data() + 1, 2);
  EXPECT_FALSE(sim::StateSnapshot::compare(before, after).same);
}

}  // namespace
