// The kernel handle driving Debian's real python3 through the embedded runner.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "async_test_support.h"
#include "kernel/handle.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/task.h"

namespace moxel::kernel {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using testing::run_async_void;
using Clock = std::chrono::steady_clock;

// Every test that starts a kernel through start's default runs this interpreter.
// ScientificValuesAndFigures also needs numpy, pandas and matplotlib importable from it.
const std::filesystem::path kPython = "/usr/bin/python3";

using moxel::testing::TempDir;

// Everything the kernel sent for one cell, up to and including its done.
struct CellRun {
  // Every envelope in arrival order, including other cells' envelopes. The fields below keep only
  // those carrying this cell's id, except diagnostics, which are kept whichever cell they concern.
  std::vector<KernelEnvelope> envelopes;
  // Stays empty when the receiver closed or the time limit ran out before this cell's done.
  std::optional<envelope::Done> done;
  std::string stdout_text, stderr_text;
  std::vector<envelope::Error> errors;
  std::vector<envelope::Return> returns;
  std::vector<envelope::Display> displays;
  std::vector<std::string> diagnostics;
};

// Reads until the done for cell_id, so another cell's done does not end the collection. Any recv
// result other than an envelope returns what was gathered so far, with done still empty.
net::awaitable<CellRun> collect(fanout::Receiver<KernelEnvelope>& rx, std::string cell_id) {
  CellRun run;
  for (;;) {
    auto got = co_await rx.recv();
    if (got.index() != 0) co_return run;  // closed
    auto& e = std::get<0>(got);
    run.envelopes.push_back(e);
    if (auto* d = std::get_if<envelope::Diagnostic>(&e)) run.diagnostics.push_back(d->message);
    if (auto* o = std::get_if<envelope::Stdout>(&e); o && o->cell_id == cell_id) run.stdout_text += o->data;
    if (auto* o = std::get_if<envelope::Stderr>(&e); o && o->cell_id == cell_id) run.stderr_text += o->data;
    if (auto* o = std::get_if<envelope::Error>(&e); o && o->cell_id == cell_id) run.errors.push_back(*o);
    if (auto* o = std::get_if<envelope::Return>(&e); o && o->cell_id == cell_id) run.returns.push_back(*o);
    if (auto* o = std::get_if<envelope::Display>(&e); o && o->cell_id == cell_id) run.displays.push_back(*o);
    if (auto* o = std::get_if<envelope::Done>(&e); o && o->cell_id == cell_id) {
      run.done = *o;
      co_return run;
    }
  }
}

// Runs one cell and waits at most `limit` for its done.
net::awaitable<CellRun> run_cell(KernelHandle& kernel, std::string cell_id, std::string code,
                                 std::chrono::milliseconds limit = 10s) {
  // Subscribing before the command is sent means no envelope of this cell can go out before the
  // receiver exists.
  auto rx = kernel.subscribe();
  KernelCommand run = command::Run{cell_id, code};
  auto sent = co_await kernel.send_kernel_command(std::move(run));
  EXPECT_TRUE(sent.has_value());
  // The race cancels whichever side loses. Index 0 means collect reached the done within limit.
  // Otherwise the partial run is dropped and an empty CellRun is returned after recording the
  // failure.
  auto got = co_await (collect(rx, cell_id) || sleep_for(limit));
  if (got.index() == 0) co_return std::get<0>(got);
  ADD_FAILURE() << "cell " << cell_id << " did not finish in time: " << code;
  co_return CellRun{};
}

// ADD_FAILURE and a null result stand in for ASSERT, because the gtest ASSERT macros expand to a
// plain return, which a coroutine cannot use. Callers check for null and return early.
net::awaitable<std::shared_ptr<KernelHandle>> start(const std::filesystem::path& root,
                                                    const std::filesystem::path& python = kPython) {
  auto started = co_await KernelHandle::start_in(root, python);
  if (!started) {
    ADD_FAILURE() << started.error().chain_text();
    co_return nullptr;
  }
  co_return *started;
}

// Starts a kernel, runs the cells in order, shuts it down.
std::vector<CellRun> run_cells(const std::vector<std::pair<std::string, std::string>>& cells,
                               std::chrono::milliseconds limit = 10s) {
  // dir is captured by reference and is the kernel's root, so it must outlive the run_async call.
  TempDir dir;
  return testing::run_async<std::vector<CellRun>>([&]() -> net::awaitable<std::vector<CellRun>> {
    std::vector<CellRun> runs;
    auto kernel = co_await start(dir.path());
    if (!kernel) co_return runs;
    // Cells run strictly one after another: each waits for its done or its limit before the next
    // is sent. Shutdown is awaited even after a timed-out cell.
    for (const auto& [id, code] : cells) runs.push_back(co_await run_cell(*kernel, id, code, limit));
    co_await kernel->shutdown();
    co_return runs;
  });
}

// The assignment in c1 yields no return. c2 can only produce 42 if x survived from c1 in the same
// interpreter.
TEST(KernelHandle, StatePersistsAcrossCellsAndValuesAreDescribed) {
  auto runs = run_cells({{"c1", "x = 41"}, {"c2", "x + 1"}});
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].done);
  EXPECT_EQ(runs[0].done->status, CellStatus::Ok);
  EXPECT_TRUE(runs[0].returns.empty());
  ASSERT_TRUE(runs[1].done);
  EXPECT_EQ(runs[1].done->status, CellStatus::Ok);
  ASSERT_EQ(runs[1].returns.size(), 1u);
  EXPECT_EQ(runs[1].returns[0].result.type, "builtins.int");
  EXPECT_EQ(runs[1].returns[0].result.title, "int");
  EXPECT_EQ(runs[1].returns[0].result.preview, "42");
  EXPECT_EQ(runs[1].returns[0].introspection, (nlohmann::json{{"kind", "scalar"}, {"value", 42}}));
}


