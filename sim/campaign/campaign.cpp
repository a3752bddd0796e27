#include "campaign/campaign.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <numeric>
#include <system_error>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "board/traces.h"

namespace sim::campaign {

namespace {

// Instants spread evenly over the gold run, for the power cuts, besides
// those at the write cycles.
constexpr std::uint64_t kSpreadInstants = 32;
// The waveform kept around a case's fault: enough for a few bytes at
// 100 kHz either side, small enough for thousands of cases in one report.
constexpr Picoseconds kWaveBefore = 100 * kPsPerUs;
constexpr Picoseconds kWaveAfter = 400 * kPsPerUs;
// The span of that waveform: [first, second].
std::pair<Picoseconds, Picoseconds> waveWindow(Picoseconds focus) {
  return {focus > kWaveBefore ? focus - kWaveBefore : 0, focus + kWaveAfter};
}
// Bus transactions kept around the fault.
constexpr std::size_t kTraceBefore = 2;
constexpr std::size_t kTraceAfter = 4;
// How long before a power cut its case leaves the gold run.
constexpr Picoseconds kCheckpointLead = kPsPerMs;
// The write-cycle lengths' scale where the gold run wrote nothing.
constexpr Picoseconds kLengthWithoutCycles = 5 * kPsPerMs;

struct ClassName {
  Class cls;
  const char *name;
};
const std::vector<ClassName> kClassNames = {
    {Class::crash, "crash"},       {Class::hang, "hang"},     {Class::silent, "silent"}, {Class::misuse, "misuse"},
    {Class::detected, "detected"}, {Class::masked, "masked"}, {Class::prefix, "prefix"}, {Class::torn, "torn"},
};

// Console bytes as text a JSON file and a page can hold: control bytes
// other than CR and LF, and bytes past ASCII, as \xNN; a backslash doubled.
std::string escaped(const std::string &bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\r' || b == '\n' || (b >= 0x20 && b < 0x7F)) {
      out += c;
    } else {
      out += fmt::format("\\x{:02X}", b);
    }
  }
  return out;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t> &bytes) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const std::uint8_t b : bytes) {
    h = (h ^ b) * 0x100000001B3ULL;
  }
  return h;
}

bool sameBusEvent(const BoardEvent &a, const BoardEvent &b) {
  return a.time == b.time && a.signal == b.signal && a.value == b.value && a.ack == b.ack;
}

// Power-on, the starting EEPROM, no fault left from the case before.
void restore(Board &board, const Config &config) {
  board.setEepromPresent(true);
  board.i2c().faults() = {};
  board.powerCutAfterWriteCycles(std::nullopt);
  board.schedulePowerCut(std::nullopt);
  const auto &roms = board.eeproms();
  for (std::size_t i = 0; i < roms.size(); ++i) {
    roms[i]->options() = {};
    roms[i]->options().writeCycle = board.layout().i2cDevices[i].writeCycle.value_or(roms[i]->part().writeCycle);
    roms[i]->powerCut();  // off and on again: a write cycle that never ends is over
    roms[i]->erase();
  }
  board.reset();
  if (!config.eeprom.empty()) {
    board.eeprom().load(config.eeprom);
  }
  board.setTimeLimit(config.timeLimit);
}

// What a run does, recorded from where it is made to its stop; `onBus`
// sees each bus event (STOP included) as it happens. A run may be taken in
// parts (runUntil, then finish): a campaign runs the gold run's part once
// and forks the rest off for each case.
class Recorder {
 public:
  Recorder(Board &board, std::function<void(const BoardEvent &)> onBus)
      : board_(board),
        onBus_(std::move(onBus)),
        o_(),
        id_(board.events().subscribe(kI2cSignals | signalBit(Signal::pin), [this](const BoardEvent &e) { record(e); })),
        trace_(board.events(), [this](const std::string &line) { o_.busTrace.emplace_back(board_.now(), line); }) {}
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;
  ~Recorder() { board_.events().unsubscribe(id_); }

  // From now on only what a case's record shows of a run whose focus is
  // known: each line's edges around `focus` (and the last one before, which
  // gives the level there), and no more bus events (they only find the
  // focus of a case that does not know it).
  void keepOnlyAround(Picoseconds focus) { window_ = waveWindow(focus); }

