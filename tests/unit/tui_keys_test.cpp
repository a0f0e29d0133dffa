// The terminal key decoder: byte sequences as terminals send them.
#include <gtest/gtest.h>

#include "tui/keys.h"

namespace moxel::tui::keys {
namespace {

std::vector<Event> all(std::string bytes, bool flush = true) { return decode(bytes, flush); }

Key one_key(std::string bytes) {
  auto events = all(std::move(bytes));
  EXPECT_EQ(events.size(), 1u);
  if (events.size() != 1 || !std::holds_alternative<Key>(events[0])) return Key{};
  return std::get<Key>(events[0]);
}

TEST(TuiKeys, SequencesAsTerminalsSendThem) {
  struct Case {
    std::string bytes;
    Key want;
  } cases[] = {
      {"a", ch('a')},
      {"A", ch('A', kShift)},
      {"\xC3\xA9", ch(U'é')},
      {"\xE6\x97\xA5", ch(U'日')},
      {"\r", key(Code::Enter)},
      {"\x1b\r", key(Code::Enter, kAlt)},
      {"\x1b[13;2u", key(Code::Enter, kShift)},
      {"\x1b[27;2;13~", key(Code::Enter, kShift)},
      {"\t", key(Code::Tab)},
      {"\x1b[Z", key(Code::BackTab, kShift)},
      {"\x7f", key(Code::Backspace)},
      {"\x03", ch('c', kControl)},
      {"\x04", ch('d', kControl)},
      {"\x13", ch('s', kControl)},
      {"\x1b" "a", ch('a', kAlt)},
      {"\x1b[A", key(Code::Up)},
      {"\x1b[B", key(Code::Down)},
      {"\x1b[C", key(Code::Right)},
      {"\x1b[D", key(Code::Left)},
      {"\x1bOA", key(Code::Up)},
      {"\x1b[1;5C", key(Code::Right, kControl)},
      {"\x1b[H", key(Code::Home)},
      {"\x1b[F", key(Code::End)},
      {"\x1b[1~", key(Code::Home)},
      {"\x1b[4~", key(Code::End)},
      {"\x1bOH", key(Code::Home)},
      {"\x1b[3~", key(Code::Delete)},
      {"\x1b[2~", key(Code::Insert)},
      {"\x1b[5~", key(Code::PageUp)},
      {"\x1b[6~", key(Code::PageDown)},
      {"\x1bOP", fkey(1)},
      {"\x1bOQ", fkey(2)},
      {"\x1b[12~", fkey(2)},
      {"\x1b[21~", fkey(10)},
      {"\x1b[24~", fkey(12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(one_key(c.bytes), c.want);
  }
}

TEST(TuiKeys, LoneEscapeWaitsUntilTheWaitIsOver) {
  std::string buffer = "\x1b";
  EXPECT_TRUE(decode(buffer, false).empty());
  EXPECT_EQ(buffer, "\x1b");
  auto events = decode(buffer, true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Key>(events[0]), key(Code::Esc));
  EXPECT_TRUE(buffer.empty());

  // A sequence cut between two reads is completed by the next one.
  buffer = "x\x1b[1;";
  events = decode(buffer, false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(buffer, "\x1b[1;");
  buffer += "5D";
  events = decode(buffer, false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Key>(events[0]), key(Code::Left, kControl));

  // A character cut in the middle waits too.
  buffer = "\xE6\x97";
  EXPECT_TRUE(decode(buffer, false).empty());
  buffer += "\xA5";
  EXPECT_EQ(std::get<Key>(decode(buffer, false).at(0)), ch(U'日'));
}

TEST(TuiKeys, FocusMouseAndPasteAreTheirOwnEvents) {
  auto events = all("\x1b[I\x1b[O\x1b[<0;10;5M\x1b[M !!\x1b[200~pa\x1b[Aste\x1b[201~z");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(std::get<Focus>(events[0]).gained);
  EXPECT_FALSE(std::get<Focus>(events[1]).gained);
  EXPECT_TRUE(std::holds_alternative<Mouse>(events[2]));
  EXPECT_TRUE(std::holds_alternative<Mouse>(events[3]));
  EXPECT_EQ(std::get<Paste>(events[4]).text, "pa\x1b[Aste");
  EXPECT_EQ(std::get<Key>(events[5]), ch('z'));
}

// A paste that arrives in pieces, with the wait for more bytes over in
// between, is still one paste: its text never turns into Esc and keys.
TEST(TuiKeys, PasteSplitAcrossReadsWaitsForItsEnd) {
  std::string buffer = "\x1b[200~a = 1\rb";
  EXPECT_TRUE(decode(buffer, false).empty());
  EXPECT_TRUE(decode(buffer, true).empty());
  buffer += " = 2\r\x1b[20";
  EXPECT_TRUE(decode(buffer, true).empty());
  buffer += "1~x";
  auto events = decode(buffer, true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Paste>(events[0]).text, "a = 1\rb = 2\r");
  EXPECT_EQ(std::get<Key>(events[1]), ch('x'));
  EXPECT_TRUE(buffer.empty());
}

TEST(TuiKeys, RunsOfKeysAndJunk) {
  // Several keys in one read; an unknown sequence and a stray continuation
  // byte are dropped without losing what follows.
  auto events = all("ab\x1b[99X\x80\x1b[Ac");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<Key>(events[0]), ch('a'));
  EXPECT_EQ(std::get<Key>(events[1]), ch('b'));
  EXPECT_EQ(std::get<Key>(events[2]), key(Code::Up));
  EXPECT_EQ(std::get<Key>(events[3]), ch('c'));
}

}  // namespace
}  // namespace moxel::tui::keys
