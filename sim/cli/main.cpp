// boardsim: boots an ELF image on the simulated board and shows its console.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "board/board.h"
#include "board/eeprom_file.h"
#include "board/faults.h"

namespace {

constexpr int kExitIdle = 0;
constexpr int kExitEngine = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHalted = 3;
constexpr int kExitTimeLimit = 4;
constexpr int kExitPowerCut = 5;

void writeConsoleByte(char c, bool escaped) {
  const auto byte = static_cast<unsigned char>(c);
  if (!escaped || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte < 0x7F && byte != '\\')) {
    std::fputc(byte, stdout);
  } else if (byte == '\\') {
    std::fputs("\\\\", stdout);
  } else {
    std::fprintf(stdout, "\\x%02X", byte);
  }
  std::fflush(stdout);
}

// Prints the register trace, folding a run of identical reads (a polling
// loop) into its first line and a count.
class MmioPrinter {
 public:
  void print(const sim::MmioAccess &a) {
    if (last_ && !a.isWrite && !last_->isWrite && a.address == last_->address && a.value == last_->value &&
        a.width == last_->width) {
      ++repeats_;
      lastTime_ = a.time;
      return;
    }
    flush();
    fmt::print(stderr, "mmio {} {} {} {} 0x{:0{}X}\n", sim::formatSeconds(a.time), a.isWrite ? 'W' : 'R',
               a.name != nullptr ? a.name : fmt::format("0x{:08X}", a.address), a.width * 8, a.value, a.width * 2);
    last_ = a;
  }
  void flush() {
    if (repeats_ > 0) {
      fmt::print(stderr, "mmio ... same read {} more times, until {}\n", repeats_, sim::formatSeconds(lastTime_));
    }
    repeats_ = 0;
  }

 private:
  std::optional<sim::MmioAccess> last_;
  std::uint64_t repeats_ = 0;
  sim::Picoseconds lastTime_ = 0;
};

int exitCodeFor(sim::StopReason reason) {
  switch (reason) {
    case sim::StopReason::idle:
      return kExitIdle;
    case sim::StopReason::halted:
      return kExitHalted;
    case sim::StopReason::timeLimit:
      return kExitTimeLimit;
    case sim::StopReason::powerCut:
      return kExitPowerCut;
    default:
      return kExitEngine;
  }
}

int run(int argc, char **argv) {
  CLI::App app{
      "Boots an LPC2148 firmware image on the simulated board (12 MHz crystal, 24LC64 EEPROM on I2C0, "
      "9600-baud terminal on UART0) and shows what the terminal receives.",
      "boardsim"};
  std::string elfPath;
  std::string eepromPath;
  std::string consoleMode = isatty(STDOUT_FILENO) != 0 ? "escaped" : "raw";
  std::vector<std::string> traces;
  double timeLimitSeconds = 10.0;
  std::vector<std::string> faultTexts;

  app.add_option("image", elfPath, "ELF image to run")->required();
  app.add_option("--eeprom", eepromPath,
                 "EEPROM contents file (8192 bytes): loaded at start, missing means erased, saved at exit");
  app.add_option("--console", consoleMode,
                 "raw: the bytes as received; escaped: control bytes other than CR LF shown as \\xNN "
                 "(default: escaped on a terminal, raw otherwise)")
      ->check(CLI::IsMember({"raw", "escaped"}));
  app.add_option("--trace", traces, "mmio: every register access; i2c: one bus transaction a line (on stderr)")
      ->check(CLI::IsMember({"mmio", "i2c"}));
  app.add_option("--time-limit", timeLimitSeconds, "virtual-time limit in seconds (default 10)")
      ->check(CLI::Range(1e-9, 1e6));
  app.add_option("--fault", faultTexts, std::string("inject a fault, repeatable: ") + sim::faultHelp());

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError &e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return kExitUsage;
  }

  std::vector<sim::Fault> faults;
  std::vector<std::uint8_t> eepromBytes;
  sim::Board board;
  try {
    for (const std::string &text : faultTexts) {
      faults.push_back(sim::parseFault(text));
    }
    if (!eepromPath.empty()) {
      eepromBytes = sim::loadEepromFile(eepromPath, sim::Eeprom24lc64::kSize);
    }
    board.load(elfPath);
  } catch (const std::exception &e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return kExitUsage;
  }

  if (!eepromBytes.empty()) {
    board.eeprom().load(eepromBytes);
  }
  board.setTimeLimit(static_cast<sim::Picoseconds>(timeLimitSeconds * static_cast<double>(sim::kPsPerSecond)));
  for (const sim::Fault &f : faults) {
    sim::applyFault(board, f);
  }

  const bool escaped = consoleMode == "escaped";
  board.uart().setTerminalSink([escaped](char c) { writeConsoleByte(c, escaped); });
  board.diagnostics().setSink([](const sim::Diagnostic &d) {
    fmt::print(stderr, "diag {} [{}] {}\n", sim::formatSeconds(d.time), sim::diagKindName(d.kind), d.text);
  });
  MmioPrinter mmioPrinter;
  for (const std::string &t : traces) {
    if (t == "mmio") {
      board.mmio().setTraceSink([&mmioPrinter](const sim::MmioAccess &a) { mmioPrinter.print(a); });
    } else {
      board.i2cBus().setTraceSink([](const std::string &line) { fmt::print(stderr, "i2c {}\n", line); });
    }
  }

  const sim::StopInfo stop = board.run();
  mmioPrinter.flush();
  std::fflush(stdout);
  if (stop.reason != sim::StopReason::powerCut) {
    board.settle();
  }

  const std::string where =
      stop.symbol.empty() ? fmt::format("0x{:08X}", stop.pc) : fmt::format("{} (0x{:08X})", stop.symbol, stop.pc);
  std::string what = sim::stopReasonName(stop.reason);
  if (stop.reason == sim::StopReason::idle || stop.reason == sim::StopReason::halted) {
    what += " in " + where;
  } else if (!stop.detail.empty()) {
    what += ": " + stop.detail;
  }
  std::string garbled;
  if (board.uart().garbled() > 0) {
    garbled = fmt::format(", {} garbled characters", board.uart().garbled());
  }
  fmt::print(stderr, "\nboardsim: {}; virtual time {} s; {} instructions; {} diagnostics{}\n", what,
             sim::formatSeconds(stop.time), stop.instructions, board.diagnostics().count(), garbled);

  if (!eepromPath.empty()) {
    try {
      sim::saveEepromFile(eepromPath, board.eeprom().contents().data(), board.eeprom().contents().size());
    } catch (const std::exception &e) {
      fmt::print(stderr, "boardsim: {}\n", e.what());
      return kExitEngine;
    }
  }
  return exitCodeFor(stop.reason);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return kExitEngine;
  }
}
