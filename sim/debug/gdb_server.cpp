#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/numbers.h"

namespace sim {

namespace {

// The core's registers as GDB numbers them: r0-r12, sp, lr, pc, then CPSR
// at the number GDB's ARM target gives it.
constexpr std::uint32_t kPcNumber = 15;
constexpr std::uint32_t kCpsrNumber = 25;
constexpr std::size_t kRegisterCount = 17;  // in a `g` packet

constexpr const char *kTargetXml =
    "<?xml version=\"1.0\"?>\n"
    "<target version=\"1.0\">\n"
    "  <architecture>armv4t</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.core\">\n"
    "    <reg name=\"r0\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r1\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r2\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r3\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r4\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r5\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r6\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r7\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r8\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r9\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r10\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r11\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"r12\" bitsize=\"32\" type=\"uint32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "    <reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
    "  </feature>\n"
    "</target>\n";

constexpr std::size_t kMaxMemoryRead = rsp::kMaxPayload / 2 - 16;
constexpr std::size_t kEepromLineBytes = 16;
constexpr std::size_t kMaxPendingWhileRunning = 4 * rsp::kMaxPayload;
// How soon a signal is seen while the server waits on the debugger (a
// signal that lands just before a blocking call would not interrupt it).
constexpr int kPollMs = 100;

bool startsWith(const std::string &text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// "ADDR,LEN" in hex.
bool parseRange(std::string_view text, std::uint32_t &address, std::uint32_t &length) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return false;
  }
  const auto a = rsp::parseHex(text.substr(0, comma));
  const auto n = rsp::parseHex(text.substr(comma + 1));
  if (!a || !n) {
    return false;
  }
  address = *a;
  length = *n;
  return true;
}

// Whether [address, address + length) lies in one of the windows the
// peripherals sit in.
bool inPeripheralWindow(const BoardLayout &layout, std::uint32_t address, std::size_t length) {
  for (const MmioWindow &w : layout.windows) {
    if (address >= w.base && address - w.base < w.size && length <= w.size - (address - w.base)) {
      return true;
    }
  }
  return false;
}

const char *watchPrefix(WatchKind kind) {
  switch (kind) {
    case WatchKind::write:
      return "watch";
    case WatchKind::read:
      return "rwatch";
    case WatchKind::access:
      return "awatch";
  }
  return "watch";
}

}  // namespace

GdbServer::GdbServer(Board &board, std::function<int(const StopInfo &)> exitStatus)
    : board_(board), exitStatus_(std::move(exitStatus)) {
  board_.setPauseFlag(&pause_);
  last_ = StopInfo{StopReason::stepped, board_.cpu().reg(kPcNumber), {}, board_.now(), board_.cpu().instructions(), {}};
}

GdbServer::~GdbServer() {
  // What the debugger left set goes with it: a detached board runs free.
  board_.cpu().clearDebugging();
  board_.setPauseFlag(nullptr);
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
}

