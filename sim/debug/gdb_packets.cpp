// The packets the server answers: one table, each entry a prefix, the
// shape of the arguments after it and a handler. The longest prefix that
// takes a packet wins; a packet no entry takes gets the empty reply, and
// arguments not of their entry's shape get E01 before any handler runs.
#include <algorithm>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "core/numbers.h"
#include "debug/gdb_server.h"

namespace sim {

namespace {

// The registers as GDB numbers them, in the target's order (the order of
// a `g` packet). The target description and the register packets both
// come from here.
struct RegisterName {
  const char *name;
  const char *type;  // none: GDB's default
  // GDB's number, not the index into the target's registers: CPSR is 25 here but index 16 there.
  std::uint32_t number;
};
constexpr RegisterName kRegisters[DebugTarget::kRegisterCount] = {
    {"r0", "uint32", 0},    {"r1", "uint32", 1},   {"r2", "uint32", 2},   {"r3", "uint32", 3},    {"r4", "uint32", 4},
    {"r5", "uint32", 5},    {"r6", "uint32", 6},   {"r7", "uint32", 7},   {"r8", "uint32", 8},    {"r9", "uint32", 9},
    {"r10", "uint32", 10},  {"r11", "uint32", 11}, {"r12", "uint32", 12}, {"sp", "data_ptr", 13}, {"lr", nullptr, 14},
    {"pc", "code_ptr", 15}, {"cpsr", nullptr, 25},  // where GDB's ARM target has it, past the old FPA registers
};

// Maps GDB's number to the target's index: 15 gives 15, 25 gives 16, and 16 gives none, since no
// entry carries that number.
std::optional<unsigned> registerIndex(std::uint32_t number) {
  for (unsigned i = 0; i < DebugTarget::kRegisterCount; ++i) {
    if (kRegisters[i].number == number) {
      return i;
    }
  }
  return std::nullopt;
}

// Built once, on the first call, so that the pieces GDB fetches at successive offsets all come
// from the same string.
const std::string &targetXml() {
  static const std::string xml = [] {
    std::string out =
        "<?xml version=\"1.0\"?>\n"
        "<target version=\"1.0\">\n"
        "  <architecture>armv4t</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.core\">\n";
    std::uint32_t next = 0;  // GDB numbers a register without regnum one past the last
    for (const RegisterName &r : kRegisters) {
      out += fmt::format("    <reg name=\"{}\" bitsize=\"32\"", r.name);
      if (r.type != nullptr) {
        out += fmt::format(" type=\"{}\"", r.type);
      }
      // After pc (15) `next` is 16, so cpsr (25) is the one entry that needs an explicit regnum.
      if (r.number != next) {
        out += fmt::format(" regnum=\"{}\"", r.number);
      }
      out += "/>\n";
      next = r.number + 1;
    }
    return out + "  </feature>\n</target>\n";
  }();
  return xml;
}

// A byte takes two hex digits in a reply, hence half the payload, less a margin of 16 bytes. The
// target description is cut to the same size, although it is sent as plain text.
constexpr std::size_t kMaxMemoryRead = rsp::kMaxPayload / 2 - 16;
constexpr std::size_t kEepromLineBytes = 16;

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
  // Assigned only once both halves have parsed, so a failed call leaves the caller's values alone.
  address = *a;
  length = *n;
  return true;
}

// These are the keys GDB looks for in a stop reply to tell which kind of watchpoint fired. The
// return after the switch covers a value outside the enumeration.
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

// Word `i` is bytes 4*i to 4*i+3, taken in the host's byte order; memcpy avoids any alignment
// demand. The caller must have checked that the bytes reach that far, as writeRegisters and
// writeRegister do by size.
std::uint32_t word(const std::vector<std::uint8_t> &bytes, std::size_t i) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + 4 * i, 4);
  return v;
}

}  // namespace

using Shape = GdbServer::Shape;

