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
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  (void)loader.receive(bytes);
  // The same bytes from the next host, after the line that ends the first
  // one's session.
  (void)loader.endSession(true);
  (void)loader.receive(bytes);
  return 0;
}
