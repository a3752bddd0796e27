// The campaign's library on the real image: where the cases go, that each
// fault acts where its case says, the oracles, and a reused board giving
// what a new one gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "campaign/campaign.h"
#include "core/sanitizers.h"
#include "support/firmware.h"

namespace {

using sim::campaign::Case;
using sim::campaign::Class;
using sim::campaign::Config;
using sim::campaign::Gold;

struct Fixture {
  Config config;
  std::unique_ptr<sim::Board> board = simtest::loadedBoard();
  Gold gold;
  std::vector<Case> cases;
  Fixture() {
    config.image = FIRMWARE_ELF;
    gold = sim::campaign::goldRun(*board, config);
    cases = sim::campaign::enumerateCases(gold, config);
  }
};

const Fixture &fixture() {
  static const Fixture f;
  return f;
}

std::vector<const Case *> ofKind(const std::string &kind) {
  std::vector<const Case *> out;
  for (const Case &c : fixture().cases) {
    if (c.fault.name() == kind) {
      out.push_back(&c);
    }
  }
  return out;
}

// The gold run's bus events counted a second way: the controller's own
// count of the events that set SI, and the EEPROM's write cycles.
TEST(CampaignPoints, GoldRunCountsWhatTheModelsCount) {
  auto board = simtest::loadedBoard();
  std::uint64_t si = 0;
  board->i2c().setEventListener([&](std::uint64_t, std::uint8_t) { ++si; });
  ASSERT_EQ(board->run().reason, sim::StopReason::idle);
  board->settle();
  const Gold &gold = fixture().gold;
  EXPECT_EQ(gold.busEvents, si);
  EXPECT_EQ(gold.run.busEvents.size(), si);
  EXPECT_EQ(gold.writeCycles.size(), board->eeprom().completedWriteCycles());
  EXPECT_EQ(gold.eepromAfter.size(), gold.writeCycles.size() + 1);
  EXPECT_EQ(gold.eepromAfter.back(), gold.run.eeprom);
  for (const Gold::WriteCycle &w : gold.writeCycles) {
    EXPECT_EQ(w.end - w.start, board->eeprom().part().writeCycle);
  }
  // Each write cycle stores one byte more than the one before.
  for (std::size_t j = 1; j < gold.eepromAfter.size(); ++j) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < gold.eepromAfter[j].size(); ++i) {
      changed += gold.eepromAfter[j][i] != gold.eepromAfter[j - 1][i] ? 1 : 0;
    }
    EXPECT_EQ(changed, 1U) << "after write " << j;
  }
}

TEST(CampaignPoints, EveryKindOfTheTableHasCasesAndIdsAreTheirPlaces) {
  const auto &cases = fixture().cases;
  const Gold &gold = fixture().gold;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(cases[i].id, i);
  }
  std::map<std::string, std::size_t> perKind;
  for (const Case &c : cases) {
    ++perKind[c.fault.name()];
  }
  for (const sim::FaultRow &row : sim::faultRows()) {
    EXPECT_GT(perKind[row.name], 0U) << row.name;
  }
  // Kinds that act on a bus event: one case each, from the first (or none).
  EXPECT_EQ(perKind["bus-error-at"], gold.busEvents);
  EXPECT_EQ(perKind["arbitration-lost-at"], gold.busEvents);
  EXPECT_EQ(perKind["si-stuck-after"], gold.busEvents + 1);
  EXPECT_EQ(perKind["power-cut-after-writes"], gold.writeCycles.size());
  // Start, middle and end of each write cycle, and the spread.
  EXPECT_GE(perKind["power-cut-at"], 3 * gold.writeCycles.size());
  const auto cuts = ofKind("power-cut-at");
  for (const Gold::WriteCycle &w : gold.writeCycles) {
    for (const sim::Picoseconds t : {w.start, w.start + (w.end - w.start) / 2, w.end}) {
      EXPECT_TRUE(std::any_of(cuts.begin(), cuts.end(), [&](const Case *c) {
        return c->fault.duration == t / sim::kPsPerNs * sim::kPsPerNs;
      })) << sim::formatSeconds(t);
    }
  }
  // Only the kinds asked for, in the order asked.
  Config some = fixture().config;
  some.kinds = {"write-cycle", "absent"};
  const auto few = sim::campaign::enumerateCases(gold, some);
  ASSERT_EQ(few.size(), 5U);
  EXPECT_STREQ(few.front().fault.name(), "write-cycle");
  EXPECT_STREQ(few.back().fault.name(), "absent");
}

