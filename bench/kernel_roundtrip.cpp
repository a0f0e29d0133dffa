// Kernel start, cell round trips and bulk output through KernelHandle, each
// beside a reference measured in the same run: a bare `python3 -c pass` start,
// a bare Python child that executes lines from a pipe and answers on a pipe,
// and a bare Python child printing the same 50 MB to a pipe.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kernel/handle.h"
#include "util/child_process.h"

namespace net = boost::asio;
using namespace moxel;
using namespace moxel::kernel;
using Clock = std::chrono::steady_clock;
using bench::ms_since;

namespace {

// Every measured child, kernel and reference alike, runs this interpreter, so both sides of each
// ratio start the same binary.
const std::filesystem::path kPython = "/usr/bin/python3";
// Cell samples kept per side. measure runs 20 extra kernel cells and drops them, so both sample
// vectors hold 300 entries.
constexpr int kCells = 300;

// Sorts a copy and picks index floor(p*(n-1)) with no interpolation. For 300 samples, p=0.5 gives
// index 149, and p=0.95 gives 284.05, which truncates to 284. The vector must not be empty; main
// returns before calling this on an empty list.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Median of five spawn-to-exit times for an interpreter that does nothing. Exit is polled every
// 200 µs, so each run may read up to that much late. A failed spawn returns 0 instead of a time.
double bare_start_ms() {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    SpawnOptions o;
    o.program = kPython;
    o.args = {"-c", "pass"};
    o.env = Environment::inherited();
    const auto t0 = Clock::now();
    auto child = ChildProcess::spawn(o);
    if (!child) return 0;
    while (!child->exit()->status()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    runs.push_back(ms_since(t0));
  }
  return percentile(runs, 0.5);
}

// A Python child that runs each line it reads and answers on its stdout.
std::vector<double> bare_roundtrips() {
  SpawnOptions o;
  o.program = kPython;
  // With -u and an explicit flush after each answer, every answer reaches the pipe as soon as it
  // is written rather than at exit.
  o.args = {"-u", "-c",
            "import sys\nfor line in sys.stdin:\n  r = eval(line)\n  sys.stdout.write(repr(r) + '\\n')\n  sys.stdout.flush()\n"};
  o.env = Environment::inherited();
  auto child = ChildProcess::spawn(o);
  std::vector<double> times;
  if (!child) return times;
  UniqueFd in = child->take_stdin(), out = child->take_stdout();
  char buf[64];
  // One sample per line: write the expression, then read until a newline arrives. The answer "2\n"
  // fits easily in the 64-byte buffer.
  for (int i = 0; i < kCells; ++i) {
    const auto t0 = Clock::now();
    if (::write(in.get(), "1+1\n", 4) != 4) break;
    std::string got;
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      // End of file or a read error stops the run and returns the samples taken so far. If that is
      // none, main treats it as failure.
      if (n <= 0) return times;
      got.append(buf, static_cast<std::size_t>(n));
    }
    times.push_back(ms_since(t0));
  }
  return times;
}

// The bulk-output cell's program, run by a bare child whose stdout the bench
// drains; MB/s.
double bare_print_mb_s() {
  SpawnOptions o;
  o.program = kPython;
  // 500,000 lines of 99 characters plus a newline make 50,000,000 bytes, the same 50 MB the
  // kernel's bulk cell prints.
  o.args = {"-c", "import sys\nline = 'x' * 99\nfor _ in range(500_000):\n  print(line)"};
  o.env = Environment::inherited();
  // The clock starts before the spawn, so the rate includes interpreter start and exit as well as
  // the pipe transfer.
  const auto t0 = Clock::now();
  auto child = ChildProcess::spawn(o);
  if (!child) return 0;
  UniqueFd out = child->take_stdout();
  std::vector<char> buf(64 * 1024);
  std::size_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(out.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  return static_cast<double>(bytes) / 1e6 / (ms_since(t0) / 1000.0);
}

// Kernel-side figures. The defaults stay in place when the kernel fails to start, and main reads
// an empty cells vector as that failure.
struct Ours {
  double ready_ms = 0;
  std::vector<double> cells;
  double throughput_mb_s = 0;
};

// Reads envelopes until the Done for this cell id, passing over Done envelopes of other cells.
// When out_bytes is given, it adds the payload size of every Stdout envelope seen on the way. Any
// recv outcome that is not an envelope ends the wait with nullopt.
net::awaitable<std::optional<envelope::Done>> until_done(fanout::Receiver<KernelEnvelope>& rx, std::string id,
                                                         std::size_t* out_bytes) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got.index() != 0) co_return std::nullopt;
    auto& e = std::get<0>(got);
    if (out_bytes) {
      if (auto* s = std::get_if<envelope::Stdout>(&e)) *out_bytes += s->data.size();
    }
    if (auto* d = std::get_if<envelope::Done>(&e); d && d->cell_id == id) co_return *d;
  }
}

