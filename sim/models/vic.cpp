#include "models/vic.h"

namespace sim {

namespace {
constexpr std::uint32_t kVectAddr = 0x030;
constexpr RegisterInfo kVicVectAddr{"VICVectAddr", w32};
}  // namespace

const RegisterInfo *Vic::describe(std::uint32_t offset, bool isWrite) const {
  return (offset == kVectAddr && !isWrite) ? &kVicVectAddr : nullptr;
}

}  // namespace sim
