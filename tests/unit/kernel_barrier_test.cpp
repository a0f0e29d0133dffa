// Attribution of the kernel's output lines to cells by barrier lines.

#include <gtest/gtest.h>

#include "kernel/barrier.h"

namespace moxel::kernel {
namespace {

constexpr std::string_view kToken = "5eed";

std::string bar(const std::string& rest) { return std::string(BARRIER_PREFIX) + std::string(kToken) + ":" + rest; }

std::optional<std::pair<std::string, std::string>> out(const std::optional<KernelEnvelope>& e) {
  if (!e) return std::nullopt;
  if (auto* o = std::get_if<envelope::Stdout>(&*e)) return std::pair{o->cell_id, o->data};
  if (auto* o = std::get_if<envelope::Stderr>(&*e)) return std::pair{o->cell_id, o->data};
  return std::nullopt;
}

TEST(OutputRouter, LinesBetweenBarriersBelongToTheCell) {
  BarrierTable table;
  OutputRouter router(OutputStream::Stdout, table, kToken);
  EXPECT_FALSE(router.on_line("before any cell"));
  EXPECT_FALSE(router.on_line(bar("c1:open")));
  EXPECT_EQ(out(router.on_line("hello\r")), (std::pair<std::string, std::string>{"c1", "hello\n"}));
  // A barrier text inside a line is output.
  EXPECT_EQ(out(router.on_line("x" + bar("c1:close"))),
            (std::pair<std::string, std::string>{"c1", "x" + bar("c1:close") + "\n"}));
  // Without the kernel's token a barrier text is output too.
  for (const char* rest : {"c1:close", "5eee:c1:close", "5eedc1:close"}) {
    std::string forged(BARRIER_PREFIX);
    forged += rest;
    EXPECT_EQ(out(router.on_line(forged)), (std::pair<std::string, std::string>{"c1", forged + "\n"}));
  }
  EXPECT_FALSE(router.on_line(bar("c1:close")));
  EXPECT_FALSE(router.current());
  EXPECT_FALSE(router.on_line("after the cell"));
  ASSERT_TRUE(table.flags("c1"));
  EXPECT_TRUE(table.flags("c1")->stdout_closed);
  EXPECT_FALSE(table.flags("c1")->stderr_closed);
}

TEST(OutputRouter, BarrierRestIsSplitAtTheLastColon) {
  BarrierTable table;
  OutputRouter router(OutputStream::Stderr, table, kToken);
  router.on_line(bar("a:b:open"));
  EXPECT_EQ(router.current(), "a:b");
  router.on_line(bar("a:b:close"));
  EXPECT_TRUE(table.flags("a:b")->stderr_closed);
  // Meaningless barriers are neither output nor barriers.
  router.on_line(bar("c1:open"));
  EXPECT_FALSE(router.on_line(bar("c1")));
  EXPECT_FALSE(router.on_line(bar("c1:pause")));
  EXPECT_EQ(router.current(), "c1");
}

TEST(OutputRouter, OpenWhileAnotherCellIsOpenReplacesIt) {
  BarrierTable table;
  OutputRouter router(OutputStream::Stdout, table, kToken);
  router.on_line(bar("c1:open"));
  router.on_line(bar("c2:open"));
  EXPECT_EQ(router.current(), "c2");
  router.on_line(bar("c1:close"));
  EXPECT_EQ(router.current(), "c2");
  EXPECT_TRUE(table.flags("c1")->stdout_closed);
  EXPECT_EQ(out(router.on_line("y")), (std::pair<std::string, std::string>{"c2", "y\n"}));
}

TEST(OutputRouter, StreamsTrackTheirCellsApart) {
  BarrierTable table;
  OutputRouter stdout_router(OutputStream::Stdout, table, kToken);
  OutputRouter stderr_router(OutputStream::Stderr, table, kToken);
  stdout_router.on_line(bar("c1:open"));
  EXPECT_FALSE(stderr_router.on_line("early error output"));
}

TEST(OutputRouter, LongAndInvalidLines) {
  BarrierTable table;
  OutputRouter router(OutputStream::Stdout, table, kToken);
  router.on_line(bar("c1:open"));
  std::string wide;
  for (int i = 0; i < 666'667; ++i) wide += "\xe2\x82\xac";  // 2,000,001 bytes of euro signs
  auto e = out(router.on_line(wide));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->second.size(), 1'048'575u + 1);  // 349,525 whole characters, then "\n"
  EXPECT_EQ(e->second.substr(e->second.size() - 4), "\xe2\x82\xac\n");
  EXPECT_EQ(out(router.on_line("a\xff" "b"))->second, "a\xef\xbf\xbd" "b\n");
}

TEST(BarrierTable, DoneIsReleasedOnceBothStreamsClosedOrEnded) {
  BarrierTable table;
  EXPECT_FALSE(table.take_if_complete("c1"));
  table.close(OutputStream::Stdout, "c1");
  EXPECT_FALSE(table.take_if_complete("c1"));
  table.close(OutputStream::Stderr, "c1");
  EXPECT_TRUE(table.take_if_complete("c1"));
  EXPECT_FALSE(table.flags("c1"));  // entry removed

  // A stream whose reader has ended will not close anything again.
  table.close(OutputStream::Stdout, "c2");
  table.stream_ended(OutputStream::Stderr);
  EXPECT_TRUE(table.take_if_complete("c2"));
}

}  // namespace
}  // namespace moxel::kernel
