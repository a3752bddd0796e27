#include "session/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "board/board_file.h"
#include "board/eeprom_file.h"
#include "board/event_log.h"
#include "board/faults.h"
#include "board/output_file.h"
#include "board/traces.h"
#include "core/numbers.h"
#include "debug/board_target.h"
#include "debug/gdb_server.h"
#include "isp/boot_loader.h"
#include "isp/pty_port.h"

namespace sim {

namespace {

constexpr double kMaxTimeLimitSeconds = 1e6;

// A run that ends before the core runs (no valid user code, a signal in
// the boot loader); the EEPROM is still saved.
struct EndOfRun {};

// Prints the register trace, folding a run of identical reads (a polling
// loop) into its first line and a count.
class MmioPrinter {
 public:
  explicit MmioPrinter(SessionOutput &out) : out_(out) {}
  void print(const BoardEvent &a) {
    if (a.signal == Signal::reset) {
      flush();
      last_.reset();
      out_.message(fmt::format("mmio {} RESET (power-on: the time starts again from 0)\n", formatSeconds(a.time)));
      return;
    }
    const bool isWrite = a.signal == Signal::registerWrite;
    if (last_ && !isWrite && last_->signal == Signal::registerRead && a.address == last_->address &&
        a.value == last_->value && a.width == last_->width) {
      ++repeats_;
      lastTime_ = a.time;
      return;
    }
    flush();
    out_.message(fmt::format("mmio {} {} {} {} 0x{:0{}X}{}\n", formatSeconds(a.time), isWrite ? 'W' : 'R',
                             a.name != nullptr ? a.name : fmt::format("0x{:08X}", a.address), a.width * 8, a.value,
                             a.width * 2, a.byDebugger ? " (by the debugger)" : ""));
    last_ = a;
  }
  void flush() {
    if (repeats_ > 0) {
      out_.message(fmt::format("mmio ... same read {} more times, until {}\n", repeats_, formatSeconds(lastTime_)));
    }
    repeats_ = 0;
  }

 private:
  SessionOutput &out_;
  std::optional<BoardEvent> last_;
  std::uint64_t repeats_ = 0;
  Picoseconds lastTime_ = 0;
};

// A text in one line, in double quotes: CR, LF, quotes, backslashes and
// other control bytes escaped.
std::string inQuotes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

Picoseconds parseTimeLimit(const std::string &text) {
  // Plain decimal digits with an optional fraction: no sign, no exponent,
  // no hexadecimal, no "nan" or "inf".
  const bool decimal = !text.empty() && text.size() <= 24 &&
                       text.find_first_not_of("0123456789.") == std::string::npos &&
                       text.find('.') == text.rfind('.') && text != ".";
  if (!decimal) {
    throw ConfigError(
        fmt::format("--time-limit: '{}' is not a number of seconds (digits, with a decimal point if need be)", text));
  }
  const double seconds = std::strtod(text.c_str(), nullptr);
  if (!(seconds > 0) || seconds > kMaxTimeLimitSeconds) {
    throw ConfigError(fmt::format("--time-limit: {} s is out of range: it must be more than 0 and at most {} s", text,
                                  kMaxTimeLimitSeconds));
  }
  const auto limit = static_cast<Picoseconds>(std::llround(seconds * static_cast<double>(kPsPerSecond)));
  if (limit == 0) {
    throw ConfigError(fmt::format("--time-limit: {} s is below the 1 ps resolution", text));
  }
  return limit;
}

Picoseconds timeLimitFromSeconds(double seconds) {
  if (!(seconds > 0) || seconds > kMaxTimeLimitSeconds) {
    throw ConfigError(fmt::format("--time-limit: {} s is out of range: it must be more than 0 and at most {} s",
                                  seconds, kMaxTimeLimitSeconds));
  }
  const auto limit = static_cast<Picoseconds>(std::llround(seconds * static_cast<double>(kPsPerSecond)));
  if (limit == 0) {
    throw ConfigError(fmt::format("--time-limit: {} s is below the 1 ps resolution", seconds));
  }
  return limit;
}

void refuseEmptyFileName(const char *option, const std::string &path) {
  if (path.empty()) {
    throw ConfigError(fmt::format("{}: the file name is empty", option));
  }
}

int exitStatusFor(StopReason reason) {
  switch (reason) {
    case StopReason::idle:
    case StopReason::consoleText:
      return exit_status::kIdle;
    case StopReason::halted:
      return exit_status::kHalted;
    case StopReason::timeLimit:
      return exit_status::kTimeLimit;
    case StopReason::powerCut:
      return exit_status::kPowerCut;
    case StopReason::breakpoint:
    case StopReason::watchpoint:
    case StopReason::stepped:
    case StopReason::paused:
      return exit_status::kEndedByDebugger;
    default:
      return exit_status::kInternalError;
  }
}

struct Session::State {
  State(const SessionConfig &c, SessionOutput *o, const std::atomic<int> *i)
      : config(c), out(o != nullptr ? *o : quiet), interrupt(i), layout(lpc2148Board()), mmioPrinter(out) {}

