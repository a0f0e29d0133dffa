/*
 * Tests that a step's commit message is built as "type(step id): subject". The table pins the type
 * picked from the question and method, and the lower-cased subject with leading question words and
 * trailing punctuation removed. It also pins the 72-character subject cap, the "advance plan"
 * fallback for an empty or punctuation-only question, and a trimmed result added as a body after a
 * blank line.
 */
#include <gtest/gtest.h>

#include <string>

#include "git/commit_msg.h"

namespace moxel::git::commit_msg {
namespace {

TEST(StepMessage, Table) {
  // q72 sits exactly at the subject cap and is kept whole. q73 is one over, so it becomes 71
  // characters plus an ellipsis, which keeps the subject at 72.
  const std::string q72(72, 'q');
  const std::string q73(73, 'q');
  struct Case {
    std::string question, method, result, expected;
  } cases[] = {
      {"Can we load the raw CSV files?", "read them", "", "data(s2): load the raw csv files"},
      {"Add a prefix to output names", "", "", "fix(s2): add a prefix to output names"},
      {"Write unit tests", "pytest", "", "test(s2): write unit tests"},
      {"Update the README", "", "", "docs(s2): update the readme"},
      {"Tidy module layout", "clean up imports", "", "refactor(s2): tidy module layout"},
      {"Try a new model", "put it under experiments/", "", "exp(s2): try a new model"},
      {"Plot results", "matplotlib", "", "feat(s2): plot results"},
      {"", "", "", "feat(s2): advance plan"},
      {"???", "", "", "feat(s2): advance plan"},
      {"Can we?", "", "", "feat(s2): can we"},
      {"  What is the   baseline?!  ", "", "", "feat(s2): the   baseline"},
      {"Is there a leak", "", "", "feat(s2): a leak"},
      {"How do we ship. ", "", "", "feat(s2): ship"},
      {"Does", "", "", "feat(s2): does"},
      {q72, "", "", "feat(s2): " + q72},
      {q73, "", "", "feat(s2): " + std::string(71, 'q') + "\u2026"},
      {"Ship it", "", "  all green\n", "feat(s2): ship it\n\nall green"},
      {"Ship it", "", " \n\t ", "feat(s2): ship it"},
      {"ÉTUDE DES DONNÉES", "", "", "feat(s2): étude des données"},
  };
  for (const auto& c : cases) {
    // The question is streamed on failure because it is the only field that tells the cases apart.
    EXPECT_EQ(step_message_of("s2", c.question, c.method, c.result), c.expected) << c.question;
  }
}

// step_message takes the id, question and result from a PlanStep, and "done" becomes the body.
TEST(StepMessage, FromAPlanStep) {
  plans::PlanStep step;
  step.id = "s7";
  step.question = "Fix the bug";
  step.result = "done";
  step.risks = "test everything";  // not read
  EXPECT_EQ(step_message(step), "fix(s7): fix the bug\n\ndone");
}

}  // namespace
}  // namespace moxel::git::commit_msg
