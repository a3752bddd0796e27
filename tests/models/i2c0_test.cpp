// The I2C0 master: its state table one row a case, the bus timing at
// 100 kHz, and what it does when it cannot or must not act.
#include <gtest/gtest.h>

#include <map>

#include <ostream>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "model_fixture.h"
#include "models/i2c0.h"
#include "models/i2c_bus.h"

namespace {

using sim::I2c0;

// Offsets from the model's own register table.
const std::uint32_t kConset = *sim::I2c0::registers().offsetOf("I2C0CONSET");
const std::uint32_t kStat = *sim::I2c0::registers().offsetOf("I2C0STAT");
const std::uint32_t kDat = *sim::I2c0::registers().offsetOf("I2C0DAT");
const std::uint32_t kSclh = *sim::I2c0::registers().offsetOf("I2C0SCLH");
const std::uint32_t kScll = *sim::I2c0::registers().offsetOf("I2C0SCLL");
const std::uint32_t kConclr = *sim::I2c0::registers().offsetOf("I2C0CONCLR");
constexpr sim::Picoseconds kPeriod = 10 * sim::kPsPerUs;  // 600 PCLK at 60 MHz

// Logs each call it gets and answers from the two flags as they stand at that moment, so a test
// chooses ACK or NACK by setting a flag before the byte goes out. Reads return readValue whether
// or not the master acknowledges.
struct ScriptedDevice : sim::I2cDevice {
  bool ackAddress = true;
  bool ackData = true;
  std::uint8_t readValue = 0x5A;
  std::vector<std::string> log;
  bool start(std::uint8_t a) override {
    log.push_back(fmt::format("addr {:02X}", a));
    return ackAddress;
  }
  bool write(std::uint8_t b) override {
    log.push_back(fmt::format("write {:02X}", b));
    return ackData;
  }
  std::uint8_t read(bool ack) override {
    log.push_back(ack ? "read ack" : "read nack");
    return readValue;
  }
  void stop() override { log.emplace_back("stop"); }
};

struct I2cTest : ::testing::Test {
  simtest::ModelFixture f;
  sim::I2cBus bus{f.timeline, f.events};
  ScriptedDevice dev;
  I2c0 i2c{f.timeline, f.clocks, f.pins, bus, f.diagnostics, f.events, {2, 1, 3, 1}};

