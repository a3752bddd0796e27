// The vectored interrupt controller, as far as the image touches it: the
// IRQ vector loads VICVectAddr, which reads 0 with no source enabled.
#pragma once

#include "models/peripheral.h"

namespace sim {

class Vic : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xFFFFF000;
  static constexpr std::uint32_t kSize = 0x1000;

  void reset() override {}
  const RegisterInfo *describe(std::uint32_t offset, bool isWrite) const override;
  std::uint32_t read(std::uint32_t /*offset*/, unsigned /*width*/) override { return 0; }
  void write(std::uint32_t /*offset*/, unsigned /*width*/, std::uint32_t /*value*/) override {}
};

}  // namespace sim