// c3 checks that neither a runtime error nor a syntax error left the kernel unable to run the next
// cell.
TEST(KernelHandle, FailingCellGivesErrorAndStatusError) {
  auto runs = run_cells({{"c1", "1/0"}, {"c2", "def f(:\n  pass"}, {"c3", "'still' + ' alive'"}});
  ASSERT_EQ(runs.size(), 3u);
  ASSERT_TRUE(runs[0].done);
  EXPECT_EQ(runs[0].done->status, CellStatus::Error);
  ASSERT_EQ(runs[0].errors.size(), 1u);
  EXPECT_NE(runs[0].errors[0].data.find("ZeroDivisionError"), std::string::npos);
  EXPECT_TRUE(runs[0].returns.empty());
  ASSERT_TRUE(runs[1].done);
  EXPECT_EQ(runs[1].done->status, CellStatus::Error);
  ASSERT_EQ(runs[1].errors.size(), 1u);
  EXPECT_NE(runs[1].errors[0].data.find("SyntaxError"), std::string::npos);
  ASSERT_EQ(runs[2].returns.size(), 1u);
  EXPECT_EQ(runs[2].returns[0].result.preview, "'still alive'");
}

// c2's code uses CRLF line ends, and os.write goes straight to descriptor 2 past Python's
// buffering. The expected "raw err\n" shows the carriage return before a line feed is dropped.
TEST(KernelHandle, OutputIsAttributedToItsCellAndArrivesBeforeDone) {
  auto runs = run_cells({
      {"c1", "import sys\nprint('out one')\nprint('err one', file=sys.stderr)\nprint('out two')"},
      {"c2", "print('second cell')\r\nimport os\nos.write(2, b'raw err\\r\\n')"},
  });
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].stdout_text, "out one\nout two\n");
  EXPECT_EQ(runs[0].stderr_text, "err one\n");
  EXPECT_EQ(runs[1].stdout_text, "second cell\n");
  EXPECT_EQ(runs[1].stderr_text, "raw err\n");
  for (const auto& run : runs) {
    ASSERT_FALSE(run.envelopes.empty());
    EXPECT_TRUE(std::holds_alternative<envelope::Done>(run.envelopes.back()));
  }
}

