// boardsim: boots an ELF image on the simulated board and shows its console.
//
// Whatever happens to the output (a closed pipe, a full disk) or to the
// process (Ctrl-C, SIGTERM, SIGHUP), the write cycles the EEPROM completed
// reach its file: output failures are noted and reported in the exit
// status, and the first such signal ends the run at the next block, as a
// stop like any other; a second one, half a second or more later, kills at
// once.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "board/board.h"
#include "board/board_file.h"
#include "board/eeprom_file.h"
#include "board/faults.h"
#include "board/output_file.h"
#include "board/traces.h"
#include "cli/campaign_command.h"
#include "cli/time_limit.h"
#include "core/numbers.h"
#include "debug/board_target.h"
#include "debug/gdb_server.h"
#include "isp/boot_loader.h"
#include "isp/pty_port.h"
#include "version.h"

namespace {

constexpr int kExitIdle = 0;
constexpr int kExitEngine = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHalted = 3;
constexpr int kExitTimeLimit = 4;
constexpr int kExitPowerCut = 5;
constexpr int kExitOutputLost = 6;
constexpr int kExitEndedByDebugger = 7;
constexpr int kExitNoUserCode = 8;
constexpr int kExitSignalBase = 128;

// What the statuses mean, as --help lists them (and the README's table).
struct ExitStatusRow {
  int code;
  const char *meaning;
};
constexpr ExitStatusRow kExitStatuses[] = {
    {kExitIdle,
     "idle: the firmware reached its branch to itself in main (without symbols: one in User or System "
     "mode)"},
    {kExitEngine, "an internal error"},
    {kExitUsage, "bad input or usage: one line on stderr, nothing run, the EEPROM file untouched"},
    {kExitHalted, "halted in any other branch to itself (an exception handler)"},
    {kExitTimeLimit, "the virtual-time limit was reached"},
    {kExitPowerCut, "a power cut (--fault power-cut-at or power-cut-after-writes)"},
    {kExitOutputLost,
     "the run ended as the summary says, but a console or trace write failed (a closed pipe, a full "
     "disk): the output is incomplete"},
    {kExitEndedByDebugger, "ended by the debugger (kill, or the connection closed) before the idle loop"},
    {kExitNoUserCode, "no valid user code (the vector words do not sum to 0) and no --isp"},
    {kExitSignalBase, "ended by signal N (130: Ctrl-C); the summary is printed and the EEPROM saved"},
};

std::string exitStatusCode(const ExitStatusRow &row) {
  return row.code == kExitSignalBase ? fmt::format("{}+N", kExitSignalBase) : std::to_string(row.code);
}

// Each a command and what it shows, as typed in the checkout after `make`.
constexpr struct {
  const char *command;
  const char *what;
} kExamples[] = {
    {"build/host/sim/boardsim build/firmware/firmware.elf",
     "run the demo: the console on stdout, the summary on stderr"},
    {"build/host/sim/boardsim --eeprom build/eeprom.bin --fault nack-byte:3 --trace i2c build/firmware/firmware.elf",
     "keep the EEPROM in a file, have it refuse the third byte it receives, and show every bus transaction"},
    {"build/host/sim/boardsim --gdb 3333 build/firmware/firmware.elf",
     "wait for gdb-multiarch (target remote 127.0.0.1:3333) and run as it says"},
};

std::string helpFooter() {
  std::string text = "Exit status:\n";
  for (const ExitStatusRow &row : kExitStatuses) {
    text += fmt::format("  {:<6} {}\n", exitStatusCode(row), row.meaning);
  }
  text += "\nExamples:\n";
  for (const auto &example : kExamples) {
    text += fmt::format("  {}\n      {}\n", example.command, example.what);
  }
  return text;
}

std::atomic<int> gSignal{0};
std::atomic<std::int64_t> gSignalAtNs{0};
// A signal this soon after the first is the same request delivered twice
// (`timeout` signals the process and then its whole group).
constexpr std::int64_t kRepeatGapNs = 500'000'000;

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // safe in a signal handler
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

extern "C" void onSignal(int signo) {
  int none = 0;
  if (gSignal.compare_exchange_strong(none, signo)) {
    gSignalAtNs.store(monotonicNs());
    return;
  }
  if (monotonicNs() - gSignalAtNs.load() >= kRepeatGapNs) {
    std::signal(signo, SIG_DFL);  // a second request: die at once
    std::raise(signo);
  }
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signo, &action, nullptr);
  }
  // A closed pipe is an output failure like another, not a reason to die
  // before the EEPROM is saved.
  std::signal(SIGPIPE, SIG_IGN);
}

