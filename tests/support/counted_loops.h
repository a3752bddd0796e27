// Small counted and polling loops, written as machine code from a stream of
// choices (a seed or a fuzzer's input), and run on the board with the
// fast-forward on and off: whatever the loop, the two runs must end alike.
//
// A program programs flash from address 0: a vector table whose every
// entry but reset is a branch to itself (an exception halts at its vector),
// System mode (so that the loop's own exit, a branch to itself, is idle),
// optionally a UART0 character or an I2C0 START under way (an event the loop
// can wait for) or a device whose reads are not the same from pass to pass
// (every read of an unmodelled register is reported; a PLL0STAT read with a
// feed armed aborts it), the registers, then the loop in ARM or Thumb state. The
// counter's start value is placed at or beside a flag edge of the step or
// the compare, or where an address it indexes leaves RAM or meets a marker,
// a few or many passes ahead, so that a wrong skip crosses it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "board/board.h"
#include "support/arm_code.h"

namespace loopgen {

namespace ac = armcode;

// Where the choices come from: bytes (a fuzzer's input), then, once they
// run out, a generator seeded from them (so that a short input still makes
// a program with every part chosen); or a generator seeded from a number.
class Choices {
 public:
  Choices(const std::uint8_t *data, std::size_t size) : bytes_(data, data + size), rng_(hash(bytes_)) {}
  static Choices fromSeed(std::uint32_t seed) { return Choices(seed); }
  std::uint32_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : static_cast<std::uint8_t>(rng_()); }
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 4; ++i) {
      w |= byte() << (8 * i);  // in order: the same program from every compiler
    }
    return w;
  }
  // 0 to n - 1.
  unsigned below(unsigned n) { return n <= 256 ? byte() % n : word() % n; }
  bool percent(unsigned p) { return below(100) < p; }
  template <class T, std::size_t N>
  T pick(const T (&options)[N]) {
    return options[below(N)];
  }

 private:
  explicit Choices(std::uint32_t seed) : rng_(seed) {}
  static std::uint32_t hash(const std::vector<std::uint8_t> &bytes) {
    std::uint32_t h = 2166136261U;  // FNV-1a
    for (const std::uint8_t b : bytes) {
      h = (h ^ b) * 16777619U;
    }
    return h;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::mt19937 rng_;
};

constexpr std::uint32_t kRamBase = 0x40000000;
constexpr std::uint32_t kRamEnd = 0x40008000;
constexpr std::uint32_t kPinsel0 = 0xE002C000;
constexpr std::uint32_t kUart0 = 0xE000C000;
constexpr std::uint32_t kU0Lsr = kUart0 + 0x14;
constexpr std::uint32_t kU0Lcr = 0x0C;
constexpr std::uint32_t kThre = 0x20;
constexpr std::uint32_t kI2c0 = 0xE001C000;  // I2C0CONSET first
constexpr std::uint32_t kI2cSclh = 0x10;
constexpr std::uint32_t kI2cSi = 0x08;
constexpr std::uint32_t kI2cEnStart = 0x60;
constexpr std::uint32_t kI2cPins = 0x50;         // P0.2 SCL0, P0.3 SDA0
constexpr std::uint32_t kU0Iir = kUart0 + 0x08;  // a register the model does not serve
constexpr std::uint32_t kPll0Stat = 0xE01FC088;  // a read of it aborts an armed feed
constexpr std::uint32_t kPll0Feed = 0xE01FC08C;
constexpr std::uint32_t kPllLocked = 0x400;
constexpr std::uint8_t kSystemMode = 0xDF;
constexpr std::uint16_t kThumbSelf = 0xE7FE;
constexpr std::uint32_t kArmSelf = 0xEAFFFFFE;

struct Program {
  std::vector<std::uint8_t> code;
  std::string listing;
  sim::Picoseconds timeLimit = 0;
  bool thumb = false;
  bool readsWithEffects = false;  // every pass reads a register whose read has side effects
  bool pokes = false;             // every pass writes a peripheral register
  std::set<std::string> covers;   // what the program exercises, for the table's coverage
};

// Machine code with a listing beside it.
class Code {
 public:
  std::uint32_t here() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void arm(std::uint32_t word, const std::string &text) {
    line(text);
    for (int i = 0; i < 4; ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
  }
  void thumb(std::uint16_t half, const std::string &text) {
    line(text);
    bytes_.push_back(static_cast<std::uint8_t>(half));
    bytes_.push_back(static_cast<std::uint8_t>(half >> 8));
  }
  void patchArm(std::uint32_t at, std::uint32_t word) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      bytes_[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
  }
  void patchThumb(std::uint32_t at, std::uint16_t half) {
    bytes_[at] = static_cast<std::uint8_t>(half);
    bytes_[at + 1] = static_cast<std::uint8_t>(half >> 8);
  }
  // Any value into rd, a byte at a time (ARM).
  void constant(unsigned rd, std::uint32_t value) {
    arm(ac::dpImm(ac::al, ac::opMov, false, rd, 0, value >> 24, 4), fmt::format("mov r{}, #0x{:X}", rd, value));
    for (const unsigned k : {2U, 1U, 0U}) {
      const std::uint32_t chunk = (value >> (8 * k)) & 0xFFU;
      if (chunk != 0) {
        arm(ac::dpImm(ac::al, ac::opOrr, false, rd, rd, chunk, (16 - 4 * k) % 16), "");
      }
    }
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }
  const std::string &listing() const { return listing_; }

 private:
  void line(const std::string &text) {
    if (!text.empty()) {
      listing_ += fmt::format("{:04X}: {}\n", here(), text);
    }
  }
  std::vector<std::uint8_t> bytes_;
  std::string listing_;
};

inline std::string reg(unsigned r) {
  return fmt::format("r{}", r);
}

// The loop's design, chosen before any of it is written.
struct Design {
  bool thumb = false;
  enum class Device { none, uart, i2c, unmodelled, pll } device = Device::none;
  unsigned uartDivisor = 1;
  unsigned sclCount = 4;

