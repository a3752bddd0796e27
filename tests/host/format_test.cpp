// The console formatter on the host, with U0Write captured: what goes out
// for each conversion and for the awkward corners of the format language.
#include <gtest/gtest.h>

#include <ostream>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "console/format.h"

namespace {
std::string sent;
}  // namespace

void U0Write(char data) {
  sent.push_back(data);
}

namespace {

using namespace std::string_literals;

struct Case {
  const char *name;
  void (*emit)();
  std::string expected;
};

// Test names say what the case is; gtest need not dump its bytes.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

const Case kCases[] = {
    {"empty format writes nothing", [] { console::printf(""); }, ""},
    {"plain text", [] { console::printf("abc"); }, "abc"},
    {"lone percent at the end stops there", [] { console::printf("ab%"); }, "ab"},
    {"doubled percent writes one", [] { console::printf("100%%"); }, "100%"},
    {"width digit is written and takes no argument", [] { console::printf("%5d|%d", 7); }, "5d|7"},
    {"unknown conversion writes the character", [] { console::printf("%x%q"); }, "xq"},
    {"line feed in the format becomes CR LF", [] { console::printf("a\nb"); }, "a\r\nb"},
    {"line feed through %s goes out alone", [] { console::printf("%s", "a\nb"); }, "a\nb"},
    {"percent before a line feed sends it alone", [] { console::printf("x%\ny"); }, "x\ny"},
    {"%c of 0 sends a zero byte", [] { console::printf("[%c]", 0); }, "[\0]"s},
    {"%c sends the low 8 bits", [] { console::printf("%c", 0x141); }, "A"},
    {"%u of 0", [] { console::printf("%u", 0U); }, "0"},
    {"%u of the largest unsigned", [] { console::printf("%u", 4294967295U); }, "4294967295"},
    {"%u of a round number keeps its zeros", [] { console::printf("%u", 1000000000U); }, "1000000000"},
    {"%d of -5", [] { console::printf("%d", -5); }, "-5"},
    {"%d of the smallest int", [] { console::printf("%d", INT_MIN); }, "-2147483648"},
    {"%d of the largest int", [] { console::printf("%d", INT_MAX); }, "2147483647"},
    {"%i is %d", [] { console::printf("%i %i", -5, 42); }, "-5 42"},
    {"%s writes the string without its terminator", [] { console::printf("<%s>", "hi"); }, "<hi>"},
    {"conversions take arguments in order", [] { console::printf("%c%u%s%d", 'a', 12U, "b", -3); }, "a12b-3"},
    {"the failure report",
     [] { console::printf("Failed for status code: %i(decimal), got status code: %i(decimal)\n", 24, 32); },
     "Failed for status code: 24(decimal), got status code: 32(decimal)\r\n"},
};

class FormatTest : public ::testing::TestWithParam<Case> {};

TEST_P(FormatTest, SendsExactlyTheseBytes) {
  sent.clear();
  GetParam().emit();
  EXPECT_EQ(sent, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTest, ::testing::ValuesIn(kCases), [](const auto &info) {
  std::string name;
  for (const char c : std::string(info.param.name)) {
    name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  }
  return name;
});

TEST(FormatWriters, SWUIntAndSWIntWriteDecimalsWithoutPadding) {
  sent.clear();
  console::SWUInt(7);
  console::SWUInt(10);
  console::SWUInt(123456789);
  console::SWInt(-1);
  console::SWInt(0);
  EXPECT_EQ(sent, "710123456789-10");
}

// The digits come from a division by ten without a divide: on generated
// values (every one near a power of ten or a multiple of ten at the top of
// the range, and a spread between) they must be the library's.
TEST(FormatWriters, SWUIntMatchesTheLibraryOnGeneratedValues) {
  std::vector<unsigned int> values;
  for (unsigned int power = 1; power <= 1000000000U; power *= 10) {
    for (unsigned int d = 0; d < 40; ++d) {
      values.push_back(power - 20 + d);
    }
  }
  for (unsigned int d = 0; d < 4000; ++d) {
    values.push_back(UINT_MAX - d);
    values.push_back(d);
  }
  std::mt19937 random(10);
  for (int i = 0; i < 200000; ++i) {
    values.push_back(static_cast<unsigned int>(random()));
  }
  std::size_t wrong = 0;
  for (const unsigned int v : values) {
    sent.clear();
    console::SWUInt(v);
    if (sent != std::to_string(v) && ++wrong <= 5) {
      ADD_FAILURE() << v << " written as " << sent;
    }
  }
  EXPECT_EQ(wrong, 0U);
  sent.clear();
  console::SWInt(INT_MIN);
  EXPECT_EQ(sent, "-2147483648");
}

}  // namespace