// The value descriptions the runner makes, cell by cell.
TEST(KernelHandle, IntrospectionOfCommonValues) {
  struct Case {
    std::string code;
    std::string ty;
    std::string title;
    nlohmann::json introspection;  // compared key by key where given
  };
  // In these cases a string sample stops at 256 characters and container samples at five items. So
  // 'a'*300 and the seven-key dict come back truncated, while the two-item list and one-item set
  // do not. Sized containers get a title joining type and length with a middle dot.
  const std::vector<Case> cases = {
      {"'a' * 300", "builtins.str", "str \u00b7 300",
       {{"kind", "string"}, {"len", 300}, {"sample", std::string(256, 'a')}, {"truncated", true}}},
      {"{i: i for i in range(7)}", "builtins.dict", "dict \u00b7 7",
       {{"kind", "mapping"}, {"length", 7}, {"sample_keys", {"0", "1", "2", "3", "4"}}, {"truncated", true}}},
      {"[1, 'x']", "builtins.list", "list \u00b7 2",
       {{"kind", "sequence"}, {"py_type", "list"}, {"length", 2}, {"sample_head", {"1", "'x'"}}, {"truncated", false}}},
      {"{3}", "builtins.set", "set",
       {{"kind", "set"}, {"py_type", "set"}, {"length", 1}, {"sample", {"3"}}, {"truncated", false}}},
      {"b'\\x01\\xff'", "builtins.bytes", "bytes",
       {{"kind", "bytes"}, {"len", 2}, {"sample_hex", "01ff"}, {"truncated", false}}},
      {"True", "builtins.bool", "bool", {{"kind", "scalar"}, {"value", true}}},
      {"import pathlib; pathlib.PurePosixPath('/a/b')", "pathlib.PurePosixPath", "PurePosixPath",
       {{"kind", "path"}, {"value", "/a/b"}, {"exists", false}}},
      {"object()", "builtins.object", "object", {{"kind", "object"}, {"py_type", "object"}}},
      {"list(range(2_000_000))", "builtins.list", "list \u00b7 2000000",
       {{"kind", "sequence"}, {"length", 2000000}, {"sample_head", {"0", "1", "2", "3", "4"}}, {"truncated", true}}},
  };
  std::vector<std::pair<std::string, std::string>> cells;
  // Each case runs in its own cell v0, v1, ..., so the index of a run matches its case.
  for (std::size_t i = 0; i < cases.size(); ++i) cells.emplace_back("v" + std::to_string(i), cases[i].code);
  auto runs = run_cells(cells);
  ASSERT_EQ(runs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].code);
    ASSERT_EQ(runs[i].returns.size(), 1u);
    const auto& ret = runs[i].returns[0];
    EXPECT_EQ(ret.result.type, cases[i].ty);
    EXPECT_EQ(ret.result.title, cases[i].title);
    ASSERT_TRUE(ret.introspection);
    // Only the keys listed in a case are compared, so extra keys in the description do not fail
    // it.
    for (const auto& [key, value] : cases[i].introspection.items()) EXPECT_EQ((*ret.introspection)[key], value) << key;
  }
}

TEST(KernelHandle, PreviewIsCutAndNoneGivesNoReturn) {
  // 'x' * 5000 has a repr of 5002 characters, cut to a 2048-byte preview. print(...) evaluates to
  // None and x = 5 is a statement, so neither yields a return, while the bare x in c4 does.
  auto runs = run_cells({{"c1", "'x' * 5000"}, {"c2", "print('hi')"}, {"c3", "x = 5"}, {"c4", "x"}});
  ASSERT_EQ(runs.size(), 4u);
  ASSERT_EQ(runs[0].returns.size(), 1u);
  EXPECT_EQ(runs[0].returns[0].result.preview->size(), 2048u);
  EXPECT_TRUE(runs[0].returns[0].result.preview_truncated);
  EXPECT_TRUE(runs[0].returns[0].result.bytes_estimate.has_value());
  EXPECT_TRUE(runs[1].returns.empty());
  EXPECT_TRUE(runs[2].returns.empty());
  ASSERT_EQ(runs[3].returns.size(), 1u);
  EXPECT_EQ(runs[3].returns[0].result.type, "builtins.int");
}

// The runner writes a non-finite float as a bare NaN token, which is no
// JSON: the return line is dropped, the cell still ends and the next answers.
TEST(KernelHandle, NonFiniteValueEndsWithoutAResult) {
  auto runs = run_cells({{"c1", "float('nan')"}, {"c2", "2.5"}});
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].done);
  // The cell still ends Ok: only the unreadable return line is lost, not the done.
  EXPECT_EQ(runs[0].done->status, CellStatus::Ok);
  EXPECT_TRUE(runs[0].returns.empty());
  ASSERT_EQ(runs[1].returns.size(), 1u);
  EXPECT_EQ(runs[1].returns[0].result.preview, "2.5");
}

// exit() raises SystemExit inside the cell, and it is reported as an error like any exception
// rather than ending the interpreter, as c2's answer shows.
TEST(KernelHandle, ExitIsAnErrorAndTheKernelLivesOn) {
  auto runs = run_cells({{"c1", "exit()"}, {"c2", "1 + 1"}});
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].done);
  EXPECT_EQ(runs[0].done->status, CellStatus::Error);
  ASSERT_EQ(runs[0].errors.size(), 1u);
  EXPECT_NE(runs[0].errors[0].data.find("SystemExit"), std::string::npos);
  ASSERT_EQ(runs[1].returns.size(), 1u);
  EXPECT_EQ(runs[1].returns[0].result.preview, "2");
}

