// boardsim --gdb with the debugger users have: a scripted gdb-multiarch
// session against the real image, and a raw client that sends what no
// debugger should.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "debug/rsp.h"
#include "support/firmware.h"
#include "support/process.h"

namespace {

using simtest::Background;
using simtest::lastLine;
using simtest::quote;
using simtest::readText;
using simtest::TempDir;

constexpr const char *kWaiting = "boardsim: waiting for GDB on 127.0.0.1:";

// The port boardsim printed, once it is listening.
int waitForPort(const Background &sim) {
  const std::string port = sim.errAfter(kWaiting);
  return port.empty() ? -1 : std::stoi(port);
}

// The same run without a debugger.
simtest::Outcome plainRun(const std::string &image = FIRMWARE_ELF) {
  TempDir dir;
  return simtest::runBoardsim({"--console", "raw", image}, dir);
}

// Runs a gdb-multiarch script on `image`; returns what GDB printed.
std::string runGdb(const TempDir &dir, const std::string &image, const std::string &script) {
  std::ofstream(dir / "session.gdb") << script;
  const std::string command = "timeout 120 gdb-multiarch -batch -nx -x " + quote((dir / "session.gdb").string()) + " " +
                              quote(image) + " >" + quote((dir / "gdb.out").string()) + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return readText(dir / "gdb.out");
}

// The optimised image and the debug build of the same sources: a debugger
// sees both the same way.
class GdbSession : public ::testing::TestWithParam<const char *> {};

TEST_P(GdbSession, AScriptedSessionSeesTheFirmwareAsItRuns) {
  const std::string image = GetParam();
  TempDir dir;
  Background sim({"--gdb", "0", "--console", "raw", image}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  EXPECT_EQ(readText(dir / "stdout"), "") << "nothing runs before the debugger says so";

  const std::string script = fmt::format(
      "set pagination off\n"
      "set confirm off\n"
      "target remote 127.0.0.1:{}\n"
      "break I2C0WriteEEPROM\n"
      "continue\n"
      "info args\n"
      "bt\n"
      "x/1xw 0xE01FC088\n"  // PLL0STAT: locked and connected by now
      "x/1xb 0xE000C014\n"  // U0LSR
      "monitor time\n"
      "stepi\n"
      "print/x $pc\n"
      "next\n"
      "x/1xb 0xE001C004\n"  // I2C0STAT
      "x/1xw 0xE000C004\n"  // U0IER: not modelled, which a program's read would say
      "up\n"
      "watch -l bufferRead[0]\n"
      "delete 1\n"
      "continue\n"
      "up\n"
      "print bufferRead[0]\n"
      "delete\n"
      "continue\n"
      "monitor time\n",
      port);
  const std::string gdb = runGdb(dir, image, script);
  const simtest::Outcome done = sim.wait();

  EXPECT_NE(gdb.find("Breakpoint 1, I2C0WriteEEPROM ("), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("startDataAddress = 0\n"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("length = 30\n"), std::string::npos) << gdb;
  const std::size_t frame1 = gdb.find("\n#1  0x");
  EXPECT_NE(frame1, std::string::npos) << gdb;
  EXPECT_EQ(gdb.find(" in main () at ", frame1), gdb.find(" in ", frame1)) << "the caller is main\n" << gdb;

  // The time at the breakpoint is the library's at the same symbol.
  auto board = simtest::loadedBoard(image.c_str());
  const sim::StopInfo at = board->runTo("I2C0WriteEEPROM");
  const std::string atBreakpoint =
      fmt::format("virtual time {} s, {} instructions\n", sim::formatSeconds(at.time), at.instructions);
  const std::size_t first = gdb.find(atBreakpoint);
  EXPECT_NE(first, std::string::npos) << atBreakpoint << gdb;
  EXPECT_NE(gdb.find(fmt::format("$1 = 0x{:x}\n", at.pc + 4)), std::string::npos) << "stepi: one instruction\n" << gdb;
  EXPECT_NE(gdb.find("0xe001c004:\t0x"), std::string::npos) << gdb;
  // Peeked registers: the values the board holds at the breakpoint, as
  // wide as GDB asked.
  const struct {
    std::uint32_t address;
    unsigned bytes;
  } peeks[] = {{0xE01FC088, 4}, {0xE000C014, 1}};
  for (const auto &peek : peeks) {
    const std::optional<std::uint32_t> value = board->peekRegister(peek.address);
    ASSERT_TRUE(value.has_value());
    const std::uint32_t shown = peek.bytes == 4 ? *value : *value & ((1U << (8 * peek.bytes)) - 1);
    EXPECT_NE(gdb.find(fmt::format("0x{:08x}:\t0x{:0{}x}\n", peek.address, shown, 2 * peek.bytes)), std::string::npos)
        << fmt::format("0x{:08x} holds 0x{:x}\n", peek.address, *value) << gdb;
  }

  // The watchpoint: the byte the read routine stores, seen as GDB sees a
  // watched write: the old and the new value, in the routine that wrote.
  EXPECT_NE(gdb.find("Hardware watchpoint 2: -location bufferRead[0]\n\nOld value = 0 '\\000'\nNew value = 72 "
                     "'H'\nI2C0ReadEEPROM ("),
            std::string::npos)
      << gdb;
  EXPECT_NE(gdb.find("$2 = 72 'H'"), std::string::npos) << gdb;

  // To the end: the console and the summary are those of a run without
  // GDB, the second monitor time says the same time, and no access GDB
  // made raised a diagnostic.
  const simtest::Outcome plain = plainRun(image);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, plain.out);
  EXPECT_EQ(lastLine(done.err), lastLine(plain.err));
  EXPECT_NE(lastLine(done.err).find("; 0 diagnostics"), std::string::npos) << done.err;
  // The summary's "virtual time T s; N instructions", as monitor time says it.
  const std::string summary = lastLine(plain.err);
  const std::size_t from = summary.find("virtual time ");
  ASSERT_NE(from, std::string::npos) << plain.err;
  std::string figures = summary.substr(from, summary.find(" instructions", from) - from);
  figures.replace(figures.find(" s; "), 4, " s, ");
  EXPECT_NE(gdb.find(figures + " instructions\n", first + 1), std::string::npos) << figures << "\n" << gdb;
}

INSTANTIATE_TEST_SUITE_P(Images, GdbSession, ::testing::Values(FIRMWARE_ELF, FIRMWARE_DEBUG_ELF),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param) == FIRMWARE_ELF ? "optimised" : "debug";
                         });