// The order of entries does not decide a match, since find() compares prefix lengths. The shape
// must supply what the handler reads: point() uses args.text[0] unchecked, which Shape::breakpoint
// guarantees. The flag is true on the entries whose handlers can resume the target.
const GdbServer::Packet GdbServer::kPackets[] = {
    {{"?", Shape::none, false}, &GdbServer::haltReason},
    {{"qSupported", Shape::ignored, false}, &GdbServer::supported},
    {{"QStartNoAckMode", Shape::none, false}, &GdbServer::startNoAck},
    {{"qXfer:features:read:", Shape::annexRange, false}, &GdbServer::features},
    {{"qfThreadInfo", Shape::none, false}, &GdbServer::firstThread},
    {{"qsThreadInfo", Shape::none, false}, &GdbServer::nextThread},
    {{"qC", Shape::none, false}, &GdbServer::currentThread},
    {{"qAttached", Shape::none, false}, &GdbServer::attached},
    {{"qOffsets", Shape::none, false}, &GdbServer::offsets},
    {{"qSymbol", Shape::ignored, false}, &GdbServer::ok},
    {{"qRcmd,", Shape::hexBytes, false}, &GdbServer::monitor},
    {{"vCont?", Shape::none, false}, &GdbServer::contActions},
    {{"vCont;", Shape::text, true}, &GdbServer::cont},
    {{"H", Shape::ignored, false}, &GdbServer::ok},  // one thread
    {{"T", Shape::ignored, false}, &GdbServer::ok},
    {{"g", Shape::ignored, false}, &GdbServer::readRegisters},
    {{"G", Shape::hexBytes, false}, &GdbServer::writeRegisters},
    {{"p", Shape::number, false}, &GdbServer::readRegister},
    {{"P", Shape::assignment, false}, &GdbServer::writeRegister},
    {{"m", Shape::range, false}, &GdbServer::readMemory},
    {{"M", Shape::rangeHexData, false}, &GdbServer::writeMemory},
    {{"X", Shape::rangeBinaryData, false}, &GdbServer::writeMemory},
    {{"Z", Shape::breakpoint, false}, &GdbServer::insertPoint},
    {{"z", Shape::breakpoint, false}, &GdbServer::removePoint},
    {{"c", Shape::optionalNumber, true}, &GdbServer::continueAt},
    {{"s", Shape::optionalNumber, true}, &GdbServer::stepAt},
    {{"C", Shape::ignored, true}, &GdbServer::continueWithSignal},
    {{"S", Shape::ignored, true}, &GdbServer::stepWithSignal},
    {{"D", Shape::ignored, false}, &GdbServer::detach},
    {{"k", Shape::ignored, false}, &GdbServer::kill},
};

std::vector<GdbServer::PacketInfo> GdbServer::packets() {
  std::vector<PacketInfo> out;
  for (const Packet &p : kPackets) {
    out.push_back(p.info);
  }
  return out;
}

// Turns the text after the prefix into the fields its shape promises. A nullopt becomes E01 in
// handle(), so handlers need not check the syntax again, only the values.
std::optional<GdbServer::Arguments> GdbServer::parse(Shape shape, std::string_view text) {
  Arguments args;
  switch (shape) {
    case Shape::none:
    case Shape::ignored:
      return args;
    case Shape::text:
      args.text = text;
      return args;
    case Shape::optionalNumber:
      // No number is valid here and leaves hasNumber unset, so resumeAt() keeps the current PC;
      // otherwise the text must parse as a number.
      if (text.empty()) {
        return args;
      }
      [[fallthrough]];
    case Shape::number: {
      const auto n = rsp::parseHex(text);
      if (!n) {
        return std::nullopt;
      }
      args.number = *n;
      args.hasNumber = true;
      return args;
    }
    case Shape::hexBytes: {
      auto bytes = rsp::fromHex(text);
      if (!bytes) {
        return std::nullopt;
      }
      args.bytes = std::move(*bytes);
      return args;
    }
    case Shape::assignment: {
      // For example "f=00800000" gives number 15 and the four bytes 00 80 00 00. Without an equals
      // sign both halves become none and the packet is refused.
      const std::size_t eq = text.find('=');
      const auto n = eq == std::string_view::npos ? std::nullopt : rsp::parseHex(text.substr(0, eq));
      auto bytes = eq == std::string_view::npos ? std::nullopt : rsp::fromHex(text.substr(eq + 1));
      if (!n || !bytes) {
        return std::nullopt;
      }
      args.number = *n;
      args.hasNumber = true;
      args.bytes = std::move(*bytes);
      return args;
    }
    case Shape::range:
      return parseRange(text, args.address, args.length) ? std::optional(args) : std::nullopt;
    case Shape::rangeHexData:
    case Shape::rangeBinaryData: {
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos || !parseRange(text.substr(0, colon), args.address, args.length)) {
        return std::nullopt;
      }
      const std::string_view data = text.substr(colon + 1);
      // The two shapes differ only in how the data is encoded: M sends hex digits, X sends raw
      // bytes with escapes.
      auto bytes = shape == Shape::rangeHexData ? rsp::fromHex(data) : rsp::unescape(data);
      // The length counts decoded bytes, so "200,4:01020304" passes and the same data with a
      // length of 3 is refused.
      if (!bytes || bytes->size() != args.length) {
        return std::nullopt;
      }
      args.bytes = std::move(*bytes);
      return args;
    }
    case Shape::breakpoint:
      // The type is one character, so the comma must be at index 1: "0,8000,4" gives type 0,
      // address 0x8000 and length 4. A missing comma fails the same test, which keeps substr(2)
      // within the text.
      if (text.empty() || text.find(',') != 1 || !parseRange(text.substr(2), args.address, args.length)) {
        return std::nullopt;
      }
      args.text = text.substr(0, 1);
      return args;
    case Shape::annexRange: {
      // For example "target.xml:0,100" gives the annex "target.xml", offset 0 and length 0x100.
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos || !parseRange(text.substr(colon + 1), args.address, args.length)) {
        return std::nullopt;
      }
      args.text = text.substr(0, colon);
      return args;
    }
  }
  return std::nullopt;
}

