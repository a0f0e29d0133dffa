// Scripts run by Debian's python3: output, exit classification and the stop
// sequence.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>

#include "async_test_support.h"
#include "scripts/handle.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/task.h"

namespace moxel::scripts {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kPython = "/usr/bin/python3";

struct Workspace {
  testing::TempDir tmp;
  std::filesystem::path root = tmp.path();
  std::string write(const std::string& name, const std::string& code) const {
    std::ofstream(root / name) << code;
    return name;
  }
};

struct Outcome {
  std::string stdout_text, stderr_text;
  std::optional<script_envelope::Exit> exit;
  std::chrono::milliseconds stop_time{0};
  std::string error;
  std::uint32_t pid = 0;
};

void take(ScriptEnvelope& e, Outcome& out) {
  std::visit(
      [&](auto& v) {
        using E = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<E, script_envelope::Stdout>) out.stdout_text += v.chunk;
        if constexpr (std::is_same_v<E, script_envelope::Stderr>) out.stderr_text += v.chunk;
        if constexpr (std::is_same_v<E, script_envelope::Exit>) out.exit = v;
      },
      e);
}

// How far `receive` reads: to the channel's close (which needs the handle
// gone), to the script's "ready" line, or to its exit message. Each stops
// at the close, and "ready" at the exit too.
enum class Until { Closed, Ready, Exit };

net::awaitable<void> receive(fanout::Receiver<ScriptEnvelope>& rx, Outcome& out, Until until) {
  const auto reached = [&] {
    switch (until) {
      case Until::Closed: return false;
      case Until::Ready: return out.exit || out.stdout_text.find("ready\n") != std::string::npos;
      case Until::Exit: return out.exit.has_value();
    }
    return false;
  };
  while (!reached()) {
    auto got = co_await rx.recv();
    if (got.index() == 1) co_return;
    take(std::get<0>(got), out);
  }
}

// What is waiting in the channel, without waiting for more.
void take_available(fanout::Receiver<ScriptEnvelope>& rx, Outcome& out) {
  for (auto got = rx.try_recv(); got.index() == 0; got = rx.try_recv()) take(std::get<0>(got), out);
}

// Runs a script; with `stop_after`, runs the stop sequence that long after
// the start. Drops the handle so that the channel closes once drained.
Outcome run_script(const Workspace& ws, const std::string& script, std::vector<std::string> args = {},
                   std::optional<std::chrono::milliseconds> stop_after = std::nullopt,
                   const std::filesystem::path& python = kPython) {
  return testing::run_async<Outcome>([&]() -> net::awaitable<Outcome> {
    Outcome out;
    auto started = co_await ScriptHandle::spawn(python, ws.root, script, args);
    if (!started) {
      out.error = started.error().chain_text();
      co_return out;
    }
    auto handle = std::move(started->first);
    auto rx = std::move(started->second);
    out.pid = handle->pid().value_or(0);
    if (stop_after) {
      // The script prints "ready" once its signal handling is set up:
      // stopping it earlier would test Python's start-up instead.
      co_await (receive(rx, out, Until::Ready) || sleep_for(5s));
      co_await sleep_for(*stop_after);
      const auto t0 = Clock::now();
      co_await handle->shutdown();
      out.stop_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }
    // The readers wait for what is not taken.
    auto joining = handle->join_tasks(5s) || receive(rx, out, Until::Closed);
    const auto joined = co_await std::move(joining);
    EXPECT_TRUE(joined.index() == 0 && std::get<0>(joined));
    handle.reset();
    co_await (receive(rx, out, Until::Closed) || sleep_for(5s));
    co_return out;
  });
}

