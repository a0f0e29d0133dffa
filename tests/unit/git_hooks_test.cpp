/*
 * Tests run_once and has_config with a scripted fake pre-commit put first on PATH, steered by a
 * mode file in each test's workspace. The fake binary and the PATH override last for the whole
 * suite, while each test gets a fresh workspace. The tests cover Skipped without a config, Passed,
 * Failed and Modified by exit code and stream, and stopping on request. The two cases where the
 * tool cannot be used run in child processes, because the probe result is kept per process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "git/hooks.h"

namespace moxel::git::hooks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using moxel::testing::ScopedEnv;
using moxel::testing::slurp;
using moxel::testing::TempDir;
using Kind = HookOutcome::Kind;

// A fake `pre-commit` first on PATH; it records its arguments and working
// directory and behaves as the workspace's `.fake-mode` file says.
class Hooks : public ::testing::Test {
 protected:
  // Runs once per suite: it writes the script, makes it executable and puts its directory first on
  // PATH. The script writes .fake-args and .fake-cwd relative to its working directory, so they
  // land in the workspace only if run_once starts it there.
  static void SetUpTestSuite() {
    bin_ = new TempDir;
    std::ofstream(bin_->path() / "pre-commit") << R"sh(#!/bin/sh
echo "$*" > .fake-args
pwd > .fake-cwd
case "$(cat .fake-mode)" in
  pass) exit 0 ;;
  pass-noisy) echo "files were modified by this hook"; exit 0 ;;
  fail) echo "lint failed"; echo "E1 bad" >&2; exit 1 ;;
  modified) echo "hook would have made changes" >&2; exit 1 ;;
  signal) kill -9 $$ ;;
  hang) sleep 300 & echo "$$ $!" > .fake-pids; wait ;;
esac
)sh";
    ::chmod((bin_->path() / "pre-commit").c_str(), 0755);
    // If PATH is unset, the fallback /usr/bin:/bin still lets the script resolve cat, sleep and
    // kill.
    const char* path = ::getenv("PATH");
    env_ = new ScopedEnv;
    env_->set("PATH", bin_->path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // env_ is deleted first, so PATH is restored before the directory it named is removed.
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    delete bin_;
    bin_ = nullptr;
  }
  // Writes the mode, then runs once. A failed Result is reported with its chain text and turned
  // into a default HookOutcome, so the test can keep checking.
  HookOutcome run(const char* mode) {
    std::ofstream(ws_ / ".fake-mode") << mode;
    auto r = run_once(ws_.path());
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
    return r ? *r : HookOutcome{};
  }

  static ScopedEnv* env_;
  static TempDir* bin_;
  TempDir ws_;
};
ScopedEnv* Hooks::env_ = nullptr;
TempDir* Hooks::bin_ = nullptr;

TEST_F(Hooks, SkippedWithoutConfig) {
  EXPECT_FALSE(has_config(ws_.path()));
  EXPECT_EQ(run("fail").kind, Kind::Skipped);
  // No .fake-args file means the fake never ran: without a config file, run_once skips without
  // starting pre-commit.
  EXPECT_FALSE(stdfs::exists(ws_ / ".fake-args"));
}

TEST_F(Hooks, OutcomesByExitAndOutput) {
  // The .yml name counts as a config, as does the .yaml used by the other tests.
  ws_.write(".pre-commit-config.yml", "repos: []\n");
  EXPECT_TRUE(has_config(ws_.path()));

  EXPECT_EQ(run("pass").kind, Kind::Passed);
  // Pins the exact arguments passed to pre-commit and checks that it runs in the workspace.
  EXPECT_EQ(slurp(ws_ / ".fake-args"), "run --hook-stage commit --all-files\n");
  EXPECT_EQ(slurp(ws_ / ".fake-cwd"), ws_.path().string() + "\n");
  // Exit 0 is Passed even when stdout says files were modified.
  EXPECT_EQ(run("pass-noisy").kind, Kind::Passed);

  const HookOutcome failed = run("fail");
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.out, "lint failed\n");
  EXPECT_EQ(failed.err, "E1 bad\n");

  // This and "fail" both exit 1, so Modified is told apart from Failed by what the hook wrote to
  // stderr.
  const HookOutcome modified = run("modified");
  EXPECT_EQ(modified.kind, Kind::Modified);
  EXPECT_EQ(modified.out, "");
  EXPECT_EQ(modified.err, "hook would have made changes\n");

  // A hook killed by a signal has no exit code, and it still yields Failed rather than an error.
  EXPECT_EQ(run("signal").kind, Kind::Failed);
}

// A hook that never ends is stopped, with everything in its group, when
// the caller asks.
TEST_F(Hooks, HookThatNeverEndsStopsWithItsGroupOnRequest) {
  ws_.write(".pre-commit-config.yaml", "repos: []\n");
  std::ofstream(ws_ / ".fake-mode") << "hang";
  std::stop_source stop;
  std::optional<Result<HookOutcome>> result;
  // result is written on the runner thread and read only after join.
  std::thread runner([&] { result = run_once(ws_.path(), stop.get_token()); });
  // Waits until the script has recorded its own pid and the backgrounded sleep's pid, so the stop
  // arrives while both are alive.
  const bool running = moxel::testing::eventually([&] { return !slurp(ws_ / ".fake-pids").empty(); }, 10s);
  stop.request_stop();
  runner.join();
  EXPECT_TRUE(running);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // A stop yields an error rather than an outcome.
  EXPECT_EQ(result->error().message(), "pre-commit stopped");
  std::istringstream pids(slurp(ws_ / ".fake-pids"));
  // The shell and its sleep child must both die, which shows the whole process group is ended, not
  // only the direct child.
  for (pid_t pid; pids >> pid;) {
    EXPECT_TRUE(moxel::testing::eventually([&] { return !moxel::testing::process_alive(pid); }, 5s)) << pid;
  }
}

// With a configuration but no `pre-commit` on PATH, every run is skipped.
int run_without_the_tool() {
  TempDir ws, empty_bin;
  ws.write(".pre-commit-config.yaml", "repos: []\n");
  // Only which is on PATH, so looking up pre-commit finds nothing.
  stdfs::create_symlink("/usr/bin/which", empty_bin / "which");
  ScopedEnv env;
  env.set("PATH", empty_bin.path().string());
  auto first = run_once(ws.path());
  auto second = run_once(ws.path());
  // Both calls must be Skipped, so the kept probe answer gives the same result on reuse.
  return first && second && first->kind == Kind::Skipped && second->kind == Kind::Skipped ? 0 : 1;
}

// A `pre-commit` that is found but cannot be started is the one error.
int run_with_a_broken_tool() {
  TempDir ws, bin;
  ws.write(".pre-commit-config.yaml", "repos: []\n");
  stdfs::create_symlink("/usr/bin/which", bin / "which");
  // The script is found and executable, but its interpreter does not exist, so starting it fails.
  bin.write("pre-commit", "#!/nonexistent/interpreter\n");
  ::chmod((bin / "pre-commit").c_str(), 0755);
  ScopedEnv env;
  env.set("PATH", bin.path().string());
  auto r = run_once(ws.path());
  return !r && r.error().message() == "spawn pre-commit" ? 0 : 1;
}

// The probe's answer is kept for the process, so these run in fresh ones.
TEST(HooksDeathTest, ConfigWithoutTheToolIsSkipped) {
  // The threadsafe style re-runs the test binary for the child, giving it a probe that has not yet
  // been answered. std::exit turns the helper's 0 or 1 into the exit code EXPECT_EXIT checks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(run_without_the_tool()), ::testing::ExitedWithCode(0), "");
}

TEST(HooksDeathTest, ToolThatCannotStartIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(run_with_a_broken_tool()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace moxel::git::hooks
