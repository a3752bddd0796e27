/*
 * Turns board events into JSON lines for a sink, holding back each register read so that equal
 * ones in a row can merge. on() either counts a repeat of the held read or sends that read out
 * through flush() before it deals with the new event. fields() leaves the object open so that
 * flush() can still add the repeat count. The destructor only unsubscribes, so flush() must be
 * called first or a held read is not written.
 */
#include "board/event_log.h"

#include <utility>

#include <fmt/format.h>

#include "core/diagnostics.h"

namespace sim {

namespace {

void appendJsonString(std::string &out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Bytes above ASCII as the code points of the same number, so that
      // every line is valid UTF-8 whatever a text holds.
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
}

// Opens the object and leaves it open: callers append their fields, and on() or flush() closes it.
std::string head(const BoardEvent &e, const char *kind) {
  return fmt::format(R"({{"time_ps":{},"event":"{}")", e.time, kind);
}

std::string registerLine(const BoardEvent &e) {
  std::string out = head(e, e.signal == Signal::registerWrite ? "register-write" : "register-read");
  out += R"(,"register":)";
  // An access that matched no register has no name and is written as null.
  if (e.name != nullptr) {
    appendJsonString(out, e.name);
  } else {
    out += "null";
  }
  out += fmt::format(R"(,"address":{},"bits":{},"value":{})", e.address, e.width * 8, e.value);
  if (e.byDebugger) {
    out += R"(,"by_debugger":true)";
  }
  return out;
}

std::string byteLine(const BoardEvent &e, const char *kind, const char *ackName) {
  return head(e, kind) + fmt::format(R"(,"byte":{},"{}":{})", e.value, ackName, e.ack ? "true" : "false");
}

// `a` is the held read, so only the signal of `b` needs testing. The times are left out, as they
// differ within a run.
bool sameRead(const BoardEvent &a, const BoardEvent &b) {
  return b.signal == Signal::registerRead && a.address == b.address && a.value == b.value && a.width == b.width &&
         a.byDebugger == b.byDebugger;
}

// The event's fields, without the closing brace (a folded read adds its
// count).
std::string fields(const BoardEvent &e) {
  switch (e.signal) {
    case Signal::i2cStart:
      return head(e, "i2c-start");
    case Signal::i2cRestart:
      return head(e, "i2c-restart");
    case Signal::i2cAddress:
      return byteLine(e, "i2c-address", "ack");
    case Signal::i2cWrite:
      return byteLine(e, "i2c-write", "ack");
    case Signal::i2cRead:
      return byteLine(e, "i2c-read", "ack");
    case Signal::i2cStop:
      return head(e, "i2c-stop");
    case Signal::uartFrame:
      return byteLine(e, "uart-frame", "received");
    case Signal::registerRead:
    case Signal::registerWrite:
      return registerLine(e);
    case Signal::diagnostic: {
      std::string out = head(e, "diagnostic") + R"(,"kind":)";
      // A diagnostic carries its kind as a number in `value`.
      appendJsonString(out, diagKindName(static_cast<DiagKind>(e.value)));
      out += R"(,"text":)";
      appendJsonString(out, e.text != nullptr ? *e.text : std::string());
      return out;
    }
    case Signal::reset:
      return head(e, "reset");
    case Signal::pin: {
      std::string out = head(e, "pin") + R"(,"line":)";
      appendJsonString(out, e.name != nullptr ? e.name : "");
      return out + fmt::format(R"(,"level":{})", e.value);
    }
  }
  return head(e, "unknown");
}

}  // namespace

// The callback captures `this`, so the object must stay at one address, and the stream must
// outlive it for the destructor to unsubscribe.
EventLog::EventLog(EventStream &events, Sink sink)
    : events_(events), id_(events.subscribe(~0U, [this](const BoardEvent &e) { on(e); })), sink_(std::move(sink)) {}

EventLog::~EventLog() {
  events_.unsubscribe(id_);
}

void EventLog::on(const BoardEvent &e) {
  // Equal reads at times 10, 20 and 30 become one line with time 10, "repeat" 2 and "until_ps" 30.
  if (pendingRead_ && sameRead(*pendingRead_, e)) {
    ++repeats_;
    lastRepeat_ = e.time;
    return;
  }
  // The held read goes out before the new event, which keeps the lines in the order of emission.
  flush();
  if (e.signal == Signal::registerRead) {
    pendingRead_ = e;
    return;
  }
  sink_(fields(e) + "}\n");
}

void EventLog::flush() {
  if (!pendingRead_) {
    return;
  }
  std::string out = fields(*pendingRead_);
  if (repeats_ > 0) {
    out += fmt::format(R"(,"repeat":{},"until_ps":{})", repeats_, lastRepeat_);
  }
  // The run is cleared before the sink is called, so a sink that throws cannot cause it to be
  // written twice.
  pendingRead_.reset();
  repeats_ = 0;
  sink_(out + "}\n");
}

}  // namespace sim