// A standard stream that was closed when we started would otherwise be
// taken by the next file opened (the EEPROM file, say), and output meant for
// the terminal would land in it.
bool keepStandardStreamsOpen() {
  bool allOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      allOpen = fd == 0 && allOpen;  // a closed stdin loses nothing
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  return allOpen;
}

// Once a signal asked the run to stop, a stream whose reader has stopped
// reading (a full pipe) is given up instead of waited on: otherwise the run
// would never reach its end and the EEPROM would not be saved. The signal
// that asked interrupts a write already waiting.
bool blockedAfterStopRequest(int fd) {
  if (gSignal.load() == 0) {
    return false;
  }
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Writes to stdout and stderr that never throw and never kill: the first
// failure of each stream is remembered (and, for stdout, said once on
// stderr), after which that stream is left alone.
class Output {
 public:
  void console(std::string_view text) { write(STDOUT_FILENO, text, consoleError_); }
  void message(std::string_view text) { write(STDERR_FILENO, text, messageError_); }
  // Output that did not go through here was lost (a standard stream closed
  // at start, a waveform file that could not be written).
  void noteOutputLost() { lost_ = true; }
  bool failed() const { return lost_ || !consoleError_.empty() || !messageError_.empty(); }

 private:
  void write(int fd, std::string_view text, std::string &error) {
    if (!error.empty()) {
      return;
    }
    while (!text.empty()) {
      if (blockedAfterStopRequest(fd)) {
        error = "nobody reads it";
        if (fd == STDOUT_FILENO) {
          message("boardsim: console output lost: nobody reads it; the run stops\n");
        }
        return;
      }
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        error = std::strerror(n < 0 ? errno : EIO);
        if (fd == STDOUT_FILENO) {
          message(fmt::format("boardsim: console output lost: {}; the run goes on\n", error));
        }
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string consoleError_;
  std::string messageError_;
  bool lost_ = false;
};

Output gOut;

void writeConsoleByte(char c, bool escaped) {
  const auto byte = static_cast<unsigned char>(c);
  if (!escaped || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte < 0x7F && byte != '\\')) {
    gOut.console(std::string_view(&c, 1));
  } else if (byte == '\\') {
    gOut.console("\\\\");
  } else {
    gOut.console(fmt::format("\\x{:02X}", byte));
  }
}

// Prints the register trace, folding a run of identical reads (a polling
// loop) into its first line and a count.
class MmioPrinter {
 public:
  void print(const sim::BoardEvent &a) {
    if (a.signal == sim::Signal::reset) {
      flush();
      last_.reset();
      gOut.message(fmt::format("mmio {} RESET (power-on: the time starts again from 0)\n", sim::formatSeconds(a.time)));
      return;
    }
    const bool isWrite = a.signal == sim::Signal::registerWrite;
    if (last_ && !isWrite && last_->signal == sim::Signal::registerRead && a.address == last_->address &&
        a.value == last_->value && a.width == last_->width) {
      ++repeats_;
      lastTime_ = a.time;
      return;
    }
    flush();
    gOut.message(fmt::format("mmio {} {} {} {} 0x{:0{}X}{}\n", sim::formatSeconds(a.time), isWrite ? 'W' : 'R',
                             a.name != nullptr ? a.name : fmt::format("0x{:08X}", a.address), a.width * 8, a.value,
                             a.width * 2, a.byDebugger ? " (by the debugger)" : ""));
    last_ = a;
  }
  void flush() {
    if (repeats_ > 0) {
      gOut.message(
          fmt::format("mmio ... same read {} more times, until {}\n", repeats_, sim::formatSeconds(lastTime_)));
    }
    repeats_ = 0;
  }

 private:
  std::optional<sim::BoardEvent> last_;
  std::uint64_t repeats_ = 0;
  sim::Picoseconds lastTime_ = 0;
};

// A run that ends before the core runs (no valid user code, a signal in
// the boot loader); the EEPROM is still saved.
struct EndOfRun {};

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
    case sim::StopReason::breakpoint:
    case sim::StopReason::watchpoint:
    case sim::StopReason::stepped:
    case sim::StopReason::paused:
      return kExitEndedByDebugger;
    default:
      return kExitEngine;
  }
}