const GdbServer::Packet *GdbServer::find(const std::string &packet) {
  const Packet *best = nullptr;
  for (const Packet &p : kPackets) {
    const std::string_view prefix = p.info.prefix;
    // Shape::none needs the whole packet to match, so "qC" does not also take a longer query such
    // as "qCRC:". The other shapes leave the rest of the packet to parse().
    const bool takes = p.info.shape == Shape::none ? packet == prefix : packet.compare(0, prefix.size(), prefix) == 0;
    if (takes && (best == nullptr || prefix.size() > best->info.prefix.size())) {
      best = &p;
    }
  }
  return best;
}

// Uses the same lookup as handle() but runs nothing and does not check the arguments, so a packet
// found here may still get E01.
std::optional<GdbServer::PacketInfo> GdbServer::packetFor(const std::string &packet) {
  const Packet *p = find(packet);
  return p == nullptr ? std::nullopt : std::optional(p->info);
}

// An empty string is a real reply, meaning "not supported"; nullopt, as kill() returns, means that
// no reply is sent. The two must not be swapped.
std::optional<std::string> GdbServer::handle(const std::string &packet) {
  const Packet *best = find(packet);
  if (best == nullptr) {
    return std::string{};  // not supported: GDB does without it
  }
  const auto args = parse(best->info.shape, std::string_view(packet).substr(best->info.prefix.size()));
  if (!args) {
    return std::string("E01");
  }
  return (this->*best->handler)(*args);
}

// Repeats the recorded stop without running the target, so asking twice gives the same answer
// until `last_` changes.
std::optional<std::string> GdbServer::haltReason(const Arguments &) {
  return stopReply(last_);
}

// PacketSize is in hex, as GDB reads it. A feature named here needs its entry in kPackets, or GDB
// will send packets that get the empty reply.
std::optional<std::string> GdbServer::supported(const Arguments &) {
  return fmt::format("PacketSize={:x};qXfer:features:read+;QStartNoAckMode+;vContSupported+", rsp::kMaxPayload);
}

// In GDB's protocol this OK is itself still acknowledged, and only then do the acknowledgements
// stop.
std::optional<std::string> GdbServer::startNoAck(const Arguments &) {
  startNoAck_ = true;
  return std::string("OK");
}

std::optional<std::string> GdbServer::features(const Arguments &args) {
  if (args.text != "target.xml") {
    return std::string("E00");
  }
  const std::string_view xml(targetXml());
  // Past the end substr would throw. An offset equal to the size is allowed and yields a bare "l".
  if (args.address > xml.size()) {
    return std::string("E01");
  }
  const std::string_view part = xml.substr(args.address, std::min<std::size_t>(args.length, kMaxMemoryRead));
  // "m" tells GDB to ask again from the next offset, "l" that this was the last piece.
  return (args.address + part.size() >= xml.size() ? "l" : "m") + std::string(part);
}

// The target is shown as a single thread with id 1. The same id appears in currentThread() and
// stopReply(), so all three must change together.
std::optional<std::string> GdbServer::firstThread(const Arguments &) {
  return std::string("m1");
}

// Ends the list at once, since firstThread() has already named the only thread.
std::optional<std::string> GdbServer::nextThread(const Arguments &) {
  return std::string("l");
}

std::optional<std::string> GdbServer::currentThread(const Arguments &) {
  return std::string("QC1");
}

// "1" says the server attached to something already running, so GDB detaches when it quits instead
// of killing it.
std::optional<std::string> GdbServer::attached(const Arguments &) {
  return std::string("1");
}