  // Runs on until virtual time `t`; false if the run stopped before it
  // (its own time limit included).
  bool runUntil(Picoseconds t) {
    const Picoseconds limit = board_.timeLimit();
    if (t > limit) {
      return false;
    }
    board_.setTimeLimit(t);
    const StopInfo stop = board_.run();
    board_.setTimeLimit(limit);
    return stop.reason == StopReason::timeLimit;
  }

  // Runs to the stop and gives everything recorded since the start.
  Observed finish() {
    o_.stop = board_.run();
    if (o_.stop.reason != StopReason::powerCut) {
      board_.settle();  // the board stays powered: a finite write cycle completes
    }
    trace_.flushUnfinished();
    o_.console = board_.console();
    o_.eeprom.assign(board_.eeprom().contents().begin(), board_.eeprom().contents().end());
    o_.diagnostics = board_.diagnostics().count();
    for (const Diagnostic &d : board_.diagnostics().all()) {
      if (d.kind == DiagKind::protocol) {
        o_.protocolDiagnostics.push_back(d.text);
      }
    }
    return std::move(o_);
  }

 private:
  void record(const BoardEvent &e) {
    if (e.signal == Signal::pin) {
      // A line's name is one string for the whole run: look it up by its
      // address, which is cheap at some 50 000 edges a run.
      std::size_t i = 0;
      while (i < names_.size() && names_[i] != e.name) {
        ++i;
      }
      if (i == names_.size()) {
        names_.push_back(e.name);
        o_.lines.emplace_back(e.name != nullptr ? e.name : "?", std::vector<std::pair<Picoseconds, bool>>{});
      }
      auto &edges = o_.lines[i].second;
      if (window_) {
        if (e.time > window_->second) {
          return;
        }
        if (e.time < window_->first && !edges.empty() && edges.back().first < window_->first) {
          edges.back() = {e.time, e.value != 0};
          return;
        }
      }
      edges.emplace_back(e.time, e.value != 0);
      return;
    }
    if (e.signal != Signal::i2cStop && !window_) {
      o_.busEvents.push_back(e);
    }
    if (onBus_) {
      onBus_(e);
    }
  }

  Board &board_;
  std::function<void(const BoardEvent &)> onBus_;
  Observed o_;
  std::vector<const char *> names_;
  std::optional<std::pair<Picoseconds, Picoseconds>> window_;
  EventStream::Id id_;
  I2cTraceText trace_;
};

Observed observe(Board &board, std::function<void(const BoardEvent &)> onBus) {
  Recorder recorder(board, std::move(onBus));
  return recorder.finish();
}

std::uint64_t busEventsUpTo(const Gold &gold, Picoseconds t) {
  const auto &ev = gold.run.busEvents;
  return static_cast<std::uint64_t>(
      std::upper_bound(ev.begin(), ev.end(), t, [](Picoseconds v, const BoardEvent &e) { return v < e.time; }) -
      ev.begin());
}

Picoseconds floorNs(Picoseconds t) {
  return t / kPsPerNs * kPsPerNs;
}

// Where to look in a case: where its fault acts, else where its bus
// traffic first parts from the gold run's, else its end.
Picoseconds focusOf(const Result &r, const Gold &gold) {
  if (r.testCase.at) {
    return *r.testCase.at;
  }
  const auto &a = r.run.busEvents;
  const auto &b = gold.run.busEvents;
  const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end(), sameBusEvent);
  if (m.first != a.end()) {
    return m.first->time;
  }
  if (m.second != b.end()) {
    return std::min(m.second->time, r.run.stop.time);
  }
  return r.run.stop.time;
}

nlohmann::json waveAround(const Observed &run, Picoseconds focus) {
  const auto [from, to] = waveWindow(focus);
  nlohmann::json lines = nlohmann::json::array();
  for (const auto &[name, edges] : run.lines) {
    bool level = true;  // lines idle high
    nlohmann::json changes = nlohmann::json::array();
    for (const auto &[t, l] : edges) {
      if (t < from) {
        level = l;
      } else if (t <= to) {
        changes.push_back(nlohmann::json::array({(t - from) / kPsPerNs, l ? 1 : 0}));
      }
    }
    lines.push_back({{"name", name}, {"start", level ? 1 : 0}, {"edges", changes}});
  }
  return {{"from_ns", from / kPsPerNs}, {"to_ns", to / kPsPerNs}, {"lines", lines}};
}