// What the debug build is for: every local of the routine has its value,
// and `next` goes down the routine a line at a time, never back to a line
// it left (as it does in the optimised image, where the code of one line is
// spread among others).
TEST(Gdb, TheDebugImageShowsEveryLocalAndStepsLineByLine) {
  TempDir dir;
  Background sim({"--gdb", "0", "--console", "raw", FIRMWARE_DEBUG_ELF}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  constexpr int kNexts = 8;  // from the loop's head into the polling loop
  std::string script = fmt::format(
      "set pagination off\n"
      "set confirm off\n"
      "target remote 127.0.0.1:{}\n"
      "break I2C0WriteEEPROM\n"
      "continue\n"
      "info locals\n",
      port);
  for (int i = 0; i < kNexts; ++i) {
    script += "next\n";
  }
  script += "info locals\nkill\n";
  const std::string gdb = runGdb(dir, FIRMWARE_DEBUG_ELF, script);
  sim.wait();

  EXPECT_EQ(gdb.find("<optimized out>"), std::string::npos) << gdb;
  for (const char *local : {"count = ", "answered = ", "i = "}) {
    EXPECT_NE(gdb.find(std::string("\n") + local), std::string::npos) << local << "\n" << gdb;
  }
  // After the breakpoint's own line, each `next` prints "LINE\tsource".
  std::vector<int> lines;
  std::istringstream in(gdb.substr(gdb.find("Breakpoint 1, I2C0WriteEEPROM (")));
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && tab > 0 && line.find_first_not_of("0123456789") == tab) {
      lines.push_back(std::stoi(line.substr(0, tab)));
    }
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kNexts + 1)) << gdb;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GT(lines[i], lines[i - 1]) << "next went back to line " << lines[i] << "\n" << gdb;
  }
  EXPECT_NE(gdb.find("count = 0\n"), std::string::npos) << "still the first byte\n" << gdb;
}

// The listener is on the loopback interface only: in the kernel's own
// table, its local address is 127.0.0.1.
TEST(Gdb, ListensOnLoopbackOnly) {
  TempDir dir;
  Background sim({"--gdb", "0", FIRMWARE_ELF}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  const std::string table = readText("/proc/net/tcp") + readText("/proc/net/tcp6");
  std::vector<std::string> listeners;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == fmt::format(":{:04X}", port)) {
      listeners.push_back(local);
    }
  }
  EXPECT_EQ(listeners, std::vector<std::string>{fmt::format("0100007F:{:04X}", port)}) << table;
}

