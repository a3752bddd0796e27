/*
 * Routes each register access to the model mapped at its address, passing the model only the
 * decoded register or an offset from its base. Reads and writes share one path: the beforeAccess_
 * hook runs first, the address is decoded, the access is admitted or refused with a diagnostic,
 * and it is recorded if watched. Peeks skip decoding, diagnostics and recording, but still run the
 * hook once they have found a model.
 */
#include "board/mmio_bus.h"

#include <fmt/format.h>

namespace sim {

namespace {
// Each bit of the mask is a width in bytes, so 5 (1 and 4) gives "8/32".
std::string widthList(std::uint8_t widths) {
  std::string out;
  for (const unsigned w : {1U, 2U, 4U}) {
    if ((widths & w) != 0) {
      out += out.empty() ? "" : "/";
      out += std::to_string(w * 8);
    }
  }
  return out.empty() ? "none" : out;
}
}  // namespace

void MmioBus::map(std::uint32_t base, std::uint32_t size, Peripheral *model) {
  mappings_.push_back(Mapping{base, size, model});
  last_ = nullptr;  // the vector may have moved
  // Decoded slots hold Mapping pointers too, and may remember that an address had no model, which
  // the new window can make untrue.
  decoded_.fill(Decoded{});
}

std::optional<std::uint32_t> MmioBus::addressOf(const std::string &name) const {
  for (const Mapping &m : mappings_) {
    if (const std::optional<RegisterPeek> found = m.model->peekByName(name)) {
      return m.base + found->offset;
    }
  }
  return std::nullopt;
}

std::optional<RegisterPeek> MmioBus::peek(const std::string &name) {
  for (const Mapping &m : mappings_) {
    // Looked up twice: this call only finds the owner, so an unknown name does not run the hook,
    // and its value may predate the catch-up.
    if (m.model->peekByName(name)) {
      if (beforeAccess_) {
        beforeAccess_();  // bring the models to now, as peek(address) does
      }
      return m.model->peekByName(name);
    }
  }
  return std::nullopt;
}

const MmioBus::Mapping *MmioBus::find(std::uint32_t address) const {
  // A polling loop asks the same peripheral again and again.
  if (last_ != nullptr && address - last_->base < last_->size && address >= last_->base) {
    return last_;
  }
  for (const Mapping &m : mappings_) {
    // Subtracting avoids base + size, which wraps to 0 for a window ending at the top of the
    // address space.
    if (address >= m.base && address - m.base < m.size) {
      last_ = &m;
      return &m;
    }
  }
  return nullptr;
}

const MmioBus::Decoded &MmioBus::decodeAfresh(std::uint32_t address, bool isWrite) {
  Decoded &slot = decoded_[slotOf(address, isWrite)];
  slot.address = address;
  slot.isWrite = isWrite;
  slot.mapping = find(address);
  slot.info =
      slot.mapping != nullptr ? slot.mapping->model->describe(address - slot.mapping->base, isWrite) : RegisterLookup{};
  return slot;
}

// True means the model must not be touched. The tests go from no register, to wrong direction, to
// not modelled; what is left is a width mismatch, which is reported but still served.
bool MmioBus::refuse(const RegisterLookup &info, std::uint32_t address, unsigned width, bool isWrite,
                     std::uint32_t value) {
  const auto access = [&] {
    return isWrite ? fmt::format("write of 0x{:X} at {}-bit width to 0x{:08X}", value, width * 8, address)
                   : fmt::format("read at {}-bit width from 0x{:08X}", width * 8, address);
  };
  if (info.name == nullptr) {
    diag_.report(DiagKind::unmodelled, access() + ": no register there");
    return true;
  }
  if (!info.partAllows) {
    diag_.report(DiagKind::unmodelled, fmt::format("{}: no register there ({} is {})", access(), info.name,
                                                   isWrite ? "read-only" : "write-only"));
    return true;
  }
  if (info.widths == 0) {
    diag_.report(DiagKind::unmodelled, fmt::format("{}: {} is not modelled", access(), info.name));
    return true;
  }
  diag_.report(DiagKind::width, fmt::format("{} {} at {}-bit width (register list: {})", isWrite ? "write" : "read",
                                            info.name, width * 8, widthList(info.widths)));
  return false;  // served all the same
}

void MmioBus::record(const MmioAccess &access) {
  if (recording_) {
    trace_.push_back(access);
  }
  const Signal signal = access.isWrite ? Signal::registerWrite : Signal::registerRead;
  if (events_.wants(signal)) {
    BoardEvent e;
    e.time = access.time;
    e.signal = signal;
    e.value = access.value;
    e.address = access.address;
    e.width = access.width;
    e.name = access.name;
    e.byDebugger = access.origin == AccessOrigin::debugger;
    events_.emit(e);
  }
}

std::uint32_t MmioBus::read(std::uint32_t address, unsigned width) {
  if (beforeAccess_) {
    beforeAccess_();
  }
  const Decoded d = decode(address, false);
  const RegisterLookup &info = d.info;
  std::uint32_t value = 0;
  if (admit(info, address, width, false, 0)) {
    if (!info.pureRead) {
      ++impureReads_;
    }
    value = d.mapping->model->read(info);
    // Width 2 keeps 0xFFFF; width 4 is handled apart because shifting a 32-bit value by 32 is
    // undefined.
    value &= width >= 4 ? 0xFFFFFFFFU : ((1U << (8 * width)) - 1U);
  }
  // A refused read is recorded as well, with the value 0 that the caller gets.
  if (watched(false)) {
    record(MmioAccess{timeline_.now(), address, value, static_cast<std::uint8_t>(width), false, info.name});
  }
  return value;
}

void MmioBus::write(std::uint32_t address, unsigned width, std::uint32_t value, AccessOrigin origin) {
  if (beforeAccess_) {
    beforeAccess_();
  }
  const Decoded d = decode(address, true);
  const RegisterLookup &info = d.info;
  // Set before admit() so that a refusal's diagnostic carries the origin too.
  diag_.setByDebugger(origin == AccessOrigin::debugger);
  const bool serve = admit(info, address, width, true, value);
  // Recorded before the model acts, so the write precedes any events it causes.
  if (watched(true)) {
    record(MmioAccess{timeline_.now(), address, value, static_cast<std::uint8_t>(width), true, info.name, origin});
  }
  if (serve) {
    try {
      d.mapping->model->write(info, value);
    } catch (...) {
      // Without this, diagnostics after a throwing write would still be attributed to the
      // debugger.
      diag_.setByDebugger(false);
      throw;
    }
  }
  diag_.setByDebugger(false);
}

}  // namespace sim

namespace sim {

std::optional<std::uint32_t> MmioBus::peek(std::uint32_t address) {
  const Mapping *m = find(address);
  if (m == nullptr) {
    return std::nullopt;
  }
  if (beforeAccess_) {
    beforeAccess_();  // bring the models to now; due events would run before any access anyway
  }
  return m->model->peek(address - m->base);
}

}  // namespace sim