TEST(ScriptHandle, ExitCodesAndOutput) {
  Workspace ws;
  auto ok = run_script(ws, ws.write("ok.py", "import os, sys\nprint('hello')\nprint(os.getcwd(), file=sys.stderr)\n"
                                              "print(os.environ.get('MOXEL_PROTOCOL_FD'), os.environ['MOXEL_WORKSPACE_ROOT'], "
                                              "sys.argv[1:])"),
                       {"a", "b c"});
  ASSERT_TRUE(ok.exit) << ok.error;
  EXPECT_EQ(ok.exit->status, ScriptStatus::Ok);
  EXPECT_EQ(ok.exit->exit_code, 0);
  EXPECT_EQ(ok.stdout_text, "hello\nNone " + ws.root.string() + " ['a', 'b c']\n");
  EXPECT_EQ(ok.stderr_text, std::filesystem::canonical(ws.root).string() + "\n");

  auto three = run_script(ws, ws.write("three.py", "exit(3)"));
  ASSERT_TRUE(three.exit);
  EXPECT_EQ(three.exit->status, ScriptStatus::Error);
  EXPECT_EQ(three.exit->exit_code, 3);

  auto killed = run_script(ws, ws.write("killed.py", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)"));
  ASSERT_TRUE(killed.exit);
  EXPECT_EQ(killed.exit->status, ScriptStatus::Aborted);
  EXPECT_FALSE(killed.exit->exit_code);

  auto missing = run_script(ws, "missing.py");
  ASSERT_TRUE(missing.exit);
  EXPECT_EQ(missing.exit->status, ScriptStatus::Error);
  EXPECT_EQ(missing.exit->exit_code, 2);
  EXPECT_NE(missing.stderr_text.find("missing.py"), std::string::npos);

  auto empty = run_script(ws, ws.write("empty.py", ""));
  ASSERT_TRUE(empty.exit);
  EXPECT_EQ(empty.stdout_text, "");
  EXPECT_EQ(empty.stderr_text, "");
}

// A consumer that is away for a while loses nothing: the readers wait for
// it, and the script on its pipe, instead of dropping what it has not read.
TEST(ScriptHandle, AConsumerThatPausesGetsEveryLineAndTheExit) {
  Workspace ws;
  ws.write("many.py", "import sys\nfor i in range(100000):\n    sys.stdout.write(f'{i:07d}' + 'x' * 92 + '\\n')\n");
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += fmt::format("{:07d}{}\n", i, std::string(92, 'x'));
  auto out = testing::run_async<Outcome>([&]() -> net::awaitable<Outcome> {
    Outcome out;
    auto started = co_await ScriptHandle::spawn(kPython, ws.root, "many.py", {});
    EXPECT_TRUE(started.has_value());
    if (!started) co_return out;
    auto handle = std::move(started->first);
    auto rx = std::move(started->second);
    co_await sleep_for(200ms);
    co_await (receive(rx, out, Until::Exit) || sleep_for(120s));
    // Output may follow the exit.
    auto joining = handle->join_tasks(30s) || receive(rx, out, Until::Closed);
    co_await std::move(joining);
    handle.reset();
    co_await (receive(rx, out, Until::Closed) || sleep_for(10s));
    co_return out;
  });
  ASSERT_TRUE(out.exit);
  EXPECT_EQ(out.exit->status, ScriptStatus::Ok);
  EXPECT_EQ(out.stdout_text.size(), expected.size());
  EXPECT_TRUE(out.stdout_text == expected) << "the output differs from what the script printed";
  EXPECT_EQ(out.stderr_text, "");
}

// A relative interpreter path is the daemon's, not the workspace's.
TEST(ScriptHandle, RelativeInterpreterIsFoundFromTheDaemonsDirectory) {
  Workspace ws;
  ws.write("hi.py", "import sys\nprint(sys.argv[0], 'hi')");
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path("/usr");
  const auto out = run_script(ws, "hi.py", {}, std::nullopt, "bin/python3");
  std::filesystem::current_path(saved);
  ASSERT_TRUE(out.exit) << out.error;
  EXPECT_EQ(out.exit->exit_code, 0);
  EXPECT_EQ(out.stdout_text, "hi.py hi\n");
}

TEST(ScriptHandle, InvalidBytesBecomeReplacementCharacters) {
  Workspace ws;
  auto out = run_script(ws, ws.write("bytes.py", "import os\nos.write(1, b'\\xff\\xfe')"));
  ASSERT_TRUE(out.exit);
  EXPECT_EQ(out.stdout_text, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ScriptHandle, SpawnFailureNamesScriptAndInterpreter) {
  Workspace ws;
  auto out = testing::run_async<std::string>([&]() -> net::awaitable<std::string> {
    auto started = co_await ScriptHandle::spawn("/nope/python3", ws.root, "x.py", {});
    co_return started ? std::string("started") : started.error().chain_text();
  });
  EXPECT_EQ(out, "spawn script: spawn script x.py via /nope/python3: No such file or directory");
}

// Which signal ended a script shows in what it printed and its exit code;
// the times have only lower bounds (the steps) and generous upper ones.
TEST(ScriptHandle, StopSequenceEscalates) {
  Workspace ws;
  // KeyboardInterrupt ends python by the signal itself.
  auto plain = run_script(ws, ws.write("plain.py", "import time\nprint('ready', flush=True)\ntime.sleep(30)"), {}, 300ms);
  ASSERT_TRUE(plain.exit);
  EXPECT_EQ(plain.exit->status, ScriptStatus::Aborted);
  EXPECT_LT(plain.stop_time, 10s);

  // Ends on SIGINT.
  auto polite = run_script(ws,
                           ws.write("polite.py",
                                    "import os, signal, time\n"
                                    "def on_int(*_):\n    print('INT', flush=True)\n    os._exit(5)\n"
                                    "signal.signal(signal.SIGINT, on_int)\n"
                                    "print('ready', flush=True)\ntime.sleep(30)"),
                           {}, 300ms);
  ASSERT_TRUE(polite.exit);
  EXPECT_EQ(polite.exit->exit_code, 5);
  EXPECT_EQ(polite.stdout_text, "ready\nINT\n");
  EXPECT_LT(polite.stop_time, 10s);

  // Ignores SIGINT, ends on SIGTERM after the first step.
  auto stubborn = run_script(ws,
                             ws.write("stubborn.py",
                                      "import os, signal, time\n"
                                      "def on_term(*_):\n    print('TERM', flush=True)\n    os._exit(6)\n"
                                      "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                                      "signal.signal(signal.SIGTERM, on_term)\n"
                                      "print('ready', flush=True)\ntime.sleep(30)"),
                             {}, 300ms);
  ASSERT_TRUE(stubborn.exit);
  EXPECT_EQ(stubborn.exit->exit_code, 6);
  EXPECT_EQ(stubborn.stdout_text, "ready\nTERM\n");
  EXPECT_GE(stubborn.stop_time, 1900ms);
  EXPECT_LT(stubborn.stop_time, 12s);
}

TEST(ScriptHandle, StopSequenceKillsWholeGroup) {
#ifndef __linux__
  GTEST_SKIP() << "reads /proc";
#endif
  Workspace ws;
  // Ignores SIGINT and SIGTERM, and leaves a grandchild in its group that
  // holds the output pipe open.
  auto hard = run_script(ws,
                         ws.write("hard.py",
                                  "import signal, subprocess, time\n"
                                  "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                  "p = subprocess.Popen(['sleep', '60'])\n"
                                  "open('child.pid', 'w').write(str(p.pid))\n"
                                  "print('ready', flush=True)\n"
                                  "time.sleep(60)\n"),
                         {}, 500ms);
  ASSERT_TRUE(hard.exit);
  EXPECT_GE(hard.stop_time, 3800ms);
  EXPECT_LT(hard.stop_time, 15s);
  EXPECT_EQ(hard.exit->status, ScriptStatus::Aborted);
  EXPECT_FALSE(hard.exit->exit_code);
  std::ifstream pid_file(ws.root / "child.pid");
  pid_t grandchild = 0;
  pid_file >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with its group (it may linger as a zombie of
  // init for a moment).
  bool alive = true;
  for (int i = 0; i < 50 && alive; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    alive = static_cast<bool>(stat >> pid >> comm >> state) && state != "Z";
    if (alive) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alive);
}

// Nothing of a finished script outlives it: after its exit its output gets a
// grace, then what is left of its group is stopped (SIGTERM, then SIGKILL
// once the output has had another grace), whether or not it holds the
// output, and the script is reaped.
struct LeftoverCase {
  std::string name;
  std::string child;  // the argument list of the process the script leaves
  bool holds_output;
};

TEST(ScriptHandle, FinishStopsWhatTheScriptLeftInItsGroup) {
  // Each leftover tells when it is in place (and deaf to SIGTERM where it
  // should be) before the script exits.
  const std::vector<LeftoverCase> cases = {
      {"quiet sleep", "['sh', '-c', 'touch ready; exec sleep 120'], stdout=subprocess.DEVNULL, "
                      "stderr=subprocess.DEVNULL", false},
      {"sleep holding the output", "['sh', '-c', 'touch ready; exec sleep 120']", true},
      {"holder deaf to SIGTERM", "['sh', '-c', \"trap '' TERM; touch ready; exec sleep 120\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.write("leaves.py", "import os, subprocess, time\np = subprocess.Popen(" + c.child +
                              ")\nopen('child.pid', 'w').write(str(p.pid))\n"
                              "while not os.path.exists('ready'):\n    time.sleep(0.02)\nprint('left it')\n");
    struct Seen {
      bool by_itself = false;
      std::chrono::milliseconds took{0};
      pid_t script = 0;
      bool held = false;  // unreaped after its exit
      Outcome out;
    };
    auto seen = testing::run_async<Seen>([&]() -> net::awaitable<Seen> {
      Seen s;
      auto started = co_await ScriptHandle::spawn(kPython, ws.root, "leaves.py", {});
      EXPECT_TRUE(started.has_value());
      if (!started) co_return s;
      auto handle = started->first;
      s.script = static_cast<pid_t>(handle->pid().value_or(0));
      co_await (receive(started->second, s.out, Until::Exit) || sleep_for(30s));
      s.held = ::kill(s.script, 0) == 0;
      const auto t0 = Clock::now();
      s.by_itself = co_await handle->finish(2s);
      s.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      take_available(started->second, s.out);
      co_return s;
    });
    ASSERT_TRUE(seen.out.exit);
    EXPECT_EQ(seen.out.exit->status, ScriptStatus::Ok);
    EXPECT_EQ(seen.by_itself, !c.holds_output);
    EXPECT_LT(seen.took, 60s);  // not the leftover's 120 s
    EXPECT_TRUE(seen.held);
    // Reaped once finished.
    EXPECT_TRUE(testing::eventually([&] { return ::kill(seen.script, 0) != 0; }, 10s));
    EXPECT_NE(seen.out.stdout_text.find("left it\n"), std::string::npos) << seen.out.stdout_text;
    pid_t leftover = 0;
    std::ifstream(ws.root / "child.pid") >> leftover;
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(leftover); }, 10s));
    ::kill(leftover, SIGKILL);
  }
}

// A leftover that still holds the script's output would hold the run until
// its deadline; a stop (a cancel) ends it and the output closes.
TEST(ScriptHandle, StopAfterExitEndsALeftoverHoldingTheOutput) {
  Workspace ws;
  ws.write("holds.py",
           "import subprocess\n"
           "p = subprocess.Popen(['sleep', '30'])\n"
           "open('child.pid', 'w').write(str(p.pid))\n");
  auto joined = testing::run_async<bool>([&]() -> net::awaitable<bool> {
    auto started = co_await ScriptHandle::spawn(kPython, ws.root, "holds.py", {});
    EXPECT_TRUE(started.has_value());
    if (!started) co_return false;
    auto handle = started->first;
    Outcome out;
    co_await (receive(started->second, out, Until::Ready) || sleep_for(10s));  // never ready: until the exit
    EXPECT_TRUE(out.exit);
    co_await handle->shutdown();
    co_return co_await handle->join_tasks(20s);
  });
  pid_t leftover = 0;
  std::ifstream(ws.root / "child.pid") >> leftover;
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(joined);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(leftover); }, 10s));
  ::kill(leftover, SIGKILL);
}