  int signal() const { return interrupt != nullptr ? interrupt->load() : 0; }
  // The status of a run that ended in `stop`; GDB is told the same.
  int statusFor(const StopInfo &stop) const {
    return stop.reason == StopReason::interrupted ? exit_status::kSignalBase + signal() : exitStatusFor(stop.reason);
  }
  void refuse();
  void prepare();
  void watchConsole();
  std::string summaryLine(const StopInfo &stop);
  std::string expectMissed() const;
  RunResult result(const StopInfo &stop, int status) const;
  RunResult step(const std::function<StopInfo()> &run);
  void serveBootLoader(bool &fromReset, int &status);

  SessionConfig config;
  SessionOutput quiet;
  SessionOutput &out;
  const std::atomic<int> *interrupt;

  std::vector<Fault> faults;
  BoardLayout layout;
  std::vector<std::optional<EepromFile>> eepromFiles;  // by device
  FilePtr vcdFile;
  FilePtr eventsFile;
  std::unique_ptr<Board> board;
  std::unique_ptr<BoardTarget> gdbTarget;
  std::unique_ptr<GdbServer> gdb;
  std::uint16_t listenPort = 0;
  MmioPrinter mmioPrinter;
  std::unique_ptr<VcdWriter> vcd;
  std::unique_ptr<EventLog> eventLog;
  std::vector<std::string> eventLines;
  bool eventsWriteFailed = false;
  std::unique_ptr<PtyPort> ispPort;  // open to the end: the host may still read the last answer
  RunStats stats;

  // The console texts waited for, in order, and where the next may start:
  // after the end of the last one found.
  std::deque<std::string> waitingFor;
  std::size_t searchFrom = 0;
  std::string lastFound;

