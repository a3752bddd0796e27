// What every register-level model offers the board's bus.
#pragma once

#include <cstdint>

namespace sim {

// Access widths as a bit set, by size in bytes.
enum Width : std::uint8_t { w8 = 1, w16 = 2, w32 = 4 };

struct RegisterInfo {
  const char *name;
  std::uint8_t widths;  // Width bits allowed for this direction
};

class Peripheral {
 public:
  Peripheral() = default;
  Peripheral(const Peripheral &) = delete;
  Peripheral &operator=(const Peripheral &) = delete;
  virtual ~Peripheral() = default;

  virtual void reset() = 0;
  // The register at `offset` for an access in this direction, or nullptr
  // where the register list has none.
  virtual const RegisterInfo *describe(std::uint32_t offset, bool isWrite) const = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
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
