// The `boardsim` Python module's native part: the session, step by step,
// for tests written in Python. Only presentation is here; every check and
// every word of a refusal is the session's (its ConfigError, a
// std::invalid_argument, arrives in Python as ValueError).
//
// The GIL is released while the board runs, so boards in threads run side
// by side; each board takes one caller at a time (a second waits), and a
// caller waits for the board without holding the GIL, so a board that runs
// never waits for the thread that waits for it.
//
// Ctrl-C during a run in the main thread ends the run at the next block and
// raises KeyboardInterrupt; the board can go on from there. Python's own
// handler only marks the signal for its interpreter loop, which does not
// run while the board does, so a handler of ours comes first for the run.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "session/session.h"

namespace py = pybind11;

namespace {

// The flag of the board running in the main thread, and the SIGINT action
// it replaced (Python's).
std::atomic<std::atomic<int> *> interruptTarget{nullptr};
struct sigaction pythonSigint {};

extern "C" void onSigint(int signal) {
  std::atomic<int> *flag = interruptTarget.load();
  if (flag != nullptr) {
    flag->store(signal);
  }
  pythonSigint.sa_handler(signal);  // Python's: KeyboardInterrupt once the run has returned
}

// For a run in the main thread: SIGINT reaches `flag`, then Python.
class SigintToFlag {
 public:
  explicit SigintToFlag(std::atomic<int> &flag) {
    if (PyThreadState_Get()->interp != PyInterpreterState_Main() || !isMainThread()) {
      return;
    }
    // Ignored, or left to end the process: nothing to pass on.
    if (sigaction(SIGINT, nullptr, &pythonSigint) != 0 || (pythonSigint.sa_flags & SA_SIGINFO) != 0 ||
        pythonSigint.sa_handler == SIG_IGN || pythonSigint.sa_handler == SIG_DFL) {
      return;
    }
    struct sigaction ours {};
    ours.sa_handler = onSigint;
    sigemptyset(&ours.sa_mask);
    interruptTarget.store(&flag);
    if (sigaction(SIGINT, &ours, nullptr) == 0) {
      installed_ = true;
    } else {
      interruptTarget.store(nullptr);
    }
  }
  ~SigintToFlag() {
    if (installed_) {
      sigaction(SIGINT, &pythonSigint, nullptr);
      interruptTarget.store(nullptr);
    }
  }
  SigintToFlag(const SigintToFlag &) = delete;
  SigintToFlag &operator=(const SigintToFlag &) = delete;

 private:
  static bool isMainThread() {
    const py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
  }
  bool installed_ = false;
};

// What a run ended with, as Python sees it.
struct Result {
  std::string reason;
  std::uint32_t pc;
  std::optional<std::string> symbol;
  double virtualTime;  // seconds
  std::uint64_t instructions;
  std::size_t diagnostics;
  int exitStatus;
};

Result toPython(const sim::RunResult &r) {
  return Result{sim::stopReasonName(r.stop.reason),
                r.stop.pc,
                r.stop.symbol.empty() ? std::nullopt : std::optional<std::string>(r.stop.symbol),
                static_cast<double>(r.stop.time) / static_cast<double>(sim::kPsPerSecond),
                r.stop.instructions,
                r.diagnostics,
                r.exitStatus};
}

std::string textOf(const py::object &text) {
  if (py::isinstance<py::bytes>(text)) {
    return text.cast<std::string>();
  }
  if (py::isinstance<py::str>(text)) {
    return text.cast<std::string>();  // as UTF-8, which is what a terminal shows
  }
  throw py::type_error("the console text must be bytes or str");
}

// The session's messages, kept only while the board is being closed: what
// the command line would print when the EEPROM file cannot be saved.
class ClosingMessages : public sim::SessionOutput {
 public:
  void message(std::string_view text) override {
    if (keeping_) {
      text_ += text;
    }
  }
  void keep() { keeping_ = true; }
  // The lines, without the program's name the command line puts first.
  std::string lines() const {
    std::string out;
    std::string_view rest = text_;
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.substr(0, kPrefix.size()) == kPrefix) {
        line.remove_prefix(kPrefix.size());
      }
      if (!line.empty()) {
        out += (out.empty() ? "" : "; ") + std::string(line);
      }
    }
    return out;
  }

 private:
  static constexpr std::string_view kPrefix = "boardsim: ";
  bool keeping_ = false;
  std::string text_;
};

