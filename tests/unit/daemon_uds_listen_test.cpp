// The daemon's Unix-domain listener: a client takes the socket file for the
// daemon's readiness and connects the moment it sees it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "daemon/uds_listen.h"
#include "support/temp_dir.h"

namespace moxel::core {
namespace {

using moxel::testing::TempDir;

// Waits for `path` to exist, then connects to it at once: 0, or the errno.
int connect_once_it_exists(const std::string& path, std::atomic<bool>& watching) {
  // Set before polling starts, so the test thread binds only once this client is already watching
  // and the file cannot appear unseen.
  watching = true;
  struct stat st {};
  // A busy loop with no sleep, so connect follows the file's appearance as closely as possible; a
  // socket file that existed before it listened would make this connect fail.
  while (::stat(path.c_str(), &st) != 0) {
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating NUL as well, so the path plus one byte must fit in sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is captured before close so the close cannot overwrite it.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// A thousand rounds, each with a fresh client already polling, to catch any moment where the file
// exists but connect is not yet accepted.
TEST(UdsListen, TheSocketFileAppearsOnlyOnceItAccepts) {
  TempDir dir;
  boost::asio::io_context ctx;
  const auto sock = dir.path() / "sock";
  for (int round = 0; round < 1000; ++round) {
    std::atomic<bool> watching = false;
    int connected = -1;
    std::thread client([&] { connected = connect_once_it_exists(sock.string(), watching); });
    while (!watching) std::this_thread::yield();
    auto acceptor = bind_uds(ctx.get_executor(), sock);
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().chain_text();
    client.join();
    ASSERT_EQ(connected, 0) << "round " << round << ": " << std::strerror(connected);
    (*acceptor)->close();
    // Removing the file makes the next round's client wait for that round's bind instead of seeing
    // the old socket file.
    std::filesystem::remove(sock);
  }
}

TEST(UdsListen, TheSocketIsPrivateAndNothingElseIsLeft) {
  TempDir dir;
  boost::asio::io_context ctx;
  const auto sock = dir.path() / "sock";
  // With umask 0 the 0700 checked below comes from bind_uds itself and not from the process mask;
  // the old mask is restored right after the bind.
  const auto old_mask = ::umask(0);
  auto acceptor = bind_uds(ctx.get_executor(), sock);
  ::umask(old_mask);
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().chain_text();
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Only the socket is left in the directory, with no temporary or helper file beside it.
  EXPECT_EQ(names, std::vector<std::string>{"sock"});
}

TEST(UdsListen, APathAtTheLengthLimitIsBoundInPlace) {
  TempDir dir;
  boost::asio::io_context ctx;
  const auto prefix = dir.path().string() + "/";
  ASSERT_LT(prefix.size(), 100u);
  // The prefix plus 103 minus its length gives exactly 103 characters, 104 bytes with the NUL; the
  // check above keeps that subtraction from going below zero.
  const std::filesystem::path sock = prefix + std::string(103 - prefix.size(), 's');
  auto acceptor = bind_uds(ctx.get_executor(), sock);
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().chain_text();
  std::atomic<bool> watching = false;
  // The socket already exists, so the poll ends at once and the flag is not read by anyone.
  EXPECT_EQ(connect_once_it_exists(sock.string(), watching), 0);
}

TEST(UdsListen, FailuresNameThePath) {
  TempDir dir;
  boost::asio::io_context ctx;
  struct Case {
    std::filesystem::path sock;
    std::string cause;
  };
  std::filesystem::create_directory(dir.path() / "a directory");
  std::ofstream(dir.path() / "a file") << "x";
  // A 120-character name is refused before any system call; a missing parent gives ENOENT; an
  // existing directory or file at the path gives EADDRINUSE.
  const Case cases[] = {
      {dir.path() / std::string(120, 'a'), "socket path too long"},
      {dir.path() / "missing" / "sock", std::strerror(ENOENT)},
      {dir.path() / "a directory", std::strerror(EADDRINUSE)},
      {dir.path() / "a file", std::strerror(EADDRINUSE)},
  };
  for (const auto& c : cases) {
    auto acceptor = bind_uds(ctx.get_executor(), c.sock);
    ASSERT_FALSE(acceptor.has_value()) << c.sock;
    EXPECT_EQ(acceptor.error().message(), "bind UDS " + c.sock.string());
    // Exactly two links: the context naming the path, then the cause text.
    ASSERT_EQ(acceptor.error().chain().size(), 2u);
    EXPECT_EQ(acceptor.error().chain()[1], c.cause) << c.sock;
  }
}

}  // namespace
}  // namespace moxel::core
