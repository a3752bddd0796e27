#include "board/faults.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "board/board.h"

namespace sim {

namespace {

enum class Arg { none, count, countFromZero, milliseconds, seconds };

struct Entry {
  const char *name;
  FaultKind kind;
  Arg arg;
};

constexpr Entry kEntries[] = {
    {"absent", FaultKind::absent, Arg::none},
    {"nack-byte", FaultKind::nackByte, Arg::count},
    {"nack-read-control", FaultKind::nackReadControl, Arg::count},
    {"poll-never-acks", FaultKind::pollNeverAcks, Arg::none},
    {"write-cycle-never-ends", FaultKind::writeCycleNeverEnds, Arg::none},
    {"write-cycle", FaultKind::writeCycle, Arg::milliseconds},
    {"sto-never-clears", FaultKind::stoNeverClears, Arg::none},
    {"si-stuck-after", FaultKind::siStuckAfter, Arg::countFromZero},
    {"bus-error-at", FaultKind::busErrorAt, Arg::count},
    {"arbitration-lost-at", FaultKind::arbitrationLostAt, Arg::count},
    {"power-cut-at", FaultKind::powerCutAt, Arg::seconds},
    {"power-cut-after-writes", FaultKind::powerCutAfterWrites, Arg::count},
};

std::uint64_t parseCount(const std::string &text, const std::string &fault, std::uint64_t lowest) {
  const std::string rule = fmt::format("--fault {}: the argument must be a whole number from {}", fault, lowest);
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw FaultError(rule);
  }
  const std::uint64_t n = std::strtoull(text.c_str(), nullptr, 10);
  if (n < lowest) {
    throw FaultError(rule);
  }
  return n;
}

Picoseconds parseDuration(const std::string &text, const std::string &fault, Picoseconds unit) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    throw FaultError(fmt::format("--fault {}: the argument must be a non-negative number", fault));
  }
  const double value = std::strtod(text.c_str(), nullptr);
  const double ps = value * static_cast<double>(unit);
  if (!std::isfinite(ps) || ps >= 1e18) {
    throw FaultError(fmt::format("--fault {}: the argument is too large", fault));
  }
  return static_cast<Picoseconds>(std::llround(ps));
}

}  // namespace

Fault parseFault(const std::string &text) {
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const bool hasArg = colon != std::string::npos;
  const std::string arg = hasArg ? text.substr(colon + 1) : std::string();
  for (const Entry &e : kEntries) {
    if (name != e.name) {
      continue;
    }
    Fault fault{e.kind};
    switch (e.arg) {
      case Arg::none:
        if (hasArg) {
          throw FaultError(fmt::format("--fault {}: takes no argument", name));
        }
        break;
      case Arg::count:
      case Arg::countFromZero:
        if (!hasArg) {
          throw FaultError(fmt::format("--fault {}: needs :N", name));
        }
        fault.count = parseCount(arg, name, e.arg == Arg::count ? 1 : 0);
        break;
      case Arg::milliseconds:
        if (!hasArg) {
          throw FaultError(fmt::format("--fault {}: needs :MS", name));
        }
        fault.duration = parseDuration(arg, name, kPsPerMs);
        break;
      case Arg::seconds:
        if (!hasArg) {
          throw FaultError(fmt::format("--fault {}: needs :SECONDS", name));
        }
        fault.duration = parseDuration(arg, name, kPsPerSecond);
        break;
    }
    return fault;
  }
  throw FaultError(fmt::format("--fault: unknown kind '{}'", name));
}

void applyFault(Board &board, const Fault &fault) {
  Eeprom24lc64::Options &eeprom = board.eeprom().options();
  I2c0::Faults &i2c = board.i2c().faults();
  switch (fault.kind) {
    case FaultKind::absent:
      board.setEepromPresent(false);
      break;
    case FaultKind::nackByte:
      eeprom.nackByte = fault.count;
      break;
    case FaultKind::nackReadControl:
      eeprom.nackReadControl = fault.count;
      break;
    case FaultKind::pollNeverAcks:
      eeprom.pollNeverAcks = true;
      break;
    case FaultKind::writeCycleNeverEnds:
      eeprom.writeCycleNeverEnds = true;
      break;
    case FaultKind::writeCycle:
      eeprom.writeCycle = fault.duration;
      break;
    case FaultKind::stoNeverClears:
      i2c.stoNeverClears = true;
      break;
    case FaultKind::siStuckAfter:
      i2c.stuckAfterEvent = fault.count;
      break;
    case FaultKind::busErrorAt:
      i2c.busErrorAtEvent = fault.count;
      break;
    case FaultKind::arbitrationLostAt:
      i2c.arbitrationLostAtEvent = fault.count;
      break;
    case FaultKind::powerCutAt:
      board.schedulePowerCut(fault.duration);
      break;
    case FaultKind::powerCutAfterWrites:
      board.powerCutAfterWriteCycles(fault.count);
      break;
  }
}

const char *faultHelp() {
  return "absent | nack-byte:N | nack-read-control:N | poll-never-acks | write-cycle-never-ends | "
         "write-cycle:MS | sto-never-clears | si-stuck-after:N | bus-error-at:N | arbitration-lost-at:N | "
         "power-cut-at:SECONDS | power-cut-after-writes:N";
}

}  // namespace sim