std::uint16_t GdbServer::bind(std::uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    throw std::runtime_error(fmt::format("--gdb: cannot open a socket: {}", std::strerror(errno)));
  }
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  address.sin_port = htons(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    throw std::runtime_error(fmt::format("--gdb: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  socklen_t size = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &size);
  port_ = ntohs(address.sin_port);
  return port_;
}

void GdbServer::listen() {
  if (::listen(listenFd_, 1) != 0) {
    throw std::runtime_error(fmt::format("--gdb: cannot listen on 127.0.0.1:{}: {}", port_, std::strerror(errno)));
  }
}

void GdbServer::setInterruptFlag(const std::atomic<int> *flag) {
  interruptFlag_ = flag;
}

bool GdbServer::interrupted() const {
  return interruptFlag_ != nullptr && interruptFlag_->load() != 0;
}

// Whether `fd` is ready for `events`; false once the interrupt flag is
// raised.
bool GdbServer::waitFor(int fd, short events) const {
  for (;;) {
    if (interrupted()) {
      return false;
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool GdbServer::accept() {
  for (;;) {
    if (!waitFor(listenFd_, POLLIN)) {
      return false;
    }
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ >= 0) {
      // The `+` and the answer go out as two small writes; held back for
      // the peer's acknowledgement, each exchange would wait out its delay.
      const int yes = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return true;
    }
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
      return false;
    }
  }
}

GdbServer::Outcome GdbServer::serve() {
  for (;;) {
    if (!accept()) {
      return Outcome{interrupted() ? End::interrupted : End::disconnected, last_};
    }
    last_ =
        StopInfo{StopReason::stepped, board_.cpu().reg(kPcNumber), {}, board_.now(), board_.cpu().instructions(), {}};
    for (;;) {
      while (auto item = reader_.next()) {
        using Kind = rsp::Reader::Item::Kind;
        switch (item->kind) {
          case Kind::packet: {
            if (!session_) {
              // One debugger at a time: a second is refused rather than
              // left waiting.
              session_ = true;
              ::close(listenFd_);
              listenFd_ = -1;
            }
            if (!noAck_) {
              sendRaw("+");
            }
            const std::optional<std::string> reply = handle(item->payload);
            if (reply) {
              send(*reply);
            }
            if (startNoAck_) {
              noAck_ = true;
              startNoAck_ = false;
            }
            break;
          }
          case Kind::badChecksum:
          case Kind::malformed:
            // Asked again; without acknowledgements there is no asking
            // again, so it is an error.
            if (noAck_) {
              send("E01");
            } else {
              sendRaw("-");
            }
            break;
          case Kind::oversized:
            if (!noAck_) {
              sendRaw("+");
            }
            send("E01");
            break;
          case Kind::nak:
            if (!noAck_ && !lastSent_.empty()) {
              sendRaw(lastSent_);
            }
            break;
          case Kind::interrupt:  // the target is already stopped
          case Kind::ack:
            break;
        }
        if (end_) {
          return Outcome{*end_, last_};
        }
        if (interrupted()) {
          return Outcome{End::interrupted, last_};
        }
      }
      if (!receive()) {
        break;
      }
    }
    if (interrupted()) {
      return Outcome{End::interrupted, last_};
    }
    if (session_) {
      return Outcome{End::disconnected, last_};
    }
    // Not a debugger (a port probe): what it sent goes with it.
    ::close(fd_);
    fd_ = -1;
    reader_ = rsp::Reader{};
    noAck_ = startNoAck_ = false;
    lastSent_.clear();
  }
}

bool GdbServer::receive() {
  char buffer[4096];
  for (;;) {
    if (!waitFor(fd_, POLLIN)) {
      return false;
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    return false;
  }
}

// A debugger that sends without reading fills the socket; the wait for
// room gives way to a signal (what fits still goes: the exit status, say).
void GdbServer::sendRaw(const std::string &bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT)) {
      continue;
    }
    return;  // the connection is gone (the next receive sees it), or a signal came
  }
}

void GdbServer::send(const std::string &payload) {
  lastSent_ = rsp::frame(payload);
  sendRaw(lastSent_);
}

std::optional<std::string> GdbServer::handle(const std::string &packet) {
  if (packet.empty()) {
    return std::string{};
  }
  if (packet == "?") {
    return stopReply(last_);
  }
  if (startsWith(packet, "qSupported")) {
    return fmt::format("PacketSize={:x};qXfer:features:read+;QStartNoAckMode+;vContSupported+", rsp::kMaxPayload);
  }
  if (packet == "QStartNoAckMode") {
    startNoAck_ = true;
    return std::string("OK");
  }
  if (startsWith(packet, "qXfer:features:read:")) {
    return features(packet.substr(std::strlen("qXfer:features:read:")));
  }
  if (packet == "qfThreadInfo") {
    return std::string("m1");
  }
  if (packet == "qsThreadInfo") {
    return std::string("l");
  }
  if (packet == "qC") {
    return std::string("QC1");
  }
  if (packet == "qAttached") {
    return std::string("1");
  }
  if (packet == "qOffsets") {
    return std::string("Text=0;Data=0;Bss=0");
  }
  if (startsWith(packet, "qSymbol")) {
    return std::string("OK");
  }
  if (startsWith(packet, "qRcmd,")) {
    const auto command = rsp::fromHex(std::string_view(packet).substr(6));
    if (!command) {
      return std::string("E01");
    }
    return rsp::toHex(monitor(std::string(command->begin(), command->end())));
  }
  if (packet == "vCont?") {
    return std::string("vCont;c;C;s;S");
  }
  if (startsWith(packet, "vCont;")) {
    const char action = packet.size() > 6 ? packet[6] : '\0';
    if (action == 'c' || action == 'C') {
      return resume(false);
    }
    if (action == 's' || action == 'S') {
      return resume(true);
    }
    return std::string("E01");
  }
  switch (packet[0]) {
    case 'H':
    case 'T':
      return std::string("OK");  // one thread
    case 'g':
      return readRegisters();
    case 'G': {
      const auto bytes = rsp::fromHex(std::string_view(packet).substr(1));
      if (!bytes || bytes->size() != kRegisterCount * 4U) {
        return std::string("E01");
      }
      const auto word = [&bytes](std::size_t i) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes->data() + 4 * i, 4);
        return v;
      };
      if (!writeRegister(kCpsrNumber, word(16))) {  // first: it selects the bank the others go to
        return std::string("E01");
      }
      for (std::uint32_t r = 0; r < 16; ++r) {
        writeRegister(r, word(r));
      }
      return std::string("OK");
    }
    case 'p': {
      const auto number = rsp::parseHex(std::string_view(packet).substr(1));
      const auto value = number ? registerValue(*number) : std::nullopt;
      return value ? rsp::wordToHex(*value) : std::string("E01");
    }
    case 'P': {
      const std::size_t eq = packet.find('=');
      const auto number = rsp::parseHex(std::string_view(packet).substr(1, eq == std::string::npos ? 0 : eq - 1));
      const auto bytes = eq == std::string::npos ? std::nullopt : rsp::fromHex(std::string_view(packet).substr(eq + 1));
      if (!number || !bytes || bytes->size() != 4) {
        return std::string("E01");
      }
      std::uint32_t value = 0;
      std::memcpy(&value, bytes->data(), 4);
      return writeRegister(*number, value) ? std::string("OK") : std::string("E01");
    }
    case 'm':
      return readMemory(packet.substr(1));
    case 'M':
    case 'X': {
      const std::size_t colon = packet.find(':');
      std::uint32_t address = 0;
      std::uint32_t length = 0;
      if (colon == std::string::npos || !parseRange(std::string_view(packet).substr(1, colon - 1), address, length)) {
        return std::string("E01");
      }
      const std::string_view data = std::string_view(packet).substr(colon + 1);
      const auto bytes = packet[0] == 'M' ? rsp::fromHex(data) : rsp::unescape(data);
      if (!bytes || bytes->size() != length) {
        return std::string("E01");
      }
      return writeMemory(address, *bytes);
    }
    case 'Z':
    case 'z':
      return breakpoint(packet, packet[0] == 'Z');
    case 'c':
    case 's':
      if (packet.size() > 1) {
        const auto address = rsp::parseHex(std::string_view(packet).substr(1));
        if (!address) {
          return std::string("E01");
        }
        writeRegister(kPcNumber, *address);
      }
      return resume(packet[0] == 's');
    case 'C':
    case 'S':
      return resume(packet[0] == 'S');  // no signal reaches this core
    case 'D':
      end_ = End::detached;
      return std::string("OK");
    case 'k':
      end_ = End::killed;
      return std::nullopt;
    default:
      return std::string{};  // not supported: GDB does without it
  }
}

