// What the firmware did that the real board would not like: an access to a
// register nobody models, an access at a width the register list does not
// give, a bus action the controller's state table does not list, a PLL
// feed out of order. Reported with the virtual time; never fatal.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/event_stream.h"
#include "core/timeline.h"

namespace sim {

enum class DiagKind { unmodelled, width, protocol, config, power };
constexpr std::size_t kDiagKindCount = 5;

const char *diagKindName(DiagKind kind);

struct Diagnostic {
  Picoseconds time;
  DiagKind kind;
  std::string text;
};

// A program stuck in a loop that provokes a diagnostic would report it
// millions of times a second. The same diagnostic (kind and text) is kept
// and shown kShownEach times; after that, and once kMaxKept are kept, each
// report is only counted, so memory and output stay bounded whatever the
// program does. Each one kept goes to the event stream.
class Diagnostics {
 public:
  static constexpr std::size_t kShownEach = 3;
  static constexpr std::size_t kMaxKept = 1000;

  Diagnostics(const Timeline &timeline, const EventStream &events) : timeline_(timeline), events_(events) {}

  void report(DiagKind kind, std::string text);
  // While set, every report says it came of something a debugger did.
  void setByDebugger(bool on) { byDebugger_ = on; }
  // The diagnostics kept, in order.
  const std::vector<Diagnostic> &all() const { return all_; }
  // Every report, kept or folded.
  std::size_t count() const { return total_; }
  std::size_t count(DiagKind kind) const { return byKind_[static_cast<std::size_t>(kind)]; }
  // Reports counted but neither kept nor shown.
  std::size_t folded() const { return total_ - all_.size(); }
  void clear();

 private:
  const Timeline &timeline_;
  const EventStream &events_;
  std::vector<Diagnostic> all_;
  std::map<std::pair<DiagKind, std::string>, std::size_t> seen_;  // kept reports of each
  std::array<std::size_t, kDiagKindCount> byKind_{};
  std::size_t total_ = 0;
  bool byDebugger_ = false;
};

}  // namespace sim
