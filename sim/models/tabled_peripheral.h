// A peripheral whose bus interface comes from its register table:
// `Model::registers()` returns it.
#pragma once

#include "models/peripheral.h"
#include "models/register_table.h"

namespace sim {

// Forwards bus accesses to the static table of Model, passing the object itself so that the rows
// can reach its members. Model must be the class deriving from this one, or the casts in self()
// are invalid.
template <class Model>
class TabledPeripheral : public Peripheral {
 public:
  RegisterLookup describe(std::uint32_t offset, bool isWrite) const override {
    return Model::registers().describe(self(), offset, isWrite);
  }
  // The width is not passed on to the table.
  std::uint32_t read(std::uint32_t offset, unsigned /*width*/) override {
    return Model::registers().read(self(), offset);
  }
  void write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) override {
    Model::registers().write(self(), offset, value);
  }
  // Uses the row the lookup already carries, without searching the table again.
  std::uint32_t read(const RegisterLookup &found) override { return RegisterTable<Model>::readRow(self(), row(found)); }
  void write(const RegisterLookup &found, std::uint32_t value) override {
    RegisterTable<Model>::writeRow(self(), row(found), value);
  }
  std::optional<std::uint32_t> peek(std::uint32_t offset) const override {
    return Model::registers().peek(self(), offset);
  }
  std::optional<RegisterPeek> peekByName(std::string_view name) const override {
    const auto *r = Model::registers().named(name);
    // An unknown name gives an empty result, not an error.
    if (r == nullptr) {
      return std::nullopt;
    }
    return RegisterPeek{r->offset, Model::registers().peek(self(), *r)};
  }

 protected:
  // Every register with storage back to its reset value.
  void resetRegisters() { Model::registers().reset(self()); }

 private:
  // The pointer is cast unchecked: the lookup must hold a row, and one from this Model's table.
  static const Reg<Model> &row(const RegisterLookup &found) { return *static_cast<const Reg<Model> *>(found.row); }
  Model &self() { return static_cast<Model &>(*this); }
  const Model &self() const { return static_cast<const Model &>(*this); }
};

}  // namespace sim