  bool ranWhole = false;  // runToEnd did the end of the run's settling
  bool finished = false;
  int finalStatus = exit_status::kInternalError;
};

// Everything that can refuse the run does so here, before it starts; the
// EEPROM file comes last, as it is locked (or created) from then on.
void Session::State::refuse() {
  if (!config.board.empty()) {
    try {
      layout = loadBoardFile(config.board);
    } catch (const std::exception &e) {
      throw ConfigError(e.what());
    }
  }
  if (config.image.empty() && !config.isp) {
    throw ConfigError("image is required (or --isp, to flash one)");
  }
  if (!config.eeprom.empty()) {
    if (layout.i2cDevices.empty()) {
      throw ConfigError("--eeprom: the board has no EEPROM");
    }
    layout.i2cDevices.front().file = config.eeprom;
    layout.i2cDevices.front().origin.clear();
  }
  std::optional<std::uint16_t> gdbPort;
  if (config.gdbPort) {
    const auto port = parseNumber(*config.gdbPort, 65535);
    if (!port) {
      throw ConfigError(fmt::format("--gdb: '{}' is not a port (0 to 65535, decimal or 0x hex)", *config.gdbPort));
    }
    gdbPort = static_cast<std::uint16_t>(*port);
  }
  board = std::make_unique<Board>(layout);
  board->setTimeLimit(parseTimeLimit(config.timeLimit));
  for (const std::string &text : config.expect) {
    if (text.empty()) {
      throw ConfigError("--expect: an empty text; give the text the console must show");
    }
  }
  if (!config.expect.empty() && config.gdbPort) {
    throw ConfigError("--expect cannot be used with --gdb: the debugger says when the run ends");
  }
  try {
    std::vector<std::pair<FilePtr *, OutputFile>> reserved;
    std::set<std::string> kinds;
    for (const std::string &text : config.faults) {
      faults.push_back(parseFault(text));
      const std::string kind = faults.back().name();
      if (!kinds.insert(kind).second) {
        throw FaultError(fmt::format("--fault {}: given twice; each kind can be injected once", kind));
      }
    }
    if (config.image.empty()) {
      board->eraseFlash();  // a new part
    } else {
      board->load(config.image, config.programAsIs ? Board::Programming::asIs : Board::Programming::withChecksum);
    }
    for (const Fault &f : faults) {
      try {
        applyFault(*board, f);
      } catch (const std::logic_error &) {
        throw FaultError(fmt::format("--fault {}: the board has no EEPROM", f.name()));
      }
    }
    // An output that is also an input, or the other output, would be read
    // or written over, by whatever name or link it is given.
    struct Output {
      const std::string *path;
      const char *option;
      const char *what;
      FilePtr *file;
    };
    const Output outputs[] = {{&config.vcd, "--vcd", "the waveform", &vcdFile},
                              {&config.events, "--events", "the event log", &eventsFile}};
    for (const Output &o : outputs) {
      if (o.path->empty()) {
        continue;
      }
      // The other output is held (locked) by this run already: named
      // before the reservation would take it for another run's.
      if (o.path != &config.vcd && !config.vcd.empty() && identityOf(*o.path) &&
          identityOf(*o.path) == identityOf(config.vcd)) {
        throw ConfigError(fmt::format("{} {}: is the --vcd file ({}); {} needs a file of its own", o.option, *o.path,
                                      config.vcd, o.what));
      }
      OutputFile file = OutputFile::reserve(*o.path);
      std::vector<std::pair<std::string, std::string>> inputs = {{"the image", config.image},
                                                                 {"the board file", config.board}};
      for (std::size_t i = 0; i < layout.i2cDevices.size(); ++i) {
        inputs.emplace_back(
            i == 0 && !config.eeprom.empty() ? "the --eeprom file" : fmt::format("the file of I2C device {}", i + 1),
            layout.i2cDevices[i].file);
      }
      if (o.path != &config.vcd) {
        inputs.emplace_back("the --vcd file", config.vcd);
      }
      // Nor is it where the console or the messages go (`--vcd
      // /dev/stdout`): in a file the output would overwrite them, in a pipe
      // it would follow them, and a reader would take neither. A terminal
      // or /dev/null takes both.
      const std::pair<int, const char *> streams[] = {{STDOUT_FILENO, "stdout (the console)"},
                                                      {STDERR_FILENO, "stderr"}};
      for (const auto &[fd, stream] : streams) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) &&
            FileIdentity{st.st_dev, st.st_ino} == file.identity()) {
          throw ConfigError(fmt::format("{} {}: is {}; {} needs a file of its own", o.option, *o.path, stream, o.what));
        }
      }
      for (const auto &[name, other] : inputs) {
        if (!other.empty() && identityOf(other) == file.identity()) {
          throw ConfigError(
              fmt::format("{} {}: is {} ({}); {} needs a file of its own", o.option, *o.path, name, other, o.what));
        }
      }
      reserved.emplace_back(o.file, std::move(file));
    }
    if (gdbPort) {
      gdbTarget = std::make_unique<BoardTarget>(*board);
      gdb = std::make_unique<GdbServer>(*gdbTarget, [this](const StopInfo &s) { return statusFor(s); });
      listenPort = gdb->bind(*gdbPort);
    }
    // One file for two devices would hold only one device's contents (the
    // lock does not stop this process from opening it twice); refused
    // before any file is created.
    std::vector<std::filesystem::path> files;
    for (const I2cDeviceEntry &wired : layout.i2cDevices) {
      std::error_code ec;
      files.push_back(wired.file.empty()
                          ? std::filesystem::path()
                          : std::filesystem::weakly_canonical(std::filesystem::absolute(wired.file, ec), ec));
      if (!wired.file.empty() && std::count(files.begin(), files.end(), files.back()) > 1) {
        throw EepromFileError(fmt::format("{}{}: the contents file of two devices",
                                          wired.origin.empty() ? "" : wired.origin + ": ", wired.file));
      }
    }
    eepromFiles.resize(layout.i2cDevices.size());
    for (std::size_t i = 0; i < layout.i2cDevices.size(); ++i) {
      const I2cDeviceEntry &wired = layout.i2cDevices[i];
      if (wired.file.empty()) {
        continue;
      }
      try {
        eepromFiles[i].emplace(EepromFile::open(wired.file, board->eeproms()[i]->part().size));
      } catch (const EepromFileError &e) {
        throw EepromFileError(wired.origin.empty() ? e.what() : fmt::format("{}: {}", wired.origin, e.what()));
      }
    }
    // Every input is checked: only now is the outputs' old content gone.
    for (auto &[into, file] : reserved) {
      into->reset(file.commit());
    }
  } catch (const ConfigError &) {
    throw;
  } catch (const std::exception &e) {
    throw ConfigError(e.what());
  }
}

