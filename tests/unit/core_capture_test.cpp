/*
 * Tests the byte-capped output capture and the live-output batcher. BoundedAccumulator keeps the
 * first half of its cap as a head and at most the other half as a tail of the latest bytes. When
 * pushes overflow, it evicts from the tail's front and drops on to the next line start, counting
 * the elided bytes and newlines. finalize() joins the head, a newline if the head lacks one, the
 * marker and the tail. LiveCoalescer gathers pushed chunks into one batch: its first push sets the
 * deadline, and take() clears it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/capture.h"

namespace moxel::core {
namespace {

// Each chunk is its own push, because where chunks end decides what lands at the head's limit and
// when eviction runs. finalize consumes the accumulator.
std::string capture(std::size_t cap, const std::vector<std::string>& chunks) {
  BoundedAccumulator acc(cap);
  for (const auto& c : chunks) acc.push(c);
  return std::move(acc).finalize();
}

// The expected elision line has both counts between ellipsis characters and ends in a newline, so
// the kept tail starts on a line of its own.
std::string marker(std::uint64_t bytes, std::uint64_t lines) {
  return "[\u2026 " + std::to_string(bytes) + " bytes / " + std::to_string(lines) + " lines elided \u2026]\n";
}

// With cap 16 the head takes 8 bytes and the tail at most 8. In the cap 8 "no newline" case the
// head is "abcd" and the tail "efg"; then "hi" makes 5 > 4, and with no newline to realign to, all
// 5 are dropped as 0 lines.
TEST(BoundedAccumulator, SmallCapCases) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> chunks;
    std::string out;
  } cases[] = {
      {"under the cap", 16, {"ab", "c\nd"}, "abc\nd"},
      {"exactly the cap: head then tail, no marker", 16, {"0123456\nab\ncd\nef"}, "0123456\nab\ncd\nef"},
      // One byte evicted, then "b\n" up to the first line start: 3 bytes.
      {"one byte over: evict and realign", 16, {"0123456\n", "ab\ncd\nef", "g"},
       "0123456\n" + marker(3, 1) + "cd\nefg"},
      {"head without final newline gets one", 16, {"01234567", "ab\ncd\nefg"},
       "01234567\n" + marker(3, 1) + "cd\nefg"},
      // "é" would straddle the head's limit: it goes whole to the tail, and
      // "d" after it too, though the head has one byte of room.
      {"character at the head's limit", 8, {"abc", "\xC3\xA9", "d", "\nxy"}, "abc\n" + marker(4, 1) + "xy"},
      {"split inside a chunk keeps the character whole", 8, {"abc\xC3\xA9z"}, "abc\xC3\xA9z"},
      {"no newline: every evicting push empties the tail", 8, {"abcd", "efg", "hi"}, "abcd\n" + marker(5, 0)},
      {"a later push refills the emptied tail", 8, {"abcd", "efg", "hi", "j\n"}, "abcd\n" + marker(5, 0) + "j\n"},
      {"final dropped line without newline counts bytes only", 8, {"abcd", "x\ny", "zzzz"},
       "abcd\n" + marker(7, 1)},
      {"cap 0", 0, {"ab\n", "c"}, "\n" + marker(4, 1)},
      {"cap 1", 1, {"ab\n", "c", "\n\n"}, "\n" + marker(6, 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(capture(c.cap, c.chunks), c.out) << c.name;
}

std::string numbered_lines(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(i) + "\n";
  s.resize(bytes);
  return s;
}

TEST(BoundedAccumulator, DefaultCapExactlyFullKeepsEverything) {
  const std::string stream = numbered_lines(32768);
  BoundedAccumulator acc(32768);
  // The slices are 1000 bytes, and the last is 768 because substr clamps at the end. Reaching
  // exactly the cap elides nothing.
  for (std::size_t i = 0; i < stream.size(); i += 1000) acc.push(std::string_view(stream).substr(i, 1000));
  EXPECT_EQ(acc.elided_bytes(), 0u);
  EXPECT_EQ(std::move(acc).finalize(), stream);
}

TEST(BoundedAccumulator, DefaultCapOneByteOverElidesToALineStart) {
  const std::string stream = numbered_lines(32768) + "!";
  // The byte just past the head must not be a newline, so realignment has to drop more than the
  // one evicted byte.
  ASSERT_NE(stream[16384], '\n');
  BoundedAccumulator acc(32768);
  acc.push(std::string_view(stream).substr(0, 32768));
  acc.push("!");
  const std::string out = std::move(acc).finalize();

  // Dropped: the tail's first byte and the rest of its first line.
  const std::size_t first_nl = stream.find('\n', 16384);
  // For example, a newline at 16390 gives 16390 + 1 - 16384 = 7 dropped bytes: the evicted byte
  // plus the rest of its line.
  const std::uint64_t dropped = first_nl + 1 - 16384;
  const std::string head = stream.substr(0, 16384);
  const std::string sep = head.back() == '\n' ? "" : "\n";
  EXPECT_EQ(out, head + sep + marker(dropped, 1) + stream.substr(first_nl + 1));
}

TEST(BoundedAccumulator, SmallChunksThatFitDoNotEvictTheTailsLines) {
  const std::string lines = numbered_lines(40000);
  BoundedAccumulator acc(32768);
  acc.push(lines);
  const std::uint64_t elided = acc.elided_bytes();
  ASSERT_GT(elided, 0u);
  // The tail now holds whole lines, fewer than half the cap of them.
  const std::size_t tail_size = lines.size() - 16384 - elided;
  // One-byte pushes fill the tail to exactly 16384. Each one fits, so no further eviction runs.
  for (std::size_t i = tail_size; i < 16384; ++i) acc.push("x");
  EXPECT_EQ(acc.elided_bytes(), elided);
  const std::uint64_t lines_elided = acc.elided_lines();
  const std::string out = std::move(acc).finalize();
  const std::string expected_tail = lines.substr(lines.size() - tail_size) + std::string(16384 - tail_size, 'x');
  EXPECT_TRUE(out.ends_with(expected_tail));
  EXPECT_NE(out.find(marker(elided, lines_elided)), std::string::npos);
}

TEST(BoundedAccumulator, FloodKeepsHeadAndWholeLinesOfTheEnd) {
  BoundedAccumulator acc(1000);
  std::string stream;
  for (int i = 0; i < 10000; ++i) {
    const std::string chunk = "row " + std::to_string(i) + "\n";
    stream += chunk;
    acc.push(chunk);
  }
  const std::uint64_t bytes = acc.elided_bytes();
  const std::uint64_t lines = acc.elided_lines();
  const std::string out = std::move(acc).finalize();

  const std::string head = stream.substr(0, 500);
  const std::string sep = head.back() == '\n' ? "" : "\n";
  // The head is the first 500 bytes of a 1000-byte cap and may end mid-row, which is why a
  // separating newline may be expected.
  ASSERT_TRUE(out.starts_with(head + sep + marker(bytes, lines))) << out.substr(0, 600);
  const std::string tail = out.substr(head.size() + sep.size() + marker(bytes, lines).size());
  EXPECT_LE(tail.size(), 500u);
  // Every stream byte is counted exactly once: in the head, among the elided bytes, or in the
  // tail.
  EXPECT_EQ(head.size() + bytes + tail.size(), stream.size());
  EXPECT_TRUE(stream.ends_with(tail));
  // After realignment the tail begins at the start of a row.
  EXPECT_TRUE(tail.starts_with("row "));
  // Every dropped newline is counted.
  const std::string dropped = stream.substr(500, bytes);
  EXPECT_EQ(lines, static_cast<std::uint64_t>(std::count(dropped.begin(), dropped.end(), '\n')));
}

TEST(LiveCoalescer, BatchesUntilTaken) {
  LiveCoalescer live;
  // A fresh coalescer has no batch, so there is no deadline and nothing to take.
  EXPECT_FALSE(live.deadline());
  EXPECT_FALSE(live.take());

  const auto before = LiveCoalescer::Clock::now();
  live.push("a");
  const auto after = LiveCoalescer::Clock::now();
  ASSERT_TRUE(live.deadline());
  const auto first_deadline = *live.deadline();
  // The deadline is the first push's time plus kLiveBatchDelay, bracketed by the clock reads taken
  // around that push.
  EXPECT_GE(first_deadline, before + kLiveBatchDelay);
  EXPECT_LE(first_deadline, after + kLiveBatchDelay);

  // Later chunks join the batch without moving its deadline.
  live.push("bc");
  // Even a chunk of kLiveBatchBytes leaves the batch open and its deadline where it was.
  live.push(std::string(kLiveBatchBytes, 'x'));
  EXPECT_EQ(live.deadline(), first_deadline);
  EXPECT_EQ(live.size(), 3 + kLiveBatchBytes);

  // take() returns the joined batch and resets both the size and the deadline.
  EXPECT_EQ(live.take(), "abc" + std::string(kLiveBatchBytes, 'x'));
  EXPECT_FALSE(live.deadline());
  EXPECT_EQ(live.size(), 0u);
  EXPECT_FALSE(live.take());

  // The next batch gets a deadline of its own.
  live.push("d");
  ASSERT_TRUE(live.deadline());
  // This push comes after the earlier clock read, so its deadline cannot be earlier than that read
  // plus the delay.
  EXPECT_GE(*live.deadline(), after + kLiveBatchDelay);

  // A chunk handed over joins a batch like any other, and starts one too.
  live.push_owned("ef");
  EXPECT_EQ(live.take(), "def");
  live.push_owned("gh");
  EXPECT_TRUE(live.deadline());
  live.push("i");
  EXPECT_EQ(live.take(), "ghi");
}

}  // namespace
}  // namespace moxel::core
