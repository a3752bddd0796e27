#include "board/traces.h"

#include <fmt/format.h>

namespace sim {

I2cTraceText::I2cTraceText(EventStream &events, Sink sink)
    : events_(events),
      id_(events.subscribe(kI2cSignals, [this](const BoardEvent &e) { on(e); })),
      sink_(std::move(sink)) {}

I2cTraceText::~I2cTraceText() {
  events_.unsubscribe(id_);
}

void I2cTraceText::append(Picoseconds time, const std::string &text) {
  if (line_.empty()) {
    line_ = formatSeconds(time);
  }
  line_ += ' ';
  line_ += text;
}

void I2cTraceText::flush() {
  if (!line_.empty()) {
    sink_(line_);
  }
  line_.clear();
}

void I2cTraceText::flushUnfinished() {
  if (!line_.empty()) {
    line_ += " (unfinished)";
    flush();
  }
}

void I2cTraceText::on(const BoardEvent &e) {
  switch (e.signal) {
    case Signal::i2cStart:
      flush();
      append(e.time, "START");
      break;
    case Signal::i2cRestart:
      append(e.time, "RESTART");
      break;
    case Signal::i2cAddress:
      append(e.time, fmt::format("{:02X}({}) {}", e.value, (e.value & 1U) != 0 ? 'R' : 'W', e.ack ? "ACK" : "NACK"));
      break;
    case Signal::i2cWrite:
      append(e.time, fmt::format("{:02X} {}", e.value, e.ack ? "ACK" : "NACK"));
      break;
    case Signal::i2cRead:
      append(e.time, fmt::format("read {:02X} {}", e.value, e.ack ? "ACK" : "NACK"));
      break;
    case Signal::i2cStop:
      append(e.time, "STOP");
      flush();
      break;
    default:
      break;
  }
}

}  // namespace sim
