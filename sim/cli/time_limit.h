// The --time-limit argument, as both the run and the campaign take it.
#pragma once

#include <optional>
#include <string>

#include "core/timeline.h"

namespace sim::cli {

constexpr double kMaxTimeLimitSeconds = 1e6;

// Seconds as plain decimal digits with an optional fraction: no sign, no
// exponent, no hexadecimal, no "nan" or "inf". Returns the one-line reason
// when `text` is not one.
std::optional<std::string> parseTimeLimit(const std::string &text, Picoseconds &limit);

}  // namespace sim::cli
