// The daemon as a client sees it, each figure beside a Jupyter kernel (or a
// plain JSON parse) measured in the same run:
//   start           moxel daemon started to its first accepted WebSocket
//                   connection, against a Jupyter kernel started to ready;
//   cell_roundtrip  `cell_run` sent to `cell_exec` received, against
//                   Jupyter's execute-request to idle;
//   rss             daemon and kernel after the cells, against the Jupyter
//                   kernel process after as many;
//   replay          a 100,000-entry journal replayed to a subscribing client,
//                   against reading the same file and parsing each line with
//                   nlohmann;
//   output          a cell printing 20 MiB in 1 KiB lines, `cell_run` sent to
//                   `cell_exec` received with every `cell_stdout` chunk, in
//                   MB/s, against Jupyter's execute-request to idle with every
//                   stream message; the printed bytes are checked on both
//                   sides;
//   output_short_lines  the same for 20 MB in 100-byte lines.
// Our client is a WebSocket client over the daemon's Unix socket. The Jupyter
// figures come from bench/jupyter_reference.py, run with /usr/bin/python3
// (Debian's python3-jupyter-client and python3-ipykernel).

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fs/entry.h"
#include "util/child_process.h"
#include "util/fileio.h"

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
namespace stdfs = std::filesystem;
using namespace moxel;
using Clock = std::chrono::steady_clock;
using bench::ms_since;
using uds = net::local::stream_protocol;

