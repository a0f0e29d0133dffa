// The kernel handle driving Debian's real python3 through the embedded runner.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "async_test_support.h"
#include "kernel/handle.h"
#include "util/task.h"

namespace moxel::kernel {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using testing::run_async_void;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kPython = "/usr/bin/python3";

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/moxel-kernel-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Everything the kernel sent for one cell, up to and including its done.
struct CellRun {
  std::vector<KernelEnvelope> envelopes;
  std::optional<envelope::Done> done;
  std::string stdout_text, stderr_text;
  std::vector<envelope::Error> errors;
  std::vector<envelope::Return> returns;
  std::vector<envelope::Display> displays;
  std::vector<std::string> diagnostics;
};

net::awaitable<CellRun> collect(broadcast::Receiver<KernelEnvelope>& rx, std::string cell_id) {
  CellRun run;
  for (;;) {
    auto got = co_await rx.recv();
    if (got.index() != 0) continue;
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
  auto rx = kernel.subscribe();
  KernelCommand run = command::Run{cell_id, code};
  auto sent = co_await kernel.send_kernel_command(std::move(run));
  EXPECT_TRUE(sent.has_value());
  auto got = co_await (collect(rx, cell_id) || sleep_for(limit));
  if (got.index() == 0) co_return std::get<0>(got);
  ADD_FAILURE() << "cell " << cell_id << " did not finish in time: " << code;
  co_return CellRun{};
}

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
  TempDir dir;
  return testing::run_async<std::vector<CellRun>>([&]() -> net::awaitable<std::vector<CellRun>> {
    std::vector<CellRun> runs;
    auto kernel = co_await start(dir.path);
    if (!kernel) co_return runs;
    for (const auto& [id, code] : cells) runs.push_back(co_await run_cell(*kernel, id, code, limit));
    co_await kernel->shutdown();
    co_return runs;
  });
}

TEST(KernelHandle, StatePersistsAcrossCellsAndValuesAreDescribed) {
  auto runs = run_cells({{"c1", "x = 41"}, {"c2", "x + 1"}});
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].done);
  EXPECT_EQ(runs[0].done->status, CellStatus::Ok);
  EXPECT_TRUE(runs[0].returns.empty());
  ASSERT_TRUE(runs[1].done);
  EXPECT_EQ(runs[1].done->status, CellStatus::Ok);
  ASSERT_EQ(runs[1].returns.size(), 1u);
  EXPECT_EQ(runs[1].returns[0].result.ty, "builtins.int");
  EXPECT_EQ(runs[1].returns[0].result.title, "int");
  EXPECT_EQ(runs[1].returns[0].result.preview, "42");
  EXPECT_EQ(runs[1].returns[0].introspection, (nlohmann::json{{"kind", "scalar"}, {"value", 42}}));
}

}  // namespace
}  // namespace moxel::kernel