net::awaitable<Ours> measure(std::filesystem::path root) {
  Ours ours;
  const auto t0 = Clock::now();
  auto started = co_await KernelHandle::start_in(root, kPython);
  if (!started) {
    std::fprintf(stderr, "kernel start failed: %s\n", started.error().chain_text().c_str());
    co_return ours;
  }
  ours.ready_ms = ms_since(t0);
  auto kernel = *started;
  for (int i = 0; i < kCells + 20; ++i) {
    const std::string id = "c" + std::to_string(i);
    // A fresh receiver per cell is subscribed before the command is sent, so it exists before any
    // of the cell's envelopes are produced.
    auto rx = kernel->subscribe();
    const auto c0 = Clock::now();
    KernelCommand run = command::Run{id, "1+1"};
    co_await kernel->send_kernel_command(std::move(run));
    co_await until_done(rx, id, nullptr);
    if (i >= 20) ours.cells.push_back(ms_since(c0));  // the first cells warm up
  }
  {
    auto rx = kernel->subscribe();
    std::size_t bytes = 0;
    const auto c0 = Clock::now();
    KernelCommand run = command::Run{"big", "import sys\nline = 'x' * 99\nfor _ in range(500_000):\n  print(line)"};
    co_await kernel->send_kernel_command(std::move(run));
    co_await until_done(rx, "big", &bytes);
    ours.throughput_mb_s = static_cast<double>(bytes) / 1e6 / (ms_since(c0) / 1000.0);
  }
  co_await kernel->shutdown();
  co_return ours;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/moxel-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  net::io_context ctx;
  auto future = net::co_spawn(ctx, measure(root), net::use_future);
  std::vector<std::thread> pool;
  // Four threads serve the context while measure runs. Once the future is ready, the context is
  // stopped and the threads are joined before the result is read.
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ctx.run(); });
  future.wait();
  ctx.stop();
  for (auto& t : pool) t.join();
  const Ours ours = future.get();
  std::filesystem::remove_all(root);
  if (ours.cells.empty()) return 1;

  // The bare references run only after the kernel has shut down and its threads have joined, so
  // the two sides never compete.
  const double floor_start = bare_start_ms();
  const auto floor_cells = bare_roundtrips();
  if (floor_cells.empty()) return 1;
  const double ref_print = bare_print_mb_s();
  const double med = percentile(ours.cells, 0.5), p95 = percentile(ours.cells, 0.95);
  const double floor_med = percentile(floor_cells, 0.5), floor_p95 = percentile(floor_cells, 0.95);
  // Each ratio is reference cost over ours, so a value below 1 means the kernel path is slower
  // than the bare reference.
  std::printf("kernel_roundtrip ready ours=%.1fms ref=%.1fms ratio=%.2f target=0.33\n", ours.ready_ms, floor_start,
              floor_start / ours.ready_ms);
  std::printf("kernel_roundtrip cell_median ours=%.3fms ref=%.3fms ratio=%.2f target=0.1\n", med, floor_med, floor_med / med);
  std::printf("kernel_roundtrip cell_p95 ours=%.3fms ref=%.3fms ratio=%.2f target=0.1\n", p95, floor_p95, floor_p95 / p95);
  // Throughput: our cost is the reference's rate over ours.
  std::printf("kernel_roundtrip print_50mb ours=%.1fMB/s ref=%.1fMB/s ratio=%.2f target=none\n", ours.throughput_mb_s,
              ref_print, ours.throughput_mb_s / ref_print);
  return 0;
}