// A message of ours as Python text: file names need not be UTF-8, and are
// given back as os.fsdecode gives them.
py::str pythonText(const std::string &text) {
  PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(decoded);
}

class Board {
 public:
  Board(const std::string &image, const std::optional<std::string> &board, const std::optional<std::string> &eeprom,
        const std::vector<std::string> &faults, bool recordEvents) {
    sim::SessionConfig config;
    config.image = image;
    if (board) {
      sim::refuseEmptyFileName("--board", *board);
      config.board = *board;
    }
    if (eeprom) {
      sim::refuseEmptyFileName("--eeprom", *eeprom);
      config.eeprom = *eeprom;
    }
    config.faults = faults;
    config.recordEvents = recordEvents;
    const py::gil_scoped_release unlocked;
    session_ = std::make_unique<sim::Session>(config, &messages_, &interrupt_);
  }
  // Never closed: closed now. Nothing can be raised from here, so a save
  // that failed is reported as Python reports an error in __del__.
  ~Board() {
    try {
      try {
        close();
      } catch (py::error_already_set &e) {
        e.discard_as_unraisable("saving the EEPROM file of a boardsim.Board that was not closed");
      }
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor reports nothing more
    }
  }
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  Result run(double timeLimit) {
    return toPython(locked(timeLimit, [](sim::Session &s) { return s.run(); }));
  }
  bool runUntilConsole(const py::object &text, double timeLimit) {
    const std::string wanted = textOf(text);
    return locked(timeLimit, [&wanted](sim::Session &s) { return s.runUntilConsole(wanted); }).stop.reason ==
           sim::StopReason::consoleText;
  }
  Result runTo(const std::string &symbol, double timeLimit) {
    return toPython(locked(timeLimit, [&symbol](sim::Session &s) { return s.runTo(symbol); }));
  }

  py::bytes console() {
    return py::bytes(locked([](const sim::Session &s) { return s.console(); }));
  }
  double now() {
    const sim::Picoseconds t = locked([](const sim::Session &s) { return s.now(); });
    return static_cast<double>(t) / static_cast<double>(sim::kPsPerSecond);
  }
  std::optional<std::uint32_t> peek(const std::string &name) {
    return locked([&name](sim::Session &s) { return s.peek(name); });
  }
  py::bytes readMemory(std::uint32_t address, std::size_t length) {
    const std::vector<std::uint8_t> bytes =
        locked([address, length](const sim::Session &s) { return s.readMemory(address, length); });
    return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  std::uint32_t symbol(const std::string &name) {
    return locked([&name](const sim::Session &s) { return s.symbol(name); });
  }
  py::bytes eeprom(std::size_t device) {
    const std::vector<std::uint8_t> bytes = locked([device](sim::Session &s) { return s.eeprom(device); });
    return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  std::vector<std::string> eventLines() {
    return locked([](sim::Session &s) {
      if (!s.recordsEvents()) {
        throw std::logic_error(
            "events are recorded only by boardsim.Board(..., record_events=True): watching every register read "
            "turns the fast-forward off");
      }
      return s.eventLines();
    });
  }
  // Saves the EEPROM file; the board can only be looked at after it. A save
  // that failed raises OSError in the command line's words (it would exit
  // 1): the file does not hold what the board did.
  int close() {
    const int status = locked([this](sim::Session &s) {
      messages_.keep();
      return s.finish(sim::exit_status::kIdle);
    });
    if (status == sim::exit_status::kInternalError && !closeReported_) {
      closeReported_ = true;
      PyErr_SetObject(PyExc_OSError, pythonText(messages_.lines()).ptr());
      throw py::error_already_set();
    }
    return status;
  }

 private:
  // The result copied while the board is held.
  template <class F>
  std::decay_t<std::invoke_result_t<F, sim::Session &>> locked(F &&f) {
    const py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(mutex_);
    return f(*session_);
  }
  // A run: Ctrl-C in the main thread ends it with KeyboardInterrupt.
  template <class F>
  sim::RunResult locked(double timeLimit, F &&f) {
    const sim::Picoseconds limit = sim::timeLimitFromSeconds(timeLimit);
    sim::RunResult result;
    {
      const SigintToFlag sigint(interrupt_);
      result = locked([&](sim::Session &s) {
        s.setTimeLimit(limit);
        return f(s);
      });
    }
    // The board goes on from here at the next call, and keeps no trace of a
    // signal that came after its run had ended by itself (Python's handler
    // has that one too).
    interrupt_.store(0);
    if (result.stop.reason == sim::StopReason::interrupted) {
      if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
      }
      // A handler of the program's own took the signal without raising:
      // the result says the run was interrupted.
    }
    return result;
  }

  std::atomic<int> interrupt_{0};
  std::mutex mutex_;
  ClosingMessages messages_;
  bool closeReported_ = false;
  std::unique_ptr<sim::Session> session_;
};

}  // namespace

