#include "core/timeline.h"

#include <fmt/format.h>

namespace sim {

Picoseconds cyclesToPs(std::uint64_t cycles, std::uint64_t hz) {
  if (hz == 0) {
    return kNever;
  }
  const unsigned __int128 num = static_cast<unsigned __int128>(cycles) * kPsPerSecond;
  return static_cast<Picoseconds>((num + hz - 1) / hz);
}

std::string formatSeconds(Picoseconds t) {
  const Picoseconds ns = t / kPsPerNs;
  return fmt::format("{}.{:09}", ns / 1000000000U, ns % 1000000000U);
}

void Timeline::advanceTo(Picoseconds t) {
  while (!events_.empty() && events_.begin()->first.first <= t) {
    auto node = events_.extract(events_.begin());
    timeOf_.erase(node.key().second);
    if (node.key().first > now_) {
      now_ = node.key().first;
    }
    ++fired_;
    node.mapped()();
  }
  if (t > now_) {
    now_ = t;
  }
}

Timeline::EventId Timeline::schedule(Picoseconds at, std::function<void()> action) {
  const EventId id = nextId_++;
  if (at < now_) {
    at = now_;
  }
  events_.emplace(std::make_pair(at, id), std::move(action));
  timeOf_.emplace(id, at);
  return id;
}

void Timeline::cancel(EventId id) {
  const auto it = timeOf_.find(id);
  if (it == timeOf_.end()) {
    return;
  }
  events_.erase(std::make_pair(it->second, id));
  timeOf_.erase(it);
}

void Timeline::clear() {
  events_.clear();
  timeOf_.clear();
  now_ = 0;
}

}  // namespace sim