// The process status for a run that ended in `stop`; GDB is told the same.
int statusFor(const sim::StopInfo &stop) {
  return stop.reason == sim::StopReason::interrupted ? kExitSignalBase + gSignal.load() : exitCodeFor(stop.reason);
}

std::string summaryLine(sim::Board &board, const sim::StopInfo &stop) {
  const std::string where =
      stop.symbol.empty() ? fmt::format("0x{:08X}", stop.pc) : fmt::format("{} (0x{:08X})", stop.symbol, stop.pc);
  std::string what = sim::stopReasonName(stop.reason);
  if (stop.reason == sim::StopReason::idle || stop.reason == sim::StopReason::halted) {
    what += " in " + where;
  } else if (exitCodeFor(stop.reason) == kExitEndedByDebugger) {
    what = fmt::format("ended by the debugger at {} (stopped: {})", where, what);
  } else if (stop.reason == sim::StopReason::interrupted) {
    what += fmt::format(" by signal {} ({}) at {}", gSignal.load(), sigabbrev_np(gSignal.load()), where);
  } else if (!stop.detail.empty()) {
    what += ": " + stop.detail;
  }
  std::string extra;
  const std::size_t folded = board.diagnostics().folded();
  if (folded > 0) {
    extra += fmt::format(" ({} repeats not shown)", folded);
  }
  if (board.uart().garbled() > 0) {
    extra += fmt::format(", {} garbled characters", board.uart().garbled());
  }
  return fmt::format("\nboardsim: {}; virtual time {} s; {} instructions; {} diagnostics{}\n", what,
                     sim::formatSeconds(stop.time), stop.instructions, board.diagnostics().count(), extra);
}

