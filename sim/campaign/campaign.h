// The fault campaign: one clean (gold) run of an image, then one run per
// fault point read off the gold run's own events, each classed against the
// gold run by oracles that know nothing of the firmware.
//
// A case is the fault table's kind with one argument. Where the cases go
// comes from the kind's row (FaultPoints): every bus event, every byte or
// read control byte the EEPROM took, every write cycle, instants around
// the write cycles and spread over the run. Each case runs on a board that
// the runner reuses: runCase() restores it to power-on with the gold run's
// starting EEPROM, applies the one fault and runs it to its stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.h"
#include "board/faults.h"

namespace sim::campaign {

// Most severe first: a case takes the first class whose oracle holds.
enum class Class { crash, hang, silent, misuse, detected, masked, prefix, torn };
const char *className(Class c);
std::optional<Class> classNamed(const std::string &name);
const std::vector<Class> &allClasses();

struct Config {
  std::string image;
  BoardLayout layout = lpc2148Board();
  std::vector<std::uint8_t> eeprom;  // the EEPROM at the start of every run; empty: erased
  Picoseconds timeLimit = Board::kDefaultTimeLimit;
  std::vector<std::string> kinds;  // empty: every kind of the fault table
};

// What a run leaves that the oracles and the report look at.
struct Observed {
  StopInfo stop;
  std::string console;
  std::vector<std::uint8_t> eeprom;
  std::vector<std::string> protocolDiagnostics;  // texts, without their times
  std::size_t diagnostics = 0;
  // Every bus event but STOP, which is no bus event of the controller's, in
  // order: its time and its stream event.
  std::vector<BoardEvent> busEvents;
  std::vector<std::pair<Picoseconds, std::string>> busTrace;  // a line a transaction, at its end
  std::vector<std::pair<std::string, std::vector<std::pair<Picoseconds, bool>>>> lines;  // each line's edges
};

struct Gold {
  Observed run;
  std::uint64_t busEvents = 0;
  std::vector<std::uint64_t> receivedBytes;  // the bus event of each byte the EEPROM took
  std::vector<std::uint64_t> readControls;   // the bus event of each read control byte it took
  struct WriteCycle {
    Picoseconds start;
    Picoseconds end;
  };
  std::vector<WriteCycle> writeCycles;
  // The EEPROM as it stood after 0, 1, 2 ... completed write cycles.
  std::vector<std::vector<std::uint8_t>> eepromAfter;
};

struct Case {
  std::uint64_t id = 0;  // its place among all the campaign's cases, from 0
  Fault fault;
  std::uint64_t step = 0;         // the bus event it acts at (0: none in particular)
  std::optional<Picoseconds> at;  // when it acts, where that is known beforehand
  // Up to this virtual time the case runs as the gold run does: its fault
  // has not acted yet (0: it may act from power-on).
  Picoseconds from = 0;
};

struct Result {
  Case testCase;
  Class cls = Class::masked;
  Observed run;
  std::vector<std::string> differed;
  std::optional<std::size_t> prefixWrites;  // power cuts: the gold run's writes the EEPROM holds
};

// Runs an image once without a fault and gathers what the cases need.
Gold goldRun(Board &board, const Config &config);
// Every case of the campaign, in id order.
std::vector<Case> enumerateCases(const Gold &gold, const Config &config);
// Restores `board` to power-on with the starting EEPROM, runs one case on it
// and classes it. The board must have the image loaded and must have been
// built from config.layout.
Result runCase(Board &board, const Config &config, const Gold &gold, const Case &c);

// The oracles: `run` against the gold run. Says what differed, and for a
// power cut how many of the gold run's writes the EEPROM holds.
Class classify(const Gold &gold, const Observed &run, std::vector<std::string> &differed,
               std::optional<std::size_t> &prefixWrites);

// The records the three files are written from: one per case, and the gold
// run's (what a merge checks the shards share).
nlohmann::json caseRecord(const Result &r, const Gold &gold);
nlohmann::json goldRecord(const Gold &gold, const Config &config, std::size_t cases);

struct Progress {
  std::size_t done;
  std::size_t total;
};

// The shard K of N: every N-th case from K (0 <= K < N).
struct Shard {
  std::size_t k = 0;
  std::size_t n = 1;
};
std::optional<Shard> parseShard(const std::string &text);

// The whole campaign on `jobs` threads, each with its own board; records in
// id order. The gold record says how many cases the whole campaign has.
struct Outcome {
  std::string gold;  // as recordText() gives it
  std::vector<nlohmann::json> cases;
};
// A record as one line of text: keys sorted, ASCII only.
std::string recordText(const nlohmann::json &record);
// How each case gets to its fault: by going on from the gold run at the
// case's point (a process forked off a worker that runs the gold run once
// for all its cases), or by a run of its own from power-on. Both give the
// same records; the first does not run each case's unfaulted part again.
enum class Replay { fromCheckpoints, fromPowerOn };
// Some cases of the gold run made on `board` (which must still have the
// image loaded), on `jobs` workers: their records, in the order given.
std::vector<nlohmann::json> runCases(Board &board, const Config &config, const Gold &gold,
                                     const std::vector<const Case *> &cases, unsigned jobs, Replay replay,
                                     const std::function<void(Progress)> &progress = {});
Outcome run(const Config &config, unsigned jobs, Shard shard, const std::function<void(Progress)> &progress,
            Replay replay = Replay::fromCheckpoints);

// The CPUs this process may run on.
unsigned usableCpus();

}  // namespace sim::campaign
