/*
 * Counts every report first, then stores and emits only those under both limits, so the totals
 * stay right when a report is folded.
 */
#include "core/diagnostics.h"

namespace sim {

const char *diagKindName(DiagKind kind) {
  switch (kind) {
    case DiagKind::unmodelled:
      return "unmodelled";
    case DiagKind::width:
      return "width";
    case DiagKind::protocol:
      return "protocol";
    case DiagKind::config:
      return "config";
    case DiagKind::power:
      return "power";
  }
  return "?";
}

void Diagnostics::report(DiagKind kind, std::string text) {
  if (byDebugger_) {
    text += " (by the debugger)";
  }
  ++total_;
  ++byKind_[static_cast<std::size_t>(kind)];
  if (all_.size() >= kMaxKept) {
    return;
  }
  // The key copies the text, suffix included, so a debugger's report folds apart from the
  // program's.
  std::size_t &shown = seen_[{kind, text}];
  if (shown >= kShownEach) {
    return;
  }
  ++shown;
  all_.push_back(Diagnostic{timeline_.now(), kind, std::move(text)});
  BoardEvent e;
  e.time = all_.back().time;
  e.signal = Signal::diagnostic;
  e.value = static_cast<std::uint32_t>(kind);
  // Points into `all_`, which a later push_back may move: subscribers must copy the text to keep
  // it.
  e.text = &all_.back().text;
  events_.emit(e);
}

void Diagnostics::clear() {
  all_.clear();
  seen_.clear();
  byKind_.fill(0);
  total_ = 0;
}

}  // namespace sim
