// Searches a generated tree of 20,000 source-like files (over 200 MB) with
// our grep and glob and, in the same run on the same tree, with
// `rg -j1 --no-ignore --hidden` and `find`. Each side runs once to warm the
// page cache, then the best of five runs counts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "files/glob.h"
#include "files/grep.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;
constexpr std::size_t kTargetBytes = 210u << 20;
constexpr const char* kGrepPattern = "needle_[0-9]+\\(";
constexpr const char* kGlobPattern = "**/*77.py";

std::vector<std::string> line_pool(std::mt19937_64& rng) {
  static const char* words[] = {"def", "return", "import", "numpy", "as", "np", "self", "value", "for", "in",
                                "range(10):", "if", "else:", "data", "frame", "=", "+", "result", "x[i]",
                                "print(", ")", "0.25", "\"text\"", "class", "Model:", "loss", "grad", "caf\xC3\xA9"};
  std::vector<std::string> pool;
  for (int i = 0; i < 4096; ++i) {
    std::string line(rng() % 3 * 4, ' ');
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int w = 0; w < n; ++w) {
      line += words[rng() % std::size(words)];
      line += ' ';
    }
    pool.push_back(std::move(line));
  }
  return pool;
}

// Lays out <root>/pkgNNN/sub/mod_NNNN.py; about one file in 200 holds a
// line the grep pattern matches.
void generate(const stdfs::path& root) {
  std::mt19937_64 rng(42);
  const auto pool = line_pool(rng);
  const std::size_t per_file = kTargetBytes / (kDirs * kFilesPerDir);
  int file_no = 0;
  for (int d = 0; d < kDirs; ++d) {
    const stdfs::path dir = root / ("pkg" + std::to_string(d)) / (d % 2 ? "sub" : "core");
    stdfs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f, ++file_no) {
      std::string text;
      text.reserve(per_file + 128);
      while (text.size() < per_file) {
        text += pool[rng() % pool.size()];
        text += '\n';
        if (rng() % 60000 == 0) text += "    return needle_" + std::to_string(file_no) + "(x)\n";
      }
      std::ofstream(dir / ("mod_" + std::to_string(file_no) + ".py"), std::ios::binary) << text;
    }
  }
}

// Runs a command with its standard output discarded; false when it fails.
bool run_quiet(std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 1);
}

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

// With a directory argument the tree is kept there (and reused when present).
int main(int argc, char** argv) {
  const bool keep = argc > 1;
  const stdfs::path root =
      keep ? stdfs::path(argv[1]) : stdfs::temp_directory_path() / ("moxel-bench-search-" + std::to_string(getpid()));
  if (!keep || !stdfs::exists(root)) generate(root);
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      bytes += e.file_size();
      ++files;
    }
  }
  std::printf("search tree: %zu files, %.1f MB\n", files, bytes / 1e6);

  std::size_t grep_hits = 0, glob_hits = 0;
  auto ours_grep = [&] {
    auto r = moxel::files::grep::execute(root, kGrepPattern);
    grep_hits = r ? r->matches.size() : 0;
  };
  auto ours_glob = [&] {
    auto r = moxel::files::glob::execute(root, kGlobPattern);
    glob_hits = r ? r->matches.size() : 0;
  };
  const bool have_rg =
      run_quiet({"rg", "-j1", "--no-ignore", "--hidden", "-n", kGrepPattern, root.string()});
  auto rg = [&] { run_quiet({"rg", "-j1", "--no-ignore", "--hidden", "-n", kGrepPattern, root.string()}); };
  auto find = [&] { run_quiet({"find", root.string(), "-name", "*77.py"}); };

  ours_grep();
  ours_glob();
  find();
  const double t_grep = best_of(5, ours_grep);
  const double t_glob = best_of(5, ours_glob);
  const double t_find = best_of(5, find);
  std::printf("search grep matches=%zu glob matches=%zu\n", grep_hits, glob_hits);
  if (have_rg) {
    const double t_rg = best_of(5, rg);
    std::printf("search grep ours=%.3fs ref=%.3fs ratio=%.2f target=0.67\n", t_grep, t_rg, t_rg / t_grep);
  } else {
    std::printf("search grep ours=%.3fs ref=missing (install ripgrep) target=0.67\n", t_grep);
  }
  std::printf("search glob ours=%.3fs ref=%.3fs ratio=%.2f target=1\n", t_glob, t_find, t_find / t_glob);

  std::error_code ec;
  if (!keep) stdfs::remove_all(root, ec);
  return 0;
}
