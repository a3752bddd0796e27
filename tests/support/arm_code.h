// ARM and Thumb machine code for test programs, encoded here so that no
// assembler is needed while the tests run. Each routine returns one
// instruction word (Thumb: one halfword) and says in its name what it
// encodes; the few programs that matter also carry a listing.
#pragma once

#include <cstdint>

namespace armcode {

enum Cond : std::uint32_t { eq, ne, cs, cc, mi, pl, vs, vc, hi, ls, ge, lt, gt, le, al };
inline const char *condName(std::uint32_t c) {
  static const char *const kNames[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                       "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};
  return kNames[c & 0xFU];
}

// Data-processing opcodes (bits 24:21).
enum Op : std::uint32_t {
  opAnd,
  opEor,
  opSub,
  opRsb,
  opAdd,
  opAdc,
  opSbc,
  opRsc,
  opTst,
  opTeq,
  opCmp,
  opCmn,
  opOrr,
  opMov
};
inline const char *opName(std::uint32_t op) {
  static const char *const kNames[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                       "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};
  return kNames[op & 0xFU];
}
inline bool isCompare(std::uint32_t op) {
  return op >= opTst && op <= opCmn;
}

enum Shift : std::uint32_t { lsl, lsr, asr, ror };
inline const char *shiftName(std::uint32_t s) {
  static const char *const kNames[] = {"lsl", "lsr", "asr", "ror"};
  return kNames[s & 3U];
}

// The value an ARM rotated immediate stands for: imm8 rotated right by
// twice `rot`.
inline std::uint32_t rotatedImmediate(std::uint32_t imm8, std::uint32_t rot) {
  const unsigned r = 2 * (rot & 0xFU);
  imm8 &= 0xFFU;
  return r == 0 ? imm8 : (imm8 >> r) | (imm8 << (32 - r));
}

// <op>{s}<cond> rd, rn, #imm8 ror 2*rot. Compares set the flags always.
inline std::uint32_t dpImm(std::uint32_t cond, std::uint32_t op, bool s, unsigned rd, unsigned rn, std::uint32_t imm8,
                           std::uint32_t rot) {
  return cond << 28 | 1U << 25 | op << 21 | static_cast<std::uint32_t>(s || isCompare(op)) << 20 | rn << 16 | rd << 12 |
         (rot & 0xFU) << 8 | (imm8 & 0xFFU);
}
// <op>{s}<cond> rd, rn, rm, <shift> #amount.
inline std::uint32_t dpReg(std::uint32_t cond, std::uint32_t op, bool s, unsigned rd, unsigned rn, unsigned rm,
                           std::uint32_t shift = lsl, unsigned amount = 0) {
  return cond << 28 | op << 21 | static_cast<std::uint32_t>(s || isCompare(op)) << 20 | rn << 16 | rd << 12 |
         (amount & 31U) << 7 | (shift & 3U) << 5 | rm;
}

// Word and byte transfers. `pre`: offset applied before the access (with
// `writeBack` the base keeps it); otherwise after, and the base always
// keeps it.
struct Indexing {
  bool pre = true;
  bool up = true;
  bool writeBack = false;
};
inline std::uint32_t indexBits(const Indexing &x) {
  return static_cast<std::uint32_t>(x.pre) << 24 | static_cast<std::uint32_t>(x.up) << 23 |
         static_cast<std::uint32_t>(x.writeBack && x.pre) << 21;
}
// ldr/str{b} rd, [rn, #+-offset12].
inline std::uint32_t transferImm(bool load, bool byte, unsigned rd, unsigned rn, std::uint32_t offset,
                                 Indexing x = {}) {
  return 0xEU << 28 | 1U << 26 | indexBits(x) | static_cast<std::uint32_t>(byte) << 22 |
         static_cast<std::uint32_t>(load) << 20 | rn << 16 | rd << 12 | (offset & 0xFFFU);
}
// ldr{b} rd, [rn, +-rm, <shift> #amount].
inline std::uint32_t loadReg(bool byte, unsigned rd, unsigned rn, unsigned rm, std::uint32_t shift, unsigned amount,
                             Indexing x = {}) {
  return 0xEU << 28 | 3U << 25 | indexBits(x) | static_cast<std::uint32_t>(byte) << 22 | 1U << 20 | rn << 16 |
         rd << 12 | (amount & 31U) << 7 | (shift & 3U) << 5 | rm;
}
// Halfword and signed loads: ldrh, ldrsb, ldrsh.
enum HalfKind : std::uint32_t { halfUnsigned = 1, byteSigned = 2, halfSigned = 3 };
inline const char *halfName(std::uint32_t kind) {
  static const char *const kNames[] = {"?", "ldrh", "ldrsb", "ldrsh"};
  return kNames[kind & 3U];
}
inline std::uint32_t loadHalfImm(std::uint32_t kind, unsigned rd, unsigned rn, std::uint32_t offset8, Indexing x = {}) {
  return 0xEU << 28 | indexBits(x) | 1U << 22 | 1U << 20 | rn << 16 | rd << 12 | (offset8 & 0xF0U) << 4 | 1U << 7 |
         kind << 5 | 1U << 4 | (offset8 & 0xFU);
}
inline std::uint32_t loadHalfReg(std::uint32_t kind, unsigned rd, unsigned rn, unsigned rm, Indexing x = {}) {
  return 0xEU << 28 | indexBits(x) | 1U << 20 | rn << 16 | rd << 12 | 1U << 7 | kind << 5 | 1U << 4 | rm;
}
// str{b,h} rd, [rn] (for set-up code).
inline std::uint32_t storeHalf(unsigned rd, unsigned rn) {
  return 0xE1C000B0U | rn << 16 | rd << 12;
}

// b<cond> from `at` to `target` (ARM state).
inline std::uint32_t branch(std::uint32_t cond, std::uint32_t at, std::uint32_t target) {
  return cond << 28 | 0xAU << 24 | ((target - at - 8) >> 2 & 0xFFFFFFU);
}
// msr cpsr_c, #value.
inline std::uint32_t msrControl(std::uint8_t value) {
  return 0xE321F000U | value;
}
inline std::uint32_t bx(unsigned rm) {
  return 0xE12FFF10U | rm;
}

// Thumb.
namespace thumb {
inline std::uint16_t h(std::uint32_t v) {
  return static_cast<std::uint16_t>(v);
}
// mov/cmp/add/sub rd, #imm8 (all set the flags).
enum ImmOp : std::uint32_t { movImm, cmpImm, addImm, subImm };
inline std::uint16_t immOp(std::uint32_t op, unsigned rd, std::uint32_t imm8) {
  return h(0x2000U | op << 11 | rd << 8 | (imm8 & 0xFFU));
}
// add/sub rd, rn, rm.
inline std::uint16_t addReg(bool subtract, unsigned rd, unsigned rn, unsigned rm) {
  return h((subtract ? 0x1A00U : 0x1800U) | rm << 6 | rn << 3 | rd);
}
// add/sub rd, rn, #imm3.
inline std::uint16_t addImm3(bool subtract, unsigned rd, unsigned rn, std::uint32_t imm3) {
  return h((subtract ? 0x1E00U : 0x1C00U) | (imm3 & 7U) << 6 | rn << 3 | rd);
}
// Register ALU operations, `op` as in ARM's table where it has one.
enum AluOp : std::uint32_t { aluTst = 8, aluCmp = 10, aluCmn = 11 };
inline std::uint16_t alu(std::uint32_t op, unsigned rd, unsigned rs) {
  return h(0x4000U | op << 6 | rs << 3 | rd);
}
// Loads with a register offset: ldr, ldrh, ldrb, ldrsb, ldrsh.
enum RegLoad : std::uint32_t {
  ldrReg = 0x5800,
  ldrhReg = 0x5A00,
  ldrbReg = 0x5C00,
  ldrsbReg = 0x5600,
  ldrshReg = 0x5E00
};
inline std::uint16_t loadReg(std::uint32_t kind, unsigned rd, unsigned rb, unsigned ro) {
  return h(kind | ro << 6 | rb << 3 | rd);
}
// Loads with an immediate offset, in units of the access: ldr, ldrb, ldrh.
enum ImmLoad : std::uint32_t { ldrImm = 0x6800, ldrbImm = 0x7800, ldrhImm = 0x8800 };
inline std::uint16_t loadImm(std::uint32_t kind, unsigned rd, unsigned rb, std::uint32_t imm5) {
  return h(kind | (imm5 & 31U) << 6 | rb << 3 | rd);
}
// str rd, [rb, #imm5 words].
inline std::uint16_t storeImm(unsigned rd, unsigned rb, std::uint32_t imm5) {
  return h(0x6000U | (imm5 & 31U) << 6 | rb << 3 | rd);
}
// b<cond> and b from `at` to `target`.
inline std::uint16_t branchCond(std::uint32_t cond, std::uint32_t at, std::uint32_t target) {
  return h(0xD000U | cond << 8 | ((target - at - 4) >> 1 & 0xFFU));
}
inline std::uint16_t branch(std::uint32_t at, std::uint32_t target) {
  return h(0xE000U | ((target - at - 4) >> 1 & 0x7FFU));
}
}  // namespace thumb

}  // namespace armcode