nlohmann::json traceAround(const Observed &run, Picoseconds focus) {
  const auto &t = run.busTrace;
  const auto at = std::lower_bound(t.begin(), t.end(), focus, [](const auto &l, Picoseconds v) { return l.first < v; });
  const auto from = at - std::min<std::ptrdiff_t>(at - t.begin(), kTraceBefore);
  const auto to = at + std::min<std::ptrdiff_t>(t.end() - at, kTraceAfter);
  nlohmann::json out = nlohmann::json::array();
  for (auto it = from; it != to; ++it) {
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

const char *className(Class c) {
  for (const ClassName &n : kClassNames) {
    if (n.cls == c) {
      return n.name;
    }
  }
  return "?";
}

std::optional<Class> classNamed(const std::string &name) {
  for (const ClassName &n : kClassNames) {
    if (name == n.name) {
      return n.cls;
    }
  }
  return std::nullopt;
}

const std::vector<Class> &allClasses() {
  static const std::vector<Class> all = [] {
    std::vector<Class> v;
    v.reserve(kClassNames.size());
    for (const ClassName &n : kClassNames) {
      v.push_back(n.cls);
    }
    return v;
  }();
  return all;
}

Class classify(const Gold &gold, const Observed &run, std::vector<std::string> &differed,
               std::optional<std::size_t> &prefixWrites) {
  const Observed &g = gold.run;
  if (run.stop.reason != g.stop.reason) {
    differed.push_back(
        fmt::format("stop: {} (gold: {})", stopReasonName(run.stop.reason), stopReasonName(g.stop.reason)));
  }
  const bool sameConsole = run.console == g.console;
  if (!sameConsole) {
    const auto m = std::mismatch(run.console.begin(), run.console.end(), g.console.begin(), g.console.end());
    differed.push_back(fmt::format("console: from byte {} ({} bytes; gold: {})", m.first - run.console.begin(),
                                   run.console.size(), g.console.size()));
  }
  const bool sameEeprom = run.eeprom == g.eeprom;
  if (!sameEeprom) {
    std::size_t count = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < run.eeprom.size() && i < g.eeprom.size(); ++i) {
      if (run.eeprom[i] != g.eeprom[i]) {
        first = count == 0 ? i : first;
        ++count;
      }
    }
    differed.push_back(fmt::format("eeprom: {} bytes, the first at 0x{:04X}", count, first));
  }
  const std::set<std::string> known(g.protocolDiagnostics.begin(), g.protocolDiagnostics.end());
  std::vector<std::string> raised;
  for (const std::string &d : run.protocolDiagnostics) {
    if (known.count(d) == 0 && std::find(raised.begin(), raised.end(), d) == raised.end()) {
      raised.push_back(d);
    }
  }
  for (const std::string &d : raised) {
    differed.push_back("diagnostic: " + d);
  }

  const StopReason r = run.stop.reason;
  if (r == StopReason::powerCut) {
    for (std::size_t j = gold.eepromAfter.size(); j-- > 0;) {
      if (gold.eepromAfter[j] == run.eeprom) {
        prefixWrites = j;
        return Class::prefix;
      }
    }
    return Class::torn;
  }
  if (r != g.stop.reason && (r == StopReason::halted || r == StopReason::engineError)) {
    return Class::crash;
  }
  if (r != g.stop.reason && r == StopReason::timeLimit) {
    return Class::hang;
  }
  if (sameConsole && !sameEeprom) {
    return Class::silent;
  }
  if (!raised.empty()) {
    return Class::misuse;
  }
  if (!sameConsole || r != g.stop.reason) {
    return Class::detected;
  }
  return Class::masked;
}

Gold goldRun(Board &board, const Config &config) {
  restore(board, config);
  Gold gold;
  Eeprom24xx &rom = board.eeprom();
  gold.eepromAfter.emplace_back(rom.contents().begin(), rom.contents().end());
  bool selected = false;  // the last address byte was taken
  std::uint64_t events = 0;
  const std::uint64_t before = rom.completedWriteCycles();
  const auto completed = [&] { return rom.completedWriteCycles() - before; };
  const auto note = [&] {
    if (gold.eepromAfter.size() <= completed()) {
      gold.eepromAfter.emplace_back(rom.contents().begin(), rom.contents().end());
    }
  };
  gold.run = observe(board, [&](const BoardEvent &e) {
    note();
    switch (e.signal) {
      case Signal::i2cAddress:
        ++events;
        selected = e.ack;
        if (e.ack && (e.value & 1U) != 0) {
          gold.readControls.push_back(events);
        }
        break;
      case Signal::i2cWrite:
        ++events;
        if (selected) {
          gold.receivedBytes.push_back(events);
        }
        break;
      case Signal::i2cStop:
        selected = false;
        // A cycle begins at a STOP that leaves the device busy with none
        // already in progress.
        if (rom.busy() && gold.writeCycles.size() == completed()) {
          gold.writeCycles.push_back({e.time, rom.writeCycleEnd()});
        }
        break;
      default:
        ++events;
        break;
    }
  });
  note();
  gold.busEvents = events;
  return gold;
}

std::vector<Case> enumerateCases(const Gold &gold, const Config &config) {
  std::vector<const FaultRow *> rows;
  if (config.kinds.empty()) {
    for (const FaultRow &row : faultRows()) {
      rows.push_back(&row);
    }
  } else {
    for (const std::string &kind : config.kinds) {
      rows.push_back(&faultRow(kind));
    }
  }
  const auto &bus = gold.run.busEvents;
  const auto timeOf = [&](std::uint64_t n) { return n == 0 ? Picoseconds{0} : bus[n - 1].time; };
  std::vector<Case> cases;
  // Two bus events before the one a fault acts at: nothing of the fault can
  // have happened yet (a model may decide a step's outcome when the step
  // before it ends).
  const auto before = [&](std::uint64_t step) { return step > 2 ? timeOf(step - 2) : Picoseconds{0}; };
  const auto add = [&](const FaultRow &row, std::uint64_t count, Picoseconds duration, std::uint64_t step,
                       std::optional<Picoseconds> at, Picoseconds from) {
    Case c;
    c.id = cases.size();
    c.fault = Fault{&row, count, duration};
    c.step = step;
    c.at = at;
    c.from = from;
    cases.push_back(c);
  };
  for (const FaultRow *row : rows) {
    switch (row->points) {
      case FaultPoints::once:
        add(*row, 0, 0, 0, std::nullopt, 0);
        break;
      case FaultPoints::busEvent:
        for (std::uint64_t n = row->arg == FaultArg::countFromZero ? 0 : 1; n <= gold.busEvents; ++n) {
          add(*row, n, 0, n, timeOf(n), before(n));
        }
        break;
      case FaultPoints::receivedByte:
      case FaultPoints::readControl: {
        const auto &steps = row->points == FaultPoints::receivedByte ? gold.receivedBytes : gold.readControls;
        for (std::size_t i = 0; i < steps.size(); ++i) {
          add(*row, i + 1, 0, steps[i], timeOf(steps[i]), before(steps[i]));
        }
        break;
      }
      case FaultPoints::writeCycle:
        for (std::size_t i = 0; i < gold.writeCycles.size(); ++i) {
          // Left before the last bus event ahead of the cycle's STOP, not at
          // the STOP: a run stops at the first instruction past its limit,
          // and a cycle of no length is over by then, too soon to count.
          const Picoseconds end = gold.writeCycles[i].end;
          add(*row, i + 1, 0, busEventsUpTo(gold, end), end,
              before(busEventsUpTo(gold, gold.writeCycles[i].start) + 1));
        }
        break;
      case FaultPoints::instant: {
        std::set<Picoseconds> instants;
        for (const Gold::WriteCycle &w : gold.writeCycles) {
          instants.insert({floorNs(w.start), floorNs(w.start + (w.end - w.start) / 2), floorNs(w.end)});
        }
        const Picoseconds end = gold.run.stop.time;
        for (std::uint64_t i = 1; i <= kSpreadInstants; ++i) {
          instants.insert(floorNs(end / (kSpreadInstants + 1) * i));
        }
        for (const Picoseconds t : instants) {
          add(*row, 0, t, busEventsUpTo(gold, t), t, t > kCheckpointLead ? t - kCheckpointLead : 0);
        }
        break;
      }
      case FaultPoints::cycleLength: {
        const Picoseconds length = gold.writeCycles.empty()
                                       ? kLengthWithoutCycles
                                       : gold.writeCycles.front().end - gold.writeCycles.front().start;
        for (const Picoseconds d : {Picoseconds{0}, length / 2, length * 2, length * 10}) {
          add(*row, 0, floorNs(d), 0, std::nullopt, 0);
        }
        break;
      }
    }
  }
  return cases;
}

Result runCase(Board &board, const Config &config, const Gold &gold, const Case &c) {
  restore(board, config);
  applyFault(board, c.fault);
  Result r;
  r.testCase = c;
  r.run = observe(board, nullptr);
  r.cls = classify(gold, r.run, r.differed, r.prefixWrites);
  return r;
}

nlohmann::json caseRecord(const Result &r, const Gold &gold) {
  const Observed &g = gold.run;
  const std::string &console = r.run.console;
  const auto m = std::mismatch(console.begin(), console.end(), g.console.begin(), g.console.end());
  const auto same = static_cast<std::size_t>(m.first - console.begin());
  const Picoseconds focus = focusOf(r, gold);
  nlohmann::json j = {
      {"id", r.testCase.id},
      {"fault", faultText(r.testCase.fault)},
      {"kind", r.testCase.fault.name()},
      {"step", r.testCase.step},
      {"class", className(r.cls)},
      {"stop", stopReasonName(r.run.stop.reason)},
      {"where", r.run.stop.symbol.empty() ? fmt::format("0x{:08X}", r.run.stop.pc) : r.run.stop.symbol},
      {"virtual_time", formatSeconds(r.run.stop.time)},
      {"virtual_ps", r.run.stop.time},
      {"instructions", r.run.stop.instructions},
      {"diagnostics", r.run.diagnostics},
      {"differed", r.differed},
      {"focus_ns", focus / kPsPerNs},
      // The console as the gold run's first `console_same` bytes and then
      // this tail, escaped.
      {"console_same", escaped(g.console.substr(0, same)).size()},
      {"console_tail", escaped(console.substr(same))},
      {"trace", traceAround(r.run, focus)},
      {"wave", waveAround(r.run, focus)},
  };
  if (r.prefixWrites) {
    j["prefix_writes"] = *r.prefixWrites;
  }
  return j;
}

nlohmann::json goldRecord(const Gold &gold, const Config &config, std::size_t cases) {
  std::vector<std::string> kinds = config.kinds;
  if (kinds.empty()) {
    for (const FaultRow &row : faultRows()) {
      kinds.emplace_back(row.name);
    }
  }
  const Observed &g = gold.run;
  return {
      {"cases", cases},
      {"kinds", kinds},
      {"time_limit", formatSeconds(config.timeLimit)},
      {"stop", stopReasonName(g.stop.reason)},
      {"virtual_time", formatSeconds(g.stop.time)},
      {"instructions", g.stop.instructions},
      {"bus_events", gold.busEvents},
      {"write_cycles", gold.writeCycles.size()},
      {"eeprom_start", fmt::format("{:016x}", fnv1a(gold.eepromAfter.front()))},
      {"eeprom_end", fmt::format("{:016x}", fnv1a(g.eeprom))},
      {"console", escaped(g.console)},
  };
}

std::string recordText(const nlohmann::json &record) {
  return record.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::optional<Shard> parseShard(const std::string &text) {
  const std::size_t slash = text.find('/');
  const auto number = [](const std::string &s) -> std::optional<std::size_t> {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoul(s);
  };
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  const auto k = number(text.substr(0, slash));
  const auto n = number(text.substr(slash + 1));
  if (!k || !n || *n == 0 || *k >= *n) {
    return std::nullopt;
  }
  return Shard{*k, *n};
}

unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

namespace {

using Records = std::vector<nlohmann::json>;
using ProgressFn = std::function<void(Progress)>;

// Each case from power-on on its own thread's board (the reference the
// checkpointed runs are checked against).
void runFromPowerOn(Board &goldBoard, const Config &config, const Gold &gold, const std::vector<const Case *> &mine,
                    unsigned jobs, Records &records, const ProgressFn &progress) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex lock;
  std::exception_ptr failure;
  const auto work = [&](Board &board) {
    try {
      for (std::size_t i = next++; i < mine.size(); i = next++) {
        records[i] = caseRecord(runCase(board, config, gold, *mine[i]), gold);
        const std::size_t n = ++done;
        if (progress) {
          const std::lock_guard<std::mutex> guard(lock);
          progress({n, mine.size()});
        }
      }
    } catch (...) {
      const std::lock_guard<std::mutex> guard(lock);
      failure = std::current_exception();
      next = mine.size();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < std::max(1U, jobs); ++w) {
    pool.emplace_back([&] {
      try {
        Board board(config.layout);
        board.load(goldBoard.image());
        work(board);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(lock);
        failure = std::current_exception();
        next = mine.size();
      }
    });
  }
  work(goldBoard);
  for (std::thread &t : pool) {
    t.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void writeAll(int fd, const std::string &text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      _exit(3);  // nobody reads any more: the campaign is over
    }
    at += static_cast<std::size_t>(n);
  }
}

// In a process just forked off `parent`: ends with it, however it ends (a
// SIGKILL, a signal sent to it alone), even while stopped, rather than live
// on as a stray that nobody reads.
void endWithParent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    _exit(1);
  }
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// A worker process: the gold run once from power-on, and at each of its
// cases' points (in time order) a child process that takes the fault from
// there and writes "INDEX RECORD" or "INDEX !WHY" as a line to `fd`. A case
// whose point the gold run does not reach runs from power-on in its child.
[[noreturn]] void checkpointWorker(Board &board, const Config &config, const Gold &gold,
                                   const std::vector<const Case *> &mine, const std::vector<std::size_t> &order,
                                   int fd) {
  try {
    restore(board, config);
    Recorder replay(board, nullptr);
    bool ended = false;
    const pid_t self = getpid();
    for (const std::size_t index : order) {
      const Case &c = *mine[index];
      if (!ended && c.from > board.now()) {
        ended = !replay.runUntil(c.from);
      }
      const bool fromHere = !ended;
      const pid_t pid = fork();
      if (pid < 0) {
        writeAll(fd, fmt::format("{} !fork: {}\n", index, std::strerror(errno)));
        _exit(1);
      }
      if (pid == 0) {
        endWithParent(self);
        std::string line;
        int code = 0;
        try {
          Result r;
          if (fromHere) {
            applyFault(board, c.fault);
            if (c.at) {
              replay.keepOnlyAround(*c.at);
            }
            r.testCase = c;
            r.run = replay.finish();
            r.cls = classify(gold, r.run, r.differed, r.prefixWrites);
          } else {
            r = runCase(board, config, gold, c);
          }
          line = fmt::format("{} {}\n", index, recordText(caseRecord(r, gold)));
        } catch (const std::exception &e) {
          line = fmt::format("{} !{}\n", index, oneLine(e.what()));
          code = 1;
        }
        writeAll(fd, line);
        _exit(code);
      }
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status)) {
        writeAll(fd, fmt::format("{} !the case's process ended by signal {}\n", index, WTERMSIG(status)));
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        _exit(1);
      }
    }
  } catch (const std::exception &e) {
    writeAll(fd, fmt::format("{} !{}\n", order.empty() ? 0 : order.front(), oneLine(e.what())));
    _exit(1);
  }
  _exit(0);
}

