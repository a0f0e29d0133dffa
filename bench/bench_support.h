#pragma once
// Shared by the benchmarks: a realistic mix of journal entries, a tree of
// source-like files to search, a quiet runner for reference tools, timers.

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/entry.h"
#include "util/child_process.h"

namespace moxel::bench {

// About `bytes` of source-like text with escapes and non-ASCII characters.
inline std::string words(std::mt19937_64& rng, std::size_t bytes) {
  static const char* vocab[] = {"import", "numpy", "as", "np", "df", "=", "pd.read_csv(\"data.csv\")", "print(x)",
                                "\n", "\t", "caf\xC3\xA9", "\"quoted\"", "result", "0.125", "for", "in", "range(10):"};
  std::string s;
  while (s.size() < bytes) {
    s += vocab[rng() % std::size(vocab)];
    s += ' ';
  }
  return s;
}

// The i-th entry of a session's mix: prompts, model text, cells with
// multi-KB outputs, tool calls, reads, searches and turn totals.
inline fs::Entry realistic_entry(std::mt19937_64& rng, std::size_t i) {
  using namespace fs;
  EntryKind k;
  switch (i % 8) {
    case 0: k = kind::UserIntent{words(rng, 200)}; break;
    case 1: k = kind::AgentText{words(rng, 800)}; break;
    case 2: k = kind::CellStarted{"01J9ZC0000000000000000000" + std::to_string(i % 10), "python", words(rng, 300)}; break;
    case 3: {
      kind::CellExec c{"01J9ZC00000000000000000000", "python", words(rng, 300), {}};
      c.envelope.status = CellStatus::Ok;
      c.envelope.stdout_text = words(rng, 2048 + rng() % 6144);
      c.envelope.duration_ms = 1234;
      c.envelope.result = ResultValue{"builtins.int", std::nullopt, "42", false, 28, std::nullopt};
      c.envelope.introspection = nlohmann::json{{"kind", "scalar"}, {"value", 42}};
      k = c;
      break;
    }
    case 4:
      k = kind::ToolCall{"read", nlohmann::json{{"path", "src/main.py"}, {"start", 1}, {"end", 200}},
                         nlohmann::json{{"content", words(rng, 1500)}}};
      break;
    case 5: k = kind::FileRead{"src/main.py", std::nullopt, std::nullopt, 412, 412, false}; break;
    case 6: k = kind::Grep{"def \\w+\\(", std::string("src"), 37, false}; break;
    default: k = kind::AgentTurn{"claude-sonnet", 12000, 800, 45123, std::string("end_turn"), 7, 1};
  }
  return Entry{"01J9ZC4K2M3N4P5Q6R7S8T9V0W", "2026-12-14T13:11:21.123456Z", std::move(k)};
}

// Wall time of one call, in seconds.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Milliseconds since `t0` on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of `runs` calls, in seconds.
inline double best_of(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds(f));
  return best;
}

// Keeps the calling thread, and the threads and processes it starts while
// this lives, on the one core it runs on, so that ours and a reference
// tool run single-threaded on the same core in the same run. Linux only;
// elsewhere, or when the affinity cannot be set, nothing is pinned.
class OneCore {
 public:
  OneCore() {
#ifdef __linux__
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int cpu = ::sched_getcpu();
    for (int c = 0; (cpu < 0 || !CPU_ISSET(cpu, &saved_)) && c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) cpu = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) core_ = cpu;
#endif
  }
  ~OneCore() {
#ifdef __linux__
    if (core_ >= 0) ::sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

  // The core, or -1 when nothing is pinned.
  int core() const { return core_; }

 private:
  int core_ = -1;
#ifdef __linux__
  cpu_set_t saved_;
#endif
};

// Runs a command found on PATH with its standard output discarded; false
// when it cannot start or fails (grep-like tools exit 1 on no match).
inline bool run_quiet(std::vector<std::string> args) {
  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  SpawnOptions o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.env = Environment::inherited();
  o.search_path = true;
  o.stdin_mode = SpawnOptions::Stdin::Inherit;
  o.stdout_mode = SpawnOptions::Output::Fd;
  o.stdout_fd = null.get();
  o.stderr_mode = SpawnOptions::Output::Inherit;
  o.own_process_group = false;
  auto child = ChildProcess::spawn(o);
  if (!child) return false;
  const ExitStatus st = child->exit()->wait_blocking();
  return st.exited() && (st.code() == 0 || st.code() == 1);
}

// A tree of source-like Python files to search: `dirs` folders named by
// `dir_of` below the root, `files_per_dir` files each, about `total_bytes`
// in all, drawn from the seed. About one line in `needle_odds` is followed
// by a line `return needle_<file number>(x)` for grep to find.
struct SourceTree {
  std::uint64_t seed;
  int dirs;
  int files_per_dir;
  std::size_t total_bytes;
  unsigned needle_odds;
  std::function<std::filesystem::path(int dir)> dir_of;
};

// 4096 indented lines of code-like words.
inline std::vector<std::string> source_line_pool(std::mt19937_64& rng) {
  static const char* vocab[] = {"def", "return", "import", "numpy", "as", "np", "self", "value", "for", "in",
                                "range(10):", "if", "else:", "data", "frame", "=", "+", "result", "x[i]",
                                "print(", ")", "0.25", "\"text\"", "class", "Model:", "loss", "grad", "caf\xC3\xA9"};
  std::vector<std::string> pool;
  for (int i = 0; i < 4096; ++i) {
    std::string line(rng() % 3 * 4, ' ');
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int w = 0; w < n; ++w) {
      line += vocab[rng() % std::size(vocab)];
      line += ' ';
    }
    pool.push_back(std::move(line));
  }
  return pool;
}

inline void generate_source_tree(const std::filesystem::path& root, const SourceTree& t) {
  std::mt19937_64 rng(t.seed);
  const auto pool = source_line_pool(rng);
  const std::size_t per_file = t.total_bytes / static_cast<std::size_t>(t.dirs * t.files_per_dir);
  int file_no = 0;
  for (int d = 0; d < t.dirs; ++d) {
    const std::filesystem::path dir = root / t.dir_of(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < t.files_per_dir; ++f, ++file_no) {
      std::string text;
      text.reserve(per_file + 128);
      while (text.size() < per_file) {
        text += pool[rng() % pool.size()];
        text += '\n';
        if (rng() % t.needle_odds == 0) text += "    return needle_" + std::to_string(file_no) + "(x)\n";
      }
      std::ofstream(dir / ("mod_" + std::to_string(file_no) + ".py"), std::ios::binary) << text;
    }
  }
}

}  // namespace moxel::bench
