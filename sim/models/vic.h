// The vectored interrupt controller, as far as the image touches it: the
// IRQ vector loads VICVectAddr, which reads 0 with no source enabled.
#pragma once

#include "models/tabled_peripheral.h"

namespace sim {

class Vic : public TabledPeripheral<Vic> {
 public:
  static const RegisterTable<Vic> &registers();

  void reset() override {}
  void saveState(StateSnapshot & /*out*/) override {}  // nothing kept

 private:
  std::uint32_t vectAddr() const { return 0; }
};

}  // namespace sim
