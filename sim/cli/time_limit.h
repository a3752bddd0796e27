// The --time-limit argument, as both the run and the campaign take it: the
// session's parser, with its reason as a line to print.
#pragma once

#include <optional>
#include <string>

#include "core/timeline.h"

namespace sim::cli {

// Returns the one-line reason when `text` is not a time limit.
std::optional<std::string> parseTimeLimit(const std::string &text, Picoseconds &limit);

}  // namespace sim::cli
