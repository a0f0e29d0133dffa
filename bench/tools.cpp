// The agent's tools against their bare work:
// - `tools grep`: the grep tool on a real session over a generated tree of
//   20,000 source-like files, beside `rg -j1 --no-ignore --hidden` on the
//   same tree (best of five after a warm-up run each);
// - `tools frame_overhead`: 1,000 calls alternating read and file_edit
//   through the tool frame (decode, gate, journal entry with its flush,
//   snapshot link, reply), per call, beside the same reads and edits made
//   directly with the file operations.
// Output: `<bench> <figure> ours=<v> ref=<v> ratio=<ref cost/our cost> target=<t>`.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/system_prompt.h"
#include "agent/tools/files.h"
#include "agent/tools/tools.h"
#include "bench_support.h"
#include "config/config.h"
#include "core/session.h"
#include "files/edit.h"
#include "files/read.h"
#include "fs/session.h"
#include "permissions/gate.h"
#include "permissions/store.h"
#include "plans/types.h"

namespace stdfs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace moxel;
using bench::best_of;
using bench::run_quiet;

namespace {

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;
constexpr std::size_t kTargetBytes = 100u << 20;
constexpr const char* kGrepPattern = "needle_[0-9]+\\(";
constexpr int kFrameCalls = 1000;

// Lays out <root>/src/pkgNNN/mod_NNNN.py.
void generate(const stdfs::path& root) {
  bench::generate_source_tree(root, {7, kDirs, kFilesPerDir, kTargetBytes, 30000,
                                     [](int d) { return stdfs::path("src") / ("pkg" + std::to_string(d)); }});
}

// A session on the workspace, served by one thread of its own.
class BenchSession {
 public:
  explicit BenchSession(const stdfs::path& root) : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {
    const fs::WorkspacePaths paths{root};
    (void)fs::bootstrap(paths);
    auto store = permissions::PermissionStore::load(root);
    auto made = core::Session::create(core::SessionInputs{
        ctx_.get_executor(), paths, *fs::SessionId::new_now(), nullptr, "/usr/bin/python3", nullptr,
        std::move(*store), std::make_shared<permissions::AutonomyCell>(config::AutonomyLevel::L3),
        std::make_shared<config::MoxelConfig>(), std::string(agent::default_system_prompt())});
    session_ = std::move(*made);
    plans::Plan plan;
    plan.goal = "bench";
    plans::PlanStep step;
    step.id = "s1";
    plan.steps.push_back(step);
    (void)session_->plan_store->save(plan);
  }
  ~BenchSession() {
    session_.reset();
    work_.reset();
    ctx_.stop();
    thread_.join();
  }

  agent::tools::ToolOutcome call(agent::tools::ToolCall fn, nlohmann::json input) {
    auto session = session_;
    auto done = net::co_spawn(
        ctx_,
        [fn, session, input = std::move(input)]() -> net::awaitable<Result<agent::tools::ToolOutcome>> {
          co_return co_await fn(session, input);
        },
        net::use_future);
    auto got = done.get();
    return got ? *got : agent::tools::ToolOutcome{};
  }

 private:
  net::io_context ctx_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  core::SessionHandle session_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1;
  const stdfs::path root =
      keep ? stdfs::path(argv[1]) : stdfs::temp_directory_path() / ("moxel-bench-tools-" + std::to_string(getpid()));
  if (!keep || !stdfs::exists(root / "src")) generate(root);

  {
    // Ours and rg -j1 both on one core, the same one; the session's thread
    // starts inside, so it is pinned too.
    const bench::OneCore pin;
    BenchSession bench(root);
    std::size_t hits = 0;
    auto ours = [&] {
      auto out = bench.call(&agent::tools::grep_call, {{"pattern", kGrepPattern}});
      hits = static_cast<std::size_t>(std::count(out.content.begin(), out.content.end(), '\n'));
    };
    std::vector<std::string> rg_args{"rg", "-j1", "--no-ignore", "--hidden", "-n", kGrepPattern, root.string()};
    const bool have_rg = run_quiet(rg_args);
    ours();
    const double t_ours = best_of(5, ours);
    std::printf("tools grep: ours and rg on core %d\n", pin.core());
    if (have_rg) {
      const double t_rg = best_of(5, [&] { run_quiet(rg_args); });
      std::printf("tools grep ours=%.3fs ref=%.3fs ratio=%.2f target=0.67\n", t_ours, t_rg, t_rg / t_ours);
    } else {
      std::printf("tools grep ours=%.3fs ref=missing (install ripgrep) target=0.67\n", t_ours);
    }
    (void)hits;
  }

  {
    BenchSession bench(root);
    // The loop: read the file, then replace its counter, 500 times over.
    const stdfs::path file = root / "src" / "counter.py";
    std::ofstream(file) << "# counter\nvalue = 0\n";
    const auto t0 = Clock::now();
    for (int i = 0; i < kFrameCalls / 2; ++i) {
      (void)bench.call(&agent::tools::read_call, {{"path", "src/counter.py"}});
      (void)bench.call(&agent::tools::file_edit_call, {{"path", "src/counter.py"},
                                                       {"old_string", "value = " + std::to_string(i)},
                                                       {"new_string", "value = " + std::to_string(i + 1)},
                                                       {"rationale", "bench"}});
    }
    const double per_call_ours = std::chrono::duration<double>(Clock::now() - t0).count() / kFrameCalls;

    std::ofstream(file) << "# counter\nvalue = 0\n";
    files::ReadCache cache;
    const snapshots::Snapshots snaps(root / ".moxel" / "bench-snapshots");
    const auto t1 = Clock::now();
    for (int i = 0; i < kFrameCalls / 2; ++i) {
      (void)files::read::execute(root, cache, "src/counter.py");
      (void)files::edit::execute(root, snaps, cache, "src/counter.py", "value = " + std::to_string(i),
                                 "value = " + std::to_string(i + 1));
    }
    const double per_call_bare = std::chrono::duration<double>(Clock::now() - t1).count() / kFrameCalls;
    std::printf("tools frame_overhead ours=%.1fus ref=%.1fus ratio=%.2f target=0.5\n", per_call_ours * 1e6,
                per_call_bare * 1e6, per_call_bare / per_call_ours);
  }

  std::error_code ec;
  if (!keep) stdfs::remove_all(root, ec);
  return 0;
}
