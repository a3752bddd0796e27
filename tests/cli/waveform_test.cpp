// The waveform file, read back by a decoder nobody here wrote: sigrok-cli's
// I2C, 24xx EEPROM and UART decoders must see what the firmware did.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/firmware.h"
#include "support/process.h"

namespace {

using simtest::quote;
using simtest::readText;
using simtest::TempDir;

using simtest::kPayload;

struct Decoded {
  std::string out;
  std::string err;
};

Decoded sigrok(const std::string &vcd, const std::string &decoders, const std::string &annotations,
               const TempDir &dir) {
  const std::string command = "sigrok-cli -i " + quote(vcd) + " -I vcd -P " + decoders + " -A " + annotations + " >" +
                              quote((dir / "decoded").string()) + " 2>" + quote((dir / "decoder-errors").string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return Decoded{readText(dir / "decoded"), readText(dir / "decoder-errors")};
}

// sigrok-cli exits 0 on decoder errors and unknown channels; its messages
// are the only sign.
void expectNoDecoderComplaint(const Decoded &d) {
  std::istringstream lines(d.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.rfind("srd:", 0) == 0 || line.rfind("sr:", 0) == 0 || line.rfind("cli:", 0) == 0) << line;
  }
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct VcdRun {
  std::string console;
  std::string busTrace;
  std::string vcd;
};

VcdRun runWithVcd(const std::vector<std::string> &faults, const TempDir &dir) {
  std::vector<std::string> args = {"--console", "raw", "--trace", "i2c", "--vcd", (dir / "trace.vcd").string()};
  args.insert(args.end(), faults.begin(), faults.end());
  args.push_back(FIRMWARE_ELF);
  const simtest::Outcome r = simtest::runBoardsim(args, dir);
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  return VcdRun{r.out, r.err, (dir / "trace.vcd").string()};
}

TEST(Waveform, TheDecodersReadBackTheDemo) {
  TempDir dir;
  const VcdRun run = runWithVcd({}, dir);

  // The UART bytes are the console, byte for byte.
  const Decoded uart = sigrok(run.vcd, "uart:rx=TXD0:baudrate=9600", "uart=rx-data", dir);
  expectNoDecoderComplaint(uart);
  std::string bytes;
  std::istringstream lines(uart.out);
  for (std::string line; std::getline(lines, line);) {
    bytes += static_cast<char>(std::stoi(line.substr(line.find(": ") + 2), nullptr, 16));
  }
  EXPECT_EQ(bytes, run.console);

  // The writes put the payload at 0 to 29 and the reads return it (the
  // first byte of each read; the firmware clocks one more in and drops it).
  const Decoded eeprom = sigrok(run.vcd, "i2c:scl=SCL:sda=SDA,eeprom24xx:chip=microchip_24lc64", "eeprom24xx", dir);
  expectNoDecoderComplaint(eeprom);
  std::map<unsigned, unsigned> written;
  std::map<unsigned, unsigned> read;
  std::istringstream records(eeprom.out);
  for (std::string line; std::getline(records, line);) {
    const std::size_t at = line.find("(addr=");
    if (at == std::string::npos) {
      continue;
    }
    const unsigned address = std::stoul(line.substr(at + 6, 4), nullptr, 16);
    const unsigned first = std::stoul(line.substr(line.find("): ") + 3, 2), nullptr, 16);
    (line.find("write") != std::string::npos ? written : read)[address] = first;
  }
  ASSERT_EQ(written.size(), kPayload.size());
  ASSERT_EQ(read.size(), kPayload.size());
  for (unsigned k = 0; k < kPayload.size(); ++k) {
    EXPECT_EQ(written[k], static_cast<unsigned char>(kPayload[k])) << "write at " << k;
    EXPECT_EQ(read[k], static_cast<unsigned char>(kPayload[k])) << "read at " << k;
  }

  // Every NACK the bus trace reports (the polling rounds, the last byte of
  // each read), the decoder sees.
  const Decoded nacks = sigrok(run.vcd, "i2c:scl=SCL:sda=SDA", "i2c=nack", dir);
  expectNoDecoderComplaint(nacks);
  EXPECT_EQ(count(nacks.out, "NACK"), count(run.busTrace, "NACK"));
  EXPECT_GT(count(run.busTrace, "START A0(W) NACK"), 30U) << "the polling rounds are there";
}

// With faults, the decoder sees the same NACKs the bus trace reports.
TEST(Waveform, TheDecoderSeesTheNacksOfAFault) {
  for (const char *fault : {"absent", "nack-byte:40"}) {
    TempDir dir;
    const VcdRun run = runWithVcd({"--fault", fault}, dir);
    const Decoded nacks = sigrok(run.vcd, "i2c:scl=SCL:sda=SDA", "i2c=nack", dir);
    expectNoDecoderComplaint(nacks);
    EXPECT_EQ(count(nacks.out, "NACK"), count(run.busTrace, "NACK")) << fault;
    EXPECT_GT(count(run.busTrace, "NACK"), 0U) << fault;
  }
}

// The START (S) and STOP (P) conditions of a bus trace, in order.
std::string traceConditions(const std::string &busTrace) {
  std::string out;
  std::istringstream lines(busTrace);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("i2c ", 0) != 0) {
      continue;
    }
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word == "START" || word == "RESTART") {
        out += 'S';
      } else if (word == "STOP") {
        out += 'P';
      }
    }
  }
  return out;
}

