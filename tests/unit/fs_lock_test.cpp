/*
 * Tests how the daemon's lock record is serialized, read, written, acquired and released, each in
 * a workspace bootstrapped under a fresh temporary directory. acquire is expected to refuse while
 * the recorded pid is alive, to replace a record whose pid is dead or out of range, and to clear
 * only the workspace's own socket path before returning it. Several tests plant sockets, files,
 * FIFOs, directories and symbolic or hard links where the code will write, then check that
 * whatever those links point at is unchanged. Forked children provide a pid that no process holds,
 * a second user for the liveness probe, and racing acquirers of which one must win.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "fs/lock.h"
#include "support/temp_dir.h"

namespace moxel::fs {
namespace {

using moxel::testing::slurp;
using moxel::testing::TempDir;

// Binds an AF_UNIX stream socket at p and closes it, which leaves a socket node on disk that later
// code finds in the way. strncpy copies at most one byte less than sun_path, so the zero-filled
// address stays terminated.
void make_socket(const std::filesystem::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  // A failed ASSERT here returns only from this helper, and the path is streamed into the message
  // to show which socket could not be made.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
  ::close(fd);
}

// A pid that no process has: a child that has been reaped.
std::uint32_t dead_pid() {
  // The child exits at once. After waitpid reaps it, its pid belongs to no process, unless the
  // system hands the number out again in the meantime.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// Fixture whose SetUp bootstraps the workspace under ws, so each test starts with the daemon
// directory present and no record. dir is declared before paths, so it is built first and paths
// can use its path during member initialisation.
class Lock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bootstrap(paths).has_value()); }
  TempDir dir;
  WorkspacePaths paths{dir.path() / "ws"};
  std::filesystem::path lock_path() const { return LockFile::path(paths); }
  // Writes a record with the fixed session id old-session, which later checks use to tell whether
  // acquire replaced the record or left it alone.
  void write_record(std::uint32_t pid, const std::filesystem::path& sock) {
    ASSERT_TRUE((LockFile{pid, sock, "old-session", "2026-01-01T00:00:00Z"}.write(paths)).has_value());
  }
};

// The expected text is two-space-indented JSON with the fields in the order pid, sock, session_id,
// started_at and no trailing line feed.
TEST_F(Lock, SerializedBytesAreIndentedWithoutFinalLineFeed) {
  const LockFile rec{4321, "ws/.moxel/daemon/sock", "2026-01-02-030405-calm-fox", "2026-01-02T03:04:05.5Z"};
  EXPECT_EQ(*rec.serialize(),
            "{\n  \"pid\": 4321,\n  \"sock\": \"ws/.moxel/daemon/sock\",\n  \"session_id\": "
            "\"2026-01-02-030405-calm-fox\",\n  \"started_at\": \"2026-01-02T03:04:05.5Z\"\n}");
  // A path holding the single byte 0xff is not valid UTF-8. serialize therefore fails, and its
  // chain is the context serialize lock followed by the cause.
  const LockFile bad{1, std::filesystem::path(std::string("\xff")), "s", "t"};
  auto r = bad.serialize();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"serialize lock", "path contains invalid UTF-8 characters"}));
}

// With no record present, acquire writes one for this process and returns the workspace socket
// path. The socket planted there beforehand must be gone, so that the daemon's own bind can
// succeed.
TEST_F(Lock, AcquireWithoutLockWritesRecordAndClearsOwnSocket) {
  make_socket(LockFile::sock_path(paths));
  auto sock = acquire(paths, "2026-01-02-030405-calm-fox");
  ASSERT_TRUE(sock.has_value()) << sock.error().chain_text();
  EXPECT_EQ(*sock, LockFile::sock_path(paths));
  EXPECT_FALSE(std::filesystem::exists(*sock));
  auto rec = LockFile::read(paths);
  // read returns an expected holding an optional: the outer part fails on read or parse errors,
  // and the inner one is empty when there is no lock.
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_EQ((*rec)->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*rec)->sock, *sock);
  EXPECT_EQ((*rec)->session_id, "2026-01-02-030405-calm-fox");
  // Only the UTC Z suffix is checked, because the value depends on the clock.
  EXPECT_TRUE((*rec)->started_at.ends_with("Z"));
  EXPECT_FALSE(slurp(lock_path()).ends_with("\n"));
  // The temporary name is lock.tmp. followed by the writer's pid in the daemon directory. None
  // should remain once acquire returns.
  EXPECT_FALSE(std::filesystem::exists(paths.daemon_dir() / ("lock.tmp." + std::to_string(::getpid()))));
}

// The record names this test process, which is alive, so acquire must fail with a single-entry
// chain naming the pid and socket, and leave both the record bytes and the socket untouched.
TEST_F(Lock, LiveDaemonRefusesAndTouchesNothing) {
  make_socket(LockFile::sock_path(paths));
  write_record(static_cast<std::uint32_t>(::getpid()), LockFile::sock_path(paths));
  const std::string before = slurp(lock_path());
  auto r = acquire(paths, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{fmt::format("daemon already running (pid {}, sock {})",
                                                                     ::getpid(), LockFile::sock_path(paths).string())});
  EXPECT_EQ(slurp(lock_path()), before);
  EXPECT_TRUE(std::filesystem::exists(LockFile::sock_path(paths)));
}

TEST_F(Lock, StaleLockIsReplacedButForeignSocketsSurvive) {
  const auto foreign = dir.path() / "elsewhere.sock";
  make_socket(foreign);
  // Dead pids: a reaped child, 0, and one too big for pid_t (which kill
  // would read as "every process").
  for (std::uint32_t pid : {dead_pid(), 0u, 4294967295u}) {
    // Each round points the old record at a socket outside the workspace. acquire replaces the
    // record with session fresh but deletes only its own socket path, never the one named in the
    // record.
    write_record(pid, foreign);
    auto r = acquire(paths, "fresh");
    ASSERT_TRUE(r.has_value()) << pid << ": " << r.error().chain_text();
    EXPECT_EQ((*LockFile::read(paths))->session_id, "fresh");
    EXPECT_TRUE(std::filesystem::exists(foreign));
  }
  // kill with pid 0 would address the caller's own process group, which exists, so the test
  // requires process_alive to report 0 as dead rather than pass it through.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(4294967295u));
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
}

// Whatever is left at the workspace's own socket path, short of a
// directory, would make the bind fail: it is cleared, and a link is removed
// without touching what it points at.
TEST_F(Lock, OwnSocketPathIsClearedOfAnyNonDirectory) {
  const auto sock = LockFile::sock_path(paths);
  const auto outside = dir.path() / "outside.txt";
  // Each case plants one kind of node at the socket path and says whether acquire should clear it.
  // Of the listed cases, only the directory is expected to stay.
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool cleared;
  } cases[] = {
      {"socket", [&] { make_socket(sock); }, true},
      {"regular file", [&] { std::ofstream(sock) << "x"; }, true},
      {"link to a file outside", [&] { std::filesystem::create_symlink(outside, sock); }, true},
      {"dangling link", [&] { std::filesystem::create_symlink(dir.path() / "nowhere", sock); }, true},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(sock.c_str(), 0600), 0); }, true},
      {"directory", [&] { std::filesystem::create_directory(sock); }, false},
  };
  for (const auto& c : cases) {
    // outside.txt is rewritten each round so that the link case has a target that reads keep.
    std::ofstream(outside) << "keep";
    c.plant();
    auto r = acquire(paths, "s");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain_text();
    if (c.cleared) {
      struct stat st {};
      // lstat does not follow links, so a symbolic link left at the path would still be found even
      // though its target exists.
      EXPECT_NE(::lstat(sock.c_str(), &st), 0) << c.name;
      make_socket(sock);  // the bind that follows succeeds
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(sock)) << c.name;
    }
    // outside.txt still reads keep, so the link itself was unlinked rather than followed and
    // truncated.
    EXPECT_EQ(slurp(outside), "keep") << c.name;
    // remove_all also takes out the directory case. The record acquire wrote names this live
    // process, so it is removed, or the next round's acquire would refuse.
    std::filesystem::remove_all(sock);
    ASSERT_TRUE(LockFile::remove(paths).has_value());
  }
}

// The temporary record is made fresh: a link planted under its name is
// replaced, never written through.
TEST_F(Lock, PlantedTemporaryLinksAreNotWrittenThrough) {
  // The temporary name is predictable from the pid, which lets the test occupy it before the
  // write.
  const auto tmp = paths.daemon_dir() / ("lock.tmp." + std::to_string(::getpid()));
  const auto victim = dir.path() / "victim.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { std::filesystem::create_symlink(victim, tmp); }},
      {"hard link", [&] { std::filesystem::create_hard_link(victim, tmp); }},
  };
  // Each link kind is planted twice: once before acquire and once before a direct LockFile::write.
  // Both times the victim must still read precious and the record must carry the new session id.
  for (const auto& c : cases) {
    std::ofstream(victim) << "precious";
    c.plant();
    auto r = acquire(paths, "s");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain_text();
    // A hard link shares the victim's inode, so opening the temporary name with truncation would
    // have changed precious. Unchanged contents show that a new file was made under that name.
    EXPECT_EQ(slurp(victim), "precious") << c.name;
    EXPECT_EQ((*LockFile::read(paths))->session_id, "s") << c.name;
    ASSERT_TRUE(LockFile::remove(paths).has_value());

    c.plant();
    const LockFile record{static_cast<std::uint32_t>(::getpid()), "k", "w", "t"};
    ASSERT_TRUE(record.write(paths).has_value()) << c.name;
    EXPECT_EQ(slurp(victim), "precious") << c.name;
    EXPECT_EQ((*LockFile::read(paths))->session_id, "w") << c.name;
    // Cleared so that the next round's acquire does not meet a record naming this live process.
    ASSERT_TRUE(LockFile::remove(paths).has_value());
  }
}

// A link at the lock path that leads nowhere is no lock.
TEST_F(Lock, DanglingLockLinkCountsAsNoLock) {
  // The link targets a name in the daemon directory that does not exist.
  std::filesystem::create_symlink(paths.daemon_dir() / "gone", lock_path());
  EXPECT_FALSE(LockFile::read(paths)->has_value());
  auto r = acquire(paths, "s");
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  // acquire puts a regular record in place of the link instead of writing through it, so the
  // link's target is still not created.
  EXPECT_FALSE(std::filesystem::is_symlink(lock_path()));
  EXPECT_EQ((*LockFile::read(paths))->session_id, "s");
  EXPECT_FALSE(std::filesystem::exists(paths.daemon_dir() / "gone"));
}

// A process that may not be signalled is alive all the same: a daemon of
// another user is never taken over.
TEST_F(Lock, ProcessThatMayNotBeSignalledIsAlive) {
  // Without root, pid 1 stands in for another user's process if kill(1, 0) fails with EPERM; in
  // any other case the test is skipped.
  if (::geteuid() != 0) {
    if (::kill(1, 0) == 0 || errno != EPERM) GTEST_SKIP() << "no process of another user to probe";
    EXPECT_TRUE(process_alive(1));
    return;
  }
  // As root: a child that becomes another user probes this process.
  write_record(static_cast<std::uint32_t>(::getpid()), LockFile::sock_path(paths));
  // The daemon's files are private; opened up here (as an older daemon left
  // them) so that the other user gets as far as the liveness probe.
  const auto others = std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
  for (const auto& p : {dir.path(), paths.moxel_dir(), paths.daemon_dir(), LockFile::path(paths)}) {
    std::filesystem::permissions(p, others, std::filesystem::perm_options::add);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // The gid is changed before the uid, because once the uid is 65534 the process may no longer
    // change its group. If either call fails, the child exits with 2, which the parent's check
    // then reports.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const auto parent = static_cast<std::uint32_t>(::getppid());
    auto r = acquire(paths, "intruder");
    // The child exits 0 only if it sees the parent as alive and acquire refused with the
    // already-running message.
    const bool refused = !r && r.error().message().starts_with("daemon already running");
    ::_exit(process_alive(parent) && refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The record still carries write_record's session id, so the other user changed nothing.
  EXPECT_EQ((*LockFile::read(paths))->session_id, "old-session");
}

// read accepts an object whose fields come in any order and have an unknown extra field next to
// them. It also accepts a four-element array that starts with the pid.
TEST_F(Lock, ReadRules) {
  EXPECT_FALSE(LockFile::read(paths)->has_value());
  std::ofstream(lock_path()) << R"({"note":"x","started_at":"t","session_id":"s","sock":"k","pid":7})";
  auto rec = LockFile::read(paths);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)->pid, 7u);
  std::ofstream(lock_path()) << R"([8,"k","s","t"])";
  EXPECT_EQ((*LockFile::read(paths))->pid, 8u);

  // An object without pid is a parse error. Its top message names the lock path, and its second
  // chain entry names the missing field.
  std::ofstream(lock_path()) << "{}";
  auto bad = LockFile::read(paths);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse " + lock_path().string());
  EXPECT_TRUE(bad.error().chain()[1].starts_with("missing field `pid`")) << bad.error().chain()[1];
  // acquire passes the parse error up rather than treating the unreadable record as stale and
  // overwriting it.
  auto r = acquire(paths, "s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "parse " + lock_path().string());
}

TEST_F(Lock, RemoveAndRelease) {
  // remove succeeds when there is no record at all.
  EXPECT_TRUE(LockFile::remove(paths).has_value());
  write_record(dead_pid(), "x");
  // release succeeds but keeps a record that names another pid, here a dead one. It deletes only
  // the record acquire wrote for this process.
  EXPECT_TRUE(release(paths).has_value());
  EXPECT_TRUE(std::filesystem::exists(lock_path()));  // not ours: left alone
  EXPECT_TRUE(LockFile::remove(paths).has_value());
  // A second remove after the record is gone still succeeds.
  EXPECT_TRUE(LockFile::remove(paths).has_value());
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  ASSERT_TRUE(acquire(paths, "s").has_value());
  EXPECT_TRUE(release(paths).has_value());
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

// Eight forked children block on go until the parent writes eight start bytes, then race acquire.
// Each reports W or L on results and then blocks on hold. The winner stays alive meanwhile, so
// later acquirers see a live owner rather than a stale record.
TEST_F(Lock, SimultaneousAcquirersHaveOneWinner) {
  constexpr int kProcs = 8;
  // go: one start byte per child; hold: closed by the parent once every
  // child has tried, so that the winner stays alive until then.
  int go[2], hold[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t child = ::fork();
    // Each child closes the ends it does not use. If the children kept write ends of hold, closing
    // the parent's end would never give them end of file, and they would block forever.
    if (child == 0) {
      ::close(go[1]);
      ::close(hold[1]);
      ::close(results[0]);
      char c;
      (void)!::read(go[0], &c, 1);  // start together
      // Each child uses its own session id, so the record left behind identifies the winner.
      const char won = acquire(paths, "s" + std::to_string(i)).has_value() ? 'W' : 'L';
      (void)!::write(results[1], &won, 1);
      (void)!::read(hold[0], &c, 1);  // stay alive until every child has tried
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(hold[0]);
  ::close(results[1]);
  const std::string start(kProcs, 'g');
  // One byte per child. Each child reads exactly one before it acquires.
  ASSERT_EQ(::write(go[1], start.data(), start.size()), kProcs);
  std::string outcomes;
  // The loop also ends if every write end of results closes early. A child that died before
  // reporting then shows up in the size check.
  char c;
  while (outcomes.size() < kProcs && ::read(results[0], &c, 1) == 1) outcomes += c;
  ::close(go[1]);
  ::close(hold[1]);  // lets the children exit
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  // Eight outcomes with exactly one W: the other seven saw the winner's record and refused.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'W'), 1) << outcomes;
  EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kProcs));
}

}  // namespace
}  // namespace moxel::fs