TEST(KernelHandle, ValuePicturesFromReprMethods) {
  const std::string classes =
      "class P:\n  def _repr_png_(self): return (b'\\x89PNG', {'w': 1})\n"
      "class J:\n  def _repr_png_(self): return None\n  def _repr_jpeg_(self): return b'\\xff\\xd8'\n"
      "class T:\n  def _repr_png_(self): return 'QUJD'\n";
  // P returns a tuple, whose first element supplies the image and whose bytes count is its four
  // raw bytes; P's value is also returned. J's PNG method gives None, so its JPEG method is used.
  // T's str result is passed through as the data unchanged.
  auto runs = run_cells({{"c0", classes}, {"c1", "P()"}, {"c2", "J()"}, {"c3", "T()"}});
  ASSERT_EQ(runs.size(), 4u);
  ASSERT_EQ(runs[1].displays.size(), 1u);
  EXPECT_EQ(runs[1].displays[0].mime, "image/png");
  EXPECT_EQ(runs[1].displays[0].data, "iVBORw==");
  EXPECT_EQ(runs[1].displays[0].bytes, 4u);
  EXPECT_EQ(runs[1].returns.size(), 1u);
  ASSERT_EQ(runs[2].displays.size(), 1u);
  EXPECT_EQ(runs[2].displays[0].mime, "image/jpeg");
  ASSERT_EQ(runs[3].displays.size(), 1u);
  EXPECT_EQ(runs[3].displays[0].data, "QUJD");
  EXPECT_EQ(runs[3].displays[0].bytes, 4u);
}

TEST(KernelHandle, ScientificValuesAndFigures) {
  auto runs = run_cells({
      {"c1", "import numpy as np\nnp.arange(12).reshape(3, 4)"},
      {"c2", "import pandas as pd\npd.Series([1.5, None, 3.0], name='s')"},
      {"c3", "pd.DataFrame({'a': [1, 2], 'b': ['x', None]})"},
      {"c4", "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nax.plot([1, 2, 3])\nfig"},
      {"c5", "plt.plot([3, 2, 1])"},
  });
  ASSERT_EQ(runs.size(), 5u);
  ASSERT_EQ(runs[0].returns.size(), 1u);
  // The title gives the shape joined by a multiplication sign. The sample holds the first five
  // elements in row order.
  EXPECT_EQ(runs[0].returns[0].result.title, "ndarray \u00b7 3\u00d74");
  EXPECT_EQ((*runs[0].returns[0].introspection)["shape"], nlohmann::json({3, 4}));
  EXPECT_EQ((*runs[0].returns[0].introspection)["sample"], nlohmann::json({"0", "1", "2", "3", "4"}));
  ASSERT_EQ(runs[1].returns.size(), 1u);
  EXPECT_EQ(runs[1].returns[0].result.title, "Series \u00b7 3");
  EXPECT_EQ((*runs[1].returns[0].introspection)["name"], "'s'");
  ASSERT_EQ(runs[2].returns.size(), 1u);
  EXPECT_EQ(runs[2].returns[0].result.title, "DataFrame \u00b7 2\u00d72");
  // Each DataFrame row becomes a list of cell reprs, and a missing value in the object column
  // shows as None.
  EXPECT_EQ((*runs[2].returns[0].introspection)["sample_head"], nlohmann::json::array({nlohmann::json::array({"1", "'x'"}), nlohmann::json::array({"2", "None"})}));
  // A figure as the last value is shown as a picture, not as a value.
  ASSERT_EQ(runs[3].displays.size(), 1u);
  EXPECT_EQ(runs[3].displays[0].mime, "image/png");
  EXPECT_TRUE(runs[3].displays[0].data && runs[3].displays[0].data->starts_with("iVBORw0KGgo"));
  EXPECT_TRUE(runs[3].displays[0].width && runs[3].displays[0].height);
  EXPECT_TRUE(runs[3].returns.empty());
  ASSERT_EQ(runs[4].displays.size(), 1u);
  ASSERT_EQ(runs[4].returns.size(), 1u);
  EXPECT_EQ((*runs[4].returns[0].introspection)["kind"], "sequence");
}

