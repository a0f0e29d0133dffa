/*
 * Checks the built-in system prompt: it must open with its fixed first line, contain the six
 * listed second-level headings in that order, and contain no other "## " headings.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/system_prompt.h"

namespace moxel::agent {
namespace {

TEST(SystemPrompt, OpensWithItsLineAndKeepsTheSectionsInOrder) {
  const std::string prompt(default_system_prompt());
  EXPECT_EQ(prompt.rfind(
                "You are moxel, an autonomous data-science assistant that operates inside a stateful Python session.\n",
                0),
            0u);
  std::size_t at = 0;
  for (const char* heading : {"## The loop\n", "## Plan first\n", "## Backlog\n", "## Context & errors\n",
                              "## Working style\n", "## Turn budget and repetition guard\n"}) {
    // The leading newline makes each heading start a line, and searching from the previous match
    // enforces their order.
    const auto found = prompt.find(std::string("\n") + heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + 1;
  }
  // Only those six second-level headings.
  std::size_t count = 0;
  // Counts every line starting "## " so an extra section fails even when all six are in order.
  for (auto p = prompt.find("\n## "); p != std::string::npos; p = prompt.find("\n## ", p + 1)) ++count;
  EXPECT_EQ(count, 6u);
}

}  // namespace
}  // namespace moxel::agent