std::string GdbServer::features(const std::string &args) const {
  const std::size_t colon = args.find(':');
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  if (colon == std::string::npos || !parseRange(std::string_view(args).substr(colon + 1), offset, length)) {
    return "E01";
  }
  if (args.substr(0, colon) != "target.xml") {
    return "E00";
  }
  const std::string_view xml(kTargetXml);
  if (offset > xml.size()) {
    return "E01";
  }
  const std::string_view part = xml.substr(offset, std::min<std::size_t>(length, kMaxMemoryRead));
  return (offset + part.size() >= xml.size() ? "l" : "m") + std::string(part);
}

std::optional<std::uint32_t> GdbServer::registerValue(std::uint32_t number) const {
  if (number <= kPcNumber) {
    return board_.cpu().reg(static_cast<int>(number));
  }
  if (number == kCpsrNumber) {
    return board_.cpu().cpsr();
  }
  return std::nullopt;
}

// Only what the core can hold: a PC on an instruction boundary of the
// current state (a PC write does not change the state here; CPSR's T bit
// does), a CPSR in one of the core's modes (any other is refused, as the
// core has no register bank for it).
bool GdbServer::writeRegister(std::uint32_t number, std::uint32_t value) {
  Cpu &cpu = board_.cpu();
  if (number == kPcNumber) {
    cpu.setReg(kPcNumber, value & (cpu.inThumbState() ? ~1U : ~3U));
    return true;
  }
  if (number < kPcNumber) {
    cpu.setReg(static_cast<int>(number), value);
    return true;
  }
  if (number == kCpsrNumber && Cpu::isMode(value)) {
    cpu.setCpsr(value);
    return true;
  }
  return false;
}

