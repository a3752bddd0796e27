// A peripheral's registers, each declared once: offset, name, what the part
// allows, the widths the model serves in each direction, the reset value
// and the handlers. Address decoding, the width checks and the diagnostics
// (through the bus), reset, the trace names and a read without side effects
// all come from the one table.
//
//   reg<Uart0>(0x0C, "U0LCR", Access::readWrite)
//       .reads(w8, &Uart0::lcrValue).writes(w8, &Uart0::writeLcr).resets(&Uart0::lcr_, 0x00)
//
// A row with neither reads() nor writes() is a register the part has and
// the model does not: an access to it is "not modelled", which is not the
// same as an access where the part has no register at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/peripheral.h"

namespace sim {

template <class Model>
struct Reg {
  using Getter = std::uint32_t (Model::*)() const;
  using Reader = std::uint32_t (Model::*)();
  using Writer = void (Model::*)(std::uint32_t);
  using Condition = bool (Model::*)() const;
  using Field = std::uint32_t Model::*;

  std::uint32_t offset = 0;
  const char *name = nullptr;
  Access chip = Access::readWrite;
  std::uint8_t readWidths = 0;   // 0: reads not modelled
  std::uint8_t writeWidths = 0;  // 0: writes not modelled
  Getter peek = nullptr;         // the value, without side effects
  Reader read = nullptr;         // a guest read that has side effects; else peek serves
  Writer write = nullptr;
  Field field = nullptr;  // set to resetValue at reset
  std::uint32_t resetValue = 0;
  Condition present = nullptr;  // for offsets shared by banked registers

  // A read with no side effects: the same for the guest and a debugger.
  constexpr Reg reads(std::uint8_t widths, Getter value) const {
    Reg r = *this;
    r.readWidths = widths;
    r.peek = value;
    return r;
  }
  constexpr Reg readsWithEffects(std::uint8_t widths, Reader guest, Getter value) const {
    Reg r = reads(widths, value);
    r.read = guest;
    return r;
  }
  constexpr Reg writes(std::uint8_t widths, Writer handler) const {
    Reg r = *this;
    r.writeWidths = widths;
    r.write = handler;
    return r;
  }
  constexpr Reg resets(Field storage, std::uint32_t value) const {
    Reg r = *this;
    r.field = storage;
    r.resetValue = value;
    return r;
  }
  constexpr Reg when(Condition condition) const {
    Reg r = *this;
    r.present = condition;
    return r;
  }
};

template <class Model>
constexpr Reg<Model> reg(std::uint32_t offset, const char *name, Access chip) {
  Reg<Model> r;
  r.offset = offset;
  r.name = name;
  r.chip = chip;
  return r;
}

template <class Model>
class RegisterTable {
 public:
  template <std::size_t N>
  constexpr explicit RegisterTable(const Reg<Model> (&rows)[N]) : rows_(rows), count_(N) {}

  const Reg<Model> *begin() const { return rows_; }
  const Reg<Model> *end() const { return rows_ + count_; }

  // The row for an access at `offset` in this direction, given the model's
  // state (banked registers): one the part allows in this direction if
  // there is one, else the first there; null where the part has none.
  const Reg<Model> *find(const Model &model, std::uint32_t offset, bool isWrite) const {
    const Reg<Model> *first = nullptr;
    for (const Reg<Model> &r : *this) {
      if (r.offset != offset || (r.present != nullptr && !(model.*r.present)())) {
        continue;
      }
      if (allows(r.chip, isWrite)) {
        return &r;
      }
      if (first == nullptr) {
        first = &r;
      }
    }
    return first;
  }

  RegisterLookup describe(const Model &model, std::uint32_t offset, bool isWrite) const {
    const Reg<Model> *r = find(model, offset, isWrite);
    if (r == nullptr) {
      return {};
    }
    RegisterLookup info;
    info.name = r->name;
    info.partAllows = allows(r->chip, isWrite);
    info.widths = info.partAllows ? (isWrite ? r->writeWidths : r->readWidths) : 0;
    info.pureRead = isWrite || r->read == nullptr;
    info.row = r;
    info.fixed = std::none_of(begin(), end(),
                              [offset](const Reg<Model> &x) { return x.offset == offset && x.present != nullptr; });
    return info;
  }

  // Guest accesses; the bus has checked the row with describe() first.
  // cppcheck-suppress constParameter ; the handlers change the model
  std::uint32_t read(Model &model, std::uint32_t offset) const {
    const Reg<Model> *r = find(model, offset, false);
    if (r == nullptr || r->readWidths == 0) {
      return 0;
    }
    return readRow(model, *r);
  }
  // cppcheck-suppress constParameter ; the handlers change the model
  void write(Model &model, std::uint32_t offset, std::uint32_t value) const {
    const Reg<Model> *r = find(model, offset, true);
    if (r != nullptr && r->writeWidths != 0) {
      writeRow(model, *r, value);
    }
  }
  // The same for the row describe() found, which models the access in
  // that direction.
  // cppcheck-suppress constParameter ; the handlers change the model
  static std::uint32_t readRow(Model &model, const Reg<Model> &r) {
    return r.read != nullptr ? (model.*r.read)() : (model.*r.peek)();
  }
  // cppcheck-suppress constParameter ; the handlers change the model
  static void writeRow(Model &model, const Reg<Model> &r, std::uint32_t value) { (model.*r.write)(value); }
  // A read from outside the program: no side effects, no diagnostic.
  std::optional<std::uint32_t> peek(const Model &model, std::uint32_t offset) const {
    const Reg<Model> *r = find(model, offset, false);
    return r != nullptr ? peek(model, *r) : std::nullopt;
  }
  std::optional<std::uint32_t> peek(const Model &model, const Reg<Model> &r) const {
    if (r.peek == nullptr || !allows(r.chip, false)) {
      return std::nullopt;
    }
    return (model.*r.peek)();
  }
  // The row of that name, whichever bank is selected; null where none is.
  const Reg<Model> *named(std::string_view name) const {
    for (const Reg<Model> &r : *this) {
      if (name == r.name) {
        return &r;
      }
    }
    return nullptr;
  }
  void reset(Model &model) const {
    for (const Reg<Model> &r : *this) {
      if (r.field != nullptr) {
        model.*r.field = r.resetValue;
      }
    }
  }
  // For tests and tools: where the register of that name is.
  std::optional<std::uint32_t> offsetOf(const char *name) const {
    const Reg<Model> *r = named(name);
    return r != nullptr ? std::optional<std::uint32_t>(r->offset) : std::nullopt;
  }

 private:
  static bool allows(Access chip, bool isWrite) {
    return chip == Access::readWrite || (chip == Access::writeOnly) == isWrite;
  }

  const Reg<Model> *rows_;
  std::size_t count_;
};

}  // namespace sim
