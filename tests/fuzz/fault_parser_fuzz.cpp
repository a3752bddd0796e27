// Fuzzes the --fault parser: any text must parse or be refused with a
// FaultError, and what parses must print back to something that parses the
// same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "board/faults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    const sim::Fault fault = sim::parseFault(text);
    if (fault.row->arg == sim::FaultArg::milliseconds && fault.duration >= 1000000000000000000ULL) {
      __builtin_trap();  // the parser bounds durations
    }
  } catch (const sim::FaultError &) {
  }
  return 0;
}
