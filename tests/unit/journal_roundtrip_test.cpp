// Every kind, filled with random values through its own field table, encodes,
// decodes and encodes again to the same bytes.
#include <gtest/gtest.h>

#include "fs/entry.h"
#include "record_filler.h"

namespace moxel::fs {
namespace {

using testing::Filler;

TEST(EntryRoundTrip, EveryKindRandomised) {
  Filler filler(20250304);
  for (std::size_t index = 0; index < kEntryKindCount; ++index) {
    for (int round = 0; round < 40; ++round) {
      Entry e{"01J00000000000000000000000", "2025-03-04T05:06:07.123Z", {}};
      filler.fill_alternative(e.kind, index);
      const std::string first = encode_entry(e);
      auto back = decode_entry_text(first);
      ASSERT_TRUE(back.has_value()) << first << "\n" << back.error().text();
      EXPECT_EQ(encode_entry(*back), first);
      EXPECT_EQ(back->kind.index(), index);
      // The client path decodes the same bytes to the same entry.
      auto tree = json::parse(first);
      ASSERT_TRUE(tree.has_value());
      auto buffered = decode_entry_value(*tree);
      ASSERT_TRUE(buffered.has_value()) << buffered.error().text();
      EXPECT_EQ(encode_entry(*buffered), first);
    }
  }
}

}  // namespace
}  // namespace moxel::fs
