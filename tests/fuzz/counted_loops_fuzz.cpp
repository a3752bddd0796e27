// Fuzzes the fast-forward: the input chooses a counted or polling loop (see
// support/counted_loops.h), which runs with skipping on and off; any
// difference between the two runs is a crash, with the program's listing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/counted_loops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static sim::Board board;
  loopgen::Choices choices(data, size);
  const loopgen::Program p = loopgen::generate(choices);
  const loopgen::Outcome on = loopgen::run(board, p, true);
  const loopgen::Outcome off = loopgen::run(board, p, false);
  const std::string diff = loopgen::differences(on, off);
  if (!diff.empty()) {
    std::fprintf(stderr, "skipping changed the run:\n%s%s", diff.c_str(), p.listing.c_str());
    std::abort();
  }
  return 0;
}