// The slow cell and the interrupter run together under &&. The interrupter waits at most 5 s for a
// Started envelope and then 500 ms more, so the interrupt reaches the cell while it is sleeping.
TEST(KernelHandle, InterruptAbortsARunningCellAndIdleInterruptIsHarmless) {
  TempDir dir;
  auto [aborted, after] = testing::run_async<std::pair<CellRun, CellRun>>(
      [&]() -> net::awaitable<std::pair<CellRun, CellRun>> {
        auto kernel = co_await start(dir.path());
        if (!kernel) co_return std::pair<CellRun, CellRun>{};
        auto interrupter = [&]() -> net::awaitable<void> {
          // Half a second into the cell, not into its way to the kernel.
          auto rx = kernel->subscribe();
          auto started = [&]() -> net::awaitable<void> {
            for (;;) {
              auto got = co_await rx.recv();
              // Index 2 ends the wait, as a closed receiver does in collect. Other non-envelope
              // results are skipped and the loop reads again.
              if (got.index() == 2) co_return;
              if (got.index() == 0 && std::holds_alternative<envelope::Started>(std::get<0>(got))) co_return;
            }
          };
          co_await (started() || sleep_for(5s));
          co_await sleep_for(500ms);
          EXPECT_TRUE(kernel->interrupt().has_value());
        };
        // The cell would sleep 30 s: ending within run_cell's limit is the interrupt's doing.
        auto both = co_await (run_cell(*kernel, "slow", "import time\ntime.sleep(30)", 10s) && interrupter());
        // An interrupt between cells must not end the runner.
        EXPECT_TRUE(kernel->interrupt().has_value());
        // The pause puts the idle interrupt ahead of the next cell, so it cannot land on "next"
        // instead.
        co_await sleep_for(100ms);
        auto next = co_await run_cell(*kernel, "next", "1+1");
        co_await kernel->shutdown();
        co_return std::pair{std::move(both), std::move(next)};
      });
  ASSERT_TRUE(aborted.done);
  EXPECT_EQ(aborted.done->status, CellStatus::Aborted);
  ASSERT_EQ(aborted.errors.size(), 1u);
  // The aborted cell gets exactly one error with this fixed text, not Python's traceback.
  EXPECT_EQ(aborted.errors[0].data, "KeyboardInterrupt: cell cancelled\n");
  ASSERT_EQ(after.returns.size(), 1u);
  EXPECT_EQ(after.returns[0].result.preview, "2");
}

// An interrupt can land between a write and the note of where the line
// stands; the close barrier must still be read as one, never as output.
TEST(KernelHandle, InterruptDuringUnendedOutputKeepsTheBarrierOutOfTheOutput) {
  TempDir dir;
  const auto runs = testing::run_async<std::vector<CellRun>>([&]() -> net::awaitable<std::vector<CellRun>> {
    std::vector<CellRun> out;
    auto kernel = co_await start(dir.path());
    if (!kernel) co_return out;
    for (int i = 0; i < 10; ++i) {
      auto interrupter = [&]() -> net::awaitable<void> {
        auto rx = kernel->subscribe();
        auto printing = [&]() -> net::awaitable<void> {
          for (;;) {
            auto got = co_await rx.recv();
            if (got.index() == 2) co_return;
            if (got.index() == 0 && std::holds_alternative<envelope::Started>(std::get<0>(got))) co_return;
          }
        };
        co_await (printing() || sleep_for(5s));
        // Delays of 100, 113, ..., 217 ms spread the ten interrupts over different points of the
        // unended output line.
        co_await sleep_for(std::chrono::milliseconds(100 + 13 * i));
        EXPECT_TRUE(kernel->interrupt().has_value());
      };
      const std::string id = "p" + std::to_string(i);
      // Each round's cell has its own id p0 to p9, and its 20 s limit is the only bound if an
      // interrupt fails to end the loop.
      auto both = co_await (run_cell(*kernel, id, "while True:\n    print('x' * 7, end='')", 20s) && interrupter());
      out.push_back(std::move(both));
    }
    co_await kernel->shutdown();
    co_return out;
  });
  ASSERT_EQ(runs.size(), 10u);
  for (const auto& run : runs) {
    ASSERT_TRUE(run.done);
    EXPECT_EQ(run.done->status, CellStatus::Aborted);
    EXPECT_EQ(run.stdout_text.find(BARRIER_PREFIX), std::string::npos) << run.stdout_text.substr(0, 200);
    // Only x and line feeds may appear, so no part of the close barrier, and no replacement
    // character, may leak into the output.
    EXPECT_EQ(run.stdout_text.find_first_not_of("x\n"), std::string::npos);
  }
}

