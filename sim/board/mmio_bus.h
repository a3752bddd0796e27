// Decodes peripheral addresses to the models, checks each access against
// the register list (is there a register, at this width, in this
// direction?) and keeps the register trace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/timeline.h"
#include "models/peripheral.h"

namespace sim {

struct MmioAccess {
  Picoseconds time;
  std::uint32_t address;
  std::uint32_t value;
  std::uint8_t width;  // bytes
  bool isWrite;
  const char *name;  // nullptr where the part has no register
};

class MmioBus {
 public:
  MmioBus(Timeline &timeline, Diagnostics &diagnostics) : timeline_(timeline), diag_(diagnostics) {}

  void map(std::uint32_t base, std::uint32_t size, Peripheral *model);

  // Accesses by the program: checked, diagnosed, traced, with the models'
  // side effects.
  std::uint32_t read(std::uint32_t address, unsigned width);
  void write(std::uint32_t address, unsigned width, std::uint32_t value);
  // The value a read would return, with none of that: no side effect, no
  // diagnostic, not traced (for a debugger). None where nothing is readable.
  std::optional<std::uint32_t> peek(std::uint32_t address);
  // Reads so far of registers whose read has side effects.
  std::uint64_t impureReads() const { return impureReads_; }

  // Called before each access, to bring the models up to the current time.
  void setBeforeAccess(std::function<void()> hook) { beforeAccess_ = std::move(hook); }

  // The register trace: kept in memory while recording is on, and handed to
  // the sink, if any, as each access happens.
  void setRecording(bool on) { recording_ = on; }
  bool tracing() const { return recording_ || static_cast<bool>(sink_); }
  const std::vector<MmioAccess> &trace() const { return trace_; }
  void clearTrace() { trace_.clear(); }
  void setTraceSink(std::function<void(const MmioAccess &)> sink) { sink_ = std::move(sink); }

 private:
  struct Mapping {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral *model;
  };
  const Mapping *find(std::uint32_t address) const;
  // The register's name for the trace (null where the part has none), and
  // in `serve` whether the model takes the access.
  const char *check(const Mapping *m, std::uint32_t address, unsigned width, bool isWrite, std::uint32_t value,
                    bool &serve);
  void record(const MmioAccess &access);

  Timeline &timeline_;
  Diagnostics &diag_;
  std::vector<Mapping> mappings_;
  std::function<void()> beforeAccess_;
  std::function<void(const MmioAccess &)> sink_;
  bool recording_ = false;
  std::uint64_t impureReads_ = 0;
  std::vector<MmioAccess> trace_;
};

}  // namespace sim
