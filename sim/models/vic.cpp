/*
 * Supplies the interrupt controller's one-row register table, where only 32-bit reads of
 * VICVectAddr are modelled.
 */
#include "models/vic.h"

namespace sim {

const RegisterTable<Vic> &Vic::registers() {
  static constexpr Reg<Vic> kRows[] = {
      reg<Vic>(0x030, "VICVectAddr", Access::readWrite).reads(w32, &Vic::vectAddr),
  };
  static const RegisterTable<Vic> kTable(kRows);
  return kTable;
}

}  // namespace sim
