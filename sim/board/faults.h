// Fault injection, as the command line spells it: KIND or KIND:ARG. Each
// kind is one row of the table in faults.cpp (name, argument, meaning, how
// it is applied); parsing, the help text and the README's table all come
// from the rows.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/timeline.h"

namespace sim {

class Board;

class FaultError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class FaultArg { none, count, countFromZero, milliseconds, seconds };

// Where a campaign places a kind's cases, read off a clean run: what its
// argument counts, or that it takes one case.
enum class FaultPoints {
  once,          // one case
  busEvent,      // each bus event
  receivedByte,  // each word-address or data byte the EEPROM takes
  readControl,   // each read control byte the EEPROM takes
  writeCycle,    // each completed write cycle
  instant,       // each write cycle's start, middle and end, and instants spread over the run
  cycleLength,   // write-cycle lengths spread around the clean run's
};

struct Fault;

struct FaultRow {
  const char *name;
  FaultArg arg;
  const char *meaning;  // one line, for the help and the README
  FaultPoints points;
  void (*apply)(Board &board, const Fault &fault);
};

struct Fault {
  const FaultRow *row = nullptr;
  std::uint64_t count = 0;   // N, for the counted kinds
  Picoseconds duration = 0;  // for the kinds that take a time
  const char *name() const { return row->name; }
};

// Every kind, in the order the help lists them.
const std::vector<FaultRow> &faultRows();
// The row named `name` (FaultError if there is none).
const FaultRow &faultRow(const std::string &name);

// Throws FaultError with a one-line reason.
Fault parseFault(const std::string &text);
// The same fault as parseFault("NAME:N") would give, for tests and tools.
Fault countedFault(const std::string &name, std::uint64_t count);
// As parseFault reads it back: "nack-byte:3", "power-cut-at:0.107369766"
// (durations to the nanosecond).
std::string faultText(const Fault &fault);
// Applies it to a board; power cuts must be applied after load() or reset().
void applyFault(Board &board, const Fault &fault);
// "absent | nack-byte:N | ...", for --help.
std::string faultHelp();
// How the argument is spelt after the colon ("N", "MS", "SECONDS"), or "".
const char *faultArgName(FaultArg arg);

}  // namespace sim
