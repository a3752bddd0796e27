// Decodes peripheral addresses to the models, checks each access against
// the register list (is there a register, at this width, in this
// direction?) and keeps the register trace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/event_stream.h"
#include "core/timeline.h"
#include "models/peripheral.h"

namespace sim {

// Who made a register access.
enum class AccessOrigin : std::uint8_t { program, debugger };

struct MmioAccess {
  Picoseconds time;
  std::uint32_t address;
  std::uint32_t value;
  std::uint8_t width;  // bytes
  bool isWrite;
  const char *name;  // nullptr where the part has no register
  AccessOrigin origin = AccessOrigin::program;
};

class MmioBus {
 public:
  MmioBus(Timeline &timeline, Diagnostics &diagnostics, const EventStream &events)
      : timeline_(timeline), diag_(diagnostics), events_(events) {}

  void map(std::uint32_t base, std::uint32_t size, Peripheral *model);

  // Accesses by the program: checked, diagnosed, traced, with the models'
  // side effects.
  std::uint32_t read(std::uint32_t address, unsigned width);
  // A debugger's write takes the same path; the trace and any diagnostic
  // say who made it.
  void write(std::uint32_t address, unsigned width, std::uint32_t value, AccessOrigin origin = AccessOrigin::program);
  // The value a read would return, with none of that: no side effect, no
  // diagnostic, not traced (for a debugger). None where nothing is readable.
  std::optional<std::uint32_t> peek(std::uint32_t address);
  // The address of the register the part's list names so, whichever bank
  // is selected where banked registers share one; none where no model has
  // it.
  std::optional<std::uint32_t> addressOf(const std::string &name) const;
  // That register as peek() reads it, by its name (and so in whichever
  // bank): none where no model has it.
  std::optional<RegisterPeek> peek(const std::string &name);
  // Reads so far of registers whose read has side effects.
  std::uint64_t impureReads() const { return impureReads_; }

  // Called before each access, to bring the models up to the current time.
  void setBeforeAccess(std::function<void()> hook) { beforeAccess_ = std::move(hook); }

  // The register trace: kept in memory while recording is on; every access
  // also goes to the event stream for whoever subscribed to it.
  void setRecording(bool on) { recording_ = on; }
  // Whether every read is watched (which a fast-forward would skip).
  bool tracingReads() const { return recording_ || events_.wants(Signal::registerRead); }
  const std::vector<MmioAccess> &trace() const { return trace_; }
  void clearTrace() { trace_.clear(); }

 private:
  struct Mapping {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral *model;
  };
  const Mapping *find(std::uint32_t address) const;
  // An access decoded: the model and what it says of the register there.
  struct Decoded {
    std::uint32_t address = 0;
    bool isWrite = false;
    const Mapping *mapping = nullptr;
    RegisterLookup info;
  };
  const Decoded &decode(std::uint32_t address, bool isWrite) {
    const Decoded &slot = decoded_[slotOf(address, isWrite)];
    if (slot.info.fixed && slot.address == address && slot.isWrite == isWrite) {
      return slot;
    }
    return decodeAfresh(address, isWrite);
  }
  const Decoded &decodeAfresh(std::uint32_t address, bool isWrite);
  static std::size_t slotOf(std::uint32_t address, bool isWrite) {
    return ((address >> 2U) * 2U + (isWrite ? 1U : 0U)) % kDecodedSlots;
  }
  // Whether the model takes the access: at a width the register list gives,
  // at once; otherwise after the diagnostic.
  bool admit(const RegisterLookup &info, std::uint32_t address, unsigned width, bool isWrite, std::uint32_t value) {
    return (info.widths & width) != 0 || !refuse(info, address, width, isWrite, value);
  }
  // Reports why the access is wrong; true if the model does not take it.
  bool refuse(const RegisterLookup &info, std::uint32_t address, unsigned width, bool isWrite, std::uint32_t value);
  // Whether anyone keeps or watches accesses in this direction.
  bool watched(bool isWrite) const {
    return recording_ || events_.wants(isWrite ? Signal::registerWrite : Signal::registerRead);
  }
  void record(const MmioAccess &access);

  Timeline &timeline_;
  Diagnostics &diag_;
  std::vector<Mapping> mappings_;
  mutable const Mapping *last_ = nullptr;  // the one find() found last
  // What the models said of the registers accessed last, by address and
  // direction, used again only where it cannot change (`fixed`): a polling
  // loop's accesses are decoded once.
  static constexpr std::size_t kDecodedSlots = 16;
  std::array<Decoded, kDecodedSlots> decoded_{};
  std::function<void()> beforeAccess_;
  const EventStream &events_;
  bool recording_ = false;
  std::uint64_t impureReads_ = 0;
  std::vector<MmioAccess> trace_;
};

}  // namespace sim
