#include "board/traces.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim {

I2cTraceText::I2cTraceText(EventStream &events, Sink sink)
    : events_(events),
      id_(events.subscribe(kI2cSignals | signalBit(Signal::reset), [this](const BoardEvent &e) { on(e); })),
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
    case Signal::reset:
      flushUnfinished();
      sink_(formatSeconds(e.time) + " RESET (power-on: the time starts again from 0)");
      break;
    default:
      break;
  }
}

namespace {
// The wires in the file: the lines the board has, and SDA as the bus sees it.
// RESET is the part's reset pin, low for one timescale step at a reset (a
// debugger's), after which every line is released and the time of the new
// power-up follows on: the two runs are drawn one after the other.
enum VcdLine { kScl, kSda, kTxd0, kSdaMaster, kSdaEeprom, kReset, kVcdLines };
constexpr const char *kVcdNames[kVcdLines] = {"SCL", "SDA", "TXD0", "SDA_master", "SDA_eeprom", "RESET"};
constexpr char kVcdIds[kVcdLines] = {'!', '"', '#', '$', '%', '&'};
constexpr Picoseconds kVcdTimescale = kPsPerUs;

int lineOf(const char *name) {
  const std::string n = name;
  if (n == "SCL") {
    return kScl;
  }
  if (n == "TXD0") {
    return kTxd0;
  }
  if (n == "SDA_master") {
    return kSdaMaster;
  }
  if (n == "SDA_device") {
    return kSdaEeprom;
  }
  return -1;
}
}  // namespace

VcdWriter::VcdWriter(EventStream &events)
    : events_(events),
      id_(events.subscribe(signalBit(Signal::pin) | signalBit(Signal::reset), [this](const BoardEvent &e) {
        if (e.signal == Signal::reset) {
          // What the old power-up had yet to draw (the rest of a UART
          // frame) never reaches the pins.
          const Picoseconds at = offset_ + e.time;
          edges_.erase(std::remove_if(edges_.begin(), edges_.end(), [at](const Edge &x) { return x.time > at; }),
                       edges_.end());
          for (int line = 0; line < kVcdLines; ++line) {
            if (line != kSda) {  // SDA follows its drivers
              edges_.push_back({at, line, line != kReset});
            }
          }
          offset_ = at + kVcdTimescale;
          edges_.push_back({offset_, kReset, true});
          return;
        }
        const int line = lineOf(e.name);
        if (line >= 0) {
          edges_.push_back({offset_ + e.time, line, e.value != 0});
        }
      })) {}

VcdWriter::~VcdWriter() {
  events_.unsubscribe(id_);
}

bool VcdWriter::finish(std::FILE *out, Picoseconds end) {
  std::stable_sort(edges_.begin(), edges_.end(), [](const Edge &a, const Edge &b) { return a.time < b.time; });
  std::string text = "$date boardsim $end\n$timescale 1us $end\n$scope module board $end\n";
  for (int i = 0; i < kVcdLines; ++i) {
    text += fmt::format("$var wire 1 {} {} $end\n", kVcdIds[i], kVcdNames[i]);
  }
  // The first time must come before the initial values, or a reader may
  // drop the first transaction.
  text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (int i = 0; i < kVcdLines; ++i) {
    text += fmt::format("1{}\n", kVcdIds[i]);
  }
  text += "$end\n";
  bool level[kVcdLines] = {true, true, true, true, true, true};
  std::uint64_t written = 0;
  std::uint64_t last = 0;
  for (const Edge &e : edges_) {
    // Rounded to the timescale, never going back.
    const std::uint64_t t = std::max(last, (e.time + kVcdTimescale / 2) / kVcdTimescale);
    std::string changes;
    auto set = [&](int line, bool value) {
      if (level[line] != value) {
        level[line] = value;
        changes += fmt::format("{}{}\n", value ? '1' : '0', kVcdIds[line]);
      }
    };
    set(e.line, e.level);
    set(kSda, level[kSdaMaster] && level[kSdaEeprom]);
    if (changes.empty()) {
      continue;
    }
    if (t != last) {
      text += fmt::format("#{}\n", t);
    }
    text += changes;
    last = t;
    ++written;
    if (text.size() > (1U << 20)) {
      if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        return false;
      }
      text.clear();
    }
  }
  text += fmt::format("#{}\n", std::max(last, (offset_ + end) / kVcdTimescale) + 1);
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

}  // namespace sim
