// Fuzzes the GDB server's packet handling: any bytes, framed or not, must
// get an answer or none, never a crash, whatever they do to the board.
// Packets that resume the target are left out (they would run it).
#include <cstddef>
#include <cstdint>
#include <string>

#include "board/board.h"
#include "debug/board_target.h"
#include "debug/gdb_server.h"
#include "debug/rsp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static sim::Board board;
  sim::BoardTarget target(board);
  sim::GdbServer server(target, [](const sim::StopInfo &) { return 0; });
  sim::rsp::Reader reader;
  reader.feed(std::string_view(reinterpret_cast<const char *>(data), size));
  while (auto item = reader.next()) {
    const std::string &p = item->payload;
    if (item->kind != sim::rsp::Reader::Item::Kind::packet || p.empty()) {
      continue;
    }
    const auto entry = sim::GdbServer::packetFor(p);
    if (entry && entry->resumes) {
      continue;
    }
    (void)sim::rsp::frame(server.handle(p).value_or(""));
  }
  return 0;
}
