// PINSEL0: two bits a pin for P0.0 to P0.15.
#pragma once

#include "models/tabled_peripheral.h"

namespace sim {

class PinSelect : public TabledPeripheral<PinSelect> {
 public:
  static const RegisterTable<PinSelect> &registers();

  PinSelect() { resetRegisters(); }
  void reset() override { resetRegisters(); }
  void saveState(StateSnapshot &out) override { out.value(pinsel0_); }

  // Function (0 to 3) selected for pin P0.`pin`.
  unsigned function(unsigned pin) const { return (pinsel0_ >> (2 * pin)) & 3U; }
  std::uint32_t pinsel0() const { return pinsel0_; }

 private:
  void writePinsel0(std::uint32_t value) { pinsel0_ = value; }

  std::uint32_t pinsel0_ = 0;
};

}  // namespace sim