// Zero offsets: the program runs at the addresses it was linked for, so GDB moves no symbols.
std::optional<std::string> GdbServer::offsets(const Arguments &) {
  return std::string("Text=0;Data=0;Bss=0");
}

std::optional<std::string> GdbServer::ok(const Arguments &) {
  return std::string("OK");
}

// Both directions are hex: parse() has decoded the command, and the text of the answer is encoded
// here.
std::optional<std::string> GdbServer::monitor(const Arguments &args) {
  return rsp::toHex(monitorReply(std::string(args.bytes.begin(), args.bytes.end())));
}

// GDB uses vCont only when all four actions are listed, so C and S must stay although their signal
// is dropped.
std::optional<std::string> GdbServer::contActions(const Arguments &) {
  return std::string("vCont;c;C;s;S");
}

std::optional<std::string> GdbServer::cont(const Arguments &args) {
  // With one thread the first action decides: "s:1;c" steps, and the rest is not looked at. Empty
  // text becomes a null character and ends in E01.
  const char action = args.text.empty() ? '\0' : args.text[0];
  if (action == 'c' || action == 'C') {
    return resume(false);
  }
  if (action == 's' || action == 'S') {
    return resume(true);
  }
  return std::string("E01");
}

// Sends the registers in the order of kRegisters with no gaps: 17 words of 8 hex digits, 136 in
// all. GDB cuts them up by the target description, so the two must agree.
std::optional<std::string> GdbServer::readRegisters(const Arguments &) {
  std::string out;
  for (unsigned i = 0; i < DebugTarget::kRegisterCount; ++i) {
    out += rsp::wordToHex(target_.readRegister(i));
  }
  return out;
}

std::optional<std::string> GdbServer::writeRegisters(const Arguments &args) {
  // Exactly 17 words, 68 bytes. A shorter packet would make word() read past the end.
  if (args.bytes.size() != DebugTarget::kRegisterCount * 4U) {
    return std::string("E01");
  }
  DebugTarget::Registers values{};
  for (unsigned i = 0; i < DebugTarget::kRegisterCount; ++i) {
    values[i] = word(args.bytes, i);
  }
  return std::string(target_.writeRegisters(values) ? "OK" : "E01");
}

// The number is GDB's, in hex: "p19" is 25 and reads CPSR.
std::optional<std::string> GdbServer::readRegister(const Arguments &args) {
  const auto index = registerIndex(args.number);
  return index ? rsp::wordToHex(target_.readRegister(*index)) : std::string("E01");
}

std::optional<std::string> GdbServer::writeRegister(const Arguments &args) {
  const auto index = registerIndex(args.number);
  // Each register is 32 bits wide, so exactly four bytes are accepted, as word() needs.
  if (!index || args.bytes.size() != 4) {
    return std::string("E01");
  }
  return std::string(target_.writeRegister(*index, word(args.bytes, 0)) ? "OK" : "E01");
}

std::optional<std::string> GdbServer::readMemory(const Arguments &args) {
  const std::uint32_t length = std::min<std::uint32_t>(args.length, kMaxMemoryRead);
  const std::vector<std::uint8_t> bytes = target_.readMemory(args.address, length);
  // A range that runs off readable memory returns the bytes before the gap; E01 is for when not
  // even the first byte can be read. A request for 0 bytes is no error.
  if (bytes.empty() && length > 0) {
    return std::string("E01");
  }
  return rsp::toHex(bytes.data(), bytes.size());
}

std::optional<std::string> GdbServer::writeMemory(const Arguments &args) {
  // parse() has already decoded M and X alike and matched the byte count to the length, so one
  // handler serves both.
  return std::string(target_.writeMemory(args.address, args.bytes) ? "OK" : "E01");
}

std::optional<std::string> GdbServer::insertPoint(const Arguments &args) {
  return point(args, true);
}

std::optional<std::string> GdbServer::removePoint(const Arguments &args) {
  return point(args, false);
}

// Shared by Z and z, so inserting and removing treat every type alike.
std::string GdbServer::point(const Arguments &args, bool insert) {
  switch (args.text[0]) {
    case '0':  // software breakpoint
    case '1':  // hardware breakpoint: the same here
      // The length is not used: for a breakpoint GDB sends a kind there, such as 2 for Thumb and 4
      // for ARM.
      target_.setBreakpoint(args.address, insert);
      return "OK";
    case '2':
      return target_.setWatchpoint(args.address, args.length, WatchKind::write, insert) ? "OK" : "E01";
    case '3':
      return target_.setWatchpoint(args.address, args.length, WatchKind::read, insert) ? "OK" : "E01";
    case '4':
      return target_.setWatchpoint(args.address, args.length, WatchKind::access, insert) ? "OK" : "E01";
    default:
      // The empty reply tells GDB that this type is not supported, which differs from E01, a
      // supported type that failed.
      return "";
  }
}

