/*
 * Pairs type names with factories for peripheral models; a caller looks up a name, then calls the
 * entry's make with the models built so far, so build order decides whether a factory succeeds.
 */
#include "board/model_registry.h"

#include "board/board_layout.h"
#include "models/i2c0.h"
#include "models/pin_select.h"
#include "models/system_control.h"
#include "models/uart0.h"
#include "models/vic.h"

namespace sim {

namespace {

// Each lambda captures nothing and spells out its return type, since make is a plain function
// pointer returning the base-class unique_ptr.
const std::vector<ModelType> kTypes = {
    {"lpc-system-control",
     [](const ModelContext &c) -> std::unique_ptr<Peripheral> {
       return std::make_unique<SystemControl>(c.timeline, c.diagnostics, c.layout.crystalHz);
     }},
    {"lpc-pin-select",
     [](const ModelContext &) -> std::unique_ptr<Peripheral> { return std::make_unique<PinSelect>(); }},
    {"lpc-uart0",
     [](const ModelContext &c) -> std::unique_ptr<Peripheral> {
       const PinFunction &txd = c.layout.pinFunction("TXD0");
       // Both find() calls throw std::logic_error unless a SystemControl and a PinSelect were
       // built earlier; lpc-i2c0 has the same precondition.
       return std::make_unique<Uart0>(c.timeline, c.find<SystemControl>(), c.find<PinSelect>(), c.diagnostics, c.events,
                                      Uart0::Wiring{txd.pin, txd.function, c.layout.terminalBaud});
     }},
    {"lpc-i2c0",
     [](const ModelContext &c) -> std::unique_ptr<Peripheral> {
       const PinFunction &scl = c.layout.pinFunction("SCL0");
       const PinFunction &sda = c.layout.pinFunction("SDA0");
       return std::make_unique<I2c0>(c.timeline, c.find<SystemControl>(), c.find<PinSelect>(), c.i2cBus, c.diagnostics,
                                     c.events, I2c0::Wiring{scl.pin, scl.function, sda.pin, sda.function});
     }},
    {"lpc-vic", [](const ModelContext &) -> std::unique_ptr<Peripheral> { return std::make_unique<Vic>(); }},
};

}  // namespace

const std::vector<ModelType> &modelTypes() {
  return kTypes;
}

// Matching is exact, so "LPC-VIC" gives null; a returned pointer refers into the constant table
// and is not the caller's to free.
const ModelType *findModelType(const std::string &name) {
  for (const ModelType &t : kTypes) {
    if (name == t.name) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace sim
