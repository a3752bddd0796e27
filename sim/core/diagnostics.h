// What the firmware did that the real board would not like: an access to a
// register nobody models, an access at a width the register list does not
// give, a bus action the controller's state table does not list, a PLL
// feed out of order. Reported with the virtual time; never fatal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/timeline.h"

namespace sim {

enum class DiagKind { unmodelled, width, protocol, config, power };

const char *diagKindName(DiagKind kind);

struct Diagnostic {
  Picoseconds time;
  DiagKind kind;
  std::string text;
};

class Diagnostics {
 public:
  explicit Diagnostics(const Timeline &timeline) : timeline_(timeline) {}

  void report(DiagKind kind, std::string text);
  const std::vector<Diagnostic> &all() const { return all_; }
  std::size_t count() const { return all_.size(); }
  std::size_t count(DiagKind kind) const;
  void clear() { all_.clear(); }

  // Called for each new diagnostic (the command line prints them).
  void setSink(std::function<void(const Diagnostic &)> sink) { sink_ = std::move(sink); }

 private:
  const Timeline &timeline_;
  std::vector<Diagnostic> all_;
  std::function<void(const Diagnostic &)> sink_;
};

}  // namespace sim
