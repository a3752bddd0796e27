// Fault injection, as the command line spells it: KIND or KIND:ARG.
//
//   absent                     no EEPROM on the bus
//   nack-byte:N                the EEPROM NACKs the N-th word-address or data byte it receives
//   nack-read-control:N        the EEPROM NACKs the N-th read control byte (0xA1)
//   poll-never-acks            busy through every polling round, ready after a quiet bus
//   write-cycle-never-ends     a write cycle, once begun, never ends
//   write-cycle:MS             each write cycle lasts MS milliseconds
//   sto-never-clears           the controller never clears STO
//   si-stuck-after:N           SI is never set again after the N-th bus event (0: from the start)
//   bus-error-at:N             status 0x00 at the N-th bus event
//   arbitration-lost-at:N      status 0x38 at the N-th bus event
//   power-cut-at:SECONDS       power lost at that virtual time
//   power-cut-after-writes:N   power lost once N write cycles have completed
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/timeline.h"

namespace sim {

class Board;

class FaultError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class FaultKind {
  absent,
  nackByte,
  nackReadControl,
  pollNeverAcks,
  writeCycleNeverEnds,
  writeCycle,
  stoNeverClears,
  siStuckAfter,
  busErrorAt,
  arbitrationLostAt,
  powerCutAt,
  powerCutAfterWrites
};

struct Fault {
  FaultKind kind;
  std::uint64_t count = 0;   // N, for the counted kinds
  Picoseconds duration = 0;  // for write-cycle and power-cut-at
};

// Throws FaultError with a one-line reason.
Fault parseFault(const std::string &text);
// Applies it to a board; power cuts must be applied after load() or reset().
void applyFault(Board &board, const Fault &fault);
// The list above, for --help.
const char *faultHelp();

}  // namespace sim