  // Sets 300 + 300 PCLK per bit, the 600 that kPeriod stands for. The device answers to 0xA0 for
  // writing and 0xA1 for reading; 0xB0 finds nobody.
  void SetUp() override {
    f.pins.write(0, 4, 0x55);
    bus.attach(0xA0, &dev);
    i2c.write(kScll, 2, 300);
    i2c.write(kSclh, 2, 300);
    i2c.write(kConset, 1, I2c0::kI2EN);
  }
  // One millisecond is 100 bit periods, far more than the 9.25 a byte takes, so a step begun
  // before the call has finished after it.
  void settle() { f.timeline.advanceTo(f.timeline.now() + sim::kPsPerMs); }
  std::uint8_t stat() { return static_cast<std::uint8_t>(i2c.read(kStat, 1)); }
  // Bits are set while SI is still pending, since clearing SI lets the controller go on with what
  // CONSET asks for. SI is cleared on each call, even with both arguments 0.
  void act(std::uint8_t set, std::uint8_t clear) {
    if (set != 0) {
      i2c.write(kConset, 1, set);
    }
    i2c.write(kConclr, 1, clear | I2c0::kSI);
    settle();
  }
  void start() {
    i2c.write(kConset, 1, I2c0::kSTA);
    settle();
  }
  // The byte must be in I2C0DAT before SI is cleared. STA stays set after a START until software
  // clears it, and left set it would ask for a repeated START instead of the byte.
  void send(std::uint8_t byte) {
    i2c.write(kDat, 1, byte);
    act(0, I2c0::kSTA | I2c0::kSTO);
  }
  // Walks the controller into `state` by a legal path.
  void reach(std::uint8_t state) {
    walk(state);
    ASSERT_EQ(stat(), state);
    // walk() may have set up a NACK to get here; the action under test starts with a device that
    // acknowledges again.
    dev.ackAddress = dev.ackData = true;
  }
  // Each state is reached through its predecessors by recursion: 0x50 calls for 0x40, which calls
  // for 0x08, so the run is START, address 0xA1, then one byte received with AA set. 0x30 still
  // goes through 0x18, as the address has to be acknowledged before data can be refused.
  void walk(std::uint8_t state) {
    switch (state) {
      case 0x08:
        start();
        break;
      case 0x10:
        walk(0x18);
        act(I2c0::kSTA, 0);
        break;
      case 0x18:
      case 0x20:
        dev.ackAddress = state == 0x18;
        walk(0x08);
        send(0xA0);
        break;
      case 0x28:
      case 0x30:
        walk(0x18);
        dev.ackData = state == 0x28;
        send(0x00);
        break;
      case 0x40:
      case 0x48:
        dev.ackAddress = state == 0x40;
        walk(0x08);
        send(0xA1);
        break;
      case 0x50:
      case 0x58:
        walk(0x40);
        // AA decides how the next received byte is answered: set gives ACK and 0x50, clear gives
        // NACK and 0x58.
        act(state == 0x50 ? I2c0::kAA : 0, state == 0x50 ? 0 : I2c0::kAA);
        break;
      default:
        FAIL() << "no path to state " << int{state};
    }
  }
};

struct Row {
  const char *name;
  std::uint8_t from;
  std::uint8_t set;    // bits set in CONSET before SI is cleared
  std::uint8_t clear;  // bits cleared along with SI
  int dat;             // byte loaded into I2C0DAT first, or -1
  std::uint8_t expect;
  bool siAfter;
  // Protocol diagnostics over the whole test, the walk to `from` included, so a 0 also says that
  // the path there was legal.
  std::size_t misuse;
};

// Test names say what the case is; gtest need not dump its bytes.
void PrintTo(const Row &c, std::ostream *os) {
  *os << c.name;
}

class StateTable : public I2cTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StateTable, ActionGivesStatus) {
  const Row &r = GetParam();
  reach(r.from);
  if (r.dat >= 0) {
    i2c.write(kDat, 1, static_cast<std::uint32_t>(r.dat));
  }
  act(r.set, r.clear);
  EXPECT_EQ(stat(), r.expect);
  EXPECT_EQ(i2c.si(), r.siAfter);
  EXPECT_EQ(f.diagnostics.count(sim::DiagKind::protocol), r.misuse);
  if (r.expect == I2c0::kIdle) {
    EXPECT_EQ(i2c.read(kConset, 1) & I2c0::kSTO, 0U) << "STO is cleared once the STOP is sent";
  }
}

constexpr std::uint8_t STA = I2c0::kSTA;
constexpr std::uint8_t STO = I2c0::kSTO;
constexpr std::uint8_t AA = I2c0::kAA;