std::string GdbServer::readRegisters() const {
  std::string out;
  for (std::uint32_t r = 0; r <= kPcNumber; ++r) {
    out += rsp::wordToHex(*registerValue(r));
  }
  return out + rsp::wordToHex(board_.cpu().cpsr());
}

// Flash, RAM and the boot block as they are; peripheral registers as a
// peek; a range that leaves all of those ends there.
std::string GdbServer::readMemory(const std::string &args) {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  if (!parseRange(args, address, length)) {
    return "E01";
  }
  length = std::min<std::uint32_t>(length, kMaxMemoryRead);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < length && address + i >= address; ++i) {
    const std::uint32_t at = address + i;
    if (board_.cpu().isMemory(at, 1)) {
      bytes.push_back(board_.readBytes(at, 1)[0]);
      continue;
    }
    if (!inPeripheralWindow(board_.layout(), at, 1)) {
      break;
    }
    const std::uint32_t word = board_.peekRegister(at & ~3U).value_or(0);
    bytes.push_back(static_cast<std::uint8_t>(word >> (8 * (at & 3U))));
  }
  if (bytes.empty() && length > 0) {
    return "E01";
  }
  return rsp::toHex(bytes.data(), bytes.size());
}

// To memory as it is (flash included, as a programmer would); to a
// peripheral register as one access of the length written.
std::string GdbServer::writeMemory(std::uint32_t address, const std::vector<std::uint8_t> &bytes) {
  if (bytes.empty()) {
    return "OK";
  }
  if (board_.cpu().isMemory(address, bytes.size())) {
    board_.writeBytes(address, bytes);
    return "OK";
  }
  const std::size_t n = bytes.size();
  if (!inPeripheralWindow(board_.layout(), address, n) || (n != 1 && n != 2 && n != 4) || address % n != 0) {
    return "E01";
  }
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), n);
  board_.debuggerWriteRegister(address, static_cast<unsigned>(n), value);
  return "OK";
}

std::string GdbServer::breakpoint(const std::string &packet, bool insert) {
  // Z TYPE,ADDR,KIND
  const std::size_t first = packet.find(',');
  std::uint32_t address = 0;
  std::uint32_t kind = 0;
  if (packet.size() < 2 || first != 2 || !parseRange(std::string_view(packet).substr(3), address, kind)) {
    return "E01";
  }
  switch (packet[1]) {
    case '0':  // software breakpoint
    case '1':  // hardware breakpoint: the same here
      board_.cpu().setBreakpoint(address, insert);
      return "OK";
    case '2':
      return board_.cpu().setWatchpoint(address, kind, WatchKind::write, insert) ? "OK" : "E01";
    case '3':
      return board_.cpu().setWatchpoint(address, kind, WatchKind::read, insert) ? "OK" : "E01";
    case '4':
      return board_.cpu().setWatchpoint(address, kind, WatchKind::access, insert) ? "OK" : "E01";
    default:
      return "";
  }
}

bool GdbServer::endsRun(const StopInfo &stop) const {
  switch (stop.reason) {
    case StopReason::timeLimit:
    case StopReason::powerCut:
    case StopReason::interrupted:
    case StopReason::engineError:
      return true;
    default:
      return false;
  }
}