// Each of these once left the kernel unable to answer again.
TEST(KernelHandle, OutputAndInputThatOnceHungTheKernel) {
  // c1 and c2 write no final line feed and still get one appended. c3's invalid byte comes back as
  // the three bytes of the replacement character. input() finds no input and fails with EOFError.
  auto runs = run_cells({{"c1", "print('x', end='')"},
                         {"c2", "import sys; sys.stderr.write('e')"},
                         {"c3", "import os; os.write(1, b'\\xff\\n')"},
                         {"c4", "input()"},
                         {"c5", "7"}},
                        5s);
  ASSERT_EQ(runs.size(), 5u);
  for (const auto& run : runs) EXPECT_TRUE(run.done);
  EXPECT_EQ(runs[0].stdout_text, "x\n");
  EXPECT_EQ(runs[1].stderr_text, "e\n");
  EXPECT_EQ(runs[2].stdout_text, "\xef\xbf\xbd\n");
  ASSERT_TRUE(runs[3].done);
  EXPECT_EQ(runs[3].done->status, CellStatus::Error);
  ASSERT_EQ(runs[3].errors.size(), 1u);
  EXPECT_NE(runs[3].errors[0].data.find("EOFError"), std::string::npos);
  ASSERT_EQ(runs[4].returns.size(), 1u);
  EXPECT_EQ(runs[4].returns[0].result.preview, "7");
}

// Output written below Python's streams without a final line feed hides
// the close barrier inside an output line; the held done is released once
// the streams fall silent, and the next cell is attributed as usual.
TEST(KernelHandle, LostCloseBarrierDoesNotHangTheKernel) {
  // Each cell well within the hold's own limit of 10 s.
  auto runs = run_cells({{"c1", "import os; os.write(1, b'tail')"}, {"c2", "print('next')"}}, 8s);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].done);
  // Only the first four bytes are compared, because the close barrier that followed them on the
  // same line is delivered as output too.
  EXPECT_EQ(runs[0].stdout_text.substr(0, 4), "tail");
  ASSERT_TRUE(runs[1].done);
  EXPECT_EQ(runs[1].stdout_text, "next\n");
}

// A protocol line is read up to a cap: a longer one (here an error of
// 20 MB) is dropped whole, the cell still ends and the kernel goes on.
TEST(KernelHandle, OverlongProtocolLineIsDropped) {
  // The error's text alone is about 20 MB. Its line is dropped, so the cell ends Error with no
  // Error envelope.
  auto runs = run_cells({{"c1", "raise ValueError('x' * 20_000_000)"}, {"c2", "'after'"}});
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].done);
  EXPECT_EQ(runs[0].done->status, CellStatus::Error);
  EXPECT_TRUE(runs[0].errors.empty());
  ASSERT_EQ(runs[1].returns.size(), 1u);
  EXPECT_EQ(runs[1].returns[0].result.preview, "'after'");
}

// Barrier texts a cell prints are its output: they neither end the cell's
// output early nor open a cell of their own.
TEST(KernelHandle, PrintedBarrierTextsAreOutput) {
  // Printed without the kernel's token, the prefix makes ordinary output lines. c1's fake close is
  // followed by more output, and no envelope is ever attributed to "ghost".
  const std::string bar(BARRIER_PREFIX);
  auto runs = run_cells({
      {"c1", "print('" + bar + "c1:close')\nprint('next line')"},
      {"c2", "print('" + bar + "ghost:open')\nprint('phantom')\nprint('" + bar + "ghost:close')\nprint('end')"},
  });
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].stdout_text, bar + "c1:close\nnext line\n");
  EXPECT_EQ(runs[1].stdout_text, bar + "ghost:open\nphantom\n" + bar + "ghost:close\nend\n");
  for (const auto& run : runs) {
    for (const auto& e : run.envelopes) {
      if (const auto* o = std::get_if<envelope::Stdout>(&e)) {
        EXPECT_NE(o->cell_id, "ghost");
      }
    }
  }
}

