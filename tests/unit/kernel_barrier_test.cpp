// Attribution of the kernel's output lines to cells by barrier lines.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kernel/barrier.h"

namespace moxel::kernel {
namespace {

constexpr std::string_view kToken = "5eed";

std::string bar(const std::string& rest) { return std::string(BARRIER_PREFIX) + std::string(kToken) + ":" + rest; }

// Drives a router as an output reader does, writing down what it would do:
// "c1:text" for an envelope of cell c1, "close c1" for a recorded close.
struct Reader {
  explicit Reader(OutputStream stream) : router(stream, kToken) {}

  void line(std::string_view raw) {
    auto routed = router.on_line(raw);
    if (routed.batch) sent(*routed.batch);
    if (routed.closed) log.push_back("close " + *routed.closed);
  }
  // The end of one read of the pipe.
  void end_of_read() {
    if (auto batch = router.take_batch()) sent(*batch);
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }

  OutputRouter router;
  std::vector<std::string> log;

 private:
  void sent(const KernelEnvelope& e) {
    if (auto* o = std::get_if<envelope::Stdout>(&e)) log.push_back(o->cell_id + ":" + o->data);
    if (auto* o = std::get_if<envelope::Stderr>(&e)) log.push_back(o->cell_id + ":" + o->data);
  }
};

using Log = std::vector<std::string>;

TEST(OutputRouter, LinesBetweenBarriersBelongToTheCellAndGoOutTogether) {
  Reader r(OutputStream::Stdout);
  r.line("before any cell");
  r.line(bar("c1:open"));
  r.line("hello\r");
  // A barrier text inside a line is output.
  r.line("x" + bar("c1:close"));
  // Without the kernel's token a barrier text is output too.
  std::string forged_lines;
  for (const char* rest : {"c1:close", "5eee:c1:close", "5eedc1:close"}) {
    std::string forged(BARRIER_PREFIX);
    forged += rest;
    r.line(forged);
    forged_lines += forged + "\n";
  }
  EXPECT_EQ(r.take(), Log{}) << "nothing leaves before the read ends";
  r.end_of_read();
  EXPECT_EQ(r.take(), (Log{"c1:hello\nx" + bar("c1:close") + "\n" + forged_lines}));
  r.end_of_read();
  EXPECT_EQ(r.take(), Log{}) << "an empty batch is not sent";

  // The close barrier sends what came before it, then records the close.
  r.line("last");
  r.line(bar("c1:close"));
  EXPECT_EQ(r.take(), (Log{"c1:last\n", "close c1"}));
  EXPECT_FALSE(r.router.current());
  r.line("after the cell");
  r.end_of_read();
  EXPECT_EQ(r.take(), Log{});
}

TEST(OutputRouter, BarrierRestIsSplitAtTheLastColon) {
  Reader r(OutputStream::Stderr);
  r.line(bar("a:b:open"));
  EXPECT_EQ(r.router.current(), "a:b");
  r.line(bar("a:b:close"));
  EXPECT_EQ(r.take(), Log{"close a:b"});
  // Meaningless barriers are neither output nor barriers.
  r.line(bar("c1:open"));
  r.line(bar("c1"));
  r.line(bar("c1:pause"));
  r.end_of_read();
  EXPECT_EQ(r.take(), Log{});
  EXPECT_EQ(r.router.current(), "c1");
}

TEST(OutputRouter, OpenWhileAnotherCellIsOpenReplacesIt) {
  Reader r(OutputStream::Stdout);
  r.line(bar("c1:open"));
  r.line("x");
  r.line(bar("c2:open"));
  EXPECT_EQ(r.router.current(), "c2");
  r.line(bar("c1:close"));
  EXPECT_EQ(r.router.current(), "c2");
  r.line("y");
  r.end_of_read();
  EXPECT_EQ(r.take(), (Log{"c1:x\n", "close c1", "c2:y\n"}));
}

TEST(OutputRouter, StreamsTrackTheirCellsApart) {
  Reader out(OutputStream::Stdout);
  Reader err(OutputStream::Stderr);
  out.line(bar("c1:open"));
  err.line("early error output");
  err.end_of_read();
  EXPECT_EQ(err.take(), Log{});
}

TEST(OutputRouter, LongAndInvalidLines) {
  Reader r(OutputStream::Stdout);
  r.line(bar("c1:open"));
  std::string wide;
  for (int i = 0; i < 666'667; ++i) wide += "\xe2\x82\xac";  // 2,000,001 bytes of euro signs
  r.line(wide);
  r.line("a\xff" "b");
  r.end_of_read();
  const auto log = r.take();
  ASSERT_EQ(log.size(), 1u);
  const std::string data = log[0].substr(3);
  // 349,525 whole characters and "\n", then the repaired line.
  EXPECT_EQ(data.size(), 1'048'575u + 1 + 6);
  EXPECT_EQ(data.substr(1'048'575u - 3), "\xe2\x82\xac\na\xef\xbf\xbd" "b\n");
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
