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
      if (!line_.empty()) {
        // The last transaction was given up without a STOP (a bus error, a
        // lost arbitration): a line that just stops would read as one the
        // trace lost the end of.
        line_ += " (no STOP)";
      }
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
constexpr Picoseconds kVcdTimescale = kPsPerUs;

// Short identifiers, in the order of the wires: '!', '"', '#', ...
std::string vcdId(std::size_t index) {
  constexpr char kFirst = '!';
  constexpr std::size_t kChars = '~' - '!' + 1;
  std::string id;
  do {
    id += static_cast<char>(kFirst + index % kChars);
    index /= kChars;
  } while (index != 0);
  return id;
}
}  // namespace

VcdWriter::VcdWriter(EventStream &events, const std::vector<Line> &lines) : events_(events) {
  const auto wireNamed = [this](const std::string &name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < wires_.size(); ++i) {
      if (wires_[i].name == name) {
        return i;
      }
    }
    return std::nullopt;
  };
  for (const Line &line : lines) {
    if (line.net == nullptr) {
      wires_.push_back({line.name, line.name, std::nullopt});
    } else if (!wireNamed(line.net)) {
      wires_.push_back({line.net, nullptr, std::nullopt});
    }
  }
  for (const Line &line : lines) {
    if (line.net != nullptr) {
      wires_.push_back({line.name, line.name, wireNamed(line.net)});
    }
  }
  // RESET is the part's reset pin, low for one timescale step at a reset (a
  // debugger's), after which every line is released and the time of the
  // new power-up follows on: the two runs are drawn one after the other.
  resetWire_ = wires_.size();
  wires_.push_back({"RESET", nullptr, std::nullopt});
  id_ = events.subscribe(signalBit(Signal::pin) | signalBit(Signal::reset), [this](const BoardEvent &e) {
    if (e.signal == Signal::reset) {
      // What the old power-up had yet to draw (the rest of a UART frame)
      // never reaches the pins.
      const Picoseconds at = offset_ + e.time;
      edges_.erase(std::remove_if(edges_.begin(), edges_.end(), [at](const Edge &x) { return x.time > at; }),
                   edges_.end());
      for (std::size_t i = 0; i < wires_.size(); ++i) {
        if (wires_[i].source != nullptr) {  // a net follows its drivers
          edges_.push_back({at, i, true});
        }
      }
      edges_.push_back({at, resetWire_, false});
      offset_ = at + kVcdTimescale;
      edges_.push_back({offset_, resetWire_, true});
      return;
    }
    for (std::size_t i = 0; i < wires_.size(); ++i) {
      if (wires_[i].source == e.name) {
        edges_.push_back({offset_ + e.time, i, e.value != 0});
        return;
      }
    }
  });
}

VcdWriter::~VcdWriter() {
  events_.unsubscribe(id_);
}

bool VcdWriter::finish(std::FILE *out, Picoseconds end) {
  std::stable_sort(edges_.begin(), edges_.end(), [](const Edge &a, const Edge &b) { return a.time < b.time; });
  std::string text = "$date boardsim $end\n$timescale 1us $end\n$scope module board $end\n";
  for (std::size_t i = 0; i < wires_.size(); ++i) {
    text += fmt::format("$var wire 1 {} {} $end\n", vcdId(i), wires_[i].name);
  }
  // The first time must come before the initial values, or a reader may
  // drop the first transaction.
  text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t i = 0; i < wires_.size(); ++i) {
    text += fmt::format("1{}\n", vcdId(i));
  }
  text += "$end\n";
  std::vector<bool> level(wires_.size(), true);
  std::uint64_t last = 0;
  for (const Edge &e : edges_) {
    // Rounded to the timescale, never going back.
    const std::uint64_t t = std::max(last, (e.time + kVcdTimescale / 2) / kVcdTimescale);
    std::string changes;
    auto set = [&](std::size_t wire, bool value) {
      if (level[wire] != value) {
        level[wire] = value;
        changes += fmt::format("{}{}\n", value ? '1' : '0', vcdId(wire));
      }
    };
    set(e.line, e.level);
    if (const std::optional<std::size_t> net = wires_[e.line].net) {
      bool released = true;
      for (std::size_t i = 0; i < wires_.size(); ++i) {
        released = released && (wires_[i].net != net || level[i]);
      }
      set(*net, released);
    }
    if (changes.empty()) {
      continue;
    }
    if (t != last) {
      text += fmt::format("#{}\n", t);
    }
    text += changes;
    last = t;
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
