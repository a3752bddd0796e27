// Fuzzes the ELF loader: any byte string must either load or be refused
// with a LoadError, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "elf/elf_image.h"
#include "engine/cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  try {
    const sim::ElfImage image = sim::ElfImage::parse(file, {sim::Cpu::kFlash, sim::Cpu::kRam});
    for (const sim::Segment &s : image.segments()) {
      // Whatever loads must lie inside the memories it was checked against.
      if (!s.bytes.empty() && !sim::Cpu::kFlash.contains(s.loadAddress, s.bytes.size()) &&
          !sim::Cpu::kRam.contains(s.loadAddress, s.bytes.size())) {
        __builtin_trap();
      }
    }
    (void)image.symbolAt(0);
  } catch (const sim::LoadError &) {
  }
  return 0;
}
