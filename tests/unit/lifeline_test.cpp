// The kernel, a script and what they started end with the process that owns
// them, however it ends. Each case runs in a helper process (gtest starts it
// by running the test again) that starts the child, lets it start `sleep
// 300`, writes the child's group id and kills itself with SIGKILL.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel/handle.h"
#include "scripts/handle.h"
#include "support/processes.h"
#include "util/task.h"

namespace moxel {
namespace {

namespace net = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

const stdfs::path kPython = "/usr/bin/python3";

// The directory the test and its helper share, named after the test's
// process (the helper's parent).
stdfs::path shared_dir(pid_t test_process) {
  return stdfs::temp_directory_path() / ("moxel-lifeline-" + std::to_string(test_process));
}

void hand_over_and_die(const stdfs::path& dir, pid_t pgid) {
  std::ofstream(dir / "pgid.tmp") << pgid;
  stdfs::rename(dir / "pgid.tmp", dir / "pgid");
  ::kill(::getpid(), SIGKILL);
}

// Runs `body` on a strand of a small pool; only returns when the body failed.
void run_helper(std::function<net::awaitable<void>(stdfs::path)> body) {
  const auto dir = shared_dir(::getppid());
  net::io_context ctx;
  auto future = net::co_spawn(net::make_strand(ctx), body(dir), net::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { ctx.run(); });
  future.wait_for(30s);
  ::_exit(3);
}

// Runs the cell and dies once it printed "ready" (or, with `until_done`,
// once it has finished).
void own_a_kernel_and_die(const std::string& code, bool until_done) {
  run_helper([=](stdfs::path dir) -> net::awaitable<void> {
    auto started = co_await kernel::KernelHandle::start_in(dir, kPython);
    if (!started) co_return;
    auto kernel = *started;
    auto rx = kernel->subscribe();
    kernel::KernelCommand run = kernel::command::Run{"c1", code};
    if (!co_await kernel->send_kernel_command(std::move(run))) co_return;
    for (;;) {
      auto got = co_await rx.recv();
      if (got.index() == 2) co_return;
      if (got.index() != 0) continue;
      const auto& e = std::get<0>(got);
      const auto* out = std::get_if<kernel::envelope::Stdout>(&e);
      const bool ready = out && out->data == "ready\n";
      const bool done = std::holds_alternative<kernel::envelope::Done>(e);
      if (until_done ? done : ready) hand_over_and_die(dir, static_cast<pid_t>(kernel->pid()));
    }
  });
}

void own_a_script_and_die(const std::string& code) {
  run_helper([=](stdfs::path dir) -> net::awaitable<void> {
    std::ofstream(dir / "s.py") << code;
    auto started = co_await scripts::ScriptHandle::spawn(kPython, dir, "s.py", {});
    if (!started) co_return;
    auto handle = started->first;
    auto& rx = started->second;
    std::string text;
    while (text.find("ready\n") == std::string::npos) {
      auto got = co_await rx.recv();
      if (got.index() != 0) co_return;
      if (const auto* out = std::get_if<scripts::script_envelope::Stdout>(&std::get<0>(got))) text += out->chunk;
    }
    hand_over_and_die(dir, static_cast<pid_t>(*handle->pid()));
  });
}

class LifelineDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = shared_dir(::getpid());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // After the helper died: every process of the child's group ends soon.
  void expect_group_ends() {
    pid_t pgid = 0;
    std::ifstream(dir_ / "pgid") >> pgid;
    ASSERT_GT(pgid, 0) << "the helper did not get as far as its child";
    EXPECT_TRUE(testing::eventually([&] { return !testing::group_alive(pgid); }, 2s));
    ::killpg(pgid, SIGKILL);  // whatever the test found, leave nothing behind
  }

  stdfs::path dir_;
};

constexpr const char* kStartsSleep = "import subprocess\nsubprocess.Popen(['sleep', '300'])\n";

TEST_F(LifelineDeathTest, KernelInTheMiddleOfACell) {
  const std::string code = std::string(kStartsSleep) + "import time\nprint('ready', flush=True)\ntime.sleep(300)";
  EXPECT_EXIT(own_a_kernel_and_die(code, false), ::testing::KilledBySignal(SIGKILL), "");
  expect_group_ends();
}

// A cell in native code that never lets another thread of the kernel run.
TEST_F(LifelineDeathTest, KernelBusyInNativeCode) {
  const std::string code = std::string(kStartsSleep) + "print('ready', flush=True)\nsum(range(10 ** 12))";
  EXPECT_EXIT(own_a_kernel_and_die(code, false), ::testing::KilledBySignal(SIGKILL), "");
  expect_group_ends();
}

TEST_F(LifelineDeathTest, IdleKernelWithAChildOfACell) {
  EXPECT_EXIT(own_a_kernel_and_die(kStartsSleep, true), ::testing::KilledBySignal(SIGKILL), "");
  expect_group_ends();
}

TEST_F(LifelineDeathTest, RunningScriptAndItsChild) {
  const std::string code = std::string(kStartsSleep) + "import time\nprint('ready', flush=True)\ntime.sleep(300)";
  EXPECT_EXIT(own_a_script_and_die(code), ::testing::KilledBySignal(SIGKILL), "");
  expect_group_ends();
}

}  // namespace
}  // namespace moxel