// os._exit(3) kills the interpreter mid-cell. The running cell must then be closed by a synthetic
// done carrying a "kernel exited" error.
TEST(KernelHandle, KernelDeathEndsTheRunningCellPromptly) {
  TempDir dir;
  struct Outcome {
    CellRun died, later;
    bool sent_later = false;
  };
  const auto outcome = testing::run_async<Outcome>([&]() -> net::awaitable<Outcome> {
    Outcome out;
    auto kernel = co_await start(dir.path());
    if (!kernel) co_return out;
    // Well inside the hold limit of a done whose barriers do not come.
    out.died = co_await run_cell(*kernel, "c1", "import os\nprint('bye')\nos._exit(3)", 5s);
    // A cell sent to the dead kernel is answered at once, or refused.
    auto rx = kernel->subscribe();
    KernelCommand run = command::Run{"c2", "1"};
    auto sent = co_await kernel->send_kernel_command(std::move(run));
    // Either refusing c2 or answering it passes. Only an answered c2 must end with status Error.
    out.sent_later = sent.has_value();
    if (sent) {
      auto got = co_await (collect(rx, "c2") || sleep_for(5s));
      if (got.index() == 0) out.later = std::get<0>(got);
    }
    co_await kernel->shutdown();
    co_return out;
  });
  ASSERT_TRUE(outcome.died.done);
  EXPECT_EQ(outcome.died.done->status, CellStatus::Error);
  EXPECT_EQ(outcome.died.stdout_text, "bye\n");
  ASSERT_EQ(outcome.died.errors.size(), 1u);
  EXPECT_NE(outcome.died.errors[0].data.find("kernel exited"), std::string::npos);
  if (outcome.sent_later) {
    ASSERT_TRUE(outcome.later.done);
    EXPECT_EQ(outcome.later.done->status, CellStatus::Error);
  }
}

