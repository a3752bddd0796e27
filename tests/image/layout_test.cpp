// The built images themselves (ARM and Thumb builds, which keep the same
// rules): the vector table word for word, the handlers, the memory layout of
// data, heap and stacks, and no library code linked in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board_layout.h"
#include "elf/elf_image.h"
#include "support/firmware.h"

namespace {

std::vector<std::uint8_t> readFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t word(const std::vector<std::uint8_t> &bin, std::uint32_t offset) {
  std::uint32_t w = 0;
  std::memcpy(&w, bin.data() + offset, 4);
  return w;
}

struct ImageTest : ::testing::TestWithParam<simtest::Image> {
  std::vector<std::uint8_t> bin = readFile(GetParam().bin);
  sim::ElfImage elf =
      sim::ElfImage::load(GetParam().elf, {sim::lpc2148Board().memories.flash, sim::lpc2148Board().memories.ram});
  std::uint32_t sym(const char *name) {
    const auto a = elf.address(name);
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(0);
  }
};

TEST_P(ImageTest, VectorTableWordForWord) {
  ASSERT_GE(bin.size(), 0x40U);
  const std::uint32_t instructions[8] = {0xE59FF018, 0xE59FF018, 0xE59FF018, 0xE59FF018,
                                         0xE59FF018, 0xE1A00000, 0xE51FFFF0, 0xE59FF018};
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(word(bin, i * 4), instructions[i]) << "vector at 0x" << std::hex << i * 4;
  }
  const char *targets[8] = {"Reset_Handler", "Undef_Handler", "SWI_Handler", "PAbt_Handler",
                            "DAbt_Handler",  nullptr,         "IRQ_Handler", "FIQ_Handler"};
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t expected = targets[i] != nullptr ? sym(targets[i]) : 0;
    EXPECT_EQ(word(bin, 0x20 + i * 4), expected) << "address word at 0x" << std::hex << 0x20 + i * 4;
  }
}

TEST_P(ImageTest, EveryHandlerIsABranchToItself) {
  for (const char *name :
       {"Undef_Handler", "SWI_Handler", "PAbt_Handler", "DAbt_Handler", "IRQ_Handler", "FIQ_Handler"}) {
    const std::uint32_t address = sym(name);
    ASSERT_LT(address + 4, bin.size());
    EXPECT_EQ(word(bin, address), 0xEAFFFFFEU) << name;
    EXPECT_EQ(elf.find(name)->size, 4U) << name;
  }
}

TEST_P(ImageTest, StacksAndHeapAsLaidOut) {
  const std::pair<const char *, std::uint32_t> sizes[] = {
      {"UND_Stack_Size", 0}, {"ABT_Stack_Size", 0},    {"FIQ_Stack_Size", 0}, {"IRQ_Stack_Size", 128},
      {"SVC_Stack_Size", 8}, {"USR_Stack_Size", 1024}, {"Heap_Size", 0}};
  for (const auto &[name, size] : sizes) {
    EXPECT_EQ(sym(name), size) << name;
  }
  const std::uint32_t stackMem = sym("Stack_Mem");
  const std::uint32_t stackTop = sym("Stack_Top");
  EXPECT_EQ(stackTop - stackMem, 1160U);
  EXPECT_EQ(stackMem % 8, 0U);
  EXPECT_EQ(sym("__data_end") - sym("__data_start"), 4U) << "initialised data is I2CSlaveAddr, word-aligned";
  EXPECT_EQ(sym("Heap_Mem"), stackMem) << "the heap is empty and sits right below the stacks";
  EXPECT_EQ(sym("__ram_used_end"), stackTop) << "STACK ends the RAM in use";
  EXPECT_LE(stackTop, sim::lpc2148Board().memories.ram.base + sim::lpc2148Board().memories.ram.size);
}

TEST_P(ImageTest, I2CSlaveAddrIsInitialisedDataAtTheStartOfRam) {
  const std::uint32_t address = sym("I2CSlaveAddr");
  EXPECT_EQ(address, 0x40000000U);
  EXPECT_GE(address, sym("__data_start"));
  EXPECT_LT(address, sym("__data_end"));
  const std::uint32_t load = sym("__data_load") + (address - sym("__data_start"));
  ASSERT_LT(load, bin.size());
  EXPECT_EQ(bin[load], 0xA0) << "its initial value travels in flash";
}

// The image is the project's own code only: no formatter, no allocator, and
// none of the C library's or the compiler's general routines (division, block
// copy and fill), which a `%` or an initialised local array pulls in quietly
// and which cost more flash than the whole formatter.
TEST_P(ImageTest, NoLibraryCodeIsLinked) {
  std::ifstream in(GetParam().map);
  ASSERT_TRUE(in) << GetParam().map;
  std::string line;
  while (std::getline(in, line)) {
    // Archive members show as ".../libc.a(lib_a-NAME.o)" or ".../libgcc.a(NAME.o)".
    EXPECT_EQ(line.find(".a("), std::string::npos) << line;
    EXPECT_EQ(line.find("_printf_r"), std::string::npos) << line;
  }
}

// Where the C++ code runs in Thumb state, the symbols say so and the
// start-up code reaches it by interworking.
TEST_P(ImageTest, CodeStateAsBuilt) {
  const bool thumb = std::string(GetParam().name) == "thumb";
  for (const char *name : {"main", "initClocks", "I2C0WriteEEPROM", "console::printf"}) {
    ASSERT_NE(elf.find(name), nullptr) << name;
    EXPECT_EQ(elf.find(name)->isThumb, thumb) << name;
    EXPECT_EQ(elf.find(name)->address % 2, 0U) << name << ": the state bit is not part of the address";
  }
  for (const char *name : {"Reset_Handler", "__main", "Undef_Handler"}) {
    EXPECT_FALSE(elf.find(name)->isThumb) << name << " stays ARM";
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageTest, ::testing::ValuesIn(simtest::kImages),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