// The board as the configuration has it, with every listener in place.
void Session::State::prepare() {
  for (std::size_t i = 0; i < eepromFiles.size(); ++i) {
    if (eepromFiles[i]) {
      board->eeproms()[i]->load(eepromFiles[i]->contents());
    }
  }
  board->setFastForward(config.fastForward);
  board->uart().setTerminalSink([this](char c) {
    out.console(c);
    watchConsole();
  });
  board->events().subscribe(signalBit(Signal::diagnostic), [this](const BoardEvent &d) {
    out.message(
        fmt::format("diag {} [{}] {}\n", formatSeconds(d.time), diagKindName(static_cast<DiagKind>(d.value)), *d.text));
  });
  board->events().subscribe(signalBit(Signal::reset), [this](const BoardEvent &e) {
    out.message(fmt::format("boardsim: power-on reset at virtual time {} s; the time starts again from 0\n",
                            formatSeconds(e.time)));
  });
  if (config.traceMmio) {
    board->events().subscribe(kRegisterSignals | signalBit(Signal::reset),
                              [this](const BoardEvent &e) { mmioPrinter.print(e); });
  }
  if (config.traceI2c) {
    board->setI2cTraceSink([this](const std::string &line) { out.message(fmt::format("i2c {}\n", line)); });
  }
  board->setInterruptFlag(interrupt);
  if (vcdFile) {
    vcd = std::make_unique<VcdWriter>(board->events(), board->lines());
  }
  if (eventsFile || config.recordEvents) {
    eventLog = std::make_unique<EventLog>(board->events(), [this](std::string_view line) {
      if (eventsFile && !eventsWriteFailed &&
          std::fwrite(line.data(), 1, line.size(), eventsFile.get()) != line.size()) {
        eventsWriteFailed = true;
      }
      if (config.recordEvents) {
        eventLines.emplace_back(line.substr(0, line.size() - 1));
      }
    });
  }
  waitingFor.assign(config.expect.begin(), config.expect.end());
}

// Each byte the terminal reads: is it the end of the text waited for?
void Session::State::watchConsole() {
  if (waitingFor.empty()) {
    return;
  }
  const std::string &console = board->console();
  if (console.size() < searchFrom) {
    searchFrom = 0;  // a reset started the console again
  }
  const std::string &text = waitingFor.front();
  if (console.size() - searchFrom < text.size() ||
      console.compare(console.size() - text.size(), text.size(), text) != 0) {
    return;
  }
  searchFrom = console.size();
  lastFound = text;
  waitingFor.pop_front();
  if (waitingFor.empty()) {
    board->requestStop(StopReason::consoleText, "console text seen");
  }
}

std::string Session::State::summaryLine(const StopInfo &stop) {
  const std::string where =
      stop.symbol.empty() ? fmt::format("0x{:08X}", stop.pc) : fmt::format("{} (0x{:08X})", stop.symbol, stop.pc);
  std::string what = stopReasonName(stop.reason);
  if (stop.reason == StopReason::idle || stop.reason == StopReason::halted) {
    what += " in " + where;
  } else if (exitStatusFor(stop.reason) == exit_status::kEndedByDebugger) {
    what = fmt::format("ended by the debugger at {} (stopped: {})", where, what);
  } else if (stop.reason == StopReason::interrupted) {
    what += fmt::format(" by signal {} ({}) at {}", signal(), sigabbrev_np(signal()), where);
  } else if (stop.reason == StopReason::consoleText) {
    what += " at " + where;
  } else if (!stop.detail.empty()) {
    what += ": " + stop.detail;
  }
  std::string extra;
  const std::size_t folded = board->diagnostics().folded();
  if (folded > 0) {
    extra += fmt::format(" ({} repeats not shown)", folded);
  }
  if (board->uart().garbled() > 0) {
    extra += fmt::format(", {} garbled characters", board->uart().garbled());
  }
  return fmt::format("\nboardsim: {}; virtual time {} s; {} instructions; {} diagnostics{}\n", what,
                     formatSeconds(stop.time), stop.instructions, board->diagnostics().count(), extra);
}