namespace {

const stdfs::path kPython = "/usr/bin/python3";
constexpr int kCells = 1000;
constexpr std::size_t kReplayEntries = 100'000;
constexpr int kStarts = 5;
constexpr int kOutputRuns = 3;

// The printing cells; jupyter_reference.py runs the same code.
struct OutputCell {
  const char* name;
  std::string code;
  std::string line;
  std::size_t lines;
  const char* target;
};

const std::vector<OutputCell>& output_cells() {
  static const std::vector<OutputCell> cells = {
      {"output", "line = 'x' * 1023\nfor i in range(20480):\n    print(line)", std::string(1023, 'x') + "\n", 20480,
       "1.5"},
      {"output_short_lines", "line = 'y' * 99\nfor i in range(200000):\n    print(line)", std::string(99, 'y') + "\n",
       200000, "1"},
  };
  return cells;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kb(pid_t pid) {
  const std::string cmd = "ps -o rss= -p " + std::to_string(pid);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  long kb = 0;
  if (std::fscanf(p, "%ld", &kb) != 1) kb = 0;
  ::pclose(p);
  return kb;
}

// A daemon on a workspace, with its log drained; stopped with SIGINT.
class Daemon {
 public:
  Daemon(const stdfs::path& workspace, const stdfs::path& home, std::optional<std::string> session = {}) {
    SpawnOptions o;
    o.program = MOXEL_BINARY;
    o.args = {"daemon", "--workspace", workspace.string(), "--http", "127.0.0.1:0", "--python", kPython.string()};
    if (session) {
      o.args.push_back("--session");
      o.args.push_back(*session);
    }
    o.env = Environment::inherited();
    o.env.set("MOXEL_HOME", home.string());
    o.env.set("NO_COLOR", "1");
    o.stdin_mode = SpawnOptions::Stdin::Null;
    sock_ = workspace / ".moxel" / "daemon" / "sock";
    started_ = Clock::now();
    auto child = ChildProcess::spawn(o);
    if (!child) throw std::runtime_error("spawn moxel daemon failed");
    child_.emplace(std::move(*child));
    drain_out_ = std::thread([fd = child_->take_stdout()] { drain(fd.get()); });
    drain_err_ = std::thread([fd = child_->take_stderr()] { drain(fd.get()); });
  }
  ~Daemon() {
    child_->kill(SIGINT);
    while (!child_->exit()->status()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    drain_out_.join();
    drain_err_.join();
  }

  const stdfs::path& sock() const { return sock_; }
  Clock::time_point started() const { return started_; }
  pid_t pid() const { return child_->pid(); }

  // The kernel: the daemon's one child process.
  pid_t kernel_pid() const {
    const std::string cmd = "pgrep -P " + std::to_string(pid());
    FILE* p = ::popen(cmd.c_str(), "r");
    long k = 0;
    if (p && std::fscanf(p, "%ld", &k) != 1) k = 0;
    if (p) ::pclose(p);
    return static_cast<pid_t>(k);
  }

 private:
  static void drain(int fd) {
    char buf[8192];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }

  stdfs::path sock_;
  Clock::time_point started_;
  std::optional<ChildProcess> child_;
  std::thread drain_out_, drain_err_;
};

// A WebSocket client of the daemon over its Unix socket.
class Client {
 public:
  explicit Client(net::io_context& ctx) : ws_(ctx) {}

  // One attempt: false while the daemon does not listen yet.
  bool connect(const stdfs::path& sock) {
    boost::system::error_code ec;
    ws_.next_layer().connect(uds::endpoint(sock.string()), ec);
    if (ec) {
      ws_.next_layer().close(ec);
      return false;
    }
    ws_.handshake("localhost", "/", ec);
    if (ec) throw std::runtime_error("handshake: " + ec.message());
    ws_.read_message_max(0);
    return true;
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }

  const std::string& recv() {
    buffer_.clear();
    ws_.read(buffer_);
    text_ = boost::beast::buffers_to_string(buffer_.data());
    return text_;
  }

  // Reads the frames of a replay straight off the socket (nothing else may be
  // in flight): the journal entries up to the closing `subscribed`.
  std::size_t count_replay() {
    std::vector<char> buf(1 << 20);
    std::size_t have = 0, entries = 0;
    for (;;) {
      const std::size_t n = ws_.next_layer().read_some(net::buffer(buf.data() + have, buf.size() - have));
      have += n;
      std::size_t pos = 0;
      for (;;) {
        if (have - pos < 2) break;
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
        std::uint64_t len = p[1] & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
          if (have - pos < 4) break;
          len = (std::uint64_t(p[2]) << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (have - pos < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          head = 10;
        }
        if (have - pos < head + len) {
          if (head + len > buf.size()) buf.resize(head + len);
          break;
        }
        const std::string_view payload(buf.data() + pos + head, len);
        pos += head + len;
        if (payload.starts_with(R"({"event":"journal_entry")")) {
          ++entries;
        } else if (payload.starts_with(R"({"event":"subscribed")")) {
          return entries;
        }
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  }

  // Frames until one holds `needle`.
  void until(std::string_view needle) {
    while (recv().find(needle) == std::string::npos) {
    }
  }

 private:
  websocket::stream<uds::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::string text_;
};

struct Ours {
  double start_ms = 0;
  double roundtrip_ms = 0;
  double rss_kb = 0;
};

Ours measure_ours(const stdfs::path& root) {
  Ours ours;
  const auto ws = root / "cells";
  std::vector<double> starts;
  for (int i = 0; i < kStarts; ++i) {
    Daemon d(ws, root / "home");
    net::io_context ctx;
    Client c(ctx);
    while (!c.connect(d.sock())) std::this_thread::sleep_for(std::chrono::microseconds(200));
    starts.push_back(ms_since(d.started()));
    if (i + 1 < kStarts) continue;

    c.recv();  // the provider status
    c.send(R"({"op":"subscribe"})");
    c.until(R"("event":"subscribed")");
    std::vector<double> times;
    for (int n = 0; n < kCells; ++n) {
      const std::string op = R"({"op":"cell_run","cell_id":"b)" + std::to_string(n) + R"(","code":"1+1"})";
      const auto t0 = Clock::now();
      c.send(op);
      c.until(R"("type":"cell_exec")");
      times.push_back(ms_since(t0));
    }
    ours.roundtrip_ms = median(times);
    ours.rss_kb = static_cast<double>(rss_kb(d.pid()) + rss_kb(d.kernel_pid()));
  }
  ours.start_ms = median(starts);
  return ours;
}

// Writes a journal of realistic entries with distinct ids; returns its path.
stdfs::path write_journal(const stdfs::path& ws, const std::string& session) {
  const auto dir = ws / ".moxel" / "sessions" / session;
  stdfs::create_directories(dir);
  const auto path = dir / "journal.jsonl";
  std::mt19937_64 rng(7);
  std::string text;
  for (std::size_t i = 0; i < kReplayEntries; ++i) {
    auto e = bench::realistic_entry(rng, i);
    e.id = "01J9ZC" + std::string(20 - std::min<std::size_t>(20, std::to_string(i).size()), '0') + std::to_string(i);
    text += fs::encode_entry(e);
    text += '\n';
  }
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

double replay_ours(const stdfs::path& root, const std::string& session) {
  const auto ws = root / "replay";
  Daemon d(ws, root / "home", session);
  net::io_context ctx;
  Client c(ctx);
  while (!c.connect(d.sock())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  c.recv();
  const auto t0 = Clock::now();
  c.send(R"({"op":"subscribe"})");
  const std::size_t entries = c.count_replay();
  const double s = ms_since(t0) / 1000;
  if (entries != kReplayEntries) std::fprintf(stderr, "replayed %zu entries\n", entries);
  return static_cast<double>(entries) / s;
}

double replay_reference(const stdfs::path& journal) {
  const auto t0 = Clock::now();
  const auto text = read_whole_file(journal);
  std::size_t entries = 0;
  std::size_t pos = 0;
  std::size_t keys = 0;
  while (text && pos < text->size()) {
    auto end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const auto j = nlohmann::json::parse(std::string_view(*text).substr(pos, end - pos));
    keys += j.size();
    ++entries;
    pos = end + 1;
  }
  const double s = ms_since(t0) / 1000;
  if (keys == 0) std::fprintf(stderr, "nothing parsed\n");
  return static_cast<double>(entries) / s;
}

// MB/s of each printing cell on one daemon, the best of a few runs; the
// chunks the client received must be exactly what the cell printed.
std::vector<double> output_ours(const stdfs::path& root) {
  Daemon d(root / "output", root / "home");
  net::io_context ctx;
  Client c(ctx);
  while (!c.connect(d.sock())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  c.recv();  // the provider status
  c.send(R"({"op":"subscribe"})");
  c.until(R"("event":"subscribed")");
  std::vector<double> rates;
  int n = 0;
  for (const auto& cell : output_cells()) {
    std::string expected;
    expected.reserve(cell.line.size() * cell.lines);
    for (std::size_t i = 0; i < cell.lines; ++i) expected += cell.line;
    double best = 1e9;
    for (int run = 0; run < kOutputRuns; ++run) {
      const std::string id = "out" + std::to_string(n++);
      const std::string op =
          nlohmann::json{{"op", "cell_run"}, {"cell_id", id}, {"code", cell.code}}.dump();
      std::vector<std::string> frames;
      const auto t0 = Clock::now();
      c.send(op);
      for (;;) {
        frames.push_back(c.recv());
        if (frames.back().find(R"("type":"cell_exec")") != std::string::npos) break;
      }
      best = std::min(best, ms_since(t0) / 1000);
      std::string got;
      for (const auto& f : frames) {
        if (!f.starts_with(R"({"event":"cell_stdout")")) continue;
        const auto j = nlohmann::json::parse(f);
        if (j["cell_id"] == id) got += j["chunk"].get<std::string>();
      }
      if (got != expected) {
        std::fprintf(stderr, "%s: %zu bytes of output, expected %zu\n", cell.name, got.size(), expected.size());
        std::exit(1);
      }
    }
    rates.push_back(static_cast<double>(expected.size()) / 1e6 / best);
  }
  return rates;
}

std::optional<nlohmann::json> jupyter_figures() {
  const std::string cmd = kPython.string() + " " + MOXEL_SOURCE_DIR "/bench/jupyter_reference.py " +
                          std::to_string(kCells) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0 || out.empty()) return std::nullopt;
  return nlohmann::json::parse(out);
}

}  // namespace

int main() {
  ignore_sigpipe();
  char tmpl[] = "/tmp/moxel-bench-daemon-XXXXXX";
  const stdfs::path root = ::mkdtemp(tmpl);

  const auto jupyter = jupyter_figures();
  if (!jupyter) {
    std::fprintf(stderr, "daemon: the Jupyter reference did not run (scripts/install-deps bench)\n");
    stdfs::remove_all(root);
    return 1;
  }
  const Ours ours = measure_ours(root);
  const std::string session = "2026-01-01-000000-bench-replay";
  const auto journal = write_journal(root / "replay", session);
  const double ref_rate = replay_reference(journal);
  const double our_rate = replay_ours(root, session);
  const auto output_rates = output_ours(root);
  stdfs::remove_all(root);

  const double ref_start = (*jupyter)["start_ms"], ref_rt = (*jupyter)["roundtrip_ms"];
  const double ref_rss = (*jupyter)["rss_kb"];
  std::printf("daemon cell_roundtrip ours=%.3fms ref=%.3fms ratio=%.2f target=12\n", ours.roundtrip_ms, ref_rt,
              ref_rt / ours.roundtrip_ms);
  std::printf("daemon start ours=%.1fms ref=%.1fms ratio=%.2f target=15\n", ours.start_ms, ref_start,
              ref_start / ours.start_ms);
  std::printf("daemon rss ours=%.1fMB ref=%.1fMB ratio=%.2f target=1\n", ours.rss_kb / 1024, ref_rss / 1024,
              ref_rss / ours.rss_kb);
  std::printf("daemon replay ours=%.0fentries/s ref=%.0fentries/s ratio=%.2f target=1\n", our_rate, ref_rate,
              our_rate / ref_rate);
  for (std::size_t i = 0; i < output_cells().size(); ++i) {
    const auto& cell = output_cells()[i];
    const double ref = (*jupyter)[std::string(cell.name) + "_mb_s"];
    std::printf("daemon %s ours=%.1fMB/s ref=%.1fMB/s ratio=%.2f target=%s\n", cell.name, output_rates[i], ref,
                output_rates[i] / ref, cell.target);
  }
  return 0;
}
