// Searches a generated tree of 20,000 source-like files (over 200 MB) with
// our grep and glob and, in the same run on the same tree, with
// `rg -j1 --no-ignore --hidden` and `find`. Each side runs once to warm the
// page cache, then the best of five runs counts. Our grep and rg run pinned
// to the same single core.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "files/glob.h"
#include "files/grep.h"

namespace stdfs = std::filesystem;
using moxel::bench::best_of;
using moxel::bench::run_quiet;

namespace {

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;
constexpr std::size_t kTargetBytes = 210u << 20;
constexpr const char* kGrepPattern = "needle_[0-9]+\\(";
constexpr const char* kGlobPattern = "**/*77.py";

// Lays out <root>/pkgNNN/{sub,core}/mod_NNNN.py; about one file in 200 holds
// a line the grep pattern matches.
void generate(const stdfs::path& root) {
  moxel::bench::generate_source_tree(
      root, {42, kDirs, kFilesPerDir, kTargetBytes, 60000,
             [](int d) { return stdfs::path("pkg" + std::to_string(d)) / (d % 2 ? "sub" : "core"); }});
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

  ours_glob();
  find();
  const double t_glob = best_of(5, ours_glob);
  const double t_find = best_of(5, find);
  double t_grep = 0, t_rg = 0;
  int core = -1;
  {
    // Ours and rg -j1 both on one core, the same one.
    const moxel::bench::OneCore pin;
    core = pin.core();
    ours_grep();
    t_grep = best_of(5, ours_grep);
    if (have_rg) t_rg = best_of(5, rg);
  }
  std::printf("search grep matches=%zu glob matches=%zu, grep on core %d\n", grep_hits, glob_hits, core);
  if (have_rg) {
    std::printf("search grep ours=%.3fs ref=%.3fs ratio=%.2f target=0.67\n", t_grep, t_rg, t_rg / t_grep);
  } else {
    std::printf("search grep ours=%.3fs ref=missing (install ripgrep) target=0.67\n", t_grep);
  }
  std::printf("search glob ours=%.3fs ref=%.3fs ratio=%.2f target=1\n", t_glob, t_find, t_find / t_glob);

  std::error_code ec;
  if (!keep) stdfs::remove_all(root, ec);
  return 0;
}