// The first expected text that did not come, and what the console held
// around where it should have: the bytes before that place and after it.
std::string Session::State::expectMissed() const {
  constexpr std::size_t kBefore = 24;
  constexpr std::size_t kAfter = 64;
  const std::string &console = board->console();
  const std::string missing = inQuotes(waitingFor.front());
  if (console.empty()) {
    return fmt::format("boardsim: --expect {} not seen; the console stayed empty\n", missing);
  }
  const std::size_t from = std::min(searchFrom, console.size());
  const std::size_t start = from > kBefore ? from - kBefore : 0;
  const std::string where = lastFound.empty() ? fmt::format("from the start of the console's {} bytes", console.size())
                                              : fmt::format("after byte {} of the console's {} (the end of {})", from,
                                                            console.size(), inQuotes(lastFound));
  const std::string before =
      start < from ? fmt::format("{}{} then ", start > 0 ? "..." : "", inQuotes(console.substr(start, from - start)))
                   : "";
  const std::string after = from < console.size() ? inQuotes(console.substr(from, kAfter)) : "nothing more";
  return fmt::format("boardsim: --expect {} not seen; it was expected {}, where it held {}{}{}\n", missing, where,
                     before, after, from + kAfter < console.size() ? "..." : "");
}

RunResult Session::State::result(const StopInfo &stop, int status) const {
  RunResult r;
  r.stop = stop;
  r.diagnostics = board->diagnostics().count();
  r.console = board->console();
  r.exitStatus = status;
  r.stats = stats;
  const Cpu &cpu = board->cpu();
  r.stats.instructionsRun = cpu.instructions() - cpu.skippedInstructions();
  r.stats.instructionsSkipped = cpu.skippedInstructions();
  r.stats.registerReads = cpu.registerReads();
  r.stats.registerWrites = cpu.registerWrites();
  return r;
}

// The boot loader serves one host after another until one starts the user
// code (`G`) or closes the port after programming, which here is the ISP
// pin let go and a reset: the code then runs if it is valid, as the part's
// boot code checks it; otherwise the part is back in its boot loader,
// waiting for the next host.
void Session::State::serveBootLoader(bool &fromReset, int &status) {
  ispPort = std::make_unique<PtyPort>();
  IspBootLoader loader(*board);
  out.message(fmt::format("boardsim: ISP boot loader on {}\n", ispPort->name()));
  for (;;) {
    const std::optional<PtyPort::End> end = ispPort->serve(loader, interrupt);
    if (!end) {
      if (loader.heard()) {
        out.message(fmt::format("boardsim: {}\n", loader.endSession(false)));
      }
      out.message("\nboardsim: interrupted in the boot loader\n");
      status = exit_status::kSignalBase + signal();
      throw EndOfRun{};
    }
    const std::string report = loader.endSession(*end == PtyPort::End::closed);
    if (*end == PtyPort::End::go) {
      out.message(fmt::format("boardsim: {}\n", report));
      board->startFromBootLoader(loader.go()->address, loader.go()->thumb);
      fromReset = false;  // `G` starts code whatever the vectors hold
      return;
    }
    if (loader.programmed() && board->vectorSum() == 0) {
      out.message(fmt::format("boardsim: {}; reset: the flashed code runs\n", report));
      board->reset();
      return;
    }
    out.message(fmt::format("boardsim: {}; {}waiting for the next host\n", report,
                            loader.programmed()
                                ? fmt::format("no valid user code (the vectors sum to 0x{:08X}): ", board->vectorSum())
                                : ""));
  }
}

Session::Session(const SessionConfig &config, SessionOutput *output, const std::atomic<int> *interrupt)
    : state_(std::make_unique<State>(config, output, interrupt)) {
  state_->refuse();
  state_->prepare();
}

Session::~Session() {
  try {
    finish(exit_status::kIdle);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor reports nothing
  }
}

