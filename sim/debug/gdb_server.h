// A GDB remote-protocol server for the simulated board: gdb-multiarch
// attaches over TCP on 127.0.0.1, and the board runs only when it is told
// to. Virtual time stands still while the target is stopped.
//
// One connection is served, in all-stop mode, with one thread (the core).
// Registers are r0-r15 and CPSR of the current mode; memory reads of
// peripheral registers are side-effect-free peeks, writes to them go
// through the program's path marked as the debugger's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "board/board.h"
#include "debug/rsp.h"

namespace sim {

class GdbServer {
 public:
  // How a session ended.
  enum class End {
    killed,        // `k`: the run ends where it stopped
    detached,      // `D`: the board runs on without the debugger
    disconnected,  // the connection closed: the run ends where it stopped
    runEnded,      // the run ended by itself (power cut, a signal, an engine error)
    interrupted    // the interrupt flag was raised while waiting for the debugger
  };
  struct Outcome {
    End end;
    StopInfo last;  // the last stop the board made
  };

  // `exitStatus` turns a stop that ends the run into the process status
  // the debugger is told of.
  GdbServer(Board &board, std::function<int(const StopInfo &)> exitStatus);
  ~GdbServer();
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  // Takes 127.0.0.1:port (0: any free port) for the server; returns the
  // port. Nothing connects until listen(), so that a debugger that comes
  // before the board can be debugged (while it is in its boot loader) is
  // refused rather than held and dropped. Both throw std::runtime_error
  // when they cannot.
  std::uint16_t bind(std::uint16_t port);
  void listen();
  // A flag that, once non-zero, ends the session (a signal); the board's
  // run sees the same flag through Board::setInterruptFlag.
  void setInterruptFlag(const std::atomic<int> *flag);
  // Waits for a debugger and serves it until the session ends. A
  // connection that closes before its first packet (a port probe) is not
  // a debugger: the server waits for the next one.
  Outcome serve();

  // The answer to one packet that does not resume the target (none for
  // `k`); public for the fuzz test.
  std::optional<std::string> handle(const std::string &packet);

 private:
  std::string resume(bool step);
  std::string stopReply(const StopInfo &stop) const;
  std::string readRegisters() const;
  std::string readMemory(const std::string &args);
  std::string writeMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
  std::string breakpoint(const std::string &packet, bool insert);
  std::string monitor(const std::string &command);
  std::string features(const std::string &args) const;
  bool writeRegister(std::uint32_t number, std::uint32_t value);
  std::optional<std::uint32_t> registerValue(std::uint32_t number) const;
  void send(const std::string &payload);
  void sendRaw(const std::string &bytes);
  bool receive();
  bool accept();
  bool waitFor(int fd, short events) const;
  bool endsRun(const StopInfo &stop) const;
  bool interrupted() const;

  Board &board_;
  std::function<int(const StopInfo &)> exitStatus_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  rsp::Reader reader_;
  bool session_ = false;  // the connection sent a packet: a debugger
  bool noAck_ = false;
  bool startNoAck_ = false;  // after this reply
  std::string lastSent_;     // for a `-`
  const std::atomic<int> *interruptFlag_ = nullptr;
  std::optional<End> end_;
  StopInfo last_;
  std::atomic<int> pause_{0};
  std::mutex pendingMutex_;
  std::string pending_;  // bytes read while the board ran
};

}  // namespace sim
