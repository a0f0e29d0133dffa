// The embedded runner spoken to directly, line by line: what the handle's
// typed commands cannot send.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "kernel/process.h"

namespace moxel::kernel::process {
namespace {

using namespace std::chrono_literals;

// Reads lines from a descriptor until `count` were read or 10 s passed.
std::vector<std::string> read_lines(int fd, std::size_t count) {
  std::vector<std::string> lines;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or failed poll just goes round again, so the deadline is checked at least every
    // 100 ms.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error stops early, so fewer than count lines means the writer closed.
    // A partial line with no newline is dropped.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  return lines;
}

// The ASSERT inside this void helper returns only from write_all, and the calling test keeps
// running.
void write_all(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

TEST(KernelRunner, DiagnosticsForUnreadableAndUnknownCommands) {
  auto spawned = spawn("/usr/bin/python3", std::filesystem::temp_directory_path());
  ASSERT_TRUE(spawned) << spawned.error().message();
  UniqueFd in = spawned->child.take_stdin();
  const int proto = spawned->protocol.get();
  auto ready = read_lines(proto, 1);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].starts_with("{\"kind\": \"ready\", \"python\": \"3."));
  // The blank line and the cancel for a cell that is not running produce no envelope, so the seven
  // input lines give seven outputs: four diagnostics, then started, return and done.
  write_all(in.get(), "not json\n\n{\"cmd\": \"frobnicate\"}\n{\"cell_id\": \"x\"}\n{\"cmd\": \"run\", \"cell_id\": \"c\"}\n"
                      "{\"cmd\": \"cancel\", \"cell_id\": \"c\"}\n{\"cmd\": \"run\", \"cell_id\": \"c\", \"code\": \"'ok'\"}\n");
  auto lines = read_lines(proto, 7);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].starts_with("{\"kind\": \"diagnostic\", \"message\": \"bad json: Expecting value"));
  EXPECT_EQ(lines[1], "{\"kind\": \"diagnostic\", \"message\": \"unknown cmd: 'frobnicate'\"}");
  // A line with no cmd reports None as its command.
  EXPECT_EQ(lines[2], "{\"kind\": \"diagnostic\", \"message\": \"unknown cmd: None\"}");
  EXPECT_EQ(lines[3], "{\"kind\": \"diagnostic\", \"message\": \"missing field for run: 'code'\"}");
  EXPECT_EQ(lines[4], "{\"kind\": \"started\", \"cell_id\": \"c\"}");
  EXPECT_TRUE(lines[5].starts_with("{\"kind\": \"return\", \"cell_id\": \"c\", \"result\": {\"type\": \"builtins.str\", "
                                   "\"title\": \"str \xc2\xb7 2\", \"preview\": \"'ok'\""));
  EXPECT_TRUE(lines[6].starts_with("{\"kind\": \"done\", \"cell_id\": \"c\", \"status\": \"ok\", \"duration_ms\": "));
  // Standard output is taken only after the cell has finished, and the barrier lines are read from
  // it then.
  UniqueFd out = spawned->child.take_stdout();
  // Barriers frame the cell on both output streams, with the start's token;
  // the cell itself does not see the token.
  const std::string start = "__MOXEL_BARRIER__:" + spawned->barrier_token + ":";
  EXPECT_EQ(read_lines(out.get(), 2), (std::vector<std::string>{start + "c:open", start + "c:close"}));
  write_all(in.get(), "{\"cmd\": \"run\", \"cell_id\": \"t\", \"code\": \"import os; os.environ.get('MOXEL_BARRIER_TOKEN')\"}\n");
  // Only the envelope count and the final done are checked here, not the value the cell returned.
  auto token_cell = read_lines(proto, 2);
  ASSERT_EQ(token_cell.size(), 2u);
  EXPECT_TRUE(token_cell[1].starts_with("{\"kind\": \"done\", \"cell_id\": \"t\""));
  write_all(in.get(), "{\"cmd\": \"shutdown\"}\n");
  // After shutdown the first read hits end of file, so no line comes back.
  EXPECT_TRUE(read_lines(proto, 1).empty());  // end of file: the runner left
}

TEST(KernelRunner, ByHandWithoutProtocolDescriptorWritesToStandardOutput) {
  // Without descriptor 3 the envelopes go to standard output.
  Environment env = Environment::inherited();
  // Descriptor 99 is set but never opened, so the runner sends its envelopes to standard output
  // instead.
  env.set("MOXEL_PROTOCOL_FD", "99");
  SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", std::string(embedded::kernel_runner)};
  options.env = env;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  write_all(in.get(), "{\"cmd\": \"run\", \"cell_id\": \"h\", \"code\": \"1\"}\n");
  // Stdin is closed after the single command has been written.
  in.reset();
  auto lines = read_lines(out.get(), 6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("{\"kind\": \"ready\""));
  EXPECT_EQ(lines[1], "{\"kind\": \"started\", \"cell_id\": \"h\"}");
  // Here the barriers carry no token, just the prefix, cell id and op.
  EXPECT_EQ(lines[2], "__MOXEL_BARRIER__:h:open");
  EXPECT_TRUE(lines[3].starts_with("{\"kind\": \"return\""));
  EXPECT_EQ(lines[4], "__MOXEL_BARRIER__:h:close");
  EXPECT_TRUE(lines[5].starts_with("{\"kind\": \"done\""));
}

}  // namespace
}  // namespace moxel::kernel::process