int run(int argc, char **argv) {
  CLI::App app{
      "Boots an LPC2148 firmware image on the simulated board (by default 12 MHz crystal, 24LC64 EEPROM on I2C0, "
      "9600-baud terminal on UART0) and shows what the terminal receives.",
      "boardsim"};
  std::string elfPath;
  std::string eepromPath;
  std::string boardPath;
  bool printBoard = false;
  std::string consoleMode = isatty(STDOUT_FILENO) != 0 ? "escaped" : "raw";
  std::vector<std::string> traces;
  std::string timeLimitText = "10";
  std::vector<std::string> faultTexts;
  bool noFastForward = false;
  bool stats = false;
  std::string vcdPath;
  std::string gdbPortText;
  bool isp = false;
  bool programAsIs = false;

  app.set_version_flag("--version", fmt::format("boardsim {} (commit {})", BOARDSIM_VERSION, BOARDSIM_COMMIT),
                       "print the version and the commit it was built from, and exit");
  app.footer(helpFooter());
  app.add_option("image", elfPath, "ELF image to run (with --isp: already in flash; without, the flash is erased)")
      ->type_name("FILE");
  app.add_flag("--isp", isp,
               "hold P0.14 low: the boot loader serves its serial protocol on a pseudo-terminal for a flashing "
               "tool, then the board runs what was flashed");
  app.add_flag("--program-as-is", programAsIs,
               "program the image's bytes unchanged, without the vector checksum at 0x14 that a programmer stores");
  app.add_option("--eeprom", eepromPath,
                 "the first EEPROM's contents file (the part's size): loaded at start, missing means erased, saved at "
                 "exit")
      ->type_name("FILE");
  app.add_option("--board", boardPath,
                 "the board as a TOML file: [board] crystal_hz, [[i2c0.devices]] part, pins, file, write_cycle_ms")
      ->type_name("FILE");
  app.add_flag("--print-board", printBoard,
               "print the board (the built-in one, or --board's) as a board file and exit");
  app.add_option("--console", consoleMode,
                 "raw: the bytes as received; escaped: control bytes other than CR LF shown as \\xNN "
                 "(default: escaped on a terminal, raw otherwise)")
      ->check(CLI::IsMember({"raw", "escaped"}).description(""))
      ->type_name("raw|escaped");
  app.add_option("--trace", traces, "mmio: every register access; i2c: one bus transaction a line (on stderr)")
      ->check(CLI::IsMember({"mmio", "i2c"}).description(""))
      ->type_name("mmio|i2c")
      ->allow_extra_args(false);  // one at a time, so that the image after it stays the image
  app.add_option("--time-limit", timeLimitText, "virtual-time limit in seconds (default 10)")->type_name("SECONDS");
  app.add_flag("--no-fast-forward", noFastForward,
               "run every pass of every polling loop instead of skipping the passes that change nothing (the "
               "result is the same, only slower)");
  app.add_option("--vcd", vcdPath,
                 "write the lines (SCL, SDA, TXD0, and SDA as each side drives it) to FILE as a Value Change Dump")
      ->type_name("FILE");
  app.add_option("--gdb", gdbPortText,
                 "serve GDB's remote protocol on 127.0.0.1:PORT (0: any free port; decimal, or hex after 0x) and "
                 "run only as the debugger says")
      ->type_name("PORT");
  app.add_flag("--stats", stats,
               "after the summary, instructions run and skipped and register accesses; with an image that runs to "
               "main by itself, a second line: how much of the User stack it used");
  app.add_option("--fault", faultTexts, "inject a fault (repeatable, each kind once): " + sim::faultHelp())
      ->type_name("KIND[:ARG]")
      ->allow_extra_args(false);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    gOut.console(app.help());
    return 0;
  } catch (const CLI::CallForAllHelp &) {
    gOut.console(app.help());
    return 0;
  } catch (const CLI::CallForVersion &e) {
    gOut.console(fmt::format("{}\n", e.what()));
    return 0;
  } catch (const CLI::ParseError &e) {
    gOut.message(fmt::format("boardsim: {}\n", e.what()));
    return kExitUsage;
  }

  // An empty name (an unset variable in a script) would otherwise read as
  // the option left out: the built-in board, no waveform, or an EEPROM
  // that is not kept.
  for (const auto &[option, path] : {std::pair<const char *, const std::string *>{"--board", &boardPath},
                                     std::pair<const char *, const std::string *>{"--eeprom", &eepromPath},
                                     std::pair<const char *, const std::string *>{"--vcd", &vcdPath}}) {
    if (app.count(option) > 0 && path->empty()) {
      gOut.message(fmt::format("boardsim: {}: the file name is empty\n", option));
      return kExitUsage;
    }
  }
  sim::BoardLayout layout = sim::lpc2148Board();
  try {
    if (!boardPath.empty()) {
      layout = sim::loadBoardFile(boardPath);
    }
  } catch (const std::exception &e) {
    gOut.message(fmt::format("boardsim: {}\n", e.what()));
    return kExitUsage;
  }
  if (printBoard) {
    gOut.console(sim::boardFileText(layout));
    return gOut.failed() ? kExitOutputLost : 0;
  }
  if (elfPath.empty() && !isp) {
    gOut.message("boardsim: image is required (or --isp, to flash one)\n");
    return kExitUsage;
  }
  if (!eepromPath.empty()) {
    if (layout.i2cDevices.empty()) {
      gOut.message("boardsim: --eeprom: the board has no EEPROM\n");
      return kExitUsage;
    }
    layout.i2cDevices.front().file = eepromPath;
    layout.i2cDevices.front().origin.clear();
  }
  std::optional<std::uint16_t> gdbPort;
  if (!gdbPortText.empty() || app.count("--gdb") > 0) {
    const auto port = sim::parseNumber(gdbPortText, 65535);
    if (!port) {
      gOut.message(fmt::format("boardsim: --gdb: '{}' is not a port (0 to 65535, decimal or 0x hex)\n", gdbPortText));
      return kExitUsage;
    }
    gdbPort = static_cast<std::uint16_t>(*port);
  }
  sim::Picoseconds timeLimit = 0;
  if (const auto error = sim::cli::parseTimeLimit(timeLimitText, timeLimit)) {
    gOut.message(fmt::format("boardsim: {}\n", *error));
    return kExitUsage;
  }

  // Everything that can refuse the run does so here, before it starts; the
  // EEPROM file comes last, as it is locked (or created) from then on.
  std::vector<sim::Fault> faults;
  // The devices' contents files, by device.
  std::vector<std::optional<sim::EepromFile>> eepromFiles(layout.i2cDevices.size());
  std::optional<sim::OutputFile> vcdReserved;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> vcdFile(nullptr, &std::fclose);
  sim::Board board(layout);
  sim::BoardTarget gdbTarget(board);
  std::unique_ptr<sim::GdbServer> gdb;
  std::uint16_t listenPort = 0;
  try {
    std::set<std::string> kinds;
    for (const std::string &text : faultTexts) {
      faults.push_back(sim::parseFault(text));
      const std::string kind = faults.back().name();
      if (!kinds.insert(kind).second) {
        throw sim::FaultError(fmt::format("--fault {}: given twice; each kind can be injected once", kind));
      }
    }
    if (elfPath.empty()) {
      board.eraseFlash();  // a new part
    } else {
      board.load(elfPath, programAsIs ? sim::Board::Programming::asIs : sim::Board::Programming::withChecksum);
    }
    for (const sim::Fault &f : faults) {
      try {
        sim::applyFault(board, f);
      } catch (const std::logic_error &) {
        throw sim::FaultError(fmt::format("--fault {}: the board has no EEPROM", f.name()));
      }
    }
    if (!vcdPath.empty()) {
      // An output that is also an input would be read and then destroyed,
      // by whatever name or link it is given.
      vcdReserved.emplace(sim::OutputFile::reserve(vcdPath));
      std::vector<std::pair<std::string, std::string>> inputs = {{"the image", elfPath}, {"the board file", boardPath}};
      for (std::size_t i = 0; i < layout.i2cDevices.size(); ++i) {
        inputs.emplace_back(
            i == 0 && !eepromPath.empty() ? "the --eeprom file" : fmt::format("the file of I2C device {}", i + 1),
            layout.i2cDevices[i].file);
      }
      for (const auto &[what, path] : inputs) {
        if (!path.empty() && sim::identityOf(path) == vcdReserved->identity()) {
          throw std::runtime_error(
              fmt::format("--vcd {}: is {} ({}); the waveform needs a file of its own", vcdPath, what, path));
        }
      }
      // Nor is it where the console or the messages go (`--vcd
      // /dev/stdout`): in a file the waveform would overwrite them, in a
      // pipe it would follow them, and a reader would take neither. A
      // terminal or /dev/null takes both.
      const std::pair<int, const char *> streams[] = {{STDOUT_FILENO, "stdout (the console)"},
                                                      {STDERR_FILENO, "stderr"}};
      for (const auto &[fd, what] : streams) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) &&
            sim::FileIdentity{st.st_dev, st.st_ino} == vcdReserved->identity()) {
          throw std::runtime_error(fmt::format("--vcd {}: is {}; the waveform needs a file of its own", vcdPath, what));
        }
      }
    }
    if (gdbPort) {
      gdb = std::make_unique<sim::GdbServer>(gdbTarget, statusFor);
      listenPort = gdb->bind(*gdbPort);
    }
    // One file for two devices would hold only one device's contents (the
    // lock does not stop this process from opening it twice); refused
    // before any file is created.
    std::vector<std::filesystem::path> files;
    for (const sim::I2cDeviceSpec &spec : layout.i2cDevices) {
      std::error_code ec;
      files.push_back(spec.file.empty()
                          ? std::filesystem::path()
                          : std::filesystem::weakly_canonical(std::filesystem::absolute(spec.file, ec), ec));
      if (!spec.file.empty() && std::count(files.begin(), files.end(), files.back()) > 1) {
        throw sim::EepromFileError(fmt::format("{}{}: the contents file of two devices",
                                               spec.origin.empty() ? "" : spec.origin + ": ", spec.file));
      }
    }
    for (std::size_t i = 0; i < layout.i2cDevices.size(); ++i) {
      const sim::I2cDeviceSpec &spec = layout.i2cDevices[i];
      if (spec.file.empty()) {
        continue;
      }
      try {
        eepromFiles[i].emplace(sim::EepromFile::open(spec.file, board.eeproms()[i]->part().size));
      } catch (const sim::EepromFileError &e) {
        throw sim::EepromFileError(spec.origin.empty() ? e.what() : fmt::format("{}: {}", spec.origin, e.what()));
      }
    }
    // Every input is checked: only now is the waveform's old content gone.
    if (vcdReserved) {
      vcdFile.reset(vcdReserved->commit());
    }
  } catch (const std::exception &e) {
    gOut.message(fmt::format("boardsim: {}\n", e.what()));
    // A signal that cut a wait short (a FIFO no one has opened to read) is
    // a stop asked for, not bad input.
    return gSignal.load() != 0 ? kExitSignalBase + gSignal.load() : kExitUsage;
  }

  for (std::size_t i = 0; i < eepromFiles.size(); ++i) {
    if (eepromFiles[i]) {
      board.eeproms()[i]->load(eepromFiles[i]->contents());
    }
  }
  board.setTimeLimit(timeLimit);
  board.setFastForward(!noFastForward);

  const bool escaped = consoleMode == "escaped";
  board.uart().setTerminalSink([escaped](char c) { writeConsoleByte(c, escaped); });
  board.events().subscribe(sim::signalBit(sim::Signal::diagnostic), [](const sim::BoardEvent &d) {
    gOut.message(fmt::format("diag {} [{}] {}\n", sim::formatSeconds(d.time),
                             sim::diagKindName(static_cast<sim::DiagKind>(d.value)), *d.text));
  });
  MmioPrinter mmioPrinter;
  board.events().subscribe(sim::signalBit(sim::Signal::reset), [](const sim::BoardEvent &e) {
    gOut.message(fmt::format("boardsim: power-on reset at virtual time {} s; the time starts again from 0\n",
                             sim::formatSeconds(e.time)));
  });
  for (const std::string &t : traces) {
    if (t == "mmio") {
      board.events().subscribe(sim::kRegisterSignals | sim::signalBit(sim::Signal::reset),
                               [&mmioPrinter](const sim::BoardEvent &e) { mmioPrinter.print(e); });
    } else {
      board.setI2cTraceSink([](const std::string &line) { gOut.message(fmt::format("i2c {}\n", line)); });
    }
  }
  board.setInterruptFlag(&gSignal);
  std::unique_ptr<sim::VcdWriter> vcd;
  if (vcdFile) {
    vcd = std::make_unique<sim::VcdWriter>(board.events(), board.lines());
  }

  int status = kExitEngine;
  std::unique_ptr<sim::PtyPort> ispPort;  // open to the end: the host may still read the last answer
  try {
    bool fromReset = true;
    if (isp) {
      // The boot loader serves one host after another until one starts the
      // user code (`G`) or closes the port after programming, which here is
      // the ISP pin let go and a reset: the code then runs if it is valid,
      // as the part's boot code checks it; otherwise the part is back in
      // its boot loader, waiting for the next host.
      ispPort = std::make_unique<sim::PtyPort>();
      sim::IspBootLoader loader(board);
      gOut.message(fmt::format("boardsim: ISP boot loader on {}\n", ispPort->name()));
      for (;;) {
        const std::optional<sim::PtyPort::End> end = ispPort->serve(loader, &gSignal);
        if (!end) {
          if (loader.heard()) {
            gOut.message(fmt::format("boardsim: {}\n", loader.endSession(false)));
          }
          gOut.message("\nboardsim: interrupted in the boot loader\n");
          status = kExitSignalBase + gSignal.load();
          throw EndOfRun{};
        }
        const std::string report = loader.endSession(*end == sim::PtyPort::End::closed);
        if (*end == sim::PtyPort::End::go) {
          gOut.message(fmt::format("boardsim: {}\n", report));
          board.startFromBootLoader(loader.go()->address, loader.go()->thumb);
          fromReset = false;  // `G` starts code whatever the vectors hold
          break;
        }
        if (loader.programmed() && board.vectorSum() == 0) {
          gOut.message(fmt::format("boardsim: {}; reset: the flashed code runs\n", report));
          board.reset();
          break;
        }
        gOut.message(fmt::format(
            "boardsim: {}; {}waiting for the next host\n", report,
            loader.programmed() ? fmt::format("no valid user code (the vectors sum to 0x{:08X}): ", board.vectorSum())
                                : ""));
      }
    }
    if (fromReset && board.vectorSum() != 0) {
      // What the part does at reset without valid user code: it stays in
      // its boot loader, which only --isp serves.
      gOut.message(fmt::format(
          "boardsim: no valid user code: the exception vectors sum to 0x{:08X}, not 0 (the word at 0x14 holds "
          "0x{:08X}); the part stays in its boot loader (--isp serves it; programming stores the checksum unless "
          "--program-as-is)\n",
          board.vectorSum(), board.readWord(sim::Board::kChecksumWord)));
      status = kExitNoUserCode;
      throw EndOfRun{};
    }
    // For --stats: how deep the User stack goes, from the SP main starts
    // on down to the stack's base (the image's Stack_Mem), by the lowest
    // address the program stores to there.
    std::optional<std::uint32_t> stackStart;
    std::optional<std::uint32_t> stackBase;
    const sim::ElfImage *image = board.imageInFlash();  // not after a host flashed other code
    if (stats && !gdb && image != nullptr) {            // the debugger says when the board runs
      stackBase = image->address("Stack_Mem");
      if (stackBase && image->address("main") && board.runTo("main").reason == sim::StopReason::reachedSymbol) {
        stackStart = board.cpu().reg(13);
        board.cpu().trackLowestWrite(*stackBase, *stackStart);
      }
    }
    sim::StopInfo stop;
    if (gdb) {
      gdb->setInterruptFlag(&gSignal);
      gdb->listen();  // only now: the board can be debugged
      gOut.message(fmt::format("boardsim: waiting for GDB on 127.0.0.1:{}\n", listenPort));
      const sim::GdbServer::Outcome outcome = gdb->serve();
      gdb.reset();
      // Detached, the board runs on as without a debugger; otherwise the
      // run ends where the debugger left it.
      stop = outcome.end == sim::GdbServer::End::detached ? board.run() : outcome.last;
      if (outcome.end == sim::GdbServer::End::interrupted) {
        stop.reason = sim::StopReason::interrupted;
      }
    } else {
      stop = board.run();
    }
    mmioPrinter.flush();
    board.flushI2cTrace();
    if (stop.reason != sim::StopReason::powerCut) {
      board.settle();  // the board stays powered: a finite write cycle completes
    }
    gOut.message(summaryLine(board, stop));
    if (stats) {
      const sim::Cpu &cpu = board.cpu();
      gOut.message(fmt::format("boardsim: stats: {} instructions run, {} skipped; {} register reads, {} writes\n",
                               cpu.instructions() - cpu.skippedInstructions(), cpu.skippedInstructions(),
                               cpu.registerReads(), cpu.registerWrites()));
      if (stackStart) {
        const std::uint32_t lowest = cpu.lowestWrite().value_or(*stackStart);
        gOut.message(fmt::format("boardsim: stats: User stack: {} of {} bytes used below the SP main started with\n",
                                 *stackStart - lowest, *stackStart - *stackBase));
      }
    }
    status = statusFor(stop);
  } catch (const EndOfRun &) {
    // `status` says how
  } catch (const std::exception &e) {
    gOut.message(fmt::format("boardsim: internal error: {}\n", e.what()));
  }

  bool saved = true;
  for (std::size_t i = 0; i < eepromFiles.size(); ++i) {
    if (!eepromFiles[i]) {
      continue;
    }
    try {
      const std::vector<std::uint8_t> &contents = board.eeproms()[i]->contents();
      eepromFiles[i]->save(contents.data(), contents.size());
    } catch (const std::exception &e) {
      gOut.message(fmt::format("boardsim: {}\n", e.what()));
      saved = false;  // the other devices' files are still saved
    }
  }
  if (vcd && !vcd->finish(vcdFile.get(), board.now())) {
    gOut.message(fmt::format("boardsim: {}: write failed: {}\n", vcdPath, std::strerror(errno)));
    gOut.noteOutputLost();
  }
  if (ispPort) {
    ispPort->drain(&gSignal);  // the host still reads `G`'s answer, however soon the run ended
  }
  if (!saved) {
    return kExitEngine;
  }
  if (gSignal.load() != 0) {
    return kExitSignalBase + gSignal.load();
  }
  if (gOut.failed() && status != kExitEngine) {
    return kExitOutputLost;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (!keepStandardStreamsOpen()) {
    gOut.noteOutputLost();
  }
  if (argc > 1 && std::string_view(argv[1]) == "campaign") {
    // Ctrl-C ends a campaign at once: its files are written only at its end.
    std::signal(SIGPIPE, SIG_IGN);
    return sim::cli::runCampaignCommand(argc - 1, argv + 1);
  }
  installSignalHandlers();
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    gOut.message(fmt::format("boardsim: {}\n", e.what()));
    return kExitEngine;
  } catch (...) {
    return kExitEngine;
  }
}
