// The board's event stream as JSON Lines: one object a line, in the order
// the board emits them, for tools that are not ours (a script, jq, a
// notebook). Every kind the stream carries is written; a new kind is one
// case here.
//
// A polling loop reads the same register millions of times: a run of
// identical reads with nothing else in between is one line, the first
// read's, with "repeat" (the reads after it) and "until_ps" (the last one's
// time), as the register trace folds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_stream.h"

namespace sim {

class EventLog {
 public:
  // Each line, with its newline.
  using Sink = std::function<void(std::string_view line)>;
  EventLog(EventStream &events, Sink sink);
  ~EventLog();
  EventLog(const EventLog &) = delete;
  EventLog &operator=(const EventLog &) = delete;

  // A folded run of reads still open goes out (at the end of a run, or
  // before anyone reads what was written).
  void flush();

 private:
  void on(const BoardEvent &e);

  EventStream &events_;
  EventStream::Id id_;
  Sink sink_;
  std::optional<BoardEvent> pendingRead_;
  std::uint64_t repeats_ = 0;
  Picoseconds lastRepeat_ = 0;
};

}  // namespace sim
