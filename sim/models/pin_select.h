// PINSEL0: two bits a pin for P0.0 to P0.15.
#pragma once

#include "models/peripheral.h"

namespace sim {

class PinSelect : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xE002C000;
  static constexpr std::uint32_t kSize = 0x1000;

  void reset() override { pinsel0_ = 0; }
  const RegisterInfo *describe(std::uint32_t offset, bool isWrite) const override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Function (0 to 3) selected for pin P0.`pin`.
  unsigned function(unsigned pin) const { return (pinsel0_ >> (2 * pin)) & 3U; }
  std::uint32_t pinsel0() const { return pinsel0_; }

 private:
  std::uint32_t pinsel0_ = 0;
};

}  // namespace sim
