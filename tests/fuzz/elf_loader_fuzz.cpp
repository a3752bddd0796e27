// Fuzzes the ELF loader: any byte string must either load or be refused
// with a LoadError, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/board_layout.h"
#include "elf/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  try {
    const sim::ElfImage image =
        sim::ElfImage::parse(file, {sim::lpc2148Board().memories.flash, sim::lpc2148Board().memories.ram});
    for (const sim::Segment &s : image.segments()) {
      // Whatever loads must lie inside the memories it was checked against.
      if (!s.bytes.empty() && !sim::lpc2148Board().memories.flash.contains(s.loadAddress, s.bytes.size()) &&
          !sim::lpc2148Board().memories.ram.contains(s.loadAddress, s.bytes.size())) {
        __builtin_trap();
      }
    }
    (void)image.symbolAt(0);
  } catch (const sim::LoadError &) {
  }
  return 0;
}