TEST(ScriptHandle, StopAfterExitReturnsAtOnce) {
  Workspace ws;
  auto done = run_script(ws, ws.write("quick.py", "pass"));
  ASSERT_TRUE(done.exit);
  // Stop sequence on an already reaped script.
  auto again = testing::run_async<std::chrono::milliseconds>([&]() -> net::awaitable<std::chrono::milliseconds> {
    auto started = co_await ScriptHandle::spawn(kPython, ws.root, "quick.py", {});
    EXPECT_TRUE(started.has_value());
    if (!started) co_return 0ms;
    auto handle = started->first;
    co_await handle->join_tasks(5s);
    const auto t0 = Clock::now();
    co_await handle->shutdown();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  });
  // Waiting out even the first step would take 2 s.
  EXPECT_LT(again, 2s);
}

// The handle's coroutines hold the handle: a caller may let go of it
// before it awaits them.
TEST(ScriptHandle, CoroutinesKeepTheHandleAlive) {
  Workspace ws;
  ws.write("wait.py", "import time\nprint('ready', flush=True)\ntime.sleep(30)");
  auto outcome = testing::run_async<Outcome>([&]() -> net::awaitable<Outcome> {
    Outcome out;
    auto started = co_await ScriptHandle::spawn(kPython, ws.root, "wait.py", {});
    EXPECT_TRUE(started.has_value());
    if (!started) co_return out;
    auto handle = std::move(started->first);
    auto rx = std::move(started->second);
    co_await (receive(rx, out, Until::Ready) || sleep_for(10s));
    std::weak_ptr<ScriptHandle> weak = handle;
    auto stop = handle->shutdown();
    auto join = handle->join_tasks(10s);
    handle.reset();
    EXPECT_FALSE(weak.expired());
    if (weak.expired()) co_return out;  // awaiting them now would touch freed memory
    co_await std::move(stop);
    EXPECT_TRUE(co_await std::move(join));
    co_await (receive(rx, out, Until::Closed) || sleep_for(10s));
    co_return out;
  });
  ASSERT_TRUE(outcome.exit);
  EXPECT_EQ(outcome.exit->status, ScriptStatus::Aborted);
}