RunResult Session::runToEnd() {
  State &s = *state_;
  int status = exit_status::kInternalError;
  StopInfo stop{StopReason::engineError, 0, {}, 0, 0, {}};
  try {
    Board &target = *s.board;
    bool fromReset = true;
    if (s.config.isp) {
      s.serveBootLoader(fromReset, status);
    }
    if (fromReset && target.vectorSum() != 0) {
      // What the part does at reset without valid user code: it stays in
      // its boot loader, which only --isp serves.
      s.out.message(fmt::format(
          "boardsim: no valid user code: the exception vectors sum to 0x{:08X}, not 0 (the word at 0x14 holds "
          "0x{:08X}); the part stays in its boot loader (--isp serves it; programming stores the checksum unless "
          "--program-as-is)\n",
          target.vectorSum(), target.readWord(Board::kChecksumWord)));
      status = exit_status::kNoUserCode;
      throw EndOfRun{};
    }
    // For the stats: how deep the User stack goes, from the SP main starts
    // on down to the stack's base (the image's Stack_Mem), by the lowest
    // address the program stores to there.
    std::optional<std::uint32_t> stackStart;
    std::optional<std::uint32_t> stackBase;
    const ElfImage *image = target.imageInFlash();       // not after a host flashed other code
    if (s.config.stats && !s.gdb && image != nullptr) {  // the debugger says when the board runs
      stackBase = image->address("Stack_Mem");
      if (stackBase && image->address("main") && target.runTo("main").reason == StopReason::reachedSymbol) {
        stackStart = target.cpu().reg(13);
        target.cpu().trackLowestWrite(*stackBase, *stackStart);
      }
    }
    if (s.gdb) {
      s.gdb->setInterruptFlag(s.interrupt);
      s.gdb->listen();  // only now: the board can be debugged
      s.out.message(fmt::format("boardsim: waiting for GDB on 127.0.0.1:{}\n", s.listenPort));
      const GdbServer::Outcome outcome = s.gdb->serve();
      s.gdb.reset();
      // Detached, the board runs on as without a debugger; otherwise the
      // run ends where the debugger left it.
      stop = outcome.end == GdbServer::End::detached ? target.run() : outcome.last;
      if (outcome.end == GdbServer::End::interrupted) {
        stop.reason = StopReason::interrupted;
      }
    } else {
      stop = target.run();
    }
    s.mmioPrinter.flush();
    target.flushI2cTrace();
    s.ranWhole = true;
    if (stop.reason != StopReason::powerCut) {
      target.settle();  // the board stays powered: a finite write cycle completes
    }
    s.out.message(s.summaryLine(stop));
    if (stackStart) {
      const std::uint32_t lowest = target.cpu().lowestWrite().value_or(*stackStart);
      s.stats.stackUsed = *stackStart - lowest;
      s.stats.stackSize = *stackStart - *stackBase;
    }
    if (s.config.stats) {
      const Cpu &cpu = target.cpu();
      s.out.message(fmt::format("boardsim: stats: {} instructions run, {} skipped; {} register reads, {} writes\n",
                                cpu.instructions() - cpu.skippedInstructions(), cpu.skippedInstructions(),
                                cpu.registerReads(), cpu.registerWrites()));
      if (s.stats.stackUsed) {
        s.out.message(fmt::format("boardsim: stats: User stack: {} of {} bytes used below the SP main started with\n",
                                  *s.stats.stackUsed, *s.stats.stackSize));
      }
    }
    status = s.statusFor(stop);
    if (!s.waitingFor.empty() && stop.reason != StopReason::interrupted) {
      s.out.message(s.expectMissed());
      status = exit_status::kExpectedTextNotSeen;
    }
  } catch (const EndOfRun &) {
    // `status` says how
  } catch (const std::exception &e) {
    s.out.message(fmt::format("boardsim: internal error: {}\n", e.what()));
  }
  return s.result(stop, finish(status));
}

RunResult Session::State::step(const std::function<StopInfo()> &run) {
  if (config.isp || config.gdbPort) {
    throw std::logic_error("a session with the boot loader or a debugger runs only whole (runToEnd)");
  }
  if (finished) {
    throw std::logic_error("the session has finished");
  }
  const StopInfo stop = run();
  mmioPrinter.flush();
  if (eventLog) {
    eventLog->flush();
  }
  return result(stop, exitStatusFor(stop.reason));
}

RunResult Session::run() {
  return state_->step([this] { return state_->board->run(); });
}

RunResult Session::runTo(const std::string &symbol) {
  Board &target = *state_->board;
  target.symbol(symbol);  // an unknown name throws before anything runs
  return state_->step([&target, &symbol] { return target.runTo(symbol); });
}

