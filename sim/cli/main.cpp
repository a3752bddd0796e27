// boardsim: boots an ELF image on the simulated board and shows its console.
//
// Whatever happens to the output (a closed pipe, a full disk) or to the
// process (Ctrl-C, SIGTERM, SIGHUP), the write cycles the EEPROM completed
// reach its file: output failures are noted and reported in the exit
// status, and the first such signal ends the run at the next block, as a
// stop like any other; a second one, half a second or more later, kills at
// once.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "board/board_file.h"
#include "board/faults.h"
#include "cli/campaign_command.h"
#include "core/sanitizers.h"
#include "session/session.h"
#include "version.h"

namespace {

using sim::exit_status::kInternalError;
using sim::exit_status::kUsage;

// What the statuses mean, as --help lists them (and the README's table).
struct ExitStatusRow {
  int code;
  const char *meaning;
};
constexpr ExitStatusRow kExitStatuses[] = {
    {sim::exit_status::kIdle,
     "idle: the firmware reached its branch to itself in main (without symbols: one in User or System "
     "mode)"},
    {kInternalError, "an internal error"},
    {kUsage, "bad input or usage: one line on stderr, nothing run, the EEPROM file untouched"},
    {sim::exit_status::kHalted, "halted in any other branch to itself (an exception handler)"},
    {sim::exit_status::kTimeLimit, "the virtual-time limit was reached"},
    {sim::exit_status::kPowerCut, "a power cut (--fault power-cut-at or power-cut-after-writes)"},
    {sim::exit_status::kOutputLost,
     "the run ended as the summary says, but a console or trace write failed (a closed pipe, a full "
     "disk): the output is incomplete"},
    {sim::exit_status::kEndedByDebugger, "ended by the debugger (kill, or the connection closed) before the idle loop"},
    {sim::exit_status::kNoUserCode, "no valid user code (the vector words do not sum to 0) and no --isp"},
    {sim::exit_status::kExpectedTextNotSeen, "the run ended before every --expect text was seen"},
    {sim::exit_status::kSignalBase, "ended by signal N (130: Ctrl-C); the summary is printed and the EEPROM saved"},
};

std::string exitStatusCode(const ExitStatusRow &row) {
  return row.code == sim::exit_status::kSignalBase ? fmt::format("{}+N", sim::exit_status::kSignalBase)
                                                   : std::to_string(row.code);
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
class Output : public sim::SessionOutput {
 public:
  // Raw, or with control bytes other than CR and LF escaped.
  void setEscaped(bool on) { escaped_ = on; }
  void console(char c) override;
  void console(std::string_view text) { write(STDOUT_FILENO, text, consoleError_); }
  void message(std::string_view text) override { write(STDERR_FILENO, text, messageError_); }
  // Output that did not go through here was lost (a standard stream closed
  // at start).
  void noteOutputLost() { lost_ = true; }
  bool failed() const override { return lost_ || !consoleError_.empty() || !messageError_.empty(); }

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
  bool escaped_ = false;
};

void Output::console(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (!escaped_ || byte == '\r' || byte == '\n' || (byte >= 0x20 && byte < 0x7F && byte != '\\')) {
    console(std::string_view(&c, 1));
  } else if (byte == '\\') {
    console("\\\\");
  } else {
    console(fmt::format("\\x{:02X}", byte));
  }
}

Output gOut;

// The CPU engine's set-up makes tens of thousands of small allocations and
// grows tables past 128 KiB, each of which would otherwise be a mapping of
// its own, faulted in page by page and unmapped again once the table has
// grown on; and a fresh page costs more than the work done on it. From the
// heap, what the engine frees is taken again by its next allocations, and
// the heap grows in a few steps rather than a system call every 128 KiB.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// Once a run has ended, its session has saved the EEPROM and flushed every
// output file, and everything the console and the summary had was written.
// What the destructors would still do is hand the CPU engine's tens of
// thousands of small allocations back one by one, longer than a short run
// takes; the kernel drops them at once as the process ends. A leak checker
// wants them freed, so a sanitized build takes the long way.
void endProcess(int status) {
#if !BOARDSIM_ASAN
  std::fflush(nullptr);
  std::_Exit(status);
#else
  (void)status;
#endif
}

int run(int argc, char **argv) {
  CLI::App app{
      "Boots an LPC2148 firmware image on the simulated board (by default 12 MHz crystal, 24LC64 EEPROM on I2C0, "
      "9600-baud terminal on UART0) and shows what the terminal receives.",
      "boardsim"};
  sim::SessionConfig config;
  std::string consoleMode = isatty(STDOUT_FILENO) != 0 ? "escaped" : "raw";
  std::vector<std::string> traces;
  bool noFastForward = false;

  app.set_version_flag("--version", fmt::format("boardsim {} (commit {})", BOARDSIM_VERSION, BOARDSIM_COMMIT),
                       "print the version and the commit it was built from, and exit");
  app.footer(helpFooter());
  app.add_option("image", config.image, "ELF image to run (with --isp: already in flash; without, the flash is erased)")
      ->type_name("FILE");
  app.add_flag("--isp", config.isp,
               "hold P0.14 low: the boot loader serves its serial protocol on a pseudo-terminal for a flashing "
               "tool, then the board runs what was flashed");
  app.add_flag("--program-as-is", config.programAsIs,
               "program the image's bytes unchanged, without the vector checksum at 0x14 that a programmer stores");
  app.add_option("--eeprom", config.eeprom,
                 "the first EEPROM's contents file (the part's size): loaded at start, missing means erased, saved at "
                 "exit")
      ->type_name("FILE");
  app.add_option("--board", config.board,
                 "the board as a TOML file: [board] crystal_hz, [[i2c0.devices]] part, pins, file, write_cycle_ms")
      ->type_name("FILE");
  bool printBoard = false;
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
  app.add_option("--time-limit", config.timeLimit, "virtual-time limit in seconds (default 10)")->type_name("SECONDS");
  app.add_flag("--no-fast-forward", noFastForward,
               "run every pass of every polling loop instead of skipping the passes that change nothing (the "
               "result is the same, only slower)");
  app.add_option("--vcd", config.vcd,
                 "write the lines (SCL, SDA, TXD0, and SDA as each side drives it) to FILE as a Value Change Dump")
      ->type_name("FILE");
  app.add_option("--events", config.events,
                 "write every board event (register accesses, bus conditions and bytes, UART frames, diagnostics, "
                 "resets) to FILE as JSON Lines; like --trace mmio it turns the fast-forward off")
      ->type_name("FILE");
  app.add_option("--expect", config.expect,
                 "a text the console must show (repeatable, in that order): the run ends once the last has come; "
                 "if the run ends before, status 9")
      ->type_name("STRING")
      ->allow_extra_args(false);
  std::string gdbPort;
  app.add_option("--gdb", gdbPort,
                 "serve GDB's remote protocol on 127.0.0.1:PORT (0: any free port; decimal, or hex after 0x) and "
                 "run only as the debugger says")
      ->type_name("PORT");
  app.add_flag("--stats", config.stats,
               "after the summary, instructions run and skipped and register accesses; with an image that runs to "
               "main by itself, a second line: how much of the User stack it used");
  app.add_option("--fault", config.faults, "inject a fault (repeatable, each kind once): " + sim::faultHelp())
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
    return kUsage;
  }
  config.fastForward = !noFastForward;
  if (app.count("--gdb") > 0) {
    config.gdbPort = gdbPort;
  }
  for (const std::string &t : traces) {
    (t == "mmio" ? config.traceMmio : config.traceI2c) = true;
  }
  gOut.setEscaped(consoleMode == "escaped");
  for (const auto &[option, path] : {std::pair<const char *, const std::string *>{"--board", &config.board},
                                     std::pair<const char *, const std::string *>{"--eeprom", &config.eeprom},
                                     std::pair<const char *, const std::string *>{"--vcd", &config.vcd},
                                     std::pair<const char *, const std::string *>{"--events", &config.events}}) {
    try {
      if (app.count(option) > 0) {
        sim::refuseEmptyFileName(option, *path);
      }
    } catch (const sim::ConfigError &e) {
      gOut.message(fmt::format("boardsim: {}\n", e.what()));
      return kUsage;
    }
  }
  if (printBoard) {
    try {
      gOut.console(sim::boardFileText(config.board.empty() ? sim::lpc2148Board() : sim::loadBoardFile(config.board)));
    } catch (const std::exception &e) {
      gOut.message(fmt::format("boardsim: {}\n", e.what()));
      return kUsage;
    }
    return gOut.failed() ? sim::exit_status::kOutputLost : 0;
  }

  std::optional<sim::Session> session;
  try {
    session.emplace(config, &gOut, &gSignal);
  } catch (const sim::ConfigError &e) {
    gOut.message(fmt::format("boardsim: {}\n", e.what()));
    // A signal that cut a wait short (a FIFO no one has opened to read) is
    // a stop asked for, not bad input.
    return gSignal.load() != 0 ? sim::exit_status::kSignalBase + gSignal.load() : kUsage;
  }
  const int status = session->runToEnd().exitStatus;
  endProcess(status);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  tuneAllocator();
  const bool streamsOpen = keepStandardStreamsOpen();
  if (!streamsOpen) {
    gOut.noteOutputLost();
  }
  // What a command did not catch itself (its options' set-up, memory) is an
  // internal error, not an abort.
  try {
    if (argc > 1 && std::string_view(argv[1]) == "campaign") {
      // Ctrl-C ends a campaign at once: its files are written only at its end.
      std::signal(SIGPIPE, SIG_IGN);
      const int status = sim::cli::runCampaignCommand(argc - 1, argv + 1);
      // A closed stdout or stderr lost what it said: no success, as for a run.
      const bool saidAll = streamsOpen || (status != 0 && status != sim::cli::kCampaignFailOn);
      return saidAll ? status : sim::exit_status::kOutputLost;
    }
    installSignalHandlers();
    return run(argc, argv);
  } catch (const std::exception &e) {
    gOut.message(fmt::format("boardsim: {}\n", e.what()));
    return kInternalError;
  } catch (...) {
    return kInternalError;
  }
}
