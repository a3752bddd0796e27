// A run of the board as a library call: a configuration in, a result out.
//
// Every check and refusal of a run, and its policy (the boot loader, the
// debugger, the stack figure, the EEPROM save, the exit status), is here;
// the command line, the Python module and the fault campaign only parse
// what they are given and present what comes back. A session is also the
// board step by step: run to a stop, to a console text or to a symbol,
// look at it, go on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace sim {

// The statuses a run ends with (the command line exits with them).
namespace exit_status {
constexpr int kIdle = 0;
constexpr int kInternalError = 1;
constexpr int kUsage = 2;
constexpr int kHalted = 3;
constexpr int kTimeLimit = 4;
constexpr int kPowerCut = 5;
constexpr int kOutputLost = 6;
constexpr int kEndedByDebugger = 7;
constexpr int kNoUserCode = 8;
constexpr int kExpectedTextNotSeen = 9;
constexpr int kSignalBase = 128;  // + the signal's number
}  // namespace exit_status

// A configuration the run refuses: nothing was run and no file changed. The
// message is the line the command line prints after "boardsim: ".
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct SessionConfig {
  std::string image;                // an ELF file; empty: an erased part (only with isp)
  std::string board;                // a board file, as --board; empty: the built-in board
  std::string eeprom;               // the first EEPROM's contents file, as --eeprom; empty: the board's
  std::vector<std::string> faults;  // as --fault: "nack-byte:44"
  std::string timeLimit = "10";     // decimal seconds, as --time-limit
  bool fastForward = true;
  bool traceMmio = false;  // the text traces, on the output's messages
  bool traceI2c = false;
  std::string vcd;     // a waveform file, as --vcd
  std::string events;  // a JSON Lines file of every board event, as --events
  // Keeps the lines --events writes, for eventLines(). Like --events (and
  // --trace mmio) it watches every register read, so the fast-forward is
  // off.
  bool recordEvents = false;
  // Serve GDB on that port (0: any free one), as --gdb takes it: decimal,
  // or hex after 0x.
  std::optional<std::string> gdbPort;
  bool isp = false;          // start in the boot loader, on a pseudo-terminal
  bool programAsIs = false;  // no checksum word at 0x14
  bool stats = false;        // the stats lines after the summary
  // Texts the console must show, in this order; the run ends once the last
  // has arrived (see runToEnd).
  std::vector<std::string> expect;
};

// Where a run's text goes. The command line's goes to stdout and stderr;
// the default keeps nothing.
class SessionOutput {
 public:
  SessionOutput() = default;
  SessionOutput(const SessionOutput &) = delete;
  SessionOutput &operator=(const SessionOutput &) = delete;
  virtual ~SessionOutput() = default;
  // Each byte the terminal reads.
  virtual void console(char /*byte*/) {}
  // Whole lines, with their newlines: diagnostics, traces, the boot
  // loader's sessions, the summary.
  virtual void message(std::string_view /*text*/) {}
  // Whether any output was lost (a closed pipe): the run ends with
  // kOutputLost.
  virtual bool failed() const { return false; }
};

struct RunStats {
  std::uint64_t instructionsRun = 0;
  std::uint64_t instructionsSkipped = 0;
  std::uint64_t registerReads = 0;
  std::uint64_t registerWrites = 0;
  // How deep the User stack went below the SP main started on, and how much
  // there was (only with stats, for an image that runs to main by itself).
  std::optional<std::uint32_t> stackUsed;
  std::optional<std::uint32_t> stackSize;
};

struct RunResult {
  StopInfo stop;  // reason, PC, symbol, virtual time, instructions
  std::size_t diagnostics = 0;
  std::string console;  // every byte the terminal read since power-up
  int exitStatus = exit_status::kInternalError;
  RunStats stats;
};

// A time limit as --time-limit takes it (decimal seconds) or as a number of
// seconds; ConfigError in the command line's words.
Picoseconds parseTimeLimit(const std::string &text);
Picoseconds timeLimitFromSeconds(double seconds);

// A file option given an empty name (an unset variable in a script) would
// otherwise read as the option left out: the built-in board, no waveform,
// or an EEPROM that is not kept. ConfigError.
void refuseEmptyFileName(const char *option, const std::string &path);

// The status of a run that stopped so (not by a signal).
int exitStatusFor(StopReason reason);

class Session {
 public:
  // Everything that can refuse the run does so here (ConfigError), before
  // anything runs; the EEPROM file is locked from then on. `output` and
  // `interrupt` (a flag holding the number of the signal that asks the run
  // to end) must outlive the session.
  explicit Session(const SessionConfig &config, SessionOutput *output = nullptr,
                   const std::atomic<int> *interrupt = nullptr);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // The command line's run, whole: the boot loader if asked, the check for
  // valid user code, the debugger if asked, the run to its end (with
  // expected texts: to the last one, or kExpectedTextNotSeen and a line
  // naming the first missing), the summary, the stats, then finish().
  RunResult runToEnd();

  // Step by step (not with isp or a debugger). Each goes on from where the
  // last stopped and ends at a stop: idle, halted, power cut, the time limit
  // (virtual time since power-up, as --time-limit).
  RunResult run();
  RunResult runTo(const std::string &symbol);
  // Until `text` appears on the console after the last text this looked
  // for (or --expect's) was found; the run stops at the block after its last
  // byte arrived (StopReason::consoleText), or the text is already there.
  RunResult runUntilConsole(const std::string &text);
  void setTimeLimit(Picoseconds limit);

  // A register by its name in the part's list, as a debugger reads it: no
  // side effect (ConfigError for a name no model has; none for a register
  // that cannot be read).
  std::optional<std::uint32_t> peek(const std::string &registerName);
  std::vector<std::uint8_t> readMemory(std::uint32_t address, std::size_t length) const;
  std::uint32_t symbol(const std::string &name) const;
  // The bytes of an EEPROM on the bus, by its place (a write cycle still in
  // progress is not in them).
  std::vector<std::uint8_t> eeprom(std::size_t device);
  const std::string &console() const;
  Picoseconds now() const;
  // What --events writes, one line each (with recordEvents).
  bool recordsEvents() const;
  const std::vector<std::string> &eventLines();

  // The end of the run: the board stays powered (a finite write cycle
  // completes), the EEPROM file is saved, the waveform and event files are
  // completed. Returns `status` as the run ends with: kInternalError if the
  // save failed, 128+N after a signal, kOutputLost if output was lost.
  // Later calls only return the status.
  int finish(int status);

  Board &board();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sim
