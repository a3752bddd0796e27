// What every register-level model offers the board's bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/state_snapshot.h"

namespace sim {

// Access widths as a bit set, by size in bytes.
enum Width : std::uint8_t { w8 = 1, w16 = 2, w32 = 4 };

// What the part allows a register.
enum class Access : std::uint8_t { readOnly, writeOnly, readWrite };

// What the bus needs to know of an access before it makes it.
struct RegisterLookup {
  const char *name = nullptr;  // null: the part has no register there
  bool partAllows = false;     // the part has this direction (reads of a write-only register do not)
  std::uint8_t widths = 0;     // Width bits the model serves; 0 with partAllows: not modelled
  bool pureRead = true;        // a read has no side effects
  const void *row = nullptr;   // the model's own entry for it, for read(found) and write(found)
  bool fixed = false;          // the same in any state of the model (no banked register at the offset)
};

// A register found by its name: where it is in the model, and what a
// debugger would read of it (none where it cannot be read).
struct RegisterPeek {
  std::uint32_t offset;
  std::optional<std::uint32_t> value;
};

// A wire a model drives, as a logic analyser on the board would see it.
// Lines with a net are the drivers of one open-drain wire (the wire is the
// AND of them); the others are wires of their own.
struct Line {
  const char *name;  // the model's pin events carry this pointer as their name
  const char *net = nullptr;
};

class Peripheral {
 public:
  Peripheral() = default;
  Peripheral(const Peripheral &) = delete;
  Peripheral &operator=(const Peripheral &) = delete;
  virtual ~Peripheral() = default;

  virtual void reset() = 0;
  // The register at `offset` for an access in this direction; the bus may
  // keep what it says of one that is `fixed`.
  virtual RegisterLookup describe(std::uint32_t offset, bool isWrite) const = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  // The same for the register describe() just found (its widths not 0),
  // without finding it again: nothing has changed the model in between.
  virtual std::uint32_t read(const RegisterLookup &found) = 0;
  virtual void write(const RegisterLookup &found, std::uint32_t value) = 0;
  // The value a read would return, without its side effects (for a
  // debugger); none where nothing can be read.
  virtual std::optional<std::uint32_t> peek(std::uint32_t offset) const = 0;
  // The register of that name, whichever bank of an offset shared by banked
  // registers is selected; none where the model has no such register.
  virtual std::optional<RegisterPeek> peekByName(std::string_view name) const = 0;
  // The lines it draws as pin events, if any.
  virtual std::vector<Line> lines() const { return {}; }
  // Everything that decides what it does next, for the fast-forward to
  // compare from one pass of a polling loop to the next (see
  // StateSnapshot). A model that does not say cannot be skipped through.
  virtual void saveState(StateSnapshot &out) { out.refuse(); }
};

// The clocks the peripherals run from.
class ClockTree {
 public:
  ClockTree() = default;
  ClockTree(const ClockTree &) = delete;
  ClockTree &operator=(const ClockTree &) = delete;
  virtual ~ClockTree() = default;
  virtual std::uint64_t cclkHz() const = 0;
  virtual std::uint64_t pclkHz() const = 0;
};

}  // namespace sim