std::optional<std::string> GdbServer::continueAt(const Arguments &args) {
  return resumeAt(args, false);
}

std::optional<std::string> GdbServer::stepAt(const Arguments &args) {
  return resumeAt(args, true);
}

// The PC must be written before the run starts. BoardTarget rounds it down to an instruction
// boundary of the current state, so 0x8003 becomes 0x8002 in Thumb and 0x8000 in ARM.
std::optional<std::string> GdbServer::resumeAt(const Arguments &args, bool step) {
  if (args.hasNumber) {
    target_.writeRegister(DebugTarget::kPc, args.number);
  }
  return resume(step);
}

// No signal reaches this core.
std::optional<std::string> GdbServer::continueWithSignal(const Arguments &) {
  return resume(false);
}

std::optional<std::string> GdbServer::stepWithSignal(const Arguments &) {
  return resume(true);
}

// Only records how the session ended and still answers, since GDB waits for the OK.
std::optional<std::string> GdbServer::detach(const Arguments &) {
  end_ = End::detached;
  return std::string("OK");
}

// GDB expects no answer to k, hence nullopt where detach() returns OK.
std::optional<std::string> GdbServer::kill(const Arguments &) {
  end_ = End::killed;
  return std::nullopt;
}

// Signal 02 is SIGINT, which GDB shows as an interrupt by the user. A watchpoint adds its address,
// as in "T05watch:40000200;thread:1;", so GDB can name the one that fired.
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

// Splits the command at white space, so extra spaces do no harm. "time" and "reset" must stand
// alone; with further words they fall through to the usage text, while "eeprom" reports its own
// bad arguments.
std::string GdbServer::monitorReply(const std::string &command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  std::string usage =
      "monitor commands: time (virtual time and instructions), eeprom ADDR LEN (the EEPROM's bytes), reset (a "
      "power-on reset of the board; the EEPROM keeps its contents)\n";
  if (words.size() == 1 && words[0] == "time") {
    const StopInfo here = target_.position();
    return fmt::format("virtual time {} s, {} instructions\n", formatSeconds(here.time), here.instructions);
  }
  if (words.size() == 1 && words[0] == "reset") {
    target_.reset();
    // Without this, a later "?" would still report the stop from before the reset.
    last_ = target_.position();
    return "the board is at its power-on reset\n";
  }
  if (!words.empty() && words[0] == "eeprom") {
    // Asked first because readEeprom() needs an EEPROM to exist.
    const std::optional<std::size_t> eeprom = target_.eepromSize();
    if (!eeprom) {
      return "eeprom: the board has no EEPROM\n";
    }
    const std::size_t size = *eeprom;
    const auto address = words.size() == 3 ? parseNumber(words[1]) : std::nullopt;
    const auto length = words.size() == 3 ? parseNumber(words[2]) : std::nullopt;
    // Comparing with what is left after the address avoids a sum that could overflow. With 256
    // bytes and address 250, a length of 6 passes and 7 does not; the address is checked first so
    // that the subtraction cannot wrap.
    if (!address || !length || *address > size || *length > size - *address) {
      return fmt::format("eeprom ADDR LEN: a range inside the {} bytes of the EEPROM\n", size);
    }
    if (*length == 0) {
      // An empty reply would tell GDB that monitor commands are not served.
      return fmt::format("eeprom: no bytes from 0x{:04X} (LEN is 0)\n", *address);
    }
    const std::vector<std::uint8_t> bytes = target_.readEeprom(*address, *length);
    std::string out;
    // One line for each 16 bytes, labelled with its EEPROM address, and a shorter last one: 20
    // bytes from 0x10 give 16 at 0x0010 and 4 at 0x0020.
    for (std::size_t at = 0; at < bytes.size(); at += kEepromLineBytes) {
      out += fmt::format("0x{:04X}:", *address + at);
      for (std::size_t i = at; i < std::min(at + kEepromLineBytes, bytes.size()); ++i) {
        out += fmt::format(" {:02X}", bytes[i]);
      }
      out += '\n';
    }
    return out;
  }
  return usage;
}

}  // namespace sim
