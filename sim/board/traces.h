// The text traces, as subscribers of the board's event stream.
#pragma once

#include <functional>
#include <string>

#include "core/event_stream.h"

namespace sim {

// One line a bus transaction, START to STOP:
// "0.107369766 START A0(W) ACK 00 ACK 00 ACK 48 ACK STOP".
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

}  // namespace sim