// A case's fault acts at its step: the bus is the gold run's up to the
// event before it, and for the EEPROM's NACKs that very event is refused.
TEST(CampaignPoints, EachFaultActsAtItsStep) {
  const Fixture &f = fixture();
  const auto &gold = f.gold.run.busEvents;
  auto board = simtest::loadedBoard();
  std::vector<const Case *> sample;
  for (const char *kind : {"nack-byte", "nack-read-control"}) {
    const auto all = ofKind(kind);
    sample.insert(sample.end(), all.begin(), all.end());
  }
  for (const char *kind : {"bus-error-at", "arbitration-lost-at", "si-stuck-after"}) {
    const auto all = ofKind(kind);
    for (std::size_t i = 0; i < all.size(); i += all.size() / 23) {
      sample.push_back(all[i]);
    }
  }
  for (const Case *c : sample) {
    const auto r = sim::campaign::runCase(*board, f.config, f.gold, *c);
    const auto &ev = r.run.busEvents;
    const std::string name = sim::faultText(c->fault);
    ASSERT_GE(ev.size() + 1, c->step) << name;
    for (std::size_t i = 0; i + 1 < c->step; ++i) {
      ASSERT_EQ(ev[i].time, gold[i].time) << name << " event " << i + 1;
      ASSERT_EQ(ev[i].ack, gold[i].ack) << name << " event " << i + 1;
    }
    const bool nack =
        c->fault.row->points == sim::FaultPoints::receivedByte || c->fault.row->points == sim::FaultPoints::readControl;
    if (nack) {
      ASSERT_LE(c->step, ev.size()) << name;
      EXPECT_TRUE(gold[c->step - 1].ack) << name;
      EXPECT_FALSE(ev[c->step - 1].ack) << name;
    }
    if (nack) {
      EXPECT_NE(r.cls, Class::masked) << name << ": a refused byte went unseen";
    }
  }
}

TEST(CampaignPoints, PowerCutsStopAtTheirInstantAndKeepAPrefixOfTheWrites) {
  const Fixture &f = fixture();
  auto board = simtest::loadedBoard();
  for (const Case *c : ofKind("power-cut-after-writes")) {
    const auto r = sim::campaign::runCase(*board, f.config, f.gold, *c);
    EXPECT_EQ(r.cls, Class::prefix) << sim::faultText(c->fault);
    ASSERT_TRUE(r.prefixWrites);
    EXPECT_EQ(*r.prefixWrites, c->fault.count);
  }
  for (const Case *c : ofKind("power-cut-at")) {
    const auto r = sim::campaign::runCase(*board, f.config, f.gold, *c);
    if (c->fault.duration >= f.gold.run.stop.time) {
      continue;  // the firmware was idle by then
    }
    EXPECT_EQ(r.run.stop.reason, sim::StopReason::powerCut) << sim::faultText(c->fault);
    EXPECT_GE(r.run.stop.time, c->fault.duration);
    ASSERT_TRUE(r.prefixWrites);
    // The writes whose cycle ended before the cut, and no other.
    const auto ended =
        static_cast<std::size_t>(std::count_if(f.gold.writeCycles.begin(), f.gold.writeCycles.end(),
                                               [&](const Gold::WriteCycle &w) { return w.end <= r.run.stop.time; }));
    EXPECT_EQ(*r.prefixWrites, ended) << sim::faultText(c->fault);
  }
}

