// The text traces, as subscribers of the board's event stream.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/event_stream.h"
#include "models/peripheral.h"

namespace sim {

// One line a bus transaction, START to STOP:
// "0.107369766 START A0(W) ACK 00 ACK 00 ACK 48 ACK STOP"; one that the
// next START follows with no STOP between ends "(no STOP)".
class I2cTraceText {
 public:
  using Sink = std::function<void(const std::string &line)>;
  I2cTraceText(EventStream &events, Sink sink);
  ~I2cTraceText();
  I2cTraceText(const I2cTraceText &) = delete;
  I2cTraceText &operator=(const I2cTraceText &) = delete;

  // At the end of a run: a transaction still open (no STOP yet) goes to the
  // sink, marked "(unfinished)".
  void flushUnfinished();
  // A reset drops a transaction in progress.
  void clear() { line_.clear(); }

 private:
  void on(const BoardEvent &e);
  void append(Picoseconds time, const std::string &text);
  void flush();

  EventStream &events_;
  EventStream::Id id_;
  Sink sink_;
  std::string line_;
};

// A Value Change Dump of the lines the models declare, for a logic
// analyser's software: first each wire as the board has it (an open-drain
// net as the AND of its drivers, such as SDA), then each net's drivers
// apart, and the part's reset pin. One-bit wires, idle high, a 1 us timescale (an I2C bit at 100 kHz
// is 10 us). The edges are gathered during the run and written, in time
// order, by finish().
class VcdWriter {
 public:
  VcdWriter(EventStream &events, const std::vector<Line> &lines);
  ~VcdWriter();
  VcdWriter(const VcdWriter &) = delete;
  VcdWriter &operator=(const VcdWriter &) = delete;

  // The whole file, to `end` (the end of the run) at least; false (with
  // errno set) if it could not be written.
  bool finish(std::FILE *out, Picoseconds end);
  std::size_t edges() const { return edges_.size(); }

 private:
  struct Edge {
    Picoseconds time;
    std::size_t line;
    bool level;
  };
  // A wire in the file; a driver names the net wire it pulls down.
  struct Wire {
    std::string name;
    const char *source = nullptr;    // the declared line it follows; null for a net and for RESET
    std::optional<std::size_t> net;  // for a driver: the net's wire
  };
  std::vector<Wire> wires_;
  std::size_t resetWire_ = 0;
  EventStream &events_;
  Picoseconds offset_ = 0;  // where the current power-up's time 0 falls
  EventStream::Id id_;
  std::vector<Edge> edges_;
};

}  // namespace sim
