/*
 * Tracks the current streak and the last ten keys. Each observe updates both, reports a streak
 * once it reaches the limit, and otherwise looks for a cycle among the newest keys.
 */
#include "agent/doom_loop.h"

#include <algorithm>

namespace moxel::agent {

DoomSignal DoomLoopDetector::observe(const std::string& key) {
  if (last_key_ && *last_key_ == key) {
    if (streak_ < UINT32_MAX) ++streak_;
  } else {
    last_key_ = key;
    streak_ = 1;
  }
  history_.push_back(key);
  while (history_.size() > kHistory) history_.pop_front();

  if (streak_ >= limit_) return doom::Streak{streak_};

  // Compares the newest p keys with the p before them, for p from 2 up; A B A B gives Cycle{2},
  // while A A A A, being unvaried, gives nothing here.
  for (std::size_t p = 2; p <= 5; ++p) {
    if (history_.size() < 2 * p) continue;
    const auto first = history_.end() - static_cast<std::ptrdiff_t>(2 * p);
    const auto second = first + static_cast<std::ptrdiff_t>(p);
    // A run of one key is a streak, never a cycle.
    const bool varied = std::any_of(first, second, [&](const std::string& k) { return k != *first; });
    if (varied && std::equal(first, second, second)) return doom::Cycle{static_cast<std::uint32_t>(p)};
  }
  return std::monostate{};
}

void DoomLoopDetector::clear() {
  history_.clear();
  last_key_.reset();
  streak_ = 0;
}

}  // namespace moxel::agent
