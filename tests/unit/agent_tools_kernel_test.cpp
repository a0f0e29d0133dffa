// cell_run and script_run on a real session with Debian's python3: keys,
// the run-busy slot shared with the clients' cells, time limits, and the
// path checks that come before any question.

#include <gtest/gtest.h>

#include "agent/tools/kernel.h"
#include "agent_tools_support.h"
#include "daemon/ops.h"
#include "support/processes.h"

namespace moxel::agent::tools {
namespace {

using moxel::testing::joined;
using moxel::testing::put;
using moxel::testing::TempDir;
using moxel::testing::tool_error;
using moxel::testing::ToolSession;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(CellRunTool, RunsAndReportsFailedCellsAsErrorsWithTheirEntry) {
  ToolSession t(moxel::testing::with_kernel());
  const auto ok = t.call("cell_run", {{"code", "\n\nx = 40 + 2\n  \n"}});
  EXPECT_FALSE(ok.is_error) << ok.content;
  EXPECT_EQ(ok.key, "cell_run::x = 40 + 2");
  const auto same = t.call("cell_run", {{"code", "x = 40 + 2"}});
  EXPECT_EQ(same.key, ok.key);

  // A raised exception makes the outcome an error, but the cell is still journalled as a CellExec
  // with Error status, not dropped.
  const auto raised = t.call("cell_run", {{"code", "raise ValueError('boom')"}, {"rationale", "try"}});
  EXPECT_TRUE(raised.is_error);
  const auto execs = t.entries_of<fs::kind::CellExec>();
  // There are three CellExec entries: the two "x" cells and the one that raised.
  ASSERT_EQ(execs.size(), 3u);
  EXPECT_EQ(execs[2].envelope.status, fs::CellStatus::Error);
  // The error outcome still carries an entry id, and it is the newest journal entry.
  EXPECT_EQ(raised.entry_id, t.entries().back().id);
  // The error reply opens with a cell element naming the journalled cell id, so the traceback can
  // be tied to its entry.
  EXPECT_TRUE(raised.content.starts_with("<cell id=\"" + execs[2].cell_id + "\"")) << raised.content;
  EXPECT_NE(raised.content.find("ValueError"), std::string::npos) << raised.content;
  EXPECT_EQ(execs[0].code, "\n\nx = 40 + 2\n  \n");

  // An empty cell is neither refused nor an error. Its key is only the prefix with nothing after
  // "::".
  const auto empty = t.call("cell_run", {{"code", ""}});
  EXPECT_EQ(empty.key, "cell_run::");
  // Each of the four calls writes a cell_started followed by a cell_exec, so the journal
  // alternates eight entries.
  EXPECT_FALSE(empty.is_error) << empty.content;
  EXPECT_EQ(joined(t.entry_types()),
            "cell_started,cell_exec,cell_started,cell_exec,cell_started,cell_exec,cell_started,cell_exec");
  // The run slot is free after all four cells, including the failing one.
  EXPECT_FALSE(t.session()->run_busy.busy());
}

// run_busy is one slot shared by the tools and the daemon's client ops. Whoever holds it makes the
// other side refuse instead of queueing.
TEST(CellRunTool, OneRunAtATimeWithTheClients) {
  ToolSession t(moxel::testing::with_kernel());
  put(t.root() / "job.py", "print('hi')\n");
  // A client's cell holds the slot: both tools refuse at once.
  auto client_cell = t.session()->run_busy.take();
  EXPECT_EQ(t.call("cell_run", {{"code", "1"}}).content,
            tool_error("kernel-busy", "another cell is already running in this session"));
  EXPECT_EQ(t.call("script_run", {{"path", "job.py"}, {"rationale", "r"}}).content,
            tool_error("kernel-busy", "another cell is already running in this session"));
  // The two refusals leave the client's hold in place; they do not steal or free the slot.
  EXPECT_TRUE(t.session()->run_busy.busy());
  client_cell.release();
  // A refused call journals nothing, not even a cell_started.
  EXPECT_TRUE(t.entries().empty());

  // The agent's cell holds it: a client's cell is refused until it ends.
  auto running = t.start_call("cell_run", {{"code", "import time; time.sleep(1.5)"}});
  // Poll for up to 30 s until the agent's cell has actually taken the slot. Without this, the
  // client op could run first and succeed.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!t.session()->run_busy.busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The client's cell goes through core::ops::dispatch, the same path a connected client's CellRun
  // takes.
  auto reply = t.run<core::ops::OpReply>([&]() -> boost::asio::awaitable<core::ops::OpReply> {
    transport::proto::Op op = transport::proto::op::CellRun{std::nullopt, "python", "2"};
    co_return co_await core::ops::dispatch(t.session(), std::move(op));
  });
  // The reply's first tuple element is its event list. A refused client cell yields exactly one
  // Error event.
  const auto& events = std::get<0>(reply);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<transport::proto::event::Error>(events[0]).message, "a cell is already running");
  // The refused client op does not disturb the agent's cell: it finishes cleanly, the slot is
  // freed, and a further cell runs.
  EXPECT_FALSE(running.get()->is_error);
  EXPECT_FALSE(t.session()->run_busy.busy());
  EXPECT_FALSE(t.call("cell_run", {{"code", "3"}}).is_error);
}

TEST(CellRunTool, ATimeOutIsReportedAsATimeOutAndTheNextCellRuns) {
  // The argument sets the cell time limit to 1 s, as both the error text and the abort reason
  // below show.
  ToolSession t(moxel::testing::with_kernel(1));
  // The loop never ends by itself, so only the time limit stops this cell.
  const auto slow = t.call("cell_run", {{"code", "import time\nwhile True: time.sleep(0.05)"}});
  EXPECT_EQ(slow.content,
            tool_error("cell-timeout", "cell did not finish within its time limit of 1s and was cancelled"));
  // A timed-out cell has no entry id. What it leaves in the journal is one CellAborted, with no
  // CellExec.
  EXPECT_FALSE(slow.entry_id);
  const auto aborted = t.entries_of<fs::kind::CellAborted>();
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].reason, "timeout after 1s");
  EXPECT_FALSE(t.session()->run_busy.busy());

  const auto next = t.call("cell_run", {{"code", "1 + 1"}});
  EXPECT_FALSE(next.is_error) << next.content;
  // Only the follow-up cell produced a CellExec, so the cancelled cell wrote none.
  EXPECT_EQ(t.entries_of<fs::kind::CellExec>().size(), 1u);
}