TEST(ScriptHandle, DrainIsBoundedWhenAGrandchildHoldsThePipes) {
  Workspace ws;
  ws.write("leaves.py",
           "import subprocess\np = subprocess.Popen(['sleep', '120'])\nopen('child.pid', 'w').write(str(p.pid))\n"
           "print('left a child')");
  auto [joined, elapsed, text] = testing::run_async<std::tuple<bool, std::chrono::milliseconds, std::string>>(
      [&]() -> net::awaitable<std::tuple<bool, std::chrono::milliseconds, std::string>> {
        auto started = co_await ScriptHandle::spawn(kPython, ws.root, "leaves.py", {});
        EXPECT_TRUE(started.has_value());
        if (!started) co_return std::tuple<bool, std::chrono::milliseconds, std::string>{};
        auto handle = std::move(started->first);
        Outcome out;
        // From the script's exit on, only the grandchild holds the pipes.
        co_await (receive(started->second, out, Until::Exit) || sleep_for(60s));
        EXPECT_TRUE(out.exit);
        const auto t0 = Clock::now();
        const bool all = co_await handle->join_tasks(5s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        handle.reset();
        co_await (receive(started->second, out, Until::Closed) || sleep_for(5s));
        co_return std::tuple{all, ms, out.stdout_text};
      });
  pid_t leftover = 0;
  std::ifstream(ws.root / "child.pid") >> leftover;
  if (leftover > 0) ::kill(leftover, SIGKILL);
  EXPECT_FALSE(joined);
  EXPECT_LT(elapsed, 60s);  // not held by the grandchild's 120 s
  EXPECT_EQ(text, "left a child\n");
}

}  // namespace
}  // namespace moxel::scripts