  // Roles of the registers.
  unsigned counter = 0, cmpReg = 1, stepReg = 2, load = 3, index = 4, mask = 5;
  unsigned ramBase = 8, deviceBase = 9;
  std::array<std::uint32_t, 13> values{};  // r0-r12 at the loop's start

  bool hasCounter = true;
  bool stepByReg = false;
  bool stepUp = false;
  bool stepSets = true;
  std::uint32_t stepCond = ac::al;  // a step some passes skip is no count
  std::uint32_t imm8 = 1, rot = 0;  // the step's immediate
  std::uint32_t delta = 0;          // what the step adds, as far as it is known
  enum Compare : unsigned { none, cmp, cmn, tst, teq } compare = none;
  bool compareReg = false, compareFirst = false;
  std::uint32_t cmpImm8 = 0, cmpRot = 0;
  std::uint32_t backCond = ac::ne, earlyCond = ac::eq;

  bool hasLoad = false;
  bool loadFromDevice = false;
  bool counterIndexes = false;
  unsigned loadForm = 0;
  ac::Indexing indexing;
  std::uint32_t loadShift = ac::lsl, loadAmount = 0, loadOffset = 0;
  bool pollTest = false;
  unsigned pollOp = ac::opTst;
  bool pollAgainstReg = true;
  std::uint32_t pollImm8 = 0, pollRot = 0;
  std::uint32_t pollCond = ac::ne;
  std::uint32_t marker = 0, markerAt = 0;
  // A word in RAM counted up in every pass (through the load's register,
  // which the load then sets again): a pass that is not read-only, that
  // changes no register more than the others do, and that leaves its count
  // in RAM, so that a pass skipped for want of a store shows.
  bool bump = false;
  // A peripheral register written in every pass (PINSEL0 through r10 in
  // ARM state; I2C0SCLH through the device's base in Thumb state, when
  // the loop reads I2C0): with a value the pass leaves alone the passes
  // are the same, and the fast-forward of passes that access the
  // peripherals takes them; with the counter, each leaves the device
  // otherwise.
  bool poke = false;
  unsigned pokeValue = 0;
  std::uint32_t pokeOffset = 0;  // from the base, in Thumb state
};
constexpr std::uint32_t kBumpWords = 31;
constexpr unsigned kPokeBase = 10;  // where the count is, in words past the RAM base

// Where the counter's flags (or an address it indexes) change, ahead of the
// start by n passes.
inline std::uint32_t startValue(Choices &c, const Design &d, std::uint32_t x, std::uint32_t indexEdge,
                                std::set<std::string> &covers) {
  std::vector<std::pair<const char *, std::uint32_t>> edges = {
      {"0", 0}, {"1", 1}, {"-1", 0xFFFFFFFF}, {"0x7FFFFFFF", 0x7FFFFFFF}, {"0x80000000", 0x80000000}};
  if (d.compare != Design::none) {
    edges.insert(edges.end(), {{"x", x}, {"x-1", x - 1}, {"x+1", x + 1}, {"x+2^31", x + 0x80000000U}});
  }
  if (d.stepSets && !d.stepByReg) {
    edges.push_back({"step", 0U - d.delta});
  }
  if (d.counterIndexes) {
    edges.insert(edges.end(), {{"index", indexEdge}, {"index", indexEdge}, {"index", indexEdge}, {"index", indexEdge}});
  }
  const auto &edge = edges[c.below(static_cast<unsigned>(edges.size()))];
  std::uint32_t passes = c.percent(40) ? c.below(8) : c.below(1200);
  if (std::string(edge.first) == "index") {
    // Start inside RAM, a walk of a few kilobytes from the edge.
    const std::uint32_t magnitude = d.delta < 0x80000000U ? d.delta : 0U - d.delta;
    passes %= std::min(0x3000 / (magnitude == 0 ? 1 : magnitude), 600U) + 1;
  }
  const std::uint32_t beside = c.below(3) - 1U;
  covers.insert(fmt::format("start:{}{}", edge.first, beside == 0 ? "" : (beside == 1 ? "+1" : "-1")));
  return edge.second - passes * d.delta + beside;
}

inline Design design(Choices &c) {
  Design d;
  d.thumb = c.percent(30);
  d.device = c.pick({Design::Device::none, Design::Device::none, Design::Device::uart, Design::Device::i2c,
                     Design::Device::unmodelled, Design::Device::pll});
  d.uartDivisor = 1 + c.below(30);
  d.sclCount = 4 + c.below(200);
  std::array<unsigned, 8> perm = {0, 1, 2, 3, 4, 5, 6, 7};
  for (unsigned i = 7; i > 0; --i) {
    std::swap(perm[i], perm[c.below(i + 1)]);
  }
  const unsigned lowRoles = d.thumb ? 6 : 8;
  unsigned at = 0;
  auto next = [&] { return perm[at++ % lowRoles]; };
  if (d.thumb) {  // the bases must be low registers too
    perm = {0, 1, 2, 3, 4, 5, 6, 7};
    for (unsigned i = 5; i > 0; --i) {
      std::swap(perm[i], perm[c.below(i + 1)]);
    }
    d.ramBase = 6;
    d.deviceBase = 7;
  }
  d.counter = next();
  d.cmpReg = next();
  d.stepReg = next();
  d.load = next();
  d.index = next();
  d.mask = next();
  for (std::uint32_t &v : d.values) {
    v = c.pick({0U, 1U, 0xFFFFFFFFU, 0x7FFFFFFFU, 0x80000000U, 0x55U, c.word()});
  }

  // The step.
  d.hasCounter = !c.percent(12);
  d.hasLoad = c.percent(60) || d.device != Design::Device::none;
  d.loadFromDevice = d.device != Design::Device::none && c.percent(80);
  // Those two are there for their reads.
  d.loadFromDevice = d.loadFromDevice || d.device == Design::Device::unmodelled || d.device == Design::Device::pll;
  d.counterIndexes = d.hasCounter && !d.loadFromDevice && c.percent(40);
  d.hasLoad = d.hasLoad || d.counterIndexes;
  d.stepByReg = c.percent(d.counterIndexes ? 6 : 20);
  d.stepUp = c.percent(50);
  d.stepSets = d.thumb || c.percent(65);
  d.stepCond = d.thumb || c.percent(88) ? ac::al : c.below(14);
  if (d.stepByReg) {
    const std::uint32_t v = c.pick({1U, 4U, 0x100U, 0x80000000U, 0x40000001U, c.word()});
    d.values[d.stepReg] = v;
    d.delta = d.stepUp ? v : 0U - v;
  } else if (d.thumb) {
    d.imm8 = d.counterIndexes ? c.pick({1U, 2U, 4U, 4U, 8U}) : c.pick({1U, 2U, 4U, 7U, 0x80U, 0xFFU, c.byte()});
    d.delta = d.stepUp ? d.imm8 : 0U - d.imm8;
  } else {
    d.imm8 = c.pick({1U, 2U, 4U, 0x3U, 0x81U, 0xFFU, c.byte()});
    d.rot = c.percent(50) ? 0 : c.below(16);
    if (d.counterIndexes) {  // a walk through RAM, a word or so at a time
      d.imm8 = c.pick({1U, 2U, 4U, 4U, 8U});
      d.rot = 0;
    }
    const std::uint32_t imm = ac::rotatedImmediate(d.imm8, d.rot);
    d.delta = d.stepUp ? imm : 0U - imm;
  }
  if (!d.hasCounter) {
    d.delta = 0;
  }

  // The compare of the counter.
  d.compare = d.hasCounter
                  ? c.pick({Design::none, Design::cmp, Design::cmp, Design::cmn, Design::cmn, Design::tst, Design::teq})
                  : Design::none;
  if (d.thumb && d.compare == Design::teq) {
    d.compare = Design::cmp;
  }
  d.compareReg = c.percent(45) || (d.thumb && d.compare != Design::cmp);
  d.compareFirst = c.percent(25);
  d.cmpImm8 = c.pick({0U, 1U, 0x7FU, 0x80U, 0xFFU, 0xC0U, c.byte()});
  d.cmpRot = d.thumb || c.percent(30) ? 0 : c.below(16);
  d.values[d.cmpReg] =
      c.pick({0U, 1U, 100U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFFU, c.word(), c.word(), 0x8000U + c.below(0x10000)});

  // The load and what tests it.
  d.loadForm = c.below(d.thumb ? 8 : 10);
  if (d.device == Design::Device::pll && !d.thumb) {
    d.loadForm = (d.loadForm % 2) * 2;  // PLL0STAT is read a halfword or a word at a time: ldr
  }
  if (d.counterIndexes) {  // a register offset
    d.loadForm = d.thumb ? c.below(5) : c.pick({2U, 3U, 7U, 8U, 9U});
  }
  d.indexing = {c.percent(75), c.percent(60), c.percent(30)};
  d.loadShift = c.below(4);
  d.loadAmount = c.percent(50) ? 0 : c.below(4);
  d.loadOffset = c.percent(50) ? 0 : c.below(64) * 4;
  d.pollTest = d.hasLoad && (d.loadFromDevice || c.percent(60));
  if (d.counterIndexes) {
    if (c.percent(80)) {
      d.indexing.pre = true;  // a base that stays put
      d.indexing.writeBack = false;
    }
    d.loadShift = ac::lsl;  // where the address goes is then plain to see
    d.loadAmount = c.below(3);
    d.pollTest = d.pollTest || c.percent(50);
  }
  d.pollOp = c.pick({ac::opTst, ac::opTeq, ac::opCmp, ac::opCmn});
  d.pollAgainstReg = c.percent(50) || d.thumb;
  d.pollImm8 = c.byte();
  d.pollRot = c.below(16);
  d.marker = 0x5A000000U | c.below(0x10000);
  d.markerAt = kRamBase + 4 * c.below(0x2000);
  d.bump = d.hasLoad && c.percent(12);
  d.poke = c.percent(30);
  d.pokeValue = c.percent(60) ? d.mask : (c.percent(50) || !d.hasCounter ? d.load : d.counter);
  return d;
}

// The flags the first pass leaves, so that the generator can pick
// conditions that keep the loop going (and not leave early) at the start:
// a loop that ends in its first pass has nothing to skip. Only a choice:
// what the runs do is never checked against this.
struct Flags {
  bool n, z, c, v;
  bool onlyNz;  // C and V are whatever they were
};
inline Flags subtractFlags(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  return {(r >> 31) != 0, r == 0, a >= b, (((a ^ b) & (a ^ r)) >> 31) != 0, false};
}
inline Flags addFlags(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  return {(r >> 31) != 0, r == 0, r < a, ((~(a ^ b) & (a ^ r)) >> 31) != 0, false};
}
inline Flags logicFlags(std::uint32_t r) {
  return {(r >> 31) != 0, r == 0, false, false, true};
}
inline Flags opFlags(unsigned op, std::uint32_t a, std::uint32_t b) {
  switch (op) {
    case ac::opCmp:
    case ac::opSub:
      return subtractFlags(a, b);
    case ac::opCmn:
    case ac::opAdd:
      return addFlags(a, b);
    case ac::opTst:
      return logicFlags(a & b);
    default:
      return logicFlags(a ^ b);
  }
}
inline bool holds(std::uint32_t cond, const Flags &f) {
  switch (cond) {
    case ac::eq:
      return f.z;
    case ac::ne:
      return !f.z;
    case ac::cs:
      return f.c;
    case ac::cc:
      return !f.c;
    case ac::mi:
      return f.n;
    case ac::pl:
      return !f.n;
    case ac::vs:
      return f.v;
    case ac::vc:
      return !f.v;
    case ac::hi:
      return f.c && !f.z;
    case ac::ls:
      return !f.c || f.z;
    case ac::ge:
      return f.n == f.v;
    case ac::lt:
      return f.n != f.v;
    case ac::gt:
      return !f.z && f.n == f.v;
    case ac::le:
      return f.z || f.n != f.v;
    default:
      return true;
  }
}
// A condition among the first `count` that holds (or fails) for `f`,
// mostly; any where the flags are not known.
inline std::uint32_t conditionWhere(Choices &c, const std::optional<Flags> &f, bool wanted, unsigned count) {
  const std::uint32_t first = c.below(count);
  if (!f || c.percent(15)) {
    return first;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t cond = (first + i) % count;
    const bool onlyNz = cond <= ac::ne || cond == ac::mi || cond == ac::pl;
    if ((onlyNz || !f->onlyNz) && holds(cond, *f) == wanted) {
      return cond;
    }
  }
  return first;
}
// What a load from RAM nobody wrote returns, by form.
inline std::uint32_t fillValue(const Design &d) {
  constexpr std::uint32_t kWord = 0xA5A5A5A5;
  static const std::uint32_t kArm[] = {kWord,      0xA5,       kWord,  0xA5,       0xA5A5,
                                       0xFFFFFFA5, 0xFFFFA5A5, 0xA5A5, 0xFFFFFFA5, 0xFFFFA5A5};
  static const std::uint32_t kThumb[] = {kWord, 0xA5A5, 0xA5, 0xFFFFFFA5, 0xFFFFA5A5, kWord, 0xA5, 0xA5A5};
  return d.thumb ? kThumb[d.loadForm % 8] : kArm[d.loadForm % 10];
}

inline std::uint32_t compared(const Design &d) {
  const std::uint32_t operand = d.compareReg ? d.values[d.cmpReg] : ac::rotatedImmediate(d.cmpImm8, d.cmpRot);
  return d.compare == Design::cmn ? 0U - operand : operand;
}

// The ARM forms of the loop's load.
inline void armLoad(Code &code, Design &d, std::set<std::string> &covers) {
  const unsigned rn = d.loadFromDevice ? d.deviceBase : d.ramBase;
  const unsigned rm = d.counterIndexes ? d.counter : d.index;
  const ac::Indexing &x = d.indexing;
  const char *sign = x.up ? "" : "-";
  const std::string post = x.pre ? (x.writeBack ? "]!" : "]") : "]";
  const std::string open = x.pre ? "" : "]";
  const std::string tag = x.pre ? (x.writeBack ? "pre!" : "pre") : "post";
  const bool deviceByte = d.loadFromDevice && d.device != Design::Device::pll;  // the others are bytes
  switch (d.loadFromDevice ? d.loadForm % 4 : d.loadForm) {
    case 0:
    case 1: {  // ldr{b} rd, [rn, #+-imm]
      const bool byte = deviceByte || d.loadForm == 1;
      code.arm(ac::transferImm(true, byte, d.load, rn, d.loadOffset, x),
               fmt::format("ldr{} r{}, [r{}{}, #{}{}{}", byte ? "b" : "", d.load, rn, open, sign, d.loadOffset,
                           x.pre ? post : ""));
      covers.insert("load:imm:" + tag);
      break;
    }
    case 2:
    case 3: {  // ldr{b} rd, [rn, +-rm, shift #n]
      const bool byte = deviceByte || d.loadForm == 3;
      code.arm(ac::loadReg(byte, d.load, rn, rm, d.loadShift, d.loadAmount, x),
               fmt::format("ldr{} r{}, [r{}{}, {}r{}, {} #{}{}", byte ? "b" : "", d.load, rn, open, sign, rm,
                           ac::shiftName(d.loadShift), d.loadAmount, x.pre ? post : ""));
      covers.insert(
          fmt::format("load:reg:{}:{}", d.loadAmount == 0 && d.loadShift == ac::lsl ? "plain" : "shifted", tag));
      break;
    }
    default: {  // ldrh, ldrsb, ldrsh with an immediate or a register
      const std::uint32_t kind = 1 + (d.loadForm - 4) % 3;
      if (d.loadForm < 7) {
        code.arm(ac::loadHalfImm(kind, d.load, rn, d.loadOffset & 0xFFU, x),
                 fmt::format("{} r{}, [r{}{}, #{}{}{}", ac::halfName(kind), d.load, rn, open, sign,
                             d.loadOffset & 0xFFU, x.pre ? post : ""));
        covers.insert(fmt::format("load:{}:imm:{}", ac::halfName(kind), tag));
      } else {
        code.arm(ac::loadHalfReg(kind, d.load, rn, rm, x), fmt::format("{} r{}, [r{}{}, {}r{}{}", ac::halfName(kind),
                                                                       d.load, rn, open, sign, rm, x.pre ? post : ""));
        covers.insert(fmt::format("load:{}:reg:{}", ac::halfName(kind), tag));
      }
      break;
    }
  }
}

// Where the load's address leaves RAM (or meets the marker) as the counter
// indexes it, as a counter value; 0 where that is not simple to say.
inline std::uint32_t indexEdge(const Design &d, bool toMarker) {
  const bool registerOffset = d.thumb ? d.loadForm < 5 : (d.loadForm == 2 || d.loadForm == 3 || d.loadForm >= 7);
  if (!d.counterIndexes || !registerOffset) {
    return 0;
  }
  const std::uint32_t base = d.values[d.ramBase];
  const bool shifted = !d.thumb && (d.loadForm == 2 || d.loadForm == 3) && d.loadShift == ac::lsl;
  const unsigned amount = shifted ? d.loadAmount : 0;
  const bool added = d.thumb || d.indexing.up;
  const bool climbs = added == (d.delta < 0x80000000U);  // the address, as the counter moves
  // The offset from the base of the first access past the edge.
  std::uint32_t offset = climbs ? kRamEnd - base : kRamBase - 4 - base;
  if (toMarker) {
    offset = d.markerAt - base;
  }
  return (added ? offset : 0U - offset) >> amount;
}

inline Program generate(Choices &c) {
  Program p;
  Design d = design(c);
  p.thumb = d.thumb;
  p.timeLimit =
      c.pick({sim::Picoseconds{300'000'000}, sim::Picoseconds{1'000'000'000}, sim::Picoseconds{2'500'000'000}});
  p.readsWithEffects = d.device == Design::Device::pll;

  // Bases and indexes that point where the load should go.
  d.values[d.ramBase] = kRamBase + 0x4000 + 4 * c.below(256);
  if (d.loadFromDevice) {
    // The load reaches the register through its immediate offset or its
    // index, from a base that far before (or after) it; a post-indexed load
    // from the base itself.
    const std::uint32_t target = d.device == Design::Device::uart         ? kU0Lsr
                                 : d.device == Design::Device::i2c        ? kI2c0
                                 : d.device == Design::Device::unmodelled ? kU0Iir
                                                                          : kPll0Stat;
    const bool up = d.thumb || d.indexing.up;
    const bool pre = d.thumb || d.indexing.pre;
    std::uint32_t reach = 0;
    if (d.thumb) {
      d.values[d.index] = 0x14;
      reach = d.loadForm < 5 ? 0x14 : 0;  // the immediate forms load at offset 0
    } else if (d.loadForm % 4 < 2) {
      d.loadOffset &= 0xFFU;
      reach = d.loadOffset;
    } else {
      if (d.loadShift != ac::lsl) {
        d.loadShift = ac::lsl;  // lsr and asr #0 mean #32, ror #0 is rrx: keep to lsl
        d.loadAmount = 0;
      }
      d.values[d.index] = (d.loadOffset & 0xFFU) >> d.loadAmount;
      reach = d.values[d.index] << d.loadAmount;
    }
    d.values[d.deviceBase] = !pre ? target : (up ? target - reach : target + reach);
  } else if (!d.counterIndexes) {
    d.values[d.index] = 4 * c.below(512);
  }
  if (d.thumb) {
    const std::uint32_t offset = kI2c0 + kI2cSclh - d.values[d.deviceBase];
    d.poke = d.poke && d.device == Design::Device::i2c && d.loadFromDevice && offset % 4 == 0 && offset < 128;
    d.pokeOffset = offset;
  } else {
    d.values[kPokeBase] = kPinsel0;
  }
  const bool toMarker = !d.loadFromDevice && c.percent(40);
  if (toMarker) {
    d.values[d.mask] = d.marker;
  } else if (d.loadFromDevice) {
    d.values[d.mask] = d.device == Design::Device::uart ? kThre : d.device == Design::Device::pll ? kPllLocked : kI2cSi;
  }
  if (d.hasCounter) {
    d.values[d.counter] = startValue(c, d, compared(d), indexEdge(d, toMarker), p.covers);
  }
  {
    static const unsigned kCompareOps[] = {0, ac::opCmp, ac::opCmn, ac::opTst, ac::opTeq};
    const std::uint32_t start = d.values[d.counter];
    const std::uint32_t operand = d.compareReg ? d.values[d.cmpReg] : ac::rotatedImmediate(d.cmpImm8, d.cmpRot);
    auto compareFlags = [&](std::uint32_t v) { return opFlags(kCompareOps[d.compare], v, operand); };
    std::optional<Flags> last;
    bool pollFlagsLast = false;
    if (d.hasCounter && d.compare != Design::none && !d.compareFirst) {
      last = compareFlags(start + d.delta);
    } else if (d.hasCounter && d.stepSets) {
      last = addFlags(start, d.delta);
      if (!d.stepUp) {
        last = subtractFlags(start, 0U - d.delta);
      }
    } else if (d.hasCounter && d.compare != Design::none) {
      last = compareFlags(start);
    } else if (d.pollTest) {
      pollFlagsLast = true;
    }
    std::optional<Flags> poll;
    if (d.compare != Design::none) {
      d.earlyCond = conditionWhere(c, compareFlags(start), false, 14);
    }
    if (d.loadFromDevice && c.percent(85)) {
      d.pollOp = ac::opTst;
      d.pollAgainstReg = true;
      d.pollCond = ac::ne;  // out once the bit is set
    } else if (toMarker && c.percent(85)) {
      d.pollOp = ac::opCmp;
      d.pollAgainstReg = true;
      d.pollCond = ac::eq;  // out at the marker
    } else {
      const std::uint32_t pollOperand =
          d.pollAgainstReg ? d.values[d.mask] : ac::rotatedImmediate(d.pollImm8, d.pollRot);
      const unsigned op = d.thumb && d.pollOp == ac::opTeq ? ac::opTst : d.pollOp;
      poll = d.loadFromDevice ? std::nullopt : std::optional<Flags>(opFlags(op, fillValue(d), pollOperand));
      d.pollCond = conditionWhere(c, poll, false, 14);
    }
    if (d.pollOp == ac::opTst && d.loadFromDevice) {
      poll = logicFlags(0);  // while the bit is clear
    } else if (d.pollOp == ac::opCmp && toMarker) {
      poll = subtractFlags(fillValue(d), d.marker);
    }
    d.backCond = conditionWhere(c, pollFlagsLast ? poll : last, true, 15);
  }
  if (!d.thumb) {
    p.covers.insert(fmt::format("rot:{}", d.cmpRot != 0 || d.rot != 0 ? "nonzero" : "zero"));
  }

  Code code;
  code.arm(ac::branch(ac::al, 0, 0x20), "b start");
  for (std::uint32_t at = 4; at < 0x20; at += 4) {
    code.arm(kArmSelf, "b .");
  }
  code.arm(ac::msrControl(kSystemMode), "msr cpsr_c, #0xDF");
  if (d.device == Design::Device::uart) {
    code.constant(0, kUart0);
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, 0x83, 0), "mov r1, #0x83");
    code.arm(ac::transferImm(false, true, 1, 0, kU0Lcr), "strb r1, [r0, #0xC]");
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, d.uartDivisor, 0), fmt::format("mov r1, #{}", d.uartDivisor));
    code.arm(ac::transferImm(false, true, 1, 0, 0), "strb r1, [r0]: U0DLL");
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, 3, 0), "mov r1, #3");
    code.arm(ac::transferImm(false, true, 1, 0, kU0Lcr), "strb r1, [r0, #0xC]: 8N1");
    code.arm(ac::transferImm(false, true, 1, 0, 0), "strb r1, [r0]: U0THR, THRE clear for a character");
    p.covers.insert("device:uart");
  } else if (d.device == Design::Device::i2c) {
    code.constant(0, kPinsel0);
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, kI2cPins, 0), "mov r1, #0x50");
    code.arm(ac::transferImm(false, false, 1, 0, 0), "str r1, [r0]: PINSEL0");
    code.constant(0, kI2c0 + kI2cSclh);
    code.constant(1, d.sclCount);
    code.arm(ac::storeHalf(1, 0), "strh r1, [r0]: I2C0SCLH");
    code.constant(0, kI2c0);
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, kI2cEnStart, 0), "mov r1, #0x60");
    code.arm(ac::transferImm(false, true, 1, 0, 0), "strb r1, [r0]: I2EN and STA, SI set after the START");
    p.covers.insert("device:i2c");
  } else if (d.device == Design::Device::pll) {
    code.constant(0, kPll0Feed);
    code.arm(ac::dpImm(ac::al, ac::opMov, false, 1, 0, 0xAA, 0), "mov r1, #0xAA");
    code.arm(ac::transferImm(false, true, 1, 0, 0), "strb r1, [r0]: PLL0FEED, a feed the first read aborts");
    p.covers.insert("device:pll");
  } else if (d.device == Design::Device::unmodelled) {
    p.covers.insert("device:unmodelled");
  }
  if (toMarker) {
    code.constant(0, d.markerAt);
    code.constant(1, d.marker);
    code.arm(ac::transferImm(false, false, 1, 0, 0), "str r1, [r0]: the marker");
  }
  for (unsigned r = 0; r < 12; ++r) {
    code.constant(r, d.values[r]);
  }

  std::vector<std::uint32_t> exits;  // branches to patch once the exit is placed
  std::vector<std::uint32_t> exitConds;
  std::uint32_t head = 0;
  const std::uint32_t step = d.delta;
  const std::uint32_t stepMagnitude = d.stepUp ? step : 0U - step;

  if (d.thumb) {
    const std::uint32_t entry = code.here() + 12 + 8;  // past the constant (at most 4 words) and bx
    code.constant(12, entry | 1U);
    while (code.here() < entry - 4) {
      code.arm(ac::dpReg(ac::al, ac::opMov, false, 0, 0, 0), "nop");
    }
    code.arm(ac::bx(12), "bx r12: Thumb");
    head = code.here();
    namespace th = ac::thumb;
    if (d.hasLoad) {
      if (d.bump) {
        code.thumb(th::loadImm(th::ldrImm, d.load, d.ramBase, kBumpWords),
                   fmt::format("ldr r{}, [r{}, #{}]", d.load, d.ramBase, 4 * kBumpWords));
        code.thumb(th::immOp(th::addImm, d.load, 1), fmt::format("add r{}, #1", d.load));
        code.thumb(th::storeImm(d.load, d.ramBase, kBumpWords),
                   fmt::format("str r{}, [r{}, #{}]: a count in RAM", d.load, d.ramBase, 4 * kBumpWords));
        p.covers.insert("thumb-store:bump");
      }
      if (d.poke) {
        code.thumb(th::storeImm(d.pokeValue, d.deviceBase, d.pokeOffset / 4),
                   fmt::format("str r{}, [r{}, #{}]: I2C0SCLH", d.pokeValue, d.deviceBase, d.pokeOffset));
        p.covers.insert(d.pokeValue == d.counter ? "thumb-poke:counter" : "thumb-poke:same");
        p.pokes = true;
      }
      const unsigned rb = d.loadFromDevice ? d.deviceBase : d.ramBase;
      const unsigned ro = d.counterIndexes ? d.counter : d.index;
      static const std::uint32_t kRegKinds[] = {th::ldrReg, th::ldrhReg, th::ldrbReg, th::ldrsbReg, th::ldrshReg};
      static const char *const kRegNames[] = {"ldr", "ldrh", "ldrb", "ldrsb", "ldrsh"};
      static const std::uint32_t kImmKinds[] = {th::ldrImm, th::ldrbImm, th::ldrhImm};
      static const char *const kImmNames[] = {"ldr", "ldrb", "ldrh"};
      if (d.loadForm < 5) {
        const unsigned k = d.loadFromDevice ? (d.device == Design::Device::pll ? 0 : 2) : d.loadForm;
        code.thumb(th::loadReg(kRegKinds[k], d.load, rb, ro),
                   fmt::format("{} r{}, [r{}, r{}]", kRegNames[k], d.load, rb, ro));
        p.covers.insert(fmt::format("thumb-load:{}:reg", kRegNames[k]));
      } else {
        const unsigned k = d.loadFromDevice ? (d.device == Design::Device::pll ? 0 : 1) : d.loadForm - 5;
        code.thumb(th::loadImm(kImmKinds[k], d.load, rb, 0),
                   fmt::format("{} r{}, [r{}, #0]", kImmNames[k], d.load, rb));
        p.covers.insert(fmt::format("thumb-load:{}:imm", kImmNames[k]));
      }
      if (d.pollTest) {
        const unsigned op = d.pollOp == ac::opTeq ? ac::opTst : d.pollOp;
        code.thumb(th::alu(op, d.load, d.mask), fmt::format("{} r{}, r{}", ac::opName(op), d.load, d.mask));
        exits.push_back(code.here());
        exitConds.push_back(d.pollCond);
        code.thumb(0, fmt::format("b{} exit", ac::condName(d.pollCond)));
      }
    }
    auto compareCounter = [&] {
      if (d.compare == Design::none) {
        return;
      }
      if (d.compareReg) {
        static const std::uint32_t kOps[] = {0, th::aluCmp, th::aluCmn, th::aluTst};
        code.thumb(th::alu(kOps[d.compare], d.counter, d.cmpReg),
                   fmt::format("{} r{}, r{}", ac::opName(kOps[d.compare]), d.counter, d.cmpReg));
        p.covers.insert(fmt::format("thumb-compare:{}:reg", ac::opName(kOps[d.compare])));
      } else {
        code.thumb(th::immOp(th::cmpImm, d.counter, d.cmpImm8), fmt::format("cmp r{}, #{}", d.counter, d.cmpImm8));
        p.covers.insert("thumb-compare:cmp:imm");
      }
    };
    if (d.compareFirst) {
      compareCounter();
      if (d.compare != Design::none) {
        exits.push_back(code.here());
        exitConds.push_back(d.earlyCond);
        code.thumb(0, fmt::format("b{} exit", ac::condName(d.earlyCond)));
      }
    }
    if (d.hasCounter) {
      if (d.stepByReg) {
        code.thumb(th::addReg(!d.stepUp, d.counter, d.counter, d.stepReg),
                   fmt::format("{} r{}, r{}, r{}", d.stepUp ? "add" : "sub", d.counter, d.counter, d.stepReg));
        p.covers.insert(fmt::format("thumb-step:{}:reg", d.stepUp ? "up" : "down"));
      } else if (stepMagnitude < 8 && c.percent(50)) {
        code.thumb(th::addImm3(!d.stepUp, d.counter, d.counter, stepMagnitude),
                   fmt::format("{} r{}, r{}, #{}", d.stepUp ? "add" : "sub", d.counter, d.counter, stepMagnitude));
        p.covers.insert(fmt::format("thumb-step:{}:imm3", d.stepUp ? "up" : "down"));
      } else {
        code.thumb(th::immOp(d.stepUp ? th::addImm : th::subImm, d.counter, d.imm8),
                   fmt::format("{} r{}, #{}", d.stepUp ? "add" : "sub", d.counter, d.imm8));
        p.covers.insert(fmt::format("thumb-step:{}:imm8", d.stepUp ? "up" : "down"));
      }
    }
    if (!d.compareFirst) {
      compareCounter();
    }
    const std::uint32_t back = code.here();
    if (d.backCond == ac::al) {
      code.thumb(th::branch(back, head), "b loop");
    } else {
      code.thumb(th::branchCond(d.backCond, back, head), fmt::format("b{} loop", ac::condName(d.backCond)));
    }
    p.covers.insert(fmt::format("thumb-cond:{}", d.backCond));
    const std::uint32_t exit = code.here();
    code.thumb(kThumbSelf, "exit: b .");
    for (std::size_t i = 0; i < exits.size(); ++i) {
      code.patchThumb(exits[i], th::branchCond(exitConds[i], exits[i], exit));
    }
  } else {
    head = code.here();
    if (d.hasLoad) {
      if (d.bump) {
        code.arm(ac::transferImm(true, false, d.load, d.ramBase, 4 * kBumpWords),
                 fmt::format("ldr r{}, [r{}, #{}]", d.load, d.ramBase, 4 * kBumpWords));
        code.arm(ac::dpImm(ac::al, ac::opAdd, false, d.load, d.load, 1, 0), fmt::format("add r{0}, r{0}, #1", d.load));
        code.arm(ac::transferImm(false, false, d.load, d.ramBase, 4 * kBumpWords),
                 fmt::format("str r{}, [r{}, #{}]: a count in RAM", d.load, d.ramBase, 4 * kBumpWords));
        p.covers.insert("store:bump");
      }
      if (d.poke) {
        code.arm(ac::transferImm(false, false, d.pokeValue, kPokeBase, 0),
                 fmt::format("str r{}, [r{}]: PINSEL0", d.pokeValue, kPokeBase));
        p.covers.insert(d.pokeValue == d.counter ? "poke:counter" : "poke:same");
        p.pokes = true;
      }
      armLoad(code, d, p.covers);
      if (d.pollTest) {
        const bool againstReg = d.pollAgainstReg;
        if (againstReg) {
          code.arm(ac::dpReg(ac::al, d.pollOp, true, 0, d.load, d.mask),
                   fmt::format("{} r{}, r{}", ac::opName(d.pollOp), d.load, d.mask));
        } else {
          code.arm(ac::dpImm(ac::al, d.pollOp, true, 0, d.load, d.pollImm8, d.pollRot),
                   fmt::format("{} r{}, #0x{:X}", ac::opName(d.pollOp), d.load,
                               ac::rotatedImmediate(d.pollImm8, d.pollRot)));
        }
        p.covers.insert(fmt::format("poll:{}:{}", ac::opName(d.pollOp), againstReg ? "reg" : "imm"));
        exits.push_back(code.here());
        exitConds.push_back(d.pollCond);
        code.arm(0, fmt::format("b{} exit", ac::condName(d.pollCond)));
      }
    }
    auto compareCounter = [&] {
      if (d.compare == Design::none) {
        return;
      }
      static const std::uint32_t kOps[] = {0, ac::opCmp, ac::opCmn, ac::opTst, ac::opTeq};
      const std::uint32_t op = kOps[d.compare];
      if (d.compareReg) {
        code.arm(ac::dpReg(ac::al, op, true, 0, d.counter, d.cmpReg),
                 fmt::format("{} r{}, r{}", ac::opName(op), d.counter, d.cmpReg));
      } else {
        code.arm(ac::dpImm(ac::al, op, true, 0, d.counter, d.cmpImm8, d.cmpRot),
                 fmt::format("{} r{}, #0x{:X}", ac::opName(op), d.counter, ac::rotatedImmediate(d.cmpImm8, d.cmpRot)));
      }
      p.covers.insert(fmt::format("compare:{}:{}", ac::opName(op), d.compareReg ? "reg" : "imm"));
    };
    if (d.compareFirst) {
      compareCounter();
      if (d.compare != Design::none) {
        exits.push_back(code.here());
        exitConds.push_back(d.earlyCond);
        code.arm(0, fmt::format("b{} exit", ac::condName(d.earlyCond)));
      }
    }
    if (d.hasCounter) {
      const std::uint32_t op = d.stepUp ? ac::opAdd : ac::opSub;
      if (d.stepByReg) {
        code.arm(ac::dpReg(d.stepCond, op, d.stepSets, d.counter, d.counter, d.stepReg),
                 fmt::format("{}{}{} r{}, r{}, r{}", ac::opName(op), ac::condName(d.stepCond), d.stepSets ? "s" : "",
                             d.counter, d.counter, d.stepReg));
      } else {
        code.arm(ac::dpImm(d.stepCond, op, d.stepSets, d.counter, d.counter, d.imm8, d.rot),
                 fmt::format("{}{}{} r{}, r{}, #0x{:X}", ac::opName(op), ac::condName(d.stepCond),
                             d.stepSets ? "s" : "", d.counter, d.counter, ac::rotatedImmediate(d.imm8, d.rot)));
      }
      p.covers.insert(fmt::format("step:{}:{}", d.stepUp ? "up" : "down", d.stepByReg ? "reg" : "imm"));
      if (d.stepCond != ac::al) {
        p.covers.insert("step:conditional");
      }
    }
    if (!d.compareFirst) {
      compareCounter();
    }
    const std::uint32_t back = code.here();
    code.arm(ac::branch(d.backCond, back, head), fmt::format("b{} loop", ac::condName(d.backCond)));
    p.covers.insert(fmt::format("cond:{}", d.backCond));
    const std::uint32_t exit = code.here();
    code.arm(kArmSelf, "exit: b .");
    for (std::size_t i = 0; i < exits.size(); ++i) {
      code.patchArm(exits[i], ac::branch(exitConds[i], exits[i], exit));
    }
  }
  std::string regs;
  for (unsigned r = 0; r < 12; ++r) {
    regs += fmt::format("r{}=0x{:X} ", r, d.values[r]);
  }
  p.code = code.bytes();
  p.listing = fmt::format("{} loop at 0x{:X}, time limit {} ps; {}\n{}", d.thumb ? "Thumb" : "ARM", head, p.timeLimit,
                          regs, code.listing());
  return p;
}

