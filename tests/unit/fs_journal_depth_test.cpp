// The writer refuses an entry the reader could not read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include "fs/journal.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace moxel::fs {
namespace {

Entry tool_call_nested(int levels) {
  // The entry and its kind take two levels; the rest nests inside args.
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < levels - 3; ++i) args = nlohmann::json::array({args});
  return Entry{"01J00000000000000000000000", "2025-03-04T05:06:07Z",
                        kind::ToolCall{"t", args, std::nullopt}};
}

TEST(JournalDepth, NestingDepthIgnoresBracketsInStrings) {
  EXPECT_EQ(json::nesting_depth(R"({"a":"[[{\"]]","b":[[1]]})"), 3u);
  EXPECT_EQ(json::nesting_depth("5"), 0u);
}

TEST(JournalDepth, DeepestReadableEntryIsWrittenOneMoreIsRefused) {
  const testing::TempDir tmp;
  const std::filesystem::path path = tmp / "journal.jsonl";
  JournalWriter w(path);
  ASSERT_TRUE(w.append(tool_call_nested(127)).has_value());
  auto refused = w.append(tool_call_nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "entry nested deeper than 127 levels cannot be journalled");
  auto back = read_journal(path);
  ASSERT_TRUE(back.has_value()) << back.error().chain_text();
  EXPECT_EQ(back->size(), 1u);
}

}  // namespace
}  // namespace moxel::fs