// The cases on `jobs` worker processes, each taking every jobs-th case in
// the order of their points. The part of a case before its fault is the
// gold run's: a worker runs it once for all its cases, and each case goes
// on from there in a process of its own (a fork: the whole board, the
// recordings so far included, as it stands).
void runFromCheckpoints(Board &board, const Config &config, const Gold &gold, const std::vector<const Case *> &mine,
                        unsigned jobs, Records &records, const ProgressFn &progress) {
  if (mine.empty()) {
    return;
  }
  std::vector<std::size_t> sorted(mine.size());
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::size_t a, std::size_t b) { return mine[a]->from < mine[b]->from; });
  const std::size_t lanes = std::clamp<std::size_t>(jobs, 1, mine.size());
  struct Lane {
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
    std::size_t cases = 0;
    std::size_t done = 0;
  };
  std::vector<Lane> workers(lanes);
  const auto endAll = [&] {
    for (Lane &w : workers) {
      if (w.pid > 0) {
        kill(w.pid, SIGKILL);
      }
    }
  };
  const pid_t self = getpid();
  for (std::size_t j = 0; j < lanes; ++j) {
    std::vector<std::size_t> order;
    for (std::size_t i = j; i < sorted.size(); i += lanes) {
      order.push_back(sorted[i]);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      endAll();
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      endAll();
      throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
      endWithParent(self);
      close(fds[0]);
      for (std::size_t k = 0; k < j; ++k) {
        close(workers[k].fd);
      }
      checkpointWorker(board, config, gold, mine, order, fds[1]);
    }
    close(fds[1]);
    workers[j].pid = pid;
    workers[j].fd = fds[0];
    workers[j].cases = order.size();
  }

  std::size_t done = 0;
  std::string failure;
  std::vector<pollfd> polls;
  char buffer[1 << 16];
  for (;;) {
    polls.clear();
    for (const Lane &w : workers) {
      if (w.fd >= 0) {
        polls.push_back(pollfd{w.fd, POLLIN, 0});
      }
    }
    if (polls.empty()) {
      break;
    }
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      endAll();
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (const pollfd &p : polls) {
      if (p.revents == 0) {
        continue;
      }
      Lane &w = *std::find_if(workers.begin(), workers.end(), [&](const Lane &l) { return l.fd == p.fd; });
      const ssize_t n = read(w.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        close(w.fd);
        w.fd = -1;
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        w.pid = -1;
        if (w.done != w.cases) {
          // Its cases are missing whatever the others do: not waited for.
          failure =
              WIFSIGNALED(status)
                  ? fmt::format("a worker process was ended by signal {} before its cases were done", WTERMSIG(status))
                  : "a worker process ended before its cases were done";
          break;
        }
        continue;
      }
      w.pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end = w.pending.find('\n'); end != std::string::npos; end = w.pending.find('\n', start)) {
        const std::string line = w.pending.substr(start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        const std::size_t index = std::stoul(line.substr(0, space));
        if (space == std::string::npos || index >= records.size()) {
          failure = "a worker wrote a line that is no case's record";
        } else if (line.compare(space + 1, 1, "!") == 0) {
          failure = fmt::format("{}: {}", faultText(mine[index]->fault), line.substr(space + 2));
        } else {
          records[index] = nlohmann::json::parse(line.begin() + static_cast<std::ptrdiff_t>(space) + 1, line.end());
          ++done;
          ++w.done;
          if (progress) {
            progress({done, mine.size()});
          }
        }
        if (!failure.empty()) {
          break;
        }
      }
      w.pending.erase(0, start);
      if (!failure.empty()) {
        break;
      }
    }
    if (!failure.empty()) {
      endAll();
      break;
    }
  }
  for (Lane &w : workers) {
    if (w.fd >= 0) {
      close(w.fd);
    }
    int status = 0;
    while (w.pid > 0 && waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (failure.empty() && done != mine.size()) {
    failure = "a worker process ended before its cases were done";
  }
  if (!failure.empty()) {
    throw std::runtime_error(failure);
  }
}

}  // namespace