// What a run leaves that the program or its summary could tell apart.
struct Outcome {
  sim::StopInfo stop;
  std::array<std::uint32_t, 17> regs{};  // r0-r15, CPSR
  std::vector<std::uint8_t> ram;
  std::size_t diagnostics = 0;
  std::string console;
  std::uint64_t skipped = 0;
  std::uint32_t pinsel0 = 0;  // the registers a pass may write
  std::uint32_t i2cSclh = 0;
  std::uint64_t writes = 0;  // register writes made (none for the passes skipped)
};

inline Outcome run(sim::Board &board, const Program &p, bool fastForward) {
  board.loadCode(p.code);
  board.setFastForward(fastForward);
  board.setTimeLimit(p.timeLimit);
  Outcome o{board.run(), {}, {}, 0, {}, 0};
  for (int r = 0; r < 16; ++r) {
    o.regs[static_cast<std::size_t>(r)] = board.cpu().reg(r);
  }
  o.regs[16] = board.cpu().cpsr();
  o.ram = board.readBytes(kRamBase, kRamEnd - kRamBase);
  o.diagnostics = board.diagnostics().count();
  o.console = board.console();
  o.skipped = board.cpu().skippedInstructions();
  o.pinsel0 = board.peekRegister(kPinsel0).value_or(0);
  o.i2cSclh = board.peekRegister(kI2c0 + kI2cSclh).value_or(0);
  o.writes = board.cpu().registerWrites();
  return o;
}

