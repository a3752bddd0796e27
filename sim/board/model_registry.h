// The peripheral models the board can be built from, by type name: the one
// place a new model is made known. A factory gets what a model may need
// around it (time, diagnostics, the event stream, the I2C bus, the board's
// facts, and the models placed before it, such as the clock tree).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/event_stream.h"
#include "core/timeline.h"
#include "models/i2c_bus.h"
#include "models/peripheral.h"

namespace sim {

struct BoardLayout;

struct ModelContext {
  const BoardLayout &layout;
  Timeline &timeline;
  Diagnostics &diagnostics;
  EventStream &events;
  I2cBus &i2cBus;
  const std::vector<std::unique_ptr<Peripheral>> &built;  // the models placed before this one

  // The first model built so far that is a T.
  template <class T>
  T &find() const {
    for (const auto &model : built) {
      if (dynamic_cast<T *>(model.get()) != nullptr) {
        return dynamic_cast<T &>(*model);
      }
    }
    throw std::logic_error("board: a model needs another placed before it, which the board does not have");
  }
};

struct ModelType {
  const char *name;
  std::unique_ptr<Peripheral> (*make)(const ModelContext &context);
};

const std::vector<ModelType> &modelTypes();
// Null when no model has that name.
const ModelType *findModelType(const std::string &name);

}  // namespace sim