TEST(CellRunTool, ACellForADeadKernelIsKernelGoneAndEndsInTheJournal) {
  ToolSession t(moxel::testing::with_kernel());
  // os._exit(1) ends the kernel process itself, not just the cell.
  const auto died = t.call("cell_run", {{"code", "import os\nos._exit(1)"}});
  EXPECT_TRUE(died.is_error);
  // There is no restart: the next cell ends at once, and the model is told.
  const auto next = t.call("cell_run", {{"code", "1"}});
  EXPECT_EQ(next.content, tool_error("kernel-gone", "kernel exited before cell completion"));
  const auto aborted = t.entries_of<fs::kind::CellAborted>();
  // Only one CellAborted is journalled across both calls. Its reason carries the exit status 1
  // from os._exit(1) and tells the user to restart the daemon.
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].reason, "kernel is not running (exited with status 1); restart the daemon");
  // Even with the kernel gone, the slot is released after each call.
  EXPECT_FALSE(t.session()->run_busy.busy());
}

// With neither argument, the limit is 600 s. The first argument wins when both are given (5 over
// 30). Whichever value is used is clamped to [1, 7200], so 0 becomes 1 and 100000 or 9000 become
// 7200.
TEST(ScriptRunTool, TimeLimits) {
  EXPECT_EQ(script_time_limit(std::nullopt, std::nullopt), 600u);
  EXPECT_EQ(script_time_limit(0, std::nullopt), 1u);
  EXPECT_EQ(script_time_limit(100000, std::nullopt), 7200u);
  EXPECT_EQ(script_time_limit(std::nullopt, 30), 30u);
  EXPECT_EQ(script_time_limit(std::nullopt, 0), 1u);
  EXPECT_EQ(script_time_limit(std::nullopt, 9000), 7200u);
  EXPECT_EQ(script_time_limit(5, 30), 5u);
}