namespace {
void wakeWatcher(int fd) {
  // The watcher polls the other end; a pipe with room never fails to take
  // one byte.
  while (::write(fd, "x", 1) < 0 && errno == EINTR) {
  }
}
}  // namespace

// Runs the board until it stops; meanwhile a second thread reads what
// the debugger sends, so that its interrupt byte pauses the run.
std::string GdbServer::resume(bool step) {
  pause_.store(reader_.takeInterrupt() ? 1 : 0);
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return "E01";
  }
  bool lost = false;
  std::thread watcher([this, &wake, &lost] {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        lost = true;
        pause_.store(1);
        return;
      }
      const std::lock_guard<std::mutex> lock(pendingMutex_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\x03') {
          pause_.store(1);
        } else if (pending_.size() < kMaxPendingWhileRunning) {
          pending_ += buffer[i];  // a debugger waits for the stop; more than this is not one
        }
      }
    }
  });
  board_.cpu().setStepping(step);
  try {
    last_ = board_.run();
  } catch (...) {
    board_.cpu().setStepping(false);
    wakeWatcher(wake[1]);
    watcher.join();
    ::close(wake[0]);
    ::close(wake[1]);
    throw;
  }
  board_.cpu().setStepping(false);
  wakeWatcher(wake[1]);
  watcher.join();
  ::close(wake[0]);
  ::close(wake[1]);
  {
    const std::lock_guard<std::mutex> lock(pendingMutex_);
    reader_.feed(pending_);
    pending_.clear();
  }
  if (lost) {
    end_ = End::disconnected;
    return {};
  }
  if (endsRun(last_)) {
    end_ = End::runEnded;
    return fmt::format("W{:02x}", exitStatus_(last_) & 0xFF);
  }
  return stopReply(last_);
}

std::string GdbServer::stopReply(const StopInfo &stop) const {
  switch (stop.reason) {
    case StopReason::paused:
      return "T02thread:1;";
    case StopReason::watchpoint:
      return fmt::format("T05{}:{:x};thread:1;", watchPrefix(stop.watchKind), stop.watchAddress);
    default:
      return "T05thread:1;";  // a breakpoint, a step, the idle loop: SIGTRAP
  }
}

std::string GdbServer::monitor(const std::string &command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  std::string usage =
      "monitor commands: time (virtual time and instructions), eeprom ADDR LEN (the EEPROM's bytes), reset (a "
      "power-on reset of the board; the EEPROM keeps its contents)\n";
  if (words.size() == 1 && words[0] == "time") {
    return fmt::format("virtual time {} s, {} instructions\n", formatSeconds(board_.now()),
                       board_.cpu().instructions());
  }
  if (words.size() == 1 && words[0] == "reset") {
    board_.reset();
    last_ = StopInfo{StopReason::stepped, board_.cpu().reg(kPcNumber), {}, board_.now(), 0, {}};
    return "the board is at its power-on reset\n";
  }
  if (!words.empty() && words[0] == "eeprom") {
    if (board_.eeproms().empty()) {
      return "eeprom: the board has no EEPROM\n";
    }
    const auto &contents = board_.eeprom().contents();
    const auto address = words.size() == 3 ? parseNumber(words[1]) : std::nullopt;
    const auto length = words.size() == 3 ? parseNumber(words[2]) : std::nullopt;
    if (!address || !length || *address > contents.size() || *length > contents.size() - *address) {
      return fmt::format("eeprom ADDR LEN: a range inside the {} bytes of the EEPROM\n", contents.size());
    }
    if (*length == 0) {
      // An empty reply would tell GDB that monitor commands are not served.
      return fmt::format("eeprom: no bytes from 0x{:04X} (LEN is 0)\n", *address);
    }
    std::string out;
    for (std::uint64_t at = *address; at < *address + *length; at += kEepromLineBytes) {
      out += fmt::format("0x{:04X}:", at);
      for (std::uint64_t i = at; i < std::min(at + kEepromLineBytes, *address + *length); ++i) {
        out += fmt::format(" {:02X}", contents[i]);
      }
      out += '\n';
    }
    return out;
  }
  return usage;
}

}  // namespace sim