PYBIND11_MODULE(_boardsim, m) {
  m.doc() = "The simulated LPC2148 board, step by step (see the boardsim package).";

  // Refusals name files, whose names need not be UTF-8.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the type pybind11 takes
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) {
        std::rethrow_exception(p);
      }
    } catch (const sim::ConfigError &e) {
      PyErr_SetObject(PyExc_ValueError, pythonText(e.what()).ptr());
    }
  });

  py::class_<Result>(m, "Result", "What a run ended with.")
      .def_readonly("reason", &Result::reason, "\"idle\", \"halted\", \"time limit\", \"power cut\", ...")
      .def_readonly("pc", &Result::pc)
      .def_readonly("symbol", &Result::symbol, "the symbol at pc, or None")
      .def_readonly("virtual_time", &Result::virtualTime, "seconds since power-up")
      .def_readonly("instructions", &Result::instructions)
      .def_readonly("diagnostics", &Result::diagnostics, "how many, as the summary line counts them")
      .def_readonly("exit_status", &Result::exitStatus, "the status boardsim would exit with")
      .def("__repr__", [](const Result &r) {
        return "<boardsim.Result " + r.reason + " at " + (r.symbol ? *r.symbol : fmt::format("0x{:08X}", r.pc)) + ">";
      });

  py::class_<Board>(m, "Board")
      .def(py::init<const std::string &, const std::optional<std::string> &, const std::optional<std::string> &,
                    const std::vector<std::string> &, bool>(),
           py::arg("image"), py::arg("board") = py::none(), py::arg("eeprom") = py::none(),
           py::arg("faults") = std::vector<std::string>{}, py::arg("record_events") = false)
      .def("run", &Board::run, py::arg("time_limit") = 10.0)
      .def("run_until_console", &Board::runUntilConsole, py::arg("text"), py::arg("time_limit") = 10.0)
      .def("run_to", &Board::runTo, py::arg("symbol"), py::arg("time_limit") = 10.0)
      .def_property_readonly("console", &Board::console)
      .def_property_readonly("now", &Board::now)
      .def("peek", &Board::peek, py::arg("register"))
      .def("read_memory", &Board::readMemory, py::arg("address"), py::arg("length"))
      .def("symbol", &Board::symbol, py::arg("name"))
      .def("eeprom", &Board::eeprom, py::arg("device") = 0)
      .def("_event_lines", &Board::eventLines)
      .def("close", &Board::close);
}