TEST(ScriptRunTool, PathChecksComeBeforeTheQuestion) {
  TempDir outside;
  put(outside.path() / "evil.py", "print('out')\n");
  // At L2 with approval asked, a check that came after the gate would hang
  // on a question; each of these ends at once.
  ToolSession t(moxel::testing::at_l2());
  // The path checks below need a real file, a directory with a .py name, and a link.
  put(t.root() / "src/job.py", "print(1)\n");
  // A directory whose name ends in .py passes the extension check but is reported as not-found,
  // because it is not a file.
  std::filesystem::create_directories(t.root() / "src/dir.py");
  // The link sits inside the workspace but resolves to a file outside it. It is refused by its
  // resolved target, which the message names.
  std::filesystem::create_symlink(outside.path() / "evil.py", t.root() / "src/link.py");
  struct Case {
    std::string path;
    std::string content;
  };
  // The extension check is case-sensitive and looks only at the last suffix. A ".." path is
  // reported as its absolute form under the root's parent.
  const std::vector<Case> cases = {
      {"src/job.PY", tool_error("not-python", "script path is not a .py file: src/job.PY")},
      {"src/job.py.txt", tool_error("not-python", "script path is not a .py file: src/job.py.txt")},
      {"../x.py", tool_error("path-not-allowed", "path not in writable allow-list: " +
                                                     t.root().parent_path().string() +
                                                     "/x.py (escapes workspace root)")},
      {"src/link.py", tool_error("path-not-allowed", "path not in writable allow-list: " +
                                                         (outside.path() / "evil.py").string() +
                                                         " (escapes workspace root)")},
      {"src/missing.py", tool_error("not-found", "path does not exist: src/missing.py")},
      {"src/dir.py", tool_error("not-found", "path does not exist: src/dir.py")},
  };
  for (const auto& c : cases) {
    const auto out = t.call("script_run", {{"path", c.path}, {"rationale", "r"}, {"require_approval", true}});
    EXPECT_EQ(out.content, c.content) << c.path;
    // The key keeps the path exactly as given, with an empty args part after the second "::", even
    // when the path is refused.
    EXPECT_EQ(out.key, "script_run::" + c.path + "::");
  }
  // No refused path journals anything.
  EXPECT_TRUE(t.entries().empty());
}

