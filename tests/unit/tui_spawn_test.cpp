// Finding, starting and stopping the daemon: the pieces that need no daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "fs/lock.h"
#include "fs/token.h"
#include "support/temp_dir.h"
#include "tui/editor.h"
#include "tui/spawn.h"
#include "util/child_process.h"

namespace moxel::tui {
namespace {

using namespace std::chrono_literals;

TEST(TuiSpawn, SocketPathsAndForwardedOptions) {
  // An absolute socket path is kept as given; a relative one is joined to the workspace.
  EXPECT_EQ(spawn::resolve_sock_path("/ws", "/abs/sock"), "/abs/sock");
  EXPECT_EQ(spawn::resolve_sock_path("/ws", ".moxel/daemon/sock"), "/ws/.moxel/daemon/sock");

  TuiCliArgs args;
  // With default arguments only the subcommand and the workspace are passed.
  EXPECT_EQ(spawn::daemon_args("/ws", args), (std::vector<std::string>{"daemon", "--workspace", "/ws"}));
  args.debug = true;
  args.autonomy = "L3";
  args.base_url = "http://b";
  args.provider = "openai";
  args.model = "m";
  args.http = SocketAddr::parse("[::1]:0");
  args.python = "/usr/bin/python3";
  args.session = "2026-01-02-030405-calm-fox";
  args.no_color = true;
  // Options come out in a fixed order whatever the order of assignment; no_color is set but not
  // forwarded.
  EXPECT_EQ(spawn::daemon_args("/ws", args),
            (std::vector<std::string>{"daemon", "--workspace", "/ws", "--session", "2026-01-02-030405-calm-fox",
                                      "--python", "/usr/bin/python3", "--http", "[::1]:0", "--model", "m",
                                      "--provider", "openai", "--base-url", "http://b", "--autonomy", "L3",
                                      "--debug"}));
}

TEST(TuiSpawn, LogTail) {
  std::string log;
  // 60 lines ending in \r\n; the tail keeps the last 50 (11 to 60), drops the carriage returns and
  // has no trailing newline.
  for (int i = 1; i <= 60; ++i) log += "line " + std::to_string(i) + "\r\n";
  const auto tail = spawn::log_tail(log, 50);
  EXPECT_TRUE(tail.starts_with("line 11\nline 12\n"));
  EXPECT_TRUE(tail.ends_with("line 60"));
  // Fewer lines than the limit come back whole; empty input stays empty.
  EXPECT_EQ(spawn::log_tail("a\nb", 50), "a\nb");
  EXPECT_EQ(spawn::log_tail("", 50), "");
}

// A stand-in daemon: a child process named by the workspace's lock file.
struct FakeDaemon {
  testing::TempDir dir;
  // Shared exit handle through which the tests wait, signal and read the child's status.
  std::shared_ptr<ChildExit> exit;
  std::uint32_t pid = 0;

