/*
 * Converts the session parser's ConfigError into a returned string; any other exception passes
 * through, and `limit` changes only when the parse succeeds.
 */
#include "cli/time_limit.h"

#include "session/session.h"

namespace sim::cli {

std::optional<std::string> parseTimeLimit(const std::string &text, Picoseconds &limit) {
  try {
    limit = sim::parseTimeLimit(text);
  } catch (const ConfigError &e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace sim::cli
