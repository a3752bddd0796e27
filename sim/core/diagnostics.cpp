#include "core/diagnostics.h"

#include <algorithm>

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
  all_.push_back(Diagnostic{timeline_.now(), kind, std::move(text)});
  if (sink_) {
    sink_(all_.back());
  }
}

std::size_t Diagnostics::count(DiagKind kind) const {
  return static_cast<std::size_t>(
      std::count_if(all_.begin(), all_.end(), [kind](const Diagnostic &d) { return d.kind == kind; }));
}

}  // namespace sim
