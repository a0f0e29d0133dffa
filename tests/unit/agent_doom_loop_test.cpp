/*
 * Drives DoomLoopDetector, whose observe takes one key at a time and answers with a DoomSignal.
 * The answer is empty, a Streak once equal keys in a row reach the limit, or a Cycle when a
 * sequence of two or more distinct keys repeats at the end of the history. history keeps the
 * latest keys, and clear empties it while the limit stays.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/doom_loop.h"

namespace moxel::agent {
namespace {

// One scenario: the keys are fed in order and the answers to the last two are checked. before_last
// defaults to the empty signal.
struct Case {
  const char* name;
  std::uint32_t limit;
  std::vector<std::string> keys;
  DoomSignal last;              // the answer to the last key
  DoomSignal before_last = {};  // the answer to the key before it
};

// From the cases: a streak trips when the run of equal keys reaches the limit, and limits 0 and 1
// both trip on the first key with Streak{1}. A cycle needs a period of at least 2 and two full
// repeats; for example, A B C B C ends in B C B C and gives Cycle{2}. Keys compare
// case-sensitively.
TEST(DoomLoopDetector, AnswersStreaksAndCycles) {
  const std::vector<Case> cases = {
      {"four equal keys are not yet a streak", 5, {"K", "K", "K", "K"}, std::monostate{}},
      {"the fifth equal key trips the streak", 5, {"K", "K", "K", "K", "K"}, doom::Streak{5}},
      {"limit 0 trips at once", 0, {"K"}, doom::Streak{1}},
      {"limit 1 trips at once", 1, {"K"}, doom::Streak{1}},
      {"A B A B is a cycle of 2", 5, {"A", "B", "A", "B"}, doom::Cycle{2}, std::monostate{}},
      {"A A A A is no cycle", 9, {"A", "A", "A", "A"}, std::monostate{}},
      {"A B C A B C is a cycle of 3", 5, {"A", "B", "C", "A", "B", "C"}, doom::Cycle{3}, std::monostate{}},
      {"A B C B C is a cycle of 2", 5, {"A", "B", "C", "B", "C"}, doom::Cycle{2}, std::monostate{}},
      {"a cycle of 5 needs ten keys", 9, {"A", "B", "C", "D", "E", "A", "B", "C", "D", "E"}, doom::Cycle{5},
       std::monostate{}},
      {"A B A A is nothing", 5, {"A", "B", "A", "A"}, std::monostate{}},
      {"case matters for the streak", 2, {"k", "K"}, std::monostate{}},
  };
  for (const auto& c : cases) {
    DoomLoopDetector guard(c.limit);
    std::vector<DoomSignal> answers;
    for (const auto& k : c.keys) answers.push_back(guard.observe(k));
    EXPECT_EQ(answers.back(), c.last) << c.name;
    if (answers.size() > 1) {
      EXPECT_EQ(answers[answers.size() - 2], c.before_last) << c.name;
    }
  }
}

// After eleven distinct keys only the last ten remain, so "k0" is gone.
TEST(DoomLoopDetector, KeepsTenKeysAndClearsAllButTheLimit) {
  DoomLoopDetector guard(3);
  for (int i = 0; i < 11; ++i) guard.observe("k" + std::to_string(i));
  ASSERT_EQ(guard.history().size(), 10u);
  EXPECT_EQ(guard.history().front(), "k1");
  EXPECT_EQ(guard.history().back(), "k10");

  guard.observe("x");
  guard.observe("x");
  guard.clear();
  EXPECT_TRUE(guard.history().empty());
  // The streak starts over, and the limit of 3 still holds.
  EXPECT_EQ(guard.observe("x"), DoomSignal{});
  EXPECT_EQ(guard.observe("x"), DoomSignal{});
  EXPECT_EQ(guard.observe("x"), DoomSignal{doom::Streak{3}});
}

}  // namespace
}  // namespace moxel::agent