  // Runs the script under /bin/sh -c with stdin from the null device and output inherited;
  // release() yields the exit handle kept in exit.
  explicit FakeDaemon(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    o.env = Environment::inherited();
    o.stdin_mode = SpawnOptions::Stdin::Null;
    o.stdout_mode = SpawnOptions::Output::Inherit;
    o.stderr_mode = SpawnOptions::Output::Inherit;
    auto child = ChildProcess::spawn(o);
    EXPECT_TRUE(child.has_value());
    pid = static_cast<std::uint32_t>(child->pid());
    exit = child->release();
  }
  // Creates the workspace layout and writes a lock file naming who as the daemon pid; DaemonChild
  // consults it before signalling.
  void lock_names(std::uint32_t who) {
    const fs::WorkspacePaths paths{dir.path()};
    ASSERT_TRUE(fs::bootstrap(paths));
    ASSERT_TRUE((fs::LockFile{who, paths.daemon_dir() / "sock", "s", "t"}.write(paths)));
  }
  ~FakeDaemon() {
    // Kills a child still running so a failing test leaves no 30-second sleep behind.
    if (exit && !exit->status()) exit->signal(SIGKILL);
  }
};

// The daemon we started is reaped when it exits, so the stop returns as soon
// as it is gone instead of waiting out the grace on a zombie.
TEST(TuiSpawn, StopsItsDaemonWithoutWaitingOutTheGrace) {
  // exec makes the pid the sleep itself, so SIGINT ends it directly.
  FakeDaemon d("exec sleep 30");
  d.lock_names(d.pid);
  spawn::DaemonChild child(d.dir.path(), d.pid, d.exit);
  const auto t0 = std::chrono::steady_clock::now();
  child.shutdown(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  const auto status = d.exit->wait_blocking();
  EXPECT_TRUE(status.signaled());
  // Ended by SIGINT, the first signal shutdown sends.
  EXPECT_EQ(status.signal(), SIGINT);
  EXPECT_TRUE(child.shut_down());
}

TEST(TuiSpawn, KillsADaemonThatIgnoresSigint) {
  // The shell ignores SIGINT, so only SIGKILL after the 300 ms grace ends it.
  FakeDaemon d("trap '' INT; sleep 30 & wait; sleep 30");
  d.lock_names(d.pid);
  // Gives the shell time to install the trap; a SIGINT arriving before that would end it with
  // SIGINT instead.
  std::this_thread::sleep_for(100ms);  // the trap is set
  spawn::DaemonChild child(d.dir.path(), d.pid, d.exit);
  child.shutdown(300ms);
  const auto status = d.exit->wait_blocking();
  EXPECT_TRUE(status.signaled());
  EXPECT_EQ(status.signal(), SIGKILL);
}

TEST(TuiSpawn, LeavesADaemonTheLockNoLongerNames) {
  FakeDaemon d("exec sleep 30");
  // The lock names a pid a million higher, so DaemonChild does not treat this process as its
  // daemon and sends no signal.
  d.lock_names(d.pid + 1000000);
  {
    spawn::DaemonChild child(d.dir.path(), d.pid, d.exit);
    child.shutdown(2s);
  }  // nor does the drop after it
  std::this_thread::sleep_for(200ms);
  // No status after 200 ms: the child still runs; the FakeDaemon destructor kills it.
  EXPECT_FALSE(d.exit->status().has_value());
}

TEST(TuiSpawn, NoSpawnWithoutALockIsRefused) {
  testing::TempDir dir;
  TuiCliArgs args;
  args.no_spawn = true;
  auto r = spawn::resolve_or_spawn(dir.path(), args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no moxel daemon found in " + dir.path().string() +
                                     " — start one with `moxel daemon`, or drop --no-spawn");
  args.addr = SocketAddr::parse("127.0.0.1:9");
  // With --addr the lock is not even read.
  auto tcp = spawn::resolve_or_spawn(dir.path(), args);
  ASSERT_TRUE(tcp.has_value());
  EXPECT_TRUE(std::holds_alternative<spawn::TcpEndpoint>(tcp->endpoint));
  EXPECT_FALSE(tcp->child.has_value());
}

TEST(TuiSpawn, AddrTakesTheTokenFromTheEnvironmentElseTheWorkspace) {
  testing::TempDir dir;
  const fs::WorkspacePaths paths{dir.path()};
  TuiCliArgs args;
  args.addr = SocketAddr::parse("127.0.0.1:9");
  // Resolves with --addr and returns the TCP token, or "?" when resolving fails.
  const auto token_of = [&]() -> std::string {
    auto r = spawn::resolve_or_spawn(dir.path(), args);
    EXPECT_TRUE(r.has_value()) << r.error().chain_text();
    return r ? std::get<spawn::TcpEndpoint>(r->endpoint).token : "?";
  };
  ::unsetenv("MOXEL_TOKEN");
  // No environment variable and no token file: the token is empty.
  EXPECT_EQ(token_of(), "");
  ASSERT_TRUE(fs::bootstrap(paths));
  ASSERT_TRUE(fs::write_access_token(paths, "from-the-file"));
  EXPECT_EQ(token_of(), "from-the-file");
  ::setenv("MOXEL_TOKEN", "from-the-env", 1);
  // The environment variable wins over the file.
  EXPECT_EQ(token_of(), "from-the-env");
  // Set but empty counts as not set.
  ::setenv("MOXEL_TOKEN", "", 1);
  EXPECT_EQ(token_of(), "from-the-file");
  ::unsetenv("MOXEL_TOKEN");
}

TEST(TuiEditor, CommandWordsAndStatusWording) {
  // Words after the command are kept and the file path is appended; an empty command falls back to
  // vi, and surrounding blanks are dropped.
  EXPECT_EQ(editor::editor_argv("code --wait", "/t/p.md"), (std::vector<std::string>{"code", "--wait", "/t/p.md"}));
  EXPECT_EQ(editor::editor_argv("", "/t/p.md"), (std::vector<std::string>{"vi", "/t/p.md"}));
  EXPECT_EQ(editor::editor_argv("  nano  ", "/t/p.md"), (std::vector<std::string>{"nano", "/t/p.md"}));

  // The command is split at white space only: scripts stand in for editors.
  testing::TempDir dir;
  const auto exits = dir.write("exits.sh", "exit 3\n");
  const auto killed = dir.write("killed.sh", "kill -9 $$\n");
  auto ran = editor::run_editor("/bin/sh " + exits.string(), "/dev/null");
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(editor::describe_status(*ran), "exit status: 3");
  ran = editor::run_editor("/bin/sh " + killed.string(), "/dev/null");
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(editor::describe_status(*ran), "signal: 9");
  // A program that cannot be started yields no status at all.
  EXPECT_FALSE(editor::run_editor("/nonexistent/editor", "/dev/null").has_value());
}

TEST(TuiEditor, PlanFileIsPrivateAndNew) {
  auto path = editor::create_plan_file("# Plan\n");
  ASSERT_TRUE(path.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the owner may read and write the plan file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(path->filename().string().starts_with("moxel-plan-"));
  EXPECT_EQ(path->extension(), ".md");
  // create_plan_file leaves the file behind, so the test removes it.
  std::filesystem::remove(*path);
}

}  // namespace
}  // namespace moxel::tui
