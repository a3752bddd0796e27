/*
 * Turns the text of a fault option into a Fault and applies it to a board, with a table row
 * deciding each step. parseFault() finds the row by name and reads the argument into either
 * `count` or `duration`, as the row's argument type says. The Fault keeps a pointer to its row,
 * through which faultText() prints it and applyFault() calls the row's function. Bad text ends in
 * a FaultError during parsing, before any board is involved.
 */
#include "board/faults.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "board/board.h"
#include "core/numbers.h"

namespace sim {

namespace {

// One row a kind: the only place a fault kind is written down.
const std::vector<FaultRow> kRows = {
    {"absent", FaultArg::none, "no EEPROM on the bus", FaultPoints::once,
     [](Board &b, const Fault &) { b.setEepromPresent(false); }},
    {"nack-byte", FaultArg::count, "the EEPROM NACKs the N-th word-address or data byte it receives",
     FaultPoints::receivedByte, [](Board &b, const Fault &f) { b.eeprom().options().nackByte = f.count; }},
    {"nack-read-control", FaultArg::count, "the EEPROM NACKs the N-th read control byte (0xA1)",
     FaultPoints::readControl, [](Board &b, const Fault &f) { b.eeprom().options().nackReadControl = f.count; }},
    {"poll-never-acks", FaultArg::none, "busy through every polling round, ready after a quiet bus", FaultPoints::once,
     [](Board &b, const Fault &) { b.eeprom().options().pollNeverAcks = true; }},
    {"write-cycle-never-ends", FaultArg::none, "a write cycle, once begun, never ends", FaultPoints::once,
     [](Board &b, const Fault &) { b.eeprom().options().writeCycleNeverEnds = true; }},
    {"write-cycle", FaultArg::milliseconds, "each write cycle lasts MS milliseconds", FaultPoints::cycleLength,
     [](Board &b, const Fault &f) { b.eeprom().options().writeCycle = f.duration; }},
    {"sto-never-clears", FaultArg::none, "the controller never clears STO", FaultPoints::once,
     [](Board &b, const Fault &) { b.i2c().faults().stoNeverClears = true; }},
    {"si-stuck-after", FaultArg::countFromZero, "SI is never set again after the N-th bus event (0: from the start)",
     FaultPoints::busEvent, [](Board &b, const Fault &f) { b.i2c().faults().stuckAfterEvent = f.count; }},
    {"bus-error-at", FaultArg::count, "status 0x00 at the N-th bus event", FaultPoints::busEvent,
     [](Board &b, const Fault &f) { b.i2c().faults().busErrorAtEvent = f.count; }},
    {"arbitration-lost-at", FaultArg::count, "status 0x38 at the N-th bus event", FaultPoints::busEvent,
     [](Board &b, const Fault &f) { b.i2c().faults().arbitrationLostAtEvent = f.count; }},
    {"power-cut-at", FaultArg::seconds, "power lost at that virtual time", FaultPoints::instant,
     [](Board &b, const Fault &f) { b.schedulePowerCut(f.duration); }},
    {"power-cut-after-writes", FaultArg::count, "power lost once N write cycles have completed",
     FaultPoints::writeCycle, [](Board &b, const Fault &f) { b.powerCutAfterWriteCycles(f.count); }},
};

// `lowest` is 1 for kinds that count from one, so "0" is refused there, and 0 where zero has a
// meaning. `fault` is used only in the message.
std::uint64_t parseCount(const std::string &text, const std::string &fault, std::uint64_t lowest) {
  // A count beyond this is no count a run reaches.
  constexpr std::uint64_t kMaxCount = 999'999'999'999;
  const auto n = parseNumber(text, kMaxCount);
  if (!n || *n < lowest) {
    throw FaultError(fmt::format("--fault {}: the argument must be a whole number from {} (decimal, or hex after 0x)",
                                 fault, lowest));
  }
  return *n;
}

// `unit` is the number of picoseconds in one unit of the argument: "1.5" in milliseconds gives
// 1,500,000,000.
Picoseconds parseDuration(const std::string &text, const std::string &fault, Picoseconds unit) {
  // The characters are checked before strtod(), which would also take signs, exponents, "inf" and
  // "nan". "5." and ".5" pass; a lone dot, a second dot or more than 20 characters do not.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    throw FaultError(fmt::format("--fault {}: the argument must be a non-negative number", fault));
  }
  const double value = std::strtod(text.c_str(), nullptr);
  const double ps = value * static_cast<double>(unit);
  // The limit lies below the largest 64-bit signed integer, about 9.22e18, so llround() cannot
  // overflow.
  if (!std::isfinite(ps) || ps >= 1e18) {
    throw FaultError(fmt::format("--fault {}: the argument is too large", fault));
  }
  // Rounds to the nearest picosecond, as the product of a decimal fraction can fall just below the
  // whole number meant.
  return static_cast<Picoseconds>(std::llround(ps));
}

}  // namespace

