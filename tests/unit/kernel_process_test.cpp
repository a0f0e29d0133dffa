// Finding the interpreter, the PYTHONPATH for the workspace, and the start
// errors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kernel/process.h"
#include "kernel/python_env.h"
#include "support/temp_dir.h"

namespace moxel::kernel::process {
namespace {

namespace stdfs = std::filesystem;

// Dirs keeps a temporary directory and its root path. root must stay declared after tmp, because
// it is initialised from it. file() creates any missing parent directories, writes a one-line
// shell script and sets its permissions, which default to owner read, write and execute.
struct Dirs {
  testing::TempDir tmp;
  stdfs::path root = tmp.path();
  stdfs::path file(const std::string& rel, stdfs::perms perms = stdfs::perms::owner_all) const {
    const stdfs::path p = root / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    stdfs::permissions(p, perms);
    return p;
  }
};

// Directory a holds only python and the later directory b holds python3. Getting b's file back
// shows that find_python_in searches the whole path for python3 before it falls back to python.
TEST(KernelProcessFindPython, Python3AnywhereOnPathBeatsPythonEarlier) {
  Dirs d;
  d.file("a/python");
  const auto py3 = d.file("b/python3");
  const std::string path = (d.root / "a").string() + ":" + (d.root / "b").string();
  EXPECT_EQ(find_python_in(path).value(), py3);
}

// Each earlier python3 fails in a different way: a readable file without execute permission, a
// directory, and a symlink to a missing target. The match is a symlink to an executable, and the
// path returned is the link, not its target.
TEST(KernelProcessFindPython, SkipsWhatCannotRun) {
  Dirs d;
  d.file("noexec/python3", stdfs::perms::owner_read);
  stdfs::create_directories(d.root / "dir/python3");
  stdfs::create_directories(d.root / "dangling");
  stdfs::create_symlink(d.root / "nowhere", d.root / "dangling/python3");
  const auto target = d.file("real/bin/py");
  stdfs::create_directories(d.root / "link");
  stdfs::create_symlink(target, d.root / "link/python3");
  std::string path;
  for (const char* dir : {"noexec", "dir", "dangling", "link"}) path += (d.root / dir).string() + ":";
  // This drops the trailing colon; left in place, it would add an empty entry, which stands for
  // the working directory.
  path.pop_back();
  EXPECT_EQ(find_python_in(path).value(), d.root / "link/python3");
}

TEST(KernelProcessFindPython, EmptyEntryIsTheWorkingDirectoryAndNothingFoundIsAnError) {
  Dirs d;
  const auto cwd = stdfs::current_path();
  stdfs::current_path(d.root);
  d.file("python");
  // The empty entry between the two colons is the working directory, so the relative path "python"
  // is found there and returned as it stands.
  auto found = find_python_in("/nonexistent::/also-not");
  // The working directory is restored before any assertion, so a failure cannot leave it changed
  // for later tests.
  stdfs::current_path(cwd);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, stdfs::path("python"));

  // With no path value, the lookup fails. The error's chain holds only its own message, with no
  // cause.
  auto unset = find_python_in(std::nullopt);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "no python interpreter found (tried python3, python). Set --python to override.");
  EXPECT_EQ(unset.error().to_error().chain_text(), unset.error().message());
  EXPECT_FALSE(find_python_in((d.root / "empty").string()));
}

TEST(PythonPathEnv, WorkspaceSrcFirst) {
  EXPECT_EQ(python_path_env("/w", std::nullopt), "/w/src");
  EXPECT_EQ(python_path_env("/w", "a:b"), "/w/src:a:b");
  EXPECT_EQ(python_path_env("/w", ""), "/w/src:");
  // A workspace path that contains a colon cannot be a single entry, so no value is produced. An
  // empty existing value keeps its trailing colon.
  EXPECT_EQ(python_path_env("/w:x", std::nullopt), std::nullopt);
}

TEST(KernelStartError, Messages) {
  // The spawn error has two chain entries: the message with the program and the errno text, then
  // the errno text alone as its cause.
  EXPECT_EQ(KernelStartError::spawn("/nope", ENOENT).to_error().chain(),
            (std::vector<std::string>{"failed to spawn /nope: No such file or directory", "No such file or directory"}));
  EXPECT_EQ(KernelStartError::pipe(EMFILE).message(), "failed to create kernel protocol pipe: Too many open files");
}

TEST(KernelSpawn, ChildSeesProtocolDescriptorAndEnvironment) {
  Dirs d;
  const auto fake = d.root / "python3";
  // The fake interpreter writes the descriptor number, workspace root, PYTHONPATH, unbuffered flag
  // and its working directory to descriptor 3.
  std::ofstream(fake) << "#!/bin/sh\n"
                         "echo \"$MOXEL_PROTOCOL_FD|$MOXEL_WORKSPACE_ROOT|$PYTHONPATH|$PYTHONUNBUFFERED|$(pwd)\" >&3\n";
  stdfs::permissions(fake, stdfs::perms::owner_all);
  // Take descriptor 3 away first, so the protocol pipe's write end may land
  // there in this process.
  const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
  ::close(3);
  auto spawned = spawn(fake, d.root);
  ASSERT_TRUE(spawned) << spawned.error().message();
  std::string line;
  char buf[512];
  // This reads until read returns 0 or an error.
  for (ssize_t n; (n = ::read(spawned->protocol.get(), buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  spawned->protocol.reset();
  // Descriptor 3 is put back only if it was open before.
  if (saved >= 0) {
    ::dup2(saved, 3);
    ::close(saved);
  }
  EXPECT_EQ(line, "3|" + d.root.string() + "|" + *python_path_env(d.root) + "|1|" + d.root.string() + "\n");
}

}  // namespace
}  // namespace moxel::kernel::process