// The oracles on runs made up from the gold run: each row changes one
// thing and names the class it must get.
TEST(CampaignOracles, EachDifferenceGetsItsClass) {
  Gold gold;
  gold.run.stop.reason = sim::StopReason::idle;
  gold.run.console = "hello\r\n";
  gold.run.eeprom = {1, 2, 3, 0xFF};
  gold.run.protocolDiagnostics = {"already known"};
  gold.eepromAfter = {{0xFF, 0xFF, 0xFF, 0xFF}, {1, 0xFF, 0xFF, 0xFF}, {1, 2, 0xFF, 0xFF}, {1, 2, 3, 0xFF}};
  struct Row {
    const char *what;
    sim::StopReason stop;
    std::string console;
    std::vector<std::uint8_t> eeprom;
    std::vector<std::string> diagnostics;
    Class want;
    std::optional<std::size_t> prefix;
  };
  const std::string same = gold.run.console;
  const std::vector<std::uint8_t> rom = gold.run.eeprom;
  const std::vector<std::uint8_t> other = {1, 2, 4, 0xFF};
  const sim::StopReason idle = sim::StopReason::idle;
  const std::vector<Row> rows = {
      {"the same", idle, same, rom, {}, Class::masked, {}},
      {"a known diagnostic again", idle, same, rom, {"already known"}, Class::masked, {}},
      {"console differs", idle, "hello\r\nerror\r\n", rom, {}, Class::detected, {}},
      {"console and EEPROM differ", idle, "bye", other, {}, Class::detected, {}},
      {"EEPROM differs, console the same", idle, same, other, {}, Class::silent, {}},
      {"silent beats misuse", idle, same, other, {"new"}, Class::silent, {}},
      {"a new protocol diagnostic", idle, same, rom, {"new"}, Class::misuse, {}},
      {"misuse beats detected", idle, "bye", rom, {"new"}, Class::misuse, {}},
      {"time limit", sim::StopReason::timeLimit, same, rom, {}, Class::hang, {}},
      {"hang beats silent", sim::StopReason::timeLimit, same, other, {}, Class::hang, {}},
      {"halted", sim::StopReason::halted, "bye", rom, {}, Class::crash, {}},
      {"engine error", sim::StopReason::engineError, same, rom, {"new"}, Class::crash, {}},
      {"ends otherwise, console the same", sim::StopReason::reachedSymbol, same, rom, {}, Class::detected, {}},
      {"power cut, nothing written", sim::StopReason::powerCut, "he", gold.eepromAfter[0], {}, Class::prefix, 0},
      {"power cut after two writes", sim::StopReason::powerCut, "he", gold.eepromAfter[2], {}, Class::prefix, 2},
      {"power cut after all", sim::StopReason::powerCut, same, rom, {}, Class::prefix, 3},
      {"power cut, torn", sim::StopReason::powerCut, "he", {0xFF, 2, 0xFF, 0xFF}, {}, Class::torn, {}},
  };
  for (const Row &row : rows) {
    sim::campaign::Observed run;
    run.stop.reason = row.stop;
    run.console = row.console;
    run.eeprom = row.eeprom;
    run.protocolDiagnostics = row.diagnostics;
    std::vector<std::string> differed;
    std::optional<std::size_t> prefix;
    EXPECT_EQ(sim::campaign::className(sim::campaign::classify(gold, run, differed, prefix)),
              std::string(sim::campaign::className(row.want)))
        << row.what;
    EXPECT_EQ(prefix, row.prefix) << row.what;
    EXPECT_EQ(differed.empty(), row.want == Class::masked) << row.what;
  }
  // A firmware that never idles: the time limit is its usual end, no hang.
  gold.run.stop.reason = sim::StopReason::timeLimit;
  sim::campaign::Observed run;
  run.stop.reason = sim::StopReason::timeLimit;
  run.console = same;
  run.eeprom = rom;
  std::vector<std::string> differed;
  std::optional<std::size_t> prefix;
  EXPECT_EQ(sim::campaign::classify(gold, run, differed, prefix), Class::masked);
}

// One board reused case after case, in a shuffled order, gives what a new
// board gives each case.
TEST(CampaignBoard, AReusedBoardGivesWhatANewOneGives) {
  const Fixture &f = fixture();
  std::vector<const Case *> sample;
  for (const sim::FaultRow &row : sim::faultRows()) {
    const auto all = ofKind(row.name);
    sample.push_back(all[all.size() / 2]);
    sample.push_back(all.back());
  }
  std::mt19937 shuffle(2148);
  std::shuffle(sample.begin(), sample.end(), shuffle);
  auto reused = simtest::loadedBoard();
  for (const Case *c : sample) {
    auto fresh = simtest::loadedBoard();
    const auto once = sim::campaign::caseRecord(sim::campaign::runCase(*fresh, f.config, f.gold, *c), f.gold);
    const auto again = sim::campaign::caseRecord(sim::campaign::runCase(*reused, f.config, f.gold, *c), f.gold);
    EXPECT_EQ(once.dump(), again.dump()) << sim::faultText(c->fault);
  }
}

}  // namespace