TEST(ScriptRunTool, RunsWithArgumentsExitCodesAndATimeLimit) {
  ToolSession t;
  put(t.root() / "src/echo.py", "import sys\nprint('args=' + '|'.join(sys.argv[1:]))\n");
  put(t.root() / "src/fail.py", "import sys\nsys.exit(3)\n");
  put(t.root() / "src/slow.py", "import time\nwhile True: time.sleep(0.05)\n");

  // The key joins args with single spaces, so "a b" and "c" read as "a b c". The journal and argv
  // keep them as two separate arguments.
  const auto echo = t.call("script_run", {{"path", "src/echo.py"}, {"args", {"a b", "c"}}, {"rationale", "r"}});
  EXPECT_FALSE(echo.is_error) << echo.content;
  EXPECT_EQ(echo.key, "script_run::src/echo.py::a b c");
  auto execs = t.entries_of<fs::kind::ScriptExec>();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].path, "src/echo.py");
  EXPECT_EQ(execs[0].args, (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(execs[0].envelope.stdout_text, "args=a b|c\n");
  EXPECT_EQ(echo.entry_id, t.entries().back().id);
  // The reply names the run by its entry, the id the model can cite.
  EXPECT_TRUE(echo.content.starts_with("<script_exec id=\"" + *echo.entry_id + "\" path=\"src/echo.py\""))
      << echo.content;
  EXPECT_NE(echo.content.find("args=a b|c"), std::string::npos) << echo.content;

  // The key keeps the "./" spelling, while the journal records the normalised "src/fail.py". A
  // non-zero exit is an error outcome with the exit code kept.
  const auto failed = t.call("script_run", {{"path", "./src/fail.py"}, {"rationale", "r"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.key, "script_run::./src/fail.py::");
  execs = t.entries_of<fs::kind::ScriptExec>();
  EXPECT_EQ(execs.back().envelope.status, fs::ScriptStatus::Error);
  EXPECT_EQ(execs.back().envelope.exit_code, 3);
  EXPECT_EQ(execs.back().path, "src/fail.py");

  const auto started = std::chrono::steady_clock::now();
  // A timeout_s of 0 is clamped to 1 s, per script_time_limit, so this run must end as TimedOut
  // after about a second.
  const auto slow = t.call("script_run", {{"path", "src/slow.py"}, {"rationale", "r"}, {"timeout_s", 0}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(slow.is_error);
  EXPECT_EQ(t.entries_of<fs::kind::ScriptExec>().back().envelope.status, fs::ScriptStatus::TimedOut);
  EXPECT_GE(took, 900ms);  // a 1-second limit, not none
  // The upper bound rules out the 600 s default having been used instead.
  EXPECT_LT(took, 60s);
  EXPECT_FALSE(t.session()->run_busy.busy());
}

// The script has exited but left a process holding its output: the run
// gives that output a short grace, then stops the process, and ends with the
// script's own exit, long before its limit; the run slot is free again.
TEST(ScriptRunTool, WhatTheScriptLeftHoldingItsOutputHoldsTheRunBrieflyOnly) {
  // The script runs with the workspace root as its working directory, since child.pid is read back
  // from t.root().
  ToolSession t;
  put(t.root() / "src/leaves.py",
      "import subprocess\np = subprocess.Popen(['sleep', '120'])\nopen('child.pid', 'w').write(str(p.pid))\n"
      "print('done')\n");
  const auto started = std::chrono::steady_clock::now();
  const auto out = t.call("script_run", {{"path", "src/leaves.py"}, {"rationale", "r"}, {"timeout_s", 300}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(out.is_error) << out.content;
  // The run ended on the script's own exit, long before the leftover or the limit would have ended
  // it.
  EXPECT_LT(took, 60s);  // not the leftover's 120 s, nor the limit's 300 s
  const auto exec = t.entries_of<fs::kind::ScriptExec>().back().envelope;
  EXPECT_EQ(exec.status, fs::ScriptStatus::Ok);
  EXPECT_EQ(exec.exit_code, 0);
  EXPECT_EQ(exec.stdout_text, "done\n");
  pid_t leftover = 0;
  std::ifstream(t.root() / "child.pid") >> leftover;
  ASSERT_GT(leftover, 0);
  // The leftover `sleep 120` must be stopped by the run within 10 s. The SIGKILL below only keeps
  // it from outliving the test if it was not.
  EXPECT_TRUE(moxel::testing::eventually([&] { return !moxel::testing::process_alive(leftover); }, 10s));
  ::kill(leftover, SIGKILL);
  EXPECT_FALSE(t.session()->run_busy.busy());
}

TEST(ScriptRunTool, AGrantCoversTheSameDisplayPathOnly) {
  ToolSession t(moxel::testing::at_l2());
  put(t.root() / "src/job.py", "print(1)\n");
  put(t.root() / "src/other.py", "print(2)\n");
  // A session grant is keyed by the tool name and the display path.
  t.session()->permissions->allow_session("script_run", "src/job.py");
  // Written another way, the same file has the same display path.
  const auto out = t.call("script_run", {{"path", "./src/job.py"}, {"rationale", "r"}, {"require_approval", true}});
  EXPECT_FALSE(out.is_error) << out.content;
  // start_call is needed here because this call blocks on the approval question until it is
  // answered.
  auto pending = t.start_call("script_run", {{"path", "src/other.py"}, {"rationale", "r"}, {"require_approval", true}});
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  // The question's scope is the display path, the same string the grant above was keyed by.
  EXPECT_EQ(q->scope, "src/other.py");
  t.answer(q->request_id, fs::PermissionChoice::Deny);
  // After a Deny, the outcome still carries the usual key: the raw path and empty args.
  EXPECT_EQ(pending.get()->key, "script_run::src/other.py::");
}

}  // namespace
}  // namespace moxel::agent::tools
