// PLL0, the feed, the lock time and the clock tree.
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "models/system_control.h"

namespace {

// Offsets from the model's own register table.
const std::uint32_t kCon = *sim::SystemControl::registers().offsetOf("PLL0CON");
const std::uint32_t kCfg = *sim::SystemControl::registers().offsetOf("PLL0CFG");
const std::uint32_t kPll0Stat = *sim::SystemControl::registers().offsetOf("PLL0STAT");
const std::uint32_t kFeed = *sim::SystemControl::registers().offsetOf("PLL0FEED");
const std::uint32_t kVpbdiv = *sim::SystemControl::registers().offsetOf("VPBDIV");

struct PllTest : ::testing::Test {
  // Declared before scb, which is built from its timeline and diagnostics: members are constructed
  // in this order and destroyed in reverse.
  simtest::ModelFixture f;
  sim::SystemControl scb{f.timeline, f.diagnostics, 12000000};
  std::uint64_t lastNotified = 0;
  void SetUp() override {
    scb.setCoreClockListener([this](std::uint64_t hz) { lastNotified = hz; });
  }
  // Commits whatever PLL0CON and PLL0CFG hold staged. The two writes must stay adjacent and in
  // this order, since another PLL access between them voids the sequence.
  void feed() {
    scb.write(kFeed, 1, 0xAA);
    scb.write(kFeed, 1, 0x55);
  }
};

TEST_F(PllTest, LocksExactlyOneLockTimeAfterTheEnablingFeed) {
  // 0x24 is 1 << 5 | 4: PSEL 1 gives P = 2 and MSEL 4 gives M = 5, so the connected PLL yields 12
  // MHz x 5 = 60 MHz.
  scb.write(kCfg, 1, 0x24);
  scb.write(kCon, 1, 0x01);
  EXPECT_EQ(scb.read(kPll0Stat, 2), 0x000U) << "staged writes must not show before a feed";
  feed();
  const sim::Picoseconds fed = f.timeline.now();
  EXPECT_EQ(scb.read(kPll0Stat, 2), 0x124U);  // PLLE, PSEL 1, MSEL 4, not locked
  // One picosecond short of the lock time, then exactly on it, so a lock that comes early or late
  // fails.
  f.timeline.advanceTo(fed + sim::SystemControl::kDefaultLockTime - 1);
  EXPECT_EQ(scb.read(kPll0Stat, 2) & 0x400U, 0U);
  f.timeline.advanceTo(fed + sim::SystemControl::kDefaultLockTime);
  EXPECT_EQ(scb.read(kPll0Stat, 2) & 0x400U, 0x400U);
  EXPECT_EQ(scb.cclkHz(), 12000000U) << "locked but not connected";

  scb.write(kCon, 1, 0x03);
  EXPECT_EQ(scb.cclkHz(), 12000000U) << "connection waits for its feed";
  feed();
  EXPECT_EQ(scb.cclkHz(), 60000000U);
  EXPECT_EQ(lastNotified, 60000000U);
  // 0x400 locked, 0x200 connected and 0x100 enabled, over the configuration 0x24.
  EXPECT_EQ(scb.read(kPll0Stat, 2), 0x724U);
  EXPECT_EQ(f.diagnostics.count(), 0U);
}

TEST_F(PllTest, ABrokenFeedCommitsNothingAndIsReported) {
  scb.write(kCon, 1, 0x01);
  scb.write(kFeed, 1, 0xAA);
  scb.write(kCfg, 1, 0x24);  // another PLL access between 0xAA and 0x55
  scb.write(kFeed, 1, 0x55);
  EXPECT_EQ(scb.read(kPll0Stat, 2), 0U);
  EXPECT_EQ(f.diagnostics.count(sim::DiagKind::protocol), 2U);
}

TEST_F(PllTest, ConnectingBeforeLockIsReportedAndWaitsForTheLock) {
  scb.write(kCfg, 1, 0x24);
  scb.write(kCon, 1, 0x03);
  feed();
  EXPECT_EQ(f.diagnostics.count(sim::DiagKind::protocol), 1U);
  EXPECT_EQ(scb.cclkHz(), 12000000U);
  // Time alone completes the connection: the request was committed by the earlier feed, so no
  // second one is needed.
  f.timeline.advanceTo(f.timeline.now() + sim::SystemControl::kDefaultLockTime);
  EXPECT_EQ(scb.cclkHz(), 60000000U);
}

TEST_F(PllTest, PeripheralClockFollowsVpbdiv) {
  EXPECT_EQ(scb.pclkHz(), 3000000U) << "reset value divides by four";
  // Zero comes last, so the divide by four has to come from the write and not from the reset
  // value. No feed is needed here.
  const std::pair<std::uint32_t, std::uint64_t> table[] = {{1, 12000000}, {2, 6000000}, {0, 3000000}};
  for (const auto &[value, pclk] : table) {
    scb.write(kVpbdiv, 1, value);
    EXPECT_EQ(scb.pclkHz(), pclk) << "VPBDIV " << value;
  }
}

// With M = 1 the output would equal the 12 MHz crystal, so only the oscillator, at 2 x 12 MHz x M
// x P, shows the fault.
TEST_F(PllTest, AMultiplierOutsideTheOscillatorRangeIsReported) {
  scb.write(kCfg, 1, 0x00);  // M = 1, P = 1: CCO at 24 MHz
  scb.write(kCon, 1, 0x01);
  feed();
  EXPECT_EQ(f.diagnostics.count(sim::DiagKind::config), 1U);
}

// A feed that changes the configuration of a connected PLL drops the lock:
// the core runs from the crystal until the new lock, one lock time later.
// A feed that leaves the configuration as it was keeps the lock.
TEST_F(PllTest, ANewConfigurationFedWhileConnectedLosesTheLock) {
  const struct {
    const char *what;
    std::uint32_t cfg;
    // Changing P alone leaves the output at 60 MHz, so that case shows only in the lock bit, the
    // report and the spell on the crystal.
    std::uint64_t relockedHz;
    bool losesLock;
  } cases[] = {
      {"M from 5 to 4", 0x23, 48000000, true},
      {"P from 2 to 1", 0x04, 60000000, true},
      {"the same configuration", 0x24, 60000000, false},
  };
  for (const auto &c : cases) {
    // The cases share one model and one timeline. Time and diagnostics run on from case to case,
    // hence the relative times and the count taken before the second configuration.
    scb.reset();
    scb.write(kCfg, 1, 0x24);
    scb.write(kCon, 1, 0x01);
    feed();
    f.timeline.advanceTo(f.timeline.now() + sim::SystemControl::kDefaultLockTime);
    // Connecting only after the lock keeps the setup free of the report for connecting early.
    scb.write(kCon, 1, 0x03);
    feed();
    ASSERT_EQ(scb.cclkHz(), 60000000U) << c.what;
    const std::size_t diagnosticsBefore = f.diagnostics.count(sim::DiagKind::protocol);

    // PLL0CON still holds 0x03, so this feed changes the configuration while the PLL stays enabled
    // and connected.
    scb.write(kCfg, 1, c.cfg);
    feed();
    const sim::Picoseconds fed = f.timeline.now();
    EXPECT_EQ((scb.read(kPll0Stat, 2) & 0x400U) == 0, c.losesLock) << c.what;
    EXPECT_EQ(scb.cclkHz(), c.losesLock ? 12000000U : 60000000U) << c.what;
    EXPECT_EQ(lastNotified, scb.cclkHz()) << c.what;
    EXPECT_EQ(f.diagnostics.count(sim::DiagKind::protocol) - diagnosticsBefore, c.losesLock ? 1U : 0U)
        << c.what << ": running unlocked is the program's mistake";
    f.timeline.advanceTo(fed + sim::SystemControl::kDefaultLockTime - 1);
    EXPECT_EQ(scb.cclkHz(), c.losesLock ? 12000000U : 60000000U) << c.what;
    f.timeline.advanceTo(fed + sim::SystemControl::kDefaultLockTime);
    EXPECT_EQ(scb.read(kPll0Stat, 2), 0x700U | c.cfg) << c.what;
    EXPECT_EQ(scb.cclkHz(), c.relockedHz) << c.what;
    EXPECT_EQ(lastNotified, c.relockedHz) << c.what;
  }
}

}  // namespace