// The cases that hang spend their time limit in polling loops the
// fast-forward skips (a STOP that never completes, the console's frames):
// with skipping off a hang must leave the very same record, the bus trace
// and the waveform the campaign recorded through the skips included.
TEST(CampaignBoard, AHangLeavesTheSameRecordWithSkippingOnAndOff) {
  const Fixture &f = fixture();
  Config shorter = f.config;
  shorter.timeLimit = 6 * sim::kPsPerSecond / 10;  // the slow run stays short
  for (const char *fault : {"si-stuck-after:10", "si-stuck-after:1000"}) {
    const auto all = ofKind("si-stuck-after");
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const Case *c) { return sim::faultText(c->fault) == fault; });
    ASSERT_NE(found, all.end()) << fault;
    auto fast = simtest::loadedBoard();
    auto slow = simtest::loadedBoard();
    slow->setFastForward(false);
    const auto skipping = sim::campaign::runCase(*fast, shorter, f.gold, **found);
    const auto running = sim::campaign::runCase(*slow, shorter, f.gold, **found);
    EXPECT_EQ(skipping.cls, Class::hang) << fault;
    EXPECT_GT(fast->cpu().skippedInstructions(), fast->cpu().instructions() / 2) << fault << ": nothing to compare";
    EXPECT_EQ(slow->cpu().skippedInstructions(), 0U) << fault;
    EXPECT_EQ(sim::campaign::caseRecord(skipping, f.gold).dump(), sim::campaign::caseRecord(running, f.gold).dump())
        << fault;
  }
}

namespace {

std::vector<std::string> texts(const std::vector<nlohmann::json> &records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const nlohmann::json &r : records) {
    out.push_back(sim::campaign::recordText(r));
  }
  return out;
}

}  // namespace

// A case that goes on from the gold run at its point (a forked process)
// leaves, byte for byte, the record of the same case run from power-on: a
// spread of every kind's cases on the ARM image and on the Thumb one (other
// code, other timing), the power cuts of a gold run that its time limit
// ends in the middle of a write cycle (points past the limit), and the cuts
// after writes on a board whose write cycles take no time (each ends at the
// STOP that starts it).
TEST(CampaignReplay, GoingOnFromTheGoldRunGivesWhatPowerOnGives) {
  using sim::campaign::Replay;
#if BOARDSIM_ASAN
  constexpr std::size_t kEvery = 151;  // a fork of a sanitized process is slow: fewer cases
#else
  constexpr std::size_t kEvery = 37;
#endif
  const auto &cycle = fixture().gold.writeCycles.at(2);
  sim::BoardLayout instantCycles = sim::lpc2148Board();
  instantCycles.i2cDevices.at(0).writeCycle = 0;
  struct Row {
    const char *image;
    sim::Picoseconds timeLimit;
    std::vector<std::string> kinds;
    std::size_t every;
    sim::BoardLayout layout = sim::lpc2148Board();
  };
  const std::vector<Row> rows = {
      {FIRMWARE_ELF, sim::Board::kDefaultTimeLimit, {}, kEvery},
      {FIRMWARE_THUMB_ELF, sim::Board::kDefaultTimeLimit, {}, kEvery},
      {FIRMWARE_ELF, cycle.start + (cycle.end - cycle.start) / 2, {"power-cut-at"}, 1},
      {FIRMWARE_ELF, sim::Board::kDefaultTimeLimit, {"power-cut-after-writes"}, 1, instantCycles},
  };
  for (const Row &row : rows) {
    Config config;
    config.image = row.image;
    config.timeLimit = row.timeLimit;
    config.kinds = row.kinds;
    config.layout = row.layout;
    auto board = std::make_unique<sim::Board>(row.layout);
    board->load(row.image);
    const Gold gold = sim::campaign::goldRun(*board, config);
    const std::vector<Case> cases = sim::campaign::enumerateCases(gold, config);
    std::vector<const Case *> sample;
    for (std::size_t i = 0; i < cases.size(); i += row.every) {
      sample.push_back(&cases[i]);
    }
    const auto forked = texts(sim::campaign::runCases(*board, config, gold, sample, 3, Replay::fromCheckpoints));
    const auto replayed = texts(sim::campaign::runCases(*board, config, gold, sample, 3, Replay::fromPowerOn));
    ASSERT_EQ(forked.size(), sample.size());
    for (std::size_t i = 0; i < sample.size(); ++i) {
      ASSERT_EQ(forked[i], replayed[i]) << row.image << ": " << sim::faultText(sample[i]->fault);
    }
  }
}
