/*
 * Maps PINSEL0 onto the word that function() decodes on every call, so a write reroutes pins at
 * once; the other rows name no handlers.
 */
#include "models/pin_select.h"

namespace sim {

const RegisterTable<PinSelect> &PinSelect::registers() {
  using P = PinSelect;
  static constexpr Reg<P> kRows[] = {
      reg<P>(0x000, "PINSEL0", Access::readWrite)
          .reads(w32, &P::pinsel0)
          .writes(w32, &P::writePinsel0)
          .resets(&P::pinsel0_, 0),
      reg<P>(0x004, "PINSEL1", Access::readWrite),
      reg<P>(0x014, "PINSEL2", Access::readWrite),
  };
  static const RegisterTable<P> kTable(kRows);
  return kTable;
}

}  // namespace sim
