#include "cli/time_limit.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace sim::cli {

std::optional<std::string> parseTimeLimit(const std::string &text, Picoseconds &limit) {
  const bool decimal = !text.empty() && text.size() <= 24 &&
                       text.find_first_not_of("0123456789.") == std::string::npos &&
                       text.find('.') == text.rfind('.') && text != ".";
  if (!decimal) {
    return fmt::format("--time-limit: '{}' is not a number of seconds (digits, with a decimal point if need be)", text);
  }
  const double seconds = std::strtod(text.c_str(), nullptr);
  if (!(seconds > 0) || seconds > kMaxTimeLimitSeconds) {
    return fmt::format("--time-limit: {} s is out of range: it must be more than 0 and at most {} s", text,
                       kMaxTimeLimitSeconds);
  }
  limit = static_cast<Picoseconds>(std::llround(seconds * static_cast<double>(kPsPerSecond)));
  if (limit == 0) {
    return fmt::format("--time-limit: {} s is below the 1 ps resolution", text);
  }
  return std::nullopt;
}

}  // namespace sim::cli