// A client that sends bytes, and reads until an answer is whole.
class RawClient {
 public:
  // A small `receiveBuffer` makes a client that does not read fill up soon.
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  static std::string packet(const std::string &payload) {
    unsigned sum = 0;
    for (const char c : payload) {
      sum += static_cast<unsigned char>(c);
    }
    return fmt::format("${}#{:02x}", payload, sum & 0xFFU);
  }

  // Sends what the socket takes at once; false if it took none of it.
  bool trySend(const std::string &bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
  }

  // Sends `bytes`; returns what came back once it ends in `-` or in a
  // whole packet (or `silenceMs` passed without a byte).
  std::string exchange(const std::string &bytes, int silenceMs = 2000) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // After a `-`, a moment more for what may follow it.
      const bool nak = !got.empty() && got.back() == '-';
      if (::poll(&p, 1, nak ? 200 : silenceMs) <= 0) {
        return nak ? got : got + "<silence>";
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return got + "<closed>";
      }
      got.append(buffer, static_cast<std::size_t>(n));
      const std::size_t hash = got.rfind('#');
      const bool wholePacket =
          got.find('$') != std::string::npos && hash != std::string::npos && hash + 3 == got.size();
      if (wholePacket) {
        return got;
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(Gdb, AMalformedPacketGetsAnErrorAndTheServerGoesOn) {
  TempDir dir;
  Background sim({"--gdb", "0", "--trace", "mmio", FIRMWARE_ELF}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string e01 = "+" + RawClient::packet("E01");
  const std::string empty = "+" + RawClient::packet("");
  const struct {
    const char *what;
    std::string sent;
    std::string reply;
  } cases[] = {
      {"bad checksum", "$g#00", "-"},
      {"no #, then a good packet", "$g" + RawClient::packet("?"), "-+" + RawClient::packet("T05thread:1;")},
      {"no checksum digits", "$g#x", "-"},
      {"oversized", "$" + std::string(20000, 'a') + "#00", e01},
      {"unknown command", RawClient::packet("vNoSuchThing"), empty},
      {"unknown breakpoint type", RawClient::packet("Z9,0,4"), empty},
      {"bad hex in m", RawClient::packet("mXYZ,4"), e01},
      {"bad hex in M data", RawClient::packet("M40000000,1:zz"), e01},
      {"M length and data differ", RawClient::packet("M40000000,2:00"), e01},
      {"register out of range", RawClient::packet("p40"), e01},
      {"register write out of range", RawClient::packet("P11=00000000"), e01},
      {"G too short", RawClient::packet("G00"), e01},
      {"memory outside every region", RawClient::packet("m10000000,4"), e01},
      {"write outside every region", RawClient::packet("M10000000,1:00"), e01},
      {"peripheral write of 3 bytes", RawClient::packet("ME000C000,3:000000"), e01},
      {"watchpoint on a register", RawClient::packet("Z2,e001c004,1"), e01},
      {"monitor command in bad hex", RawClient::packet("qRcmd,7"), e01},
      {"unknown feature file", RawClient::packet("qXfer:features:read:other.xml:0,100"),
       "+" + RawClient::packet("E00")},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(client.exchange(c.sent), c.reply) << c.what;
  }
  // Still serving: registers, memory, and a run paused by the interrupt
  // byte.
  EXPECT_EQ(client.exchange(RawClient::packet("m0,4")), "+" + RawClient::packet("18f09fe5"));
  EXPECT_EQ(client.exchange(RawClient::packet("c") + "\x03"), "+" + RawClient::packet("T02thread:1;"));
  const auto hex = [](const std::string &text) {
    std::string out;
    for (const char c : text) {
      out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return out;
  };
  EXPECT_EQ(client.exchange(RawClient::packet("qRcmd," + hex("eeprom 0x1FFE 2"))),
            "+" + RawClient::packet(hex("0x1FFE: FF FF\n")));
  EXPECT_EQ(client.exchange(RawClient::packet("qRcmd," + hex("eeprom 8191 2"))),
            "+" + RawClient::packet(hex("eeprom ADDR LEN: a range inside the 8192 bytes of the EEPROM\n")));
  EXPECT_EQ(client.exchange(RawClient::packet("ME000C000,1:41")), "+" + RawClient::packet("OK")) << "U0THR";
  EXPECT_EQ(client.exchange(RawClient::packet("ME000C014,1:00")), "+" + RawClient::packet("OK")) << "U0LSR";
  EXPECT_EQ(client.exchange(RawClient::packet("qRcmd," + hex("reset"))),
            "+" + RawClient::packet(hex("the board is at its power-on reset\n")));
  EXPECT_EQ(client.exchange(RawClient::packet("p0f")), "+" + RawClient::packet("00000000")) << "pc after the reset";
  // A client that goes away ends the run where it stopped, with the
  // summary.
  client.close();
  const simtest::Outcome done = sim.wait();
  EXPECT_EQ(done.status, 7) << done.err;
  EXPECT_NE(done.err.find("boardsim: ended by the debugger at"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find(" W U0THR 8 0x41 (by the debugger)\n"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("no register there (U0LSR is read-only) (by the debugger)\n"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find(" R "), std::string::npos) << "GDB's reads are peeks, not traced";
}

}  // namespace

namespace {

// A client that detaches with a breakpoint still set: the board runs free
// to its usual end.
TEST(Gdb, ADetachedBoardRunsToItsEnd) {
  TempDir dir;
  Background sim({"--gdb", "0", "--console", "raw", FIRMWARE_ELF}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  auto board = simtest::loadedBoard();
  const std::uint32_t at = board->symbol("U0Write");  // called for every character
  EXPECT_EQ(client.exchange(RawClient::packet(fmt::format("Z0,{:x},4", at))), "+" + RawClient::packet("OK"));
  EXPECT_EQ(client.exchange(RawClient::packet("c")), "+" + RawClient::packet("T05thread:1;"));
  const std::string pc = fmt::format("{:02x}{:02x}{:02x}{:02x}", at & 0xFFU, (at >> 8) & 0xFFU, (at >> 16) & 0xFFU,
                                     at >> 24);  // as the core stores it
  EXPECT_EQ(client.exchange(RawClient::packet("pf")), "+" + RawClient::packet(pc)) << "at the breakpoint";
  EXPECT_EQ(client.exchange(RawClient::packet("D")), "+" + RawClient::packet("OK"));
  client.close();
  const simtest::Outcome done = sim.wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("Done!"), std::string::npos);
  EXPECT_EQ(lastLine(done.err), lastLine(plainRun().err));
}

// Binary data in `X`: `}` escapes `#`, `$`, `}` and `*` (xor 0x20), the
// count is of the bytes after unescaping, and any other byte goes as it is.
// A `-` has the last packet sent again, byte for byte. Read and access
// watchpoints stop with their own names in the stop reply.
TEST(Gdb, BinaryWritesResendsAndWatchpointStops) {
  TempDir dir;
  Background sim({"--gdb", "0", FIRMWARE_ELF}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string ok = "+" + RawClient::packet("OK");
  const std::string e01 = "+" + RawClient::packet("E01");
  const std::string escaped = std::string("}\x03}\x04}]}\x0a", 8) + std::string("\x00\xff\x03+-", 5);
  EXPECT_EQ(client.exchange(RawClient::packet("X40000400,9:" + escaped)), ok);
  EXPECT_EQ(client.exchange(RawClient::packet("m40000400,9")), "+" + RawClient::packet("23247d2a00ff032b2d"));
  EXPECT_EQ(client.exchange("-"), RawClient::packet("23247d2a00ff032b2d")) << "the same frame again, no new +";
  EXPECT_EQ(client.exchange("-"), RawClient::packet("23247d2a00ff032b2d")) << "and again";
  EXPECT_EQ(client.exchange(RawClient::packet("X40000400,1:}")), e01) << "an escape with nothing after it";
  EXPECT_EQ(client.exchange(RawClient::packet("X40000400,2:}]")), e01) << "one byte, not two";
  EXPECT_EQ(client.exchange(RawClient::packet("m40000400,1")), "+" + RawClient::packet("23")) << "nothing written";

  auto board = simtest::loadedBoard();
  const std::uint32_t entry = board->symbol("I2C0WriteEEPROM");
  EXPECT_EQ(client.exchange(RawClient::packet(fmt::format("Z0,{:x},4", entry))), ok);
  EXPECT_EQ(client.exchange(RawClient::packet("c")), "+" + RawClient::packet("T05thread:1;"));
  EXPECT_EQ(client.exchange(RawClient::packet(fmt::format("z0,{:x},4", entry))), ok);
  // r1: the bytes the routine is about to read and send.
  const std::string r1 = client.exchange(RawClient::packet("p1"));
  ASSERT_EQ(r1.size(), 1 + 1 + 8 + 3U) << r1;
  std::uint32_t data = 0;
  for (int i = 3; i >= 0; --i) {
    data = data << 8 |
           static_cast<std::uint32_t>(std::stoul(r1.substr(2 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16));
  }
  const struct {
    char type;
    std::uint32_t address;
    const char *name;
  } watches[] = {{'3', data, "rwatch"}, {'4', data + 1, "awatch"}};
  for (const auto &w : watches) {
    EXPECT_EQ(client.exchange(RawClient::packet(fmt::format("Z{},{:x},1", w.type, w.address))), ok) << w.name;
    EXPECT_EQ(client.exchange(RawClient::packet("c")),
              "+" + RawClient::packet(fmt::format("T05{}:{:x};thread:1;", w.name, w.address)))
        << w.name;
    EXPECT_EQ(client.exchange(RawClient::packet(fmt::format("z{},{:x},1", w.type, w.address))), ok) << w.name;
  }
  client.close();
  EXPECT_EQ(sim.wait().status, 7);
}

// The other direction: what the server frames. `#`, `$`, `}` and `*`
// never go out bare (GDB would take a `*` for run-length encoding), the
// checksum is of the bytes sent, and the reader and unescaping give back
// the payload, on payloads heavy in those bytes.
TEST(Gdb, FramesEscapeTheBytesTheProtocolReserves) {
  EXPECT_EQ(sim::rsp::frame("a#b$c}d*e"), RawClient::packet("a}\003b}\004c}]d}\012e"));
  std::mt19937 random(17);
  const std::string heavy("#$}*\x03+-", 7);
  for (int round = 0; round < 500; ++round) {
    std::string payload(random() % 64, '\0');
    for (char &c : payload) {
      c = random() % 2 == 0 ? heavy[random() % heavy.size()] : static_cast<char>(random() % 256);
    }
    const std::string framed = sim::rsp::frame(payload);
    const std::string body = framed.substr(1, framed.size() - 4);
    EXPECT_EQ(body.find_first_of("#$*"), std::string::npos) << sim::rsp::toHex(payload);
    sim::rsp::Reader reader;
    reader.feed(framed);
    const auto item = reader.next();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->kind, sim::rsp::Reader::Item::Kind::packet) << sim::rsp::toHex(payload);
    const auto bytes = sim::rsp::unescape(item->payload);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), payload);
  }
}

// The Thumb image under gdb-multiarch: GDB sees the T bit, sets its
// breakpoint in Thumb code and stops there, steps one 16-bit instruction,
// unwinds the Thumb frames to main, and the run to the end is the run
// without a debugger.
TEST(Gdb, ThumbCodeAsGdbSeesIt) {
  const char *elf = simtest::kThumbImage.elf;
  TempDir dir;
  Background sim({"--gdb", "0", "--console", "raw", elf}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  const std::string script = fmt::format(
      "set pagination off\n"
      "set confirm off\n"
      "target remote 127.0.0.1:{}\n"
      "break I2C0WriteEEPROM\n"
      "continue\n"
      "print/x $cpsr & 0x20\n"
      "print/x $pc\n"
      "stepi\n"
      "print/x $pc\n"
      "bt\n"
      "delete\n"
      "continue\n",
      port);
  std::ofstream(dir / "session.gdb") << script;
  const std::string command = "timeout 120 gdb-multiarch -batch -nx -x " + quote((dir / "session.gdb").string()) + " " +
                              quote(elf) + " >" + quote((dir / "gdb.out").string()) + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string gdb = readText(dir / "gdb.out");
  const simtest::Outcome done = sim.wait();

  EXPECT_NE(gdb.find("Breakpoint 1, I2C0WriteEEPROM ("), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("$1 = 0x20\n"), std::string::npos) << "Thumb state\n" << gdb;
  const std::size_t second = gdb.find("$2 = 0x");
  const std::size_t third = gdb.find("$3 = 0x");
  ASSERT_NE(second, std::string::npos) << gdb;
  ASSERT_NE(third, std::string::npos) << gdb;
  const std::uint32_t before = std::stoul(gdb.substr(second + 7), nullptr, 16);
  const std::uint32_t after = std::stoul(gdb.substr(third + 7), nullptr, 16);
  auto board = simtest::loadedBoard(elf);
  const sim::Symbol *function = board->image().find("I2C0WriteEEPROM");
  ASSERT_NE(function, nullptr);
  EXPECT_GE(before, function->address);
  EXPECT_LT(before, function->address + function->size) << "the breakpoint is inside the function";
  EXPECT_EQ(after, before + 2) << "stepi: one Thumb instruction\n" << gdb;
  const std::size_t frame1 = gdb.find("\n#1  0x");
  ASSERT_NE(frame1, std::string::npos) << gdb;
  EXPECT_EQ(gdb.find(" in main () at ", frame1), gdb.find(" in ", frame1)) << "the caller is main\n" << gdb;

  TempDir plainDir;
  const simtest::Outcome plain = simtest::runBoardsim({"--console", "raw", elf}, plainDir);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, plain.out);
  EXPECT_EQ(lastLine(done.err), lastLine(plain.err));
}

}  // namespace

namespace {

// A monitor command as GDB sends it.
std::string monitorPacket(const std::string &command) {
  std::string hex;
  for (const char c : command) {
    hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return RawClient::packet("qRcmd," + hex);
}

std::string wordHex(std::uint32_t v) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFFU, (v >> 8) & 0xFFU, (v >> 16) & 0xFFU, v >> 24);
}

// Whether the EEPROM file holds what the demo writes first.
bool holdsThePayload(const std::filesystem::path &file, std::size_t bytes) {
  const std::string rom = readText(file);
  return rom.size() == 8192 && rom.compare(0, bytes, std::string("Hello from the I2C0 bus 0-9!!\0", 30), 0, bytes) == 0;
}

// Whatever a debugger writes, to any register (CPSR with any mode bits
// among them) and any address, the board runs on or stops with a summary,
// and the EEPROM is saved. A CPSR is taken exactly when its mode is one of
// the core's seven; the PC as the core holds it, on an instruction
// boundary.
TEST(Gdb, NoRegisterOrMemoryWriteKillsTheBoard) {
  TempDir dir;
  Background sim({"--gdb", "0", "--eeprom", (dir / "e.bin").string(), "--time-limit", "0.8", FIRMWARE_ELF}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.exchange(RawClient::packet("c"), 60000), "+" + RawClient::packet("T05thread:1;")) << "the idle loop";
  const std::vector<std::uint32_t> modes = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};
  std::mt19937 random(1);
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t value = random();
    const std::uint32_t number = i % 3 == 0 ? 0x19 : random() % 16;
    const bool valid = number != 0x19 || std::count(modes.begin(), modes.end(), value & 0x1FU) > 0;
    const std::string reply = client.exchange(RawClient::packet(fmt::format("P{:x}={}", number, wordHex(value))));
    ASSERT_EQ(reply, "+" + RawClient::packet(valid ? "OK" : "E01")) << fmt::format("r{} = 0x{:08X}", number, value);
    if (number == 0x19 && valid) {
      EXPECT_EQ(client.exchange(RawClient::packet("p19")), "+" + RawClient::packet(wordHex(value)));
    }
    if (number == 15) {
      const std::string cpsr = client.exchange(RawClient::packet("p19"));
      const bool thumb = cpsr.size() > 4 && (std::stoul(cpsr.substr(2, 2), nullptr, 16) & 0x20U) != 0;
      EXPECT_EQ(client.exchange(RawClient::packet("pf")),
                "+" + RawClient::packet(wordHex(value & (thumb ? ~1U : ~3U))));
    }
    const std::uint32_t address = random();
    const std::string written =
        client.exchange(RawClient::packet(fmt::format("M{:x},4:{}", address, wordHex(random()))));
    ASSERT_TRUE(written == "+" + RawClient::packet("OK") || written == "+" + RawClient::packet("E01")) << written;
    ASSERT_EQ(client.exchange(RawClient::packet("s")).rfind("+$T", 0), 0U);
  }
  // On to wherever that leads, the time limit at the latest.
  const std::string stop = client.exchange(RawClient::packet("c"), 60000);
  EXPECT_TRUE(stop.rfind("+$T", 0) == 0 || stop == "+" + RawClient::packet("W04")) << stop;
  client.close();
  const simtest::Outcome done = sim.wait();
  EXPECT_TRUE(done.status == 0 || done.status == 3 || done.status == 4 || done.status == 7) << done.err;
  EXPECT_NE(lastLine(done.err).find(" diagnostics"), std::string::npos) << done.err;
  EXPECT_TRUE(holdsThePayload(dir / "e.bin", 30)) << "the demo's writes are saved";
}

// A debugger that sends and never reads fills the socket both ways; one
// SIGTERM still ends the run, with the summary and the save, and status
// 143 (the second signal that kills would lose the save). Where the signal
// lands in the server's blocked send varies, so the scene is played a few
// times.
TEST(Gdb, OneSignalEndsASessionWhoseDebuggerDoesNotRead) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    Background sim({"--gdb", "0", "--eeprom", (dir / "e.bin").string(), FIRMWARE_ELF}, dir);
    const int port = waitForPort(sim);
    ASSERT_GT(port, 0) << readText(dir / "stderr");
    RawClient client(port, 4096);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(RawClient::packet("c"), 60000), "+" + RawClient::packet("T05thread:1;"))
        << "the idle loop";
    const std::string flood = RawClient::packet("m40000000,1f00");  // each answer is some 16 KB
    std::size_t sent = 0;
    for (int stalls = 0; stalls < 50;) {
      if (client.trySend(flood)) {
        ++sent;
        stalls = 0;
      } else {
        ++stalls;  // its buffers full: boardsim is stuck sending
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_GT(sent, 10U);
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.endsWithin(60000)) << "one SIGTERM did not end the run";
    const simtest::Outcome done = sim.wait();
    EXPECT_EQ(done.status, 143) << done.err;
    EXPECT_NE(lastLine(done.err).find("interrupted by signal 15 (TERM)"), std::string::npos) << done.err;
    EXPECT_TRUE(holdsThePayload(dir / "e.bin", 30));
  }
}

// The end of the run is the end of the program for GDB, with the status
// boardsim exits with: a time limit (a SIGTRAP there would come back at
// every continue) and a signal while the board runs.
TEST(Gdb, TheDebuggerIsToldTheRunsExitStatus) {
  {
    TempDir dir;
    Background sim({"--gdb", "0", "--time-limit", "1000000", FIRMWARE_ELF}, dir);
    const int port = waitForPort(sim);
    ASSERT_GT(port, 0) << readText(dir / "stderr");
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    // str r0, [r1]; b .-4 in RAM: a loop that stores, which no pass skipping
    // shortens (to another page than its code's, which the engine would
    // take for code that rewrites itself).
    const std::string ok = "+" + RawClient::packet("OK");
    EXPECT_EQ(client.exchange(RawClient::packet("M40006000,8:000081e5fdffffea")), ok);
    EXPECT_EQ(client.exchange(RawClient::packet("P1=00400040")), ok);
    EXPECT_EQ(client.exchange(RawClient::packet("Pf=00600040")), ok);
    EXPECT_EQ(client.exchange(RawClient::packet("c")), "+<silence>") << "it runs";
    sim.signal(SIGTERM);
    EXPECT_EQ(client.exchange(""), RawClient::packet("W8f")) << "143";
    const simtest::Outcome ended = sim.wait();
    EXPECT_EQ(ended.status, 143) << ended.err;
  }
  TempDir dir;
  Background sim({"--gdb", "0", "--time-limit", "0.3", "--eeprom", (dir / "e.bin").string(), FIRMWARE_ELF}, dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  // Each command its own -ex, as an error ends a script.
  std::string command = "timeout 120 gdb-multiarch -batch -nx";
  for (const std::string &c :
       {std::string("set pagination off"), std::string("set confirm off"),
        fmt::format("target remote 127.0.0.1:{}", port), std::string("break main"), std::string("continue"),
        std::string("set $cpsr = 0"),  // in User mode: the engine aborted on it
        std::string("print/x $cpsr"), std::string("monitor eeprom 010 2"), std::string("monitor eeprom 0x10 0"),
        std::string("continue"), std::string("print $_exitcode")}) {
    command += " -ex " + quote(c);
  }
  command += " " + quote(FIRMWARE_ELF) + " >" + quote((dir / "gdb.out").string()) + " 2>&1";
  std::system(command.c_str());
  const std::string gdb = readText(dir / "gdb.out");
  const simtest::Outcome done = sim.wait();
  EXPECT_NE(gdb.find("Could not write register \"cpsr\""), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("$1 = 0x"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("0x000A: FF FF\n"), std::string::npos) << "010 is ten\n" << gdb;
  EXPECT_NE(gdb.find("eeprom: no bytes from 0x0010 (LEN is 0)\n"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("exited with code 04]"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("$2 = 4\n"), std::string::npos) << gdb;
  EXPECT_EQ(done.status, 4) << done.err;
  EXPECT_NE(lastLine(done.err).find("boardsim: time limit;"), std::string::npos) << done.err;
  EXPECT_TRUE(holdsThePayload(dir / "e.bin", 3)) << "the writes done by 0.3 s are saved";
}

// A connection that closes before its first packet (a port probe such as
// `nc -z`) is not the debugger: the board waits for the next one. The port
// is as typed, leading zero and all: decimal, never octal.
TEST(Gdb, APortProbeIsNotTheDebugger) {
  const int port = simtest::freeLoopbackPort();
  ASSERT_GT(port, 0);
  TempDir dir;
  Background sim({"--gdb", fmt::format("0{}", port), "--console", "raw", FIRMWARE_ELF}, dir);
  ASSERT_EQ(waitForPort(sim), port) << readText(dir / "stderr");
  for (int probe = 0; probe < 3; ++probe) {
    RawClient client(port);
    ASSERT_TRUE(client.connected()) << probe;
    if (probe == 2) {
      client.trySend("+");  // an acknowledgement is not a packet
    }
  }
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.exchange(RawClient::packet("?")), "+" + RawClient::packet("T05thread:1;"));
  EXPECT_EQ(client.exchange(RawClient::packet("D")), "+" + RawClient::packet("OK"));
  client.close();
  const simtest::Outcome done = sim.wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(lastLine(done.err), lastLine(plainRun().err));
}

}  // namespace

namespace {

// `monitor reset` mid-session: the fault schedule stays (a power cut comes
// again at its time from the new power-up), stderr and both traces mark the
// reset, and the waveform draws the second power-up after the first, so a
// decoder reads the terminal's bytes twice, in order.
TEST(Gdb, AResetIsMarkedAndTheWaveformRunsOn) {
  TempDir dir;
  const std::string vcd = (dir / "w.vcd").string();
  Background sim({"--gdb", "0", "--console", "raw", "--trace", "mmio", "--trace", "i2c", "--vcd", vcd, "--fault",
                  "power-cut-at:0.5", FIRMWARE_ELF},
                 dir);
  const int port = waitForPort(sim);
  ASSERT_GT(port, 0) << readText(dir / "stderr");
  // The reset comes among the EEPROM writes (the terminal has nothing on
  // the line then) and before the cut: at a STOP well into them.
  auto board = simtest::loadedBoard();
  const std::uint32_t stopRoutine = board->symbol("I2C0SendStop");
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string ok = "+" + RawClient::packet("OK");
  EXPECT_EQ(client.exchange(RawClient::packet(fmt::format("Z0,{:x},4", stopRoutine))), ok);
  for (int hit = 0; hit < 200; ++hit) {
    ASSERT_EQ(client.exchange(RawClient::packet("c"), 60000), "+" + RawClient::packet("T05thread:1;")) << hit;
  }
  EXPECT_EQ(client.exchange(RawClient::packet(fmt::format("z0,{:x},4", stopRoutine))), ok);
  const std::string time = client.exchange(monitorPacket("time"));
  std::string said;
  for (std::size_t i = 2; i + 1 < time.size() && time[i] != '#'; i += 2) {
    said += static_cast<char>(std::stoul(time.substr(i, 2), nullptr, 16));
  }
  ASSERT_EQ(said.rfind("virtual time 0.", 0), 0U) << said;
  const std::string at = said.substr(13, said.find(' ', 13) - 13);
  EXPECT_NE(client.exchange(monitorPacket("reset")), "+" + RawClient::packet(""));
  EXPECT_EQ(client.exchange(RawClient::packet("c"), 60000), "+" + RawClient::packet("W05"))
      << "the cut, at 0.5 s from power-up";
  client.close();
  const simtest::Outcome done = sim.wait();
  EXPECT_EQ(done.status, 5) << lastLine(done.err);
  EXPECT_NE(lastLine(done.err).find("power cut: power cut at 0.500000000 s;"), std::string::npos) << lastLine(done.err);
  for (const std::string &mark :
       {"\nboardsim: power-on reset at virtual time " + at + " s; the time starts again from 0\n",
        "\nmmio " + at + " RESET (power-on: the time starts again from 0)\n",
        "\ni2c " + at + " RESET (power-on: the time starts again from 0)\n"}) {
    EXPECT_NE(done.err.find(mark), std::string::npos) << mark;
  }
  const std::string banner = "I2C EEPROM write and read-back demo\r\n";
  ASSERT_NE(done.out.find(banner, 1), std::string::npos) << "the terminal saw both power-ups";

  const std::string command = "sigrok-cli -i " + quote(vcd) +
                              " -I vcd -P uart:rx=TXD0:baudrate=9600 -A uart=rx-data >" +
                              quote((dir / "decoded").string()) + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string decoded;
  std::istringstream lines(readText(dir / "decoded"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("uart-1: ", 0) == 0) {
      decoded += static_cast<char>(std::stoul(line.substr(8), nullptr, 16));
    }
  }
  EXPECT_EQ(decoded, done.out) << "the second power-up drawn over the first decodes to other bytes";
  const std::string wave = readText(vcd);
  EXPECT_EQ(std::count(wave.begin(), wave.end(), '&'), 4) << "RESET: declared, its initial value, low once, high";
}

}  // namespace
