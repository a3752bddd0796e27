// A model's one pending event on the timeline: arm, re-arm (which replaces
// the event armed before), cancel, and ask whether one is pending. The
// handle forgets its event once the event has run.
#pragma once

#include <functional>
#include <utility>

#include "core/timeline.h"

namespace sim {

class Timer {
 public:
  explicit Timer(Timeline &timeline) : timeline_(timeline) {}
  ~Timer() { cancel(); }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

  void armAt(Picoseconds at, std::function<void()> action) {
    cancel();
    // The action stays here and the event holds only this handle, small
    // enough for the event to need no allocation of its own.
    action_ = std::move(action);
    due_ = at;
    id_ = timeline_.schedule(at, [this] {
      id_ = 0;
      const std::function<void()> due = std::move(action_);  // it may arm again
      due();
    });
  }
  void armIn(Picoseconds delay, std::function<void()> action) { armAt(timeline_.now() + delay, std::move(action)); }
  void cancel() {
    if (id_ != 0) {
      timeline_.cancel(id_);
      id_ = 0;
      action_ = nullptr;
    }
  }
  bool pending() const { return id_ != 0; }
  // While pending: when it is due, and its event (later events have
  // greater ids).
  Picoseconds due() const { return due_; }
  Timeline::EventId id() const { return id_; }
  // The pending event, `by` later.
  void postpone(Picoseconds by) {
    if (id_ != 0) {
      std::function<void()> action = std::move(action_);
      armAt(due_ + by, std::move(action));
    }
  }

 private:
  Timeline &timeline_;
  Timeline::EventId id_ = 0;
  Picoseconds due_ = 0;
  std::function<void()> action_;
};

}  // namespace sim