// A receiver that stops reading for a while loses nothing: the kernel waits
// for it on its pipe, as on a slow terminal.
TEST(KernelHandle, PausedReceiverStillGetsEveryLineAndTheDone) {
  // The receiver exists before the command and stays unread for 200 ms, so everything sent during
  // the pause has to wait for it rather than be lost.
  TempDir dir;
  auto run = testing::run_async<CellRun>([&]() -> net::awaitable<CellRun> {
    auto kernel = co_await start(dir.path());
    if (!kernel) co_return CellRun{};
    auto rx = kernel->subscribe();
    KernelCommand command = command::Run{"c1", "for i in range(100_000):\n    print(i)"};
    auto sent = co_await kernel->send_kernel_command(std::move(command));
    EXPECT_TRUE(sent.has_value());
    co_await sleep_for(200ms);
    auto got = co_await (collect(rx, "c1") || sleep_for(60s));
    co_await kernel->shutdown();
    if (got.index() == 0) co_return std::get<0>(got);
    ADD_FAILURE() << "no done";
    co_return CellRun{};
  });
  std::string expected;
  // 100,000 lines of the decimal numbers 0 to 99999, each followed by a line feed.
  for (int i = 0; i < 100'000; ++i) expected += std::to_string(i) + "\n";
  ASSERT_TRUE(run.done);
  EXPECT_EQ(run.done->status, CellStatus::Ok);
  EXPECT_TRUE(run.stdout_text == expected) << run.stdout_text.size() << " bytes of " << expected.size();
  // What piled up in the pipe during the pause went out many lines to an
  // envelope.
  EXPECT_LT(run.envelopes.size(), 100'000u);
}

// Output the kernel wrote just before it died may still be in the pipes
// when its protocol pipe has ended: the synthetic done waits for it.
TEST(KernelHandle, OutputWrittenBeforeDeathComesBeforeTheSyntheticDone) {
  TempDir dir;
  const std::string code =
      "import os, sys\nsys.stdout.write(('x' * 120 + '\\n') * 500 + 'bye\\n')\nsys.stdout.flush()\n"
      "sys.stderr.write(('e' * 120 + '\\n') * 400 + 'last\\n')\nsys.stderr.flush()\nos._exit(3)";
  auto died = testing::run_async<CellRun>([&]() -> net::awaitable<CellRun> {
    auto kernel = co_await start(dir.path());
    if (!kernel) co_return CellRun{};
    auto run = co_await run_cell(*kernel, "c1", code);
    co_await kernel->shutdown();
    co_return run;
  });
  ASSERT_TRUE(died.done);
  EXPECT_EQ(died.done->status, CellStatus::Error);
  // 500 lines of 120 x's and a line feed make 60,500 bytes, plus 4 for "bye\n". Stderr is 400 ×
  // 121 plus 5 for "last\n", so no output written before the exit may be lost.
  EXPECT_EQ(died.stdout_text.size(), 500u * 121 + 4);
  EXPECT_TRUE(died.stdout_text.ends_with("x\nbye\n"));
  EXPECT_EQ(died.stderr_text.size(), 400u * 121 + 5);
  EXPECT_TRUE(died.stderr_text.ends_with("e\nlast\n"));
}

// What cells started in the kernel's group, with or without exec, and
// holding the kernel's pipes or not, ends with the kernel's shutdown.
TEST(KernelHandle, ShutdownTakesTheKernelsGroup) {
  TempDir dir;
  const auto left = testing::run_async<std::vector<pid_t>>([&]() -> net::awaitable<std::vector<pid_t>> {
    std::vector<pid_t> pids;
    auto kernel = co_await start(dir.path());
    if (!kernel) co_return pids;
    // Three children of different kinds: a Popen holding the kernel's pipes, one with its output
    // sent to DEVNULL, and a bare fork that sleeps. All three pids are printed on one line.
    auto run = co_await run_cell(*kernel, "c1",
                                 "import os, subprocess, time\n"
                                 "p = subprocess.Popen(['sleep', '300'])\n"
                                 "q = subprocess.Popen(['sleep', '300'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                                 "f = os.fork()\n"
                                 "if f == 0:\n    time.sleep(300)\n    os._exit(0)\n"
                                 "print(p.pid, q.pid, f)");
    std::istringstream text(run.stdout_text);
    // Reads whitespace-separated pids until extraction fails, so fewer than three numbers fail the
    // size check below.
    for (pid_t pid; text >> pid;) pids.push_back(pid);
    co_await kernel->shutdown();
    co_return pids;
  });
  ASSERT_EQ(left.size(), 3u);
  for (pid_t pid : left) {
    // Each pid gets 5 s to disappear after shutdown. SIGKILL then follows whatever the outcome, so
    // no leftover sleep outlives the test.
    EXPECT_TRUE(moxel::testing::eventually([&] { return !moxel::testing::process_alive(pid); }, 5s)) << pid;
    ::kill(pid, SIGKILL);
  }
}

// Fake interpreters: shell scripts that ignore the runner text.
struct FakePython {
  TempDir dir;
  std::filesystem::path path;
  // The script is named python3 inside its own TempDir, which lives as long as the FakePython
  // does.
  explicit FakePython(const std::string& body) {
    path = dir.path() / "python3";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
};

// Gives the error chain text, or "started" after shutting a started kernel down, with the time
// since just before start_in.
std::pair<std::string, std::chrono::milliseconds> start_error(const std::filesystem::path& python) {
  TempDir root;
  return testing::run_async<std::pair<std::string, std::chrono::milliseconds>>(
      [&]() -> net::awaitable<std::pair<std::string, std::chrono::milliseconds>> {
        const auto t0 = Clock::now();
        auto started = co_await KernelHandle::start_in(root.path(), python);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        if (started) {
          co_await (*started)->shutdown();
          co_return std::pair{std::string("started"), ms};
        }
        co_return std::pair{started.error().chain_text(), ms};
      });
}

TEST(KernelHandle, StartFailures) {
  // Each link of the error chain is joined with ": ", the spawn context first.
  EXPECT_EQ(start_error("/nope").first, "spawn python: failed to spawn /nope: No such file or directory: "
                                        "No such file or directory");

  FakePython quits("exit 1");
  // Not the time-out's message: the start did not wait 5 s for it.
  EXPECT_EQ(start_error(quits.path).first, "kernel exited before becoming ready");

  FakePython silent("exec sleep 30");
  EXPECT_EQ(start_error(silent.path).first, "kernel did not become ready in 5s");
}

// The script writes a diagnostic and then a ready line to descriptor 3, ignores TERM and INT, and
// closes descriptors 3, 1 and 2. After that, neither a signal nor the end of its pipes can stop
// it.
TEST(KernelHandle, DiagnosticBeforeReadyIsSkippedAndStubbornKernelIsKilled) {
  // Speaks just enough protocol to start, then ignores everything.
  FakePython stubborn(
      "echo '{\"kind\": \"diagnostic\", \"message\": \"early\"}' >&3\n"
      "echo \"{\\\"kind\\\": \\\"ready\\\", \\\"python\\\": \\\"3\\\", \\\"platform\\\": \\\"$MOXEL_PROTOCOL_FD\\\"}\" >&3\n"
      "trap '' TERM INT\nexec 3>&- 1>&- 2>&-\nwhile :; do sleep 1; done");
  TempDir root;
  pid_t pid = 0;
  const auto elapsed = testing::run_async<std::chrono::milliseconds>([&]() -> net::awaitable<std::chrono::milliseconds> {
    auto started = co_await KernelHandle::start_in(root.path(), stubborn.path);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return 0ms;
    // The pid is kept so the process can be checked for after shutdown returns.
    pid = static_cast<pid_t>((*started)->pid());
    const auto t0 = Clock::now();
    co_await (*started)->shutdown();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  });
  // Killed after its 200 ms of grace, and gone when shutdown returns.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 10s);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(moxel::testing::process_alive(pid));
}

}  // namespace
}  // namespace moxel::kernel
