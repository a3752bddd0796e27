// Whole numbers as a user types them, the same in every option, fault
// argument and monitor command: decimal digits, or 0x and hex digits.
// Leading zeros are decimal: "03333" is 3333, never an octal 1755, since
// that is what someone who types a port or an address with a zero in front
// means.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace sim {

// None for anything else (a sign, a space, no digits, an "0x" alone) and for
// a number above `max`.
std::optional<std::uint64_t> parseNumber(std::string_view text,
                                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace sim
