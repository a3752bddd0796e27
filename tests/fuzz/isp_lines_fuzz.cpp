// Fuzzes the boot loader: any bytes a host may send must be answered or
// ignored, never a crash or a write outside the part's memories.
#include <cstddef>
#include <cstdint>
#include <string>

#include "board/board.h"
#include "isp/boot_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static sim::Board board;
  sim::IspBootLoader loader(board);
  // Past the synchronisation, so that the commands are reached.
  loader.receive("?Synchronized\r\n12000\r\nU 23130\r\n");
  (void)loader.receive(std::string_view(reinterpret_cast<const char *>(data), size));
  return 0;
}
