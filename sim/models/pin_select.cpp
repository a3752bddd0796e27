#include "models/pin_select.h"

namespace sim {

namespace {
constexpr RegisterInfo kPinsel0{"PINSEL0", w32};
}

const RegisterInfo *PinSelect::describe(std::uint32_t offset, bool /*isWrite*/) const {
  return offset == 0 ? &kPinsel0 : nullptr;
}

std::uint32_t PinSelect::read(std::uint32_t offset, unsigned /*width*/) {
  return offset == 0 ? pinsel0_ : 0;
}

void PinSelect::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) {
  if (offset == 0) {
    pinsel0_ = value;
  }
}

}  // namespace sim
