// What a model needs around it in a test: time, an event stream,
// diagnostics, a clock tree
// whose rates the test sets, and the pin routing.
#pragma once

#include <cstdint>

#include "core/diagnostics.h"
#include "core/event_stream.h"
#include "core/timeline.h"
#include "models/peripheral.h"
#include "models/pin_select.h"

namespace simtest {

class FixedClocks : public sim::ClockTree {
 public:
  std::uint64_t cclkHz() const override { return cclk; }
  std::uint64_t pclkHz() const override { return pclk; }
  std::uint64_t cclk = 60000000;
  std::uint64_t pclk = 60000000;
};

struct ModelFixture {
  sim::Timeline timeline;
  sim::EventStream events;
  sim::Diagnostics diagnostics{timeline, events};
  FixedClocks clocks;
  sim::PinSelect pins;
};

}  // namespace simtest