std::vector<nlohmann::json> runCases(Board &board, const Config &config, const Gold &gold,
                                     const std::vector<const Case *> &cases, unsigned jobs, Replay replay,
                                     const std::function<void(Progress)> &progress) {
  Records records(cases.size());
  if (replay == Replay::fromPowerOn) {
    runFromPowerOn(board, config, gold, cases, jobs, records, progress);
  } else {
    runFromCheckpoints(board, config, gold, cases, jobs, records, progress);
  }
  return records;
}

Outcome run(const Config &config, unsigned jobs, Shard shard, const std::function<void(Progress)> &progress,
            Replay replay) {
  const ElfImage image = ElfImage::load(config.image, {config.layout.memories.flash, config.layout.memories.ram});
  Board goldBoard(config.layout);
  goldBoard.load(image);
  const Gold gold = goldRun(goldBoard, config);
  const std::vector<Case> all = enumerateCases(gold, config);
  std::vector<const Case *> mine;
  for (std::size_t i = shard.k; i < all.size(); i += shard.n) {
    mine.push_back(&all[i]);
  }

  Outcome out;
  out.gold = recordText(goldRecord(gold, config, all.size()));
  out.cases = runCases(goldBoard, config, gold, mine, jobs, replay, progress);
  return out;
}

}  // namespace sim::campaign