// Empty when the two runs ended alike; else what differs.
inline std::string differences(const Outcome &on, const Outcome &off) {
  std::string out;
  auto compare = [&out](const char *what, auto a, auto b) {
    if (a != b) {
      out += fmt::format("{}: {} with skipping, {} without\n", what, a, b);
    }
  };
  compare("stop", std::string(sim::stopReasonName(on.stop.reason)), std::string(sim::stopReasonName(off.stop.reason)));
  compare("stop pc", fmt::format("0x{:X}", on.stop.pc), fmt::format("0x{:X}", off.stop.pc));
  compare("virtual time (ps)", on.stop.time, off.stop.time);
  compare("instructions", on.stop.instructions, off.stop.instructions);
  for (std::size_t r = 0; r < 16; ++r) {
    compare(fmt::format("r{}", r).c_str(), fmt::format("0x{:08X}", on.regs[r]), fmt::format("0x{:08X}", off.regs[r]));
  }
  compare("cpsr", fmt::format("0x{:08X}", on.regs[16]), fmt::format("0x{:08X}", off.regs[16]));
  compare("diagnostics", on.diagnostics, off.diagnostics);
  compare("console bytes", on.console.size(), off.console.size());
  compare("PINSEL0", fmt::format("0x{:08X}", on.pinsel0), fmt::format("0x{:08X}", off.pinsel0));
  compare("I2C0SCLH", fmt::format("0x{:04X}", on.i2cSclh), fmt::format("0x{:04X}", off.i2cSclh));
  if (on.ram != off.ram) {
    out += "RAM differs\n";
  }
  return out;
}

}  // namespace loopgen