const std::vector<FaultRow> &faultRows() {
  return kRows;
}

// The reference points into a table that lives as long as the program, so a Fault can keep its
// address.
const FaultRow &faultRow(const std::string &name) {
  for (const FaultRow &row : kRows) {
    if (name == row.name) {
      return row;
    }
  }
  // An empty name ends here too, as in ":3".
  throw FaultError(fmt::format("--fault: unknown kind '{}'", name));
}

const char *faultArgName(FaultArg arg) {
  switch (arg) {
    case FaultArg::count:
    case FaultArg::countFromZero:
      return "N";
    case FaultArg::milliseconds:
      return "MS";
    case FaultArg::seconds:
      return "SECONDS";
    case FaultArg::none:
      break;
  }
  return "";
}

Fault parseFault(const std::string &text) {
  const std::size_t colon = text.find(':');
  // "nack-byte:3" splits at the first colon into "nack-byte" and "3". Without a colon, find()
  // returns npos and substr() takes the whole text.
  const std::string name = text.substr(0, colon);
  // Kept apart from an empty `arg`, so that "absent:" is refused for its colon although nothing
  // follows it.
  const bool hasArg = colon != std::string::npos;
  const std::string arg = hasArg ? text.substr(colon + 1) : std::string();
  const FaultRow &row = faultRow(name);
  Fault fault{&row};
  if (row.arg == FaultArg::none) {
    if (hasArg) {
      throw FaultError(fmt::format("--fault {}: takes no argument", name));
    }
    return fault;
  }
  // "write-cycle:" passes this test, but its empty argument is then refused by parseDuration().
  if (!hasArg) {
    throw FaultError(fmt::format("--fault {}: needs :{}", name, faultArgName(row.arg)));
  }
  switch (row.arg) {
    case FaultArg::count:
    case FaultArg::countFromZero:
      fault.count = parseCount(arg, name, row.arg == FaultArg::count ? 1 : 0);
      break;
    case FaultArg::milliseconds:
      fault.duration = parseDuration(arg, name, kPsPerMs);
      break;
    case FaultArg::seconds:
      fault.duration = parseDuration(arg, name, kPsPerSecond);
      break;
    case FaultArg::none:
      break;
  }
  return fault;
}

// Going through the text applies the row's own checks. A kind without an argument throws, and one
// that takes a time reads the count in its unit, so "write-cycle" with 5 means 5 ms.
Fault countedFault(const std::string &name, std::uint64_t count) {
  return parseFault(name + ":" + std::to_string(count));
}

std::string faultText(const Fault &fault) {
  switch (fault.row->arg) {
    case FaultArg::count:
    case FaultArg::countFromZero:
      return fmt::format("{}:{}", fault.name(), fault.count);
    case FaultArg::milliseconds: {
      // 5,000,250 ns prints as "5.000250"; without the padding to six digits it would read back as
      // 5.25 ms. Anything below a nanosecond is cut off.
      const Picoseconds ns = fault.duration / kPsPerNs;
      return fmt::format("{}:{}.{:06}", fault.name(), ns / 1000000, ns % 1000000);
    }
    case FaultArg::seconds:
      return fmt::format("{}:{}", fault.name(), formatSeconds(fault.duration));
    case FaultArg::none:
      break;
  }
  return fault.name();
}

void applyFault(Board &board, const Fault &fault) {
  fault.row->apply(board, fault);
}

std::string faultHelp() {
  std::string help;
  for (const FaultRow &row : kRows) {
    // The separator goes before every row but the first, which finds the text still empty.
    help += help.empty() ? "" : " | ";
    help += row.name;
    if (row.arg != FaultArg::none) {
      help += std::string(":") + faultArgName(row.arg);
    }
  }
  return help;
}

}  // namespace sim