// STA with STO sends a STOP and then a START, which is why those rows end in 0x08 and not in the
// repeated START's 0x10. In slaw_nack_data_nobody_listens reach() has put ackData back to true,
// yet 0x30 is expected: no device took the address, so none can acknowledge the byte. The misuse
// rows fix what follows as well as the report: a restart after 0x50 ends in 0x08, and clearing SI
// alone after 0x58 stays at 0x58.
INSTANTIATE_TEST_SUITE_P(Rows, StateTable,
                         ::testing::Values(Row{"start_sla_w", 0x08, 0, STA, 0xA0, 0x18, true, 0},
                                           Row{"start_sla_r", 0x08, 0, STA, 0xA1, 0x40, true, 0},
                                           Row{"start_sla_absent", 0x08, 0, STA, 0xB0, 0x20, true, 0},
                                           Row{"start_with_sto", 0x08, STO, STA, 0xA0, 0xF8, false, 1},
                                           Row{"restart_sla_r", 0x10, 0, STA, 0xA1, 0x40, true, 0},
                                           Row{"slaw_ack_data", 0x18, 0, STA, 0x12, 0x28, true, 0},
                                           Row{"slaw_ack_restart", 0x18, STA, 0, -1, 0x10, true, 0},
                                           Row{"slaw_ack_stop", 0x18, STO, 0, -1, 0xF8, false, 0},
                                           Row{"slaw_ack_stop_start", 0x18, STA | STO, 0, -1, 0x08, true, 0},
                                           Row{"slaw_nack_stop", 0x20, STO, 0, -1, 0xF8, false, 0},
                                           Row{"slaw_nack_data_nobody_listens", 0x20, 0, STA, 0x12, 0x30, true, 0},
                                           Row{"data_ack_data", 0x28, 0, STA, 0x34, 0x28, true, 0},
                                           Row{"data_ack_restart", 0x28, STA, 0, -1, 0x10, true, 0},
                                           Row{"data_ack_stop", 0x28, STO, 0, -1, 0xF8, false, 0},
                                           Row{"data_nack_stop", 0x30, STO, 0, -1, 0xF8, false, 0},
                                           Row{"slar_ack_receive_ack", 0x40, AA, 0, -1, 0x50, true, 0},
                                           Row{"slar_ack_receive_nack", 0x40, 0, AA, -1, 0x58, true, 0},
                                           Row{"slar_ack_stop_is_misuse", 0x40, STO, 0, -1, 0xF8, false, 1},
                                           Row{"slar_nack_stop", 0x48, STO, 0, -1, 0xF8, false, 0},
                                           Row{"slar_nack_restart", 0x48, STA, 0, -1, 0x10, true, 0},
                                           Row{"rx_ack_another_ack", 0x50, AA, 0, -1, 0x50, true, 0},
                                           Row{"rx_ack_another_nack", 0x50, 0, AA, -1, 0x58, true, 0},
                                           Row{"rx_ack_stop_is_misuse", 0x50, STO, 0, -1, 0xF8, false, 1},
                                           Row{"rx_ack_restart_is_misuse", 0x50, STA, 0, -1, 0x08, true, 1},
                                           Row{"rx_nack_stop", 0x58, STO, 0, -1, 0xF8, false, 0},
                                           Row{"rx_nack_restart", 0x58, STA, 0, -1, 0x10, true, 0},
                                           Row{"rx_nack_stop_start", 0x58, STA | STO, 0, -1, 0x08, true, 0},
                                           Row{"rx_nack_bare_si_clear_is_misuse", 0x58, 0, AA, -1, 0x58, true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The wait is 2.5 us plus nine periods of 10 us, 92.5 us in all. Checking one picosecond before
// the edge and then on it pins the moment exactly.
TEST_F(I2cTest, AByteTakesNineClocksAQuarterPeriodAfterSiIsCleared) {
  reach(0x08);
  i2c.write(kDat, 1, 0xA0);
  const sim::Picoseconds cleared = f.timeline.now();
  i2c.write(kConclr, 1, I2c0::kSI | I2c0::kSTA);
  const sim::Picoseconds edge = cleared + kPeriod / 4 + 9 * kPeriod;
  f.timeline.advanceTo(edge - 1);
  EXPECT_FALSE(i2c.si());
  f.timeline.advanceTo(edge);
  EXPECT_TRUE(i2c.si());
  EXPECT_EQ(stat(), 0x18);
}

// The first START needs no SI clear: it completes 12.5 us after STA is written, a quarter period
// and one full one.
TEST_F(I2cTest, AStartFromIdleTakesOnePeriodAndStaStaysSet) {
  const sim::Picoseconds t0 = f.timeline.now();
  i2c.write(kConset, 1, I2c0::kSTA);
  f.timeline.advanceTo(t0 + kPeriod / 4 + kPeriod - 1);
  EXPECT_FALSE(i2c.si());
  f.timeline.advanceTo(t0 + kPeriod / 4 + kPeriod);
  EXPECT_TRUE(i2c.si());
  EXPECT_EQ(stat(), 0x08);
  EXPECT_EQ(i2c.read(kConset, 1), 0x68U) << "I2EN, STA (not cleared by hardware) and SI";
}

// 0x3C clears STA, STO, SI and AA, so nothing is asked for at first. STA comes 1.25 us later,
// inside the 2.5 us quarter period, and the controller still sends a repeated START: what counts
// is the state of STA after that delay, not at the moment SI is cleared.
TEST_F(I2cTest, StaSetJustAfterSiIsClearedStillCounts) {
  reach(0x28);
  i2c.write(kConclr, 1, 0x3C);
  f.timeline.advanceTo(f.timeline.now() + kPeriod / 8);
  i2c.write(kConset, 1, I2c0::kSTA);
  settle();
  EXPECT_EQ(stat(), 0x10);
}

TEST_F(I2cTest, StopClearsStoAfterOnePeriod) {
  reach(0x18);
  i2c.write(kConset, 1, I2c0::kSTO);
  // STO was written with SI pending, so the STOP has not begun yet and its 12.5 us run from the SI
  // clear below.
  const sim::Picoseconds t0 = f.timeline.now();
  i2c.write(kConclr, 1, I2c0::kSI);
  f.timeline.advanceTo(t0 + kPeriod / 4 + kPeriod - 1);
  EXPECT_NE(i2c.read(kConset, 1) & I2c0::kSTO, 0U);
  f.timeline.advanceTo(t0 + kPeriod / 4 + kPeriod);
  EXPECT_EQ(i2c.read(kConset, 1) & I2c0::kSTO, 0U);
  EXPECT_EQ(dev.log.back(), "stop");
}

TEST_F(I2cTest, StoWhileIdleResetsWithoutAStopOnTheBus) {
  i2c.write(kConset, 1, I2c0::kSTO);
  settle();
  EXPECT_EQ(i2c.read(kConset, 1) & I2c0::kSTO, 0U);
  EXPECT_TRUE(dev.log.empty());
  EXPECT_EQ(f.diagnostics.count(), 0U);
}

TEST_F(I2cTest, NothingHappensUnlessEnabledAndRouted) {
  f.pins.write(0, 4, 0x05);  // UART pins only
  start();
  EXPECT_FALSE(i2c.si());
  EXPECT_EQ(stat(), 0xF8);
  f.pins.write(0, 4, 0x55);
  // This also drops the STA left over from the first start(), so the second attempt differs from a
  // working one only in I2EN.
  i2c.write(kConclr, 1, 0x6C);  // I2EN off as well
  start();
  EXPECT_FALSE(i2c.si());
  EXPECT_TRUE(dev.log.empty());
}

TEST_F(I2cTest, InjectedFaults) {
  // Event 1 is the START, which reach(0x08) needs intact; event 2 is the address byte, which then
  // ends in status 0x00.
  i2c.faults().busErrorAtEvent = 2;
  reach(0x08);
  i2c.write(kDat, 1, 0xA0);
  act(0, STA);
  EXPECT_EQ(stat(), 0x00) << "bus error at the second event";
  act(STO, 0);
  EXPECT_EQ(stat(), 0xF8);
  EXPECT_EQ(i2c.read(kConset, 1) & STO, 0U);

  // Taking the count reached so far makes the very next event the one that never completes.
  i2c.faults().stuckAfterEvent = i2c.events();
  start();
  EXPECT_FALSE(i2c.si()) << "no event completes once stuck";
}

TEST_F(I2cTest, StoNeverClearsFault) {
  i2c.faults().stoNeverClears = true;
  reach(0x18);
  act(STO, 0);
  EXPECT_EQ(stat(), 0xF8);
  EXPECT_NE(i2c.read(kConset, 1) & STO, 0U);
}

}  // namespace

namespace {

struct Level {
  sim::Picoseconds time;
  std::string line;
  std::uint32_t level;
};

// One byte on the lines: nine SCL periods of (SCLH + SCLL) / PCLK, SDA
// changing while SCL is low, the device pulling SDA low in the ninth.
TEST_F(I2cTest, AByteOnTheLinesHasTheProgrammedBitTimes) {
  std::vector<Level> edges;
  // Subscribed after SetUp, so the first edge recorded is the START's. The callback fills edges by
  // reference, so clearing the vector later starts a new recording under the same subscription.
  f.events.subscribe(sim::signalBit(sim::Signal::pin), [&edges](const sim::BoardEvent &e) {
    edges.push_back({e.time, e.name, e.value});
  });
  start();
  send(0xA0);
  const sim::Picoseconds period = sim::cyclesToPs(300 + 300, f.clocks.pclk);
  std::vector<sim::Picoseconds> rises;
  std::vector<sim::Picoseconds> lowTimes;  // each clock's SCL low phase
  sim::Picoseconds lastFall = 0;
  sim::Picoseconds deviceLow = 0;
  sim::Picoseconds deviceRelease = 0;
  bool sclHigh = true;
  bool sdaChangedWhileSclHigh = false;
  for (const Level &e : edges) {
    if (e.line == "SCL") {
      sclHigh = e.level == 1;
      if (sclHigh) {
        rises.push_back(e.time);
        lowTimes.push_back(e.time - lastFall);
      } else {
        lastFall = e.time;
      }
    } else if (e.line == "SDA_eeprom") {
      (e.level == 0 ? deviceLow : deviceRelease) = e.time;
    }
    // Both SDA drivers count here. Edges at the time of the first one are left out, as that is the
    // START, the one legal change with SCL high in this stretch.
    sdaChangedWhileSclHigh = sdaChangedWhileSclHigh || (e.line != "SCL" && sclHigh && e.time != edges.front().time);
  }
  ASSERT_EQ(rises.size(), 9U) << "nine clocks of the address byte and its acknowledge";
  for (std::size_t i = 1; i < rises.size(); ++i) {
    EXPECT_EQ(rises[i] - rises[i - 1], period) << "clock " << i;
    EXPECT_EQ(lowTimes[i], sim::cyclesToPs(300, f.clocks.pclk)) << "SCLL of clock " << i;
  }
  // rises counts from 0: rises[7] is the eighth clock and rises[8] the ninth, so the device pulls
  // SDA low between the last address bit and the acknowledge clock.
  EXPECT_GT(deviceLow, rises[7]) << "the device acknowledges in the ninth clock";
  EXPECT_LT(deviceLow, rises[8]);
  EXPECT_EQ(deviceRelease, 0U) << "and holds SDA until SCL falls again";
  EXPECT_FALSE(sdaChangedWhileSclHigh) << "only the START changes SDA with SCL high";
  EXPECT_EQ(edges.front().line, "SDA_master") << "START: SDA falls first";

  // The STOP: SDA rises last, with SCL high, and every line ends released.
  edges.clear();
  act(I2c0::kSTO, 0);
  ASSERT_GE(edges.size(), 3U);
  EXPECT_EQ(edges.back().line, "SDA_master");
  EXPECT_EQ(edges.back().level, 1U);
  EXPECT_EQ(edges[edges.size() - 2].line, "SCL");
  EXPECT_EQ(edges[edges.size() - 2].level, 1U);
  // Later edges overwrite earlier ones, leaving each line's final level. A line with no edge reads
  // as 0 from operator[], so a release that never came fails the check for 1.
  std::map<std::string, std::uint32_t> last;
  for (const Level &e : edges) {
    last[e.line] = e.level;
  }
  EXPECT_EQ(last["SDA_eeprom"], 1U) << "the device let go once SCL fell";
}

}  // namespace
