// One stream of what happens on the board, in virtual-time order, that
// anything can subscribe to: the text traces, the waveform writer, a
// debugger, a test. The models emit; they do not know who listens.
//
// A subscriber says which kinds of event it wants, so that the models can
// skip building events nobody wants (register reads come by the million
// from a polling loop), and so that the board knows whether anyone watches
// the reads a fast-forward would skip. The events of passes the
// fast-forward skips come all at once after the skip, each with its own
// time: a subscriber takes the time from the event, never from the board,
// and does not act on the board.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/timeline.h"

namespace sim {

enum class Signal : std::uint8_t {
  i2cStart,       // a START on the bus
  i2cRestart,     // a repeated START
  i2cAddress,     // value: the address byte; ack: the device's acknowledge
  i2cWrite,       // value: a byte the controller sent; ack: the device's acknowledge
  i2cRead,        // value: a byte the device sent; ack: the controller's acknowledge
  i2cStop,        // a STOP
  uartFrame,      // value: a byte sent on TXD0; ack: the terminal could read it
  registerRead,   // address, width, value, name: a read by the program
  registerWrite,  // the same for a write
  diagnostic,     // text
  // name: a line, as the model that draws it declares it (Peripheral::lines,
  // the pointer itself); value: its
  // level, 0 or 1 (a released open-drain line is 1). Lines idle high. Each
  // edge carries its own time, and the edges of one action are emitted
  // together: a bus action's when it completes (the device's answer is
  // known only then), a UART frame's when it starts. So they come in time
  // order line by line, but across lines a subscriber that needs one order
  // must sort (the waveform writer does).
  pin,
  // A power-on reset of a board that has run, at the time it came; time
  // starts again from 0 after it.
  reset,
};

// Bit masks of signals, for subscribing.
constexpr std::uint32_t signalBit(Signal s) {
  return 1U << static_cast<unsigned>(s);
}
constexpr std::uint32_t kI2cSignals = signalBit(Signal::i2cStart) | signalBit(Signal::i2cRestart) |
                                      signalBit(Signal::i2cAddress) | signalBit(Signal::i2cWrite) |
                                      signalBit(Signal::i2cRead) | signalBit(Signal::i2cStop);
constexpr std::uint32_t kRegisterSignals = signalBit(Signal::registerRead) | signalBit(Signal::registerWrite);

struct BoardEvent {
  Picoseconds time = 0;
  Signal signal = Signal::diagnostic;
  std::uint32_t value = 0;
  bool ack = false;
  std::uint32_t address = 0;          // registers
  std::uint8_t width = 0;             // registers, in bytes
  const char *name = nullptr;         // registers: null where the part has none
  const std::string *text = nullptr;  // diagnostics
  bool byDebugger = false;            // registers: written by a debugger, not the program
};

class EventStream {
 public:
  using Subscriber = std::function<void(const BoardEvent &)>;
  using Id = std::size_t;

  Id subscribe(std::uint32_t signals, Subscriber subscriber) {
    subscribers_.push_back({nextId_, signals, std::move(subscriber)});
    wanted_ |= signals;
    return nextId_++;
  }
  void unsubscribe(Id id) {
    wanted_ = 0;
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if (it->id == id) {
        it = subscribers_.erase(it);
      } else {
        wanted_ |= it->signals;
        ++it;
      }
    }
  }
  bool wants(Signal s) const { return (wanted_ & signalBit(s)) != 0; }
  void emit(const BoardEvent &event) const {
    if (!wants(event.signal)) {
      return;
    }
    if (capture_ != nullptr) {
      if (capture_->size() < captureLimit_) {
        capture_->push_back(event);
      } else {
        captureOverflowed_ = true;
      }
    }
    for (const Entry &e : subscribers_) {
      if ((e.signals & signalBit(event.signal)) != 0) {
        e.subscriber(event);
      }
    }
  }

  // While set, every event emitted that a subscriber wants is kept in
  // `into` as well, up to `limit` of them (the fast-forward keeps a pass's
  // events, to emit them again for each pass it skips). Null: none.
  void capture(std::vector<BoardEvent> *into, std::size_t limit) const {
    capture_ = into;
    captureLimit_ = limit;
    captureOverflowed_ = false;
  }
  // Whether an event was left out since capture() was last called.
  bool captureOverflowed() const { return captureOverflowed_; }

 private:
  struct Entry {
    Id id;
    std::uint32_t signals;
    Subscriber subscriber;
  };
  std::vector<Entry> subscribers_;
  std::uint32_t wanted_ = 0;
  Id nextId_ = 1;
  mutable std::vector<BoardEvent> *capture_ = nullptr;
  mutable std::size_t captureLimit_ = 0;
  mutable bool captureOverflowed_ = false;
};

}  // namespace sim
