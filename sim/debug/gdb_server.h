// A GDB remote-protocol server: gdb-multiarch attaches over TCP on
// 127.0.0.1, and the target runs only when it is told to. Virtual time
// stands still while the target is stopped.
//
// One connection is served, in all-stop mode, with one thread (the core).
// Three layers: the framing (rsp.h), a table of packets, each a prefix,
// the shape of what follows it and a handler (gdb_packets.cpp), and the
// debug target the handlers act on (debug_target.h). Registers are r0-r15
// and CPSR of the current mode, numbered in one table that the target
// description and the register packets share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug/debug_target.h"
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
  // the debugger is told of. The target outlives the server.
  GdbServer(DebugTarget &target, std::function<int(const StopInfo &)> exitStatus);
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
  // `k`); public for the fuzz test. A packet no entry of the table takes
  // gets the empty reply (GDB does without it); one whose arguments are not
  // of the entry's shape, E01.
  std::optional<std::string> handle(const std::string &packet);

  // What follows a packet's prefix (hex numbers throughout).
  enum class Shape {
    none,             // nothing: the packet is the prefix
    ignored,          // anything
    text,             // anything, for the handler
    number,           // N
    optionalNumber,   // N or nothing
    hexBytes,         // pairs of hex digits
    assignment,       // N=hex bytes
    range,            // ADDR,LEN
    rangeHexData,     // ADDR,LEN:LEN bytes in hex
    rangeBinaryData,  // ADDR,LEN:LEN bytes, escaped
    breakpoint,       // TYPE,ADDR,KIND (TYPE one character)
    annexRange        // ANNEX:OFFSET,LEN
  };
  // The table, for the tests and the fuzz test: which packets are served,
  // and which of them run the target.
  struct PacketInfo {
    std::string_view prefix;
    Shape shape;
    bool resumes;
  };
  static std::vector<PacketInfo> packets();
  // The entry that takes `packet`, if any.
  static std::optional<PacketInfo> packetFor(const std::string &packet);

 private:
  struct Arguments {
    std::uint32_t number = 0;
    bool hasNumber = false;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;
    std::string_view text;
  };
  using Handler = std::optional<std::string> (GdbServer::*)(const Arguments &);
  struct Packet {
    PacketInfo info;
    Handler handler;
  };
  static const Packet kPackets[];
  static const Packet *find(const std::string &packet);
  static std::optional<Arguments> parse(Shape shape, std::string_view text);

  // The handlers.
  std::optional<std::string> haltReason(const Arguments &);
  std::optional<std::string> supported(const Arguments &);
  std::optional<std::string> startNoAck(const Arguments &);
  std::optional<std::string> features(const Arguments &args);
  std::optional<std::string> firstThread(const Arguments &);
  std::optional<std::string> nextThread(const Arguments &);
  std::optional<std::string> currentThread(const Arguments &);
  std::optional<std::string> attached(const Arguments &);
  std::optional<std::string> offsets(const Arguments &);
  std::optional<std::string> ok(const Arguments &);
  std::optional<std::string> monitor(const Arguments &args);
  std::optional<std::string> contActions(const Arguments &);
  std::optional<std::string> cont(const Arguments &args);
  std::optional<std::string> readRegisters(const Arguments &);
  std::optional<std::string> writeRegisters(const Arguments &args);
  std::optional<std::string> readRegister(const Arguments &args);
  std::optional<std::string> writeRegister(const Arguments &args);
  std::optional<std::string> readMemory(const Arguments &args);
  std::optional<std::string> writeMemory(const Arguments &args);
  std::optional<std::string> insertPoint(const Arguments &args);
  std::optional<std::string> removePoint(const Arguments &args);
  std::optional<std::string> continueAt(const Arguments &args);
  std::optional<std::string> stepAt(const Arguments &args);
  std::optional<std::string> continueWithSignal(const Arguments &);
  std::optional<std::string> stepWithSignal(const Arguments &);
  std::optional<std::string> detach(const Arguments &);
  std::optional<std::string> kill(const Arguments &);

  std::string monitorReply(const std::string &command);
  std::string point(const Arguments &args, bool insert);
  std::optional<std::string> resumeAt(const Arguments &args, bool step);
  std::string resume(bool step);
  std::string stopReply(const StopInfo &stop) const;
  void send(const std::string &payload);
  void sendRaw(const std::string &bytes);
  bool receive();
  bool accept();
  bool waitFor(int fd, short events) const;
  bool endsRun(const StopInfo &stop) const;
  bool interrupted() const;

  DebugTarget &target_;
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
