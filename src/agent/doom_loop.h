#pragma once
// The repetition guard of an agent run: notices when tool calls keep ending
// the same way, either the same outcome many times in a row (a streak) or a
// short pattern of outcomes that repeats (a cycle of period 2 to 5).
//
// The run feeds one repetition key per executed tool call (the tool's own
// key joined with the outcome class) and clears the guard after each signal
// and each budget reset. The guard only remembers and answers.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

namespace moxel::agent {

namespace doom {
struct Streak {
  std::uint32_t count = 0;
  friend bool operator==(const Streak&, const Streak&) = default;
};
struct Cycle {
  std::uint32_t period = 0;  // 2 to 5
  friend bool operator==(const Cycle&, const Cycle&) = default;
};
}  // namespace doom

// Nothing (monostate), a streak with its length, or a cycle with its period.
using DoomSignal = std::variant<std::monostate, doom::Streak, doom::Cycle>;

class DoomLoopDetector {
 public:
  static constexpr std::size_t kHistory = 10;

  explicit DoomLoopDetector(std::uint32_t limit) : limit_(limit) {}

  // Records one key and answers.
  DoomSignal observe(const std::string& key);
  // Forgets everything but the limit.
  void clear();

  const std::deque<std::string>& history() const { return history_; }

 private:
  std::deque<std::string> history_;  // newest last, at most kHistory
  std::optional<std::string> last_key_;
  std::uint32_t streak_ = 0;
  std::uint32_t limit_;
};

}  // namespace moxel::agent