// The conditions on the lines of the file, read the way the decoder reads
// samples: at each time stamp every change applies at once, and SDA that
// falls (S) or rises (P) while SCL was and stays high is a condition.
std::string wireConditions(const std::string &vcdPath) {
  std::istringstream text(readText(vcdPath));
  std::map<std::string, std::string> ids;  // name -> id
  std::map<std::string, bool> level;
  std::string out;
  bool scl = true;
  bool sda = true;
  auto settle = [&] {
    const bool nowScl = level[ids["SCL"]];
    const bool nowSda = level[ids["SDA"]];
    if (scl && nowScl && sda != nowSda) {
      out += nowSda ? 'P' : 'S';
    }
    scl = nowScl;
    sda = nowSda;
  };
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("$var", 0) == 0) {
      std::istringstream words(line);
      std::string var, type, width, id, name;
      words >> var >> type >> width >> id >> name;
      ids[name] = id;
      level[id] = true;
    } else if (!line.empty() && line[0] == '#') {
      settle();
    } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
      level[line.substr(1)] = line[0] == '1';
    }
  }
  settle();
  return out;
}

// After a lost arbitration or a bus error, each START and STOP the bus
// trace reports is on SCL and SDA, where a logic analyser would see it:
// a released controller lets go of SDA, an acknowledge the device drives
// ends, and the next START is an edge again. The decoder's I2C reader only
// looks for conditions once a whole address byte is in, so a fault at a
// START (nothing clocked since) is checked by reading the lines directly.
struct BusFault {
  const char *name;
  const char *fault;
  bool decoderSeesIt;
};

void PrintTo(const BusFault &c, std::ostream *os) {
  *os << c.name;
}

class BusFaults : public ::testing::TestWithParam<BusFault> {};

TEST_P(BusFaults, LeaveEveryTracedConditionOnTheLines) {
  const BusFault &c = GetParam();
  TempDir dir;
  const VcdRun run = runWithVcd({"--fault", c.fault}, dir);
  const std::string traced = traceConditions(run.busTrace);
  ASSERT_GT(traced.size(), 60U) << "the run goes on after the fault";
  EXPECT_EQ(wireConditions(run.vcd), traced);
  if (c.decoderSeesIt) {
    const Decoded decoded = sigrok(run.vcd, "i2c:scl=SCL:sda=SDA", "i2c=start:repeat-start:stop", dir);
    expectNoDecoderComplaint(decoded);
    std::string seen;
    std::istringstream lines(decoded.out);
    for (std::string line; std::getline(lines, line);) {
      seen += line.find("Stop") != std::string::npos ? 'P' : 'S';
    }
    EXPECT_EQ(seen, traced);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusFaults,
    ::testing::Values(BusFault{"bus_error_at_a_start", "bus-error-at:1", false},
                      BusFault{"arbitration_lost_at_a_start", "arbitration-lost-at:1", false},
                      BusFault{"bus_error_after_an_acknowledged_address", "bus-error-at:2", true},
                      BusFault{"arbitration_lost_after_a_data_byte", "arbitration-lost-at:3", true},
                      BusFault{"bus_error_after_a_read_byte_the_controller_acknowledged", "bus-error-at:2737", true},
                      BusFault{"arbitration_lost_after_a_read_byte", "arbitration-lost-at:2737", true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
