// The GDB server's packet table over the board's debug target, without a
// connection: which packets are answered, and whether the target
// description numbers the registers as the register packets do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "board/board.h"
#include "debug/board_target.h"
#include "debug/gdb_server.h"
#include "debug/rsp.h"

namespace {

struct Server {
  sim::Board board;
  sim::BoardTarget target{board};
  sim::GdbServer server{target, [](const sim::StopInfo &) { return 0; }};
};

// The value of `name="..."` in an XML element; empty when there is none.
std::string attribute(const std::string &element, const std::string &name) {
  const std::size_t at = element.find(" " + name + "=\"");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t from = at + name.size() + 3;
  return element.substr(from, element.find('"', from) - from);
}

bool takes(const sim::GdbServer::PacketInfo &entry, const std::string &packet) {
  return entry.shape == sim::GdbServer::Shape::none ? packet == entry.prefix
                                                    : packet.compare(0, entry.prefix.size(), entry.prefix) == 0;
}

// Hunts a packet the table lists that falls through to "not supported", an
// exact packet taken with something after it, and a reply to a packet
// nothing serves (GDB would take it as served and wrongly).
TEST(GdbPackets, EveryPacketTheTableListsIsAnsweredAndNoOther) {
  Server s;
  const std::vector<sim::GdbServer::PacketInfo> table = sim::GdbServer::packets();
  std::vector<std::string> packets = {"",
                                      "qTStatus",
                                      "vMustReplyEmpty",
                                      "qCRC:0,4",
                                      "Qfoo",
                                      "vKill;1",
                                      "!",
                                      "x",
                                      "qXfer:memory-map:read::0,10",
                                      "qXfer:features:read"};
  for (const auto &entry : table) {
    const std::string prefix(entry.prefix);
    for (const std::string &p : {prefix, prefix + "x", prefix + "0", prefix.substr(0, prefix.size() - 1)}) {
      packets.push_back(p);
    }
  }
  for (const std::string &packet : packets) {
    bool known = false;
    bool resumes = false;
    for (const auto &entry : table) {
      if (takes(entry, packet)) {
        known = true;
        resumes = resumes || entry.resumes;
      }
    }
    EXPECT_EQ(sim::GdbServer::packetFor(packet).has_value(), known) << "'" << packet << "'";
    if (resumes) {
      continue;  // it would run the board; the sessions over a socket cover those
    }
    const std::optional<std::string> reply = s.server.handle(packet);
    if (known) {
      EXPECT_NE(reply, std::optional<std::string>("")) << "'" << packet << "' is in the table";
    } else {
      EXPECT_EQ(reply, std::optional<std::string>("")) << "'" << packet << "' is not in the table";
    }
  }
}

// Hunts a register numbered one way in the target description and another
// in `p`/`P`, or placed elsewhere in `g` than the description lists it.
TEST(GdbPackets, TheTargetDescriptionNumbersTheRegistersAsTheRegisterPacketsDo) {
  Server s;
  std::string xml;
  for (bool done = false; !done;) {  // in small parts: the paging is part of what GDB reads
    const std::string part =
        *s.server.handle(fmt::format("qXfer:features:read:target.xml:{:x},{:x}", xml.size(), 0x40));
    ASSERT_FALSE(part.empty());
    ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
    done = part[0] == 'l';
    xml += part.substr(1);
  }
  std::vector<std::pair<std::string, std::uint32_t>> registers;  // name, number, in the order listed
  for (std::size_t at = xml.find("<reg "); at != std::string::npos; at = xml.find("<reg ", at + 1)) {
    const std::string element = xml.substr(at, xml.find("/>", at) - at);
    const std::uint32_t next = registers.empty() ? 0 : registers.back().second + 1;
    const std::string regnum = attribute(element, "regnum");
    registers.emplace_back(attribute(element, "name"), regnum.empty() ? next : std::stoul(regnum));
  }
  ASSERT_EQ(registers.size(), sim::DebugTarget::kRegisterCount) << xml;

  // Values the packets must carry, each distinct; CPSR a mode the core has.
  std::string all;
  for (std::size_t i = 0; i < registers.size(); ++i) {
    all += sim::rsp::wordToHex(
        registers[i].first == "cpsr" ? 0xD3U : 0x10203040U + 0x04040404U * static_cast<std::uint32_t>(i));
  }
  ASSERT_EQ(s.server.handle("G" + all), std::optional<std::string>("OK"));
  ASSERT_EQ(s.server.handle("g"), std::optional<std::string>(all));
  for (std::size_t i = 0; i < registers.size(); ++i) {
    const auto &[name, number] = registers[i];
    EXPECT_EQ(s.server.handle(fmt::format("p{:x}", number)), std::optional<std::string>(all.substr(8 * i, 8))) << name;
    const std::string value =
        sim::rsp::wordToHex(name == "cpsr" ? 0xD1U : 0xA0B0C0D0U + 4 * static_cast<std::uint32_t>(i));
    ASSERT_EQ(s.server.handle(fmt::format("P{:x}={}", number, value)), std::optional<std::string>("OK")) << name;
    EXPECT_EQ(s.server.handle("g")->substr(8 * i, 8), value) << name;
  }
}

}  // namespace
