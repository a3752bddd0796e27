// Numbers as users type them: the one parser behind options, fault
// arguments and monitor commands. The fault it hunts is a number read in
// another base than the one typed (a leading zero taken for octal) or one
// that wraps instead of being refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/numbers.h"

namespace {

TEST(Numbers, DecimalLeadingZerosAndHexAreReadAsTyped) {
  constexpr std::uint64_t kAny = ~0ULL;
  const struct {
    const char *text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", kAny, 0},
      {"03333", kAny, 3333},  // not octal 1755
      {"010", kAny, 10},
      {"0x10", kAny, 16},
      {"0X1f", kAny, 31},
      {"0x0010", kAny, 16},
      {"18446744073709551615", kAny, kAny},
      {"0xFFFFFFFFFFFFFFFF", kAny, kAny},
      {"18446744073709551616", kAny, std::nullopt},  // wraps to 0 unchecked
      {"0x10000000000000000", kAny, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"0x10000", 65535, std::nullopt},
      {"", kAny, std::nullopt},
      {"0x", kAny, std::nullopt},
      {"x10", kAny, std::nullopt},
      {"-1", kAny, std::nullopt},
      {"+1", kAny, std::nullopt},
      {" 1", kAny, std::nullopt},
      {"1 ", kAny, std::nullopt},
      {"1e3", kAny, std::nullopt},
      {"0b101", kAny, std::nullopt},
      {"12ab", kAny, std::nullopt},
      {"0x1g", kAny, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::parseNumber(c.text, c.max), c.value) << "'" << c.text << "' max " << c.max;
  }
}

// Generated numbers, written the ways a user may write them, against the
// value they were written from.
TEST(Numbers, EveryWayOfWritingANumberGivesItBack) {
  std::mt19937_64 random(18);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t value = random() >> (random() % 64);
    const std::string zeros(random() % 4, '0');
    const std::uint64_t max = (random() & 1) != 0 ? ~0ULL : random() >> (random() % 64);
    const std::optional<std::uint64_t> expected = value <= max ? std::optional<std::uint64_t>(value) : std::nullopt;
    for (const std::string &text :
         {zeros + fmt::format("{}", value), "0x" + zeros + fmt::format("{:x}", value), fmt::format("0X{:X}", value)}) {
      ASSERT_EQ(sim::parseNumber(text, max), expected) << text << " max " << max;
    }
  }
}

}  // namespace