RunResult Session::runUntilConsole(const std::string &text) {
  State &s = *state_;
  if (text.empty()) {
    throw ConfigError("--expect: an empty text; give the text the console must show");
  }
  const std::string &shown = s.board->console();
  const std::size_t from = std::min(s.searchFrom, shown.size());
  const std::size_t at = shown.find(text, from);
  if (at != std::string::npos) {
    s.searchFrom = at + text.size();
    s.lastFound = text;
    Board &target = *s.board;
    return s.step([&target] {
      StopInfo here{StopReason::consoleText, target.cpu().reg(15), {}, target.now(), target.cpu().instructions(), {}};
      const ElfImage *image = target.imageInFlash();
      const Symbol *sym = image != nullptr ? image->symbolAt(here.pc) : nullptr;
      if (sym != nullptr) {
        here.symbol = sym->name;
      }
      return here;
    });
  }
  s.waitingFor.assign(1, text);
  RunResult r = s.step([&s] { return s.board->run(); });
  s.waitingFor.clear();
  return r;
}

void Session::setTimeLimit(Picoseconds limit) {
  state_->board->setTimeLimit(limit);
}

std::optional<std::uint32_t> Session::peek(const std::string &registerName) {
  const std::optional<RegisterPeek> found = state_->board->mmio().peek(registerName);
  if (!found) {
    throw ConfigError(fmt::format("no register named '{}' on the board", registerName));
  }
  return found->value;
}

std::vector<std::uint8_t> Session::readMemory(std::uint32_t address, std::size_t length) const {
  return state_->board->readBytes(address, length);
}

std::uint32_t Session::symbol(const std::string &name) const {
  return state_->board->symbol(name);
}

std::vector<std::uint8_t> Session::eeprom(std::size_t device) {
  const auto &eeproms = state_->board->eeproms();
  if (device >= eeproms.size()) {
    throw ConfigError(fmt::format("no EEPROM {} on the board (it has {})", device, eeproms.size()));
  }
  return eeproms[device]->contents();
}

const std::string &Session::console() const {
  return state_->board->console();
}

Picoseconds Session::now() const {
  return state_->board->now();
}

bool Session::recordsEvents() const {
  return state_->config.recordEvents;
}

const std::vector<std::string> &Session::eventLines() {
  if (state_->eventLog) {
    state_->eventLog->flush();
  }
  return state_->eventLines;
}

Board &Session::board() {
  return *state_->board;
}

int Session::finish(int status) {
  State &s = *state_;
  if (s.finished) {
    return s.finalStatus;
  }
  s.finished = true;
  Board &target = *s.board;
  bool outputLost = false;
  bool saved = true;
  if (!s.ranWhole) {
    target.settle();  // the board stays powered: a finite write cycle completes
  }
  for (std::size_t i = 0; i < s.eepromFiles.size(); ++i) {
    if (!s.eepromFiles[i]) {
      continue;
    }
    try {
      const std::vector<std::uint8_t> &contents = target.eeproms()[i]->contents();
      s.eepromFiles[i]->save(contents.data(), contents.size());
    } catch (const std::exception &e) {
      s.out.message(fmt::format("boardsim: {}\n", e.what()));
      saved = false;  // the other devices' files are still saved
    }
  }
  if (s.vcd && !s.vcd->finish(s.vcdFile.get(), target.now())) {
    s.out.message(fmt::format("boardsim: {}: write failed: {}\n", s.config.vcd, std::strerror(errno)));
    outputLost = true;
  }
  if (s.eventLog) {
    s.eventLog->flush();
    if (s.eventsFile && (s.eventsWriteFailed || std::fflush(s.eventsFile.get()) != 0)) {
      s.out.message(fmt::format("boardsim: {}: write failed: {}\n", s.config.events, std::strerror(errno)));
      outputLost = true;
    }
  }
  if (s.ispPort) {
    s.ispPort->drain(s.interrupt);  // the host still reads `G`'s answer, however soon the run ended
  }
  if (!saved) {
    s.finalStatus = exit_status::kInternalError;
  } else if (s.signal() != 0) {
    s.finalStatus = exit_status::kSignalBase + s.signal();
  } else if ((outputLost || s.out.failed()) && status != exit_status::kInternalError) {
    s.finalStatus = exit_status::kOutputLost;
  } else {
    s.finalStatus = status;
  }
  return s.finalStatus;
}

}  // namespace sim
