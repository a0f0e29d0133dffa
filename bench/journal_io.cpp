// Journal file I/O against plain baselines on the same file system, in the
// same run:
// - append: JournalWriter::append against a bare open/write/fsync/close loop
//   writing lines of the same sizes;
// - read: read_journal of a 100 MB journal against reading the file line by
//   line and parsing each line with nlohmann::json.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "fs/journal.h"
#include "util/fileio.h"

using namespace moxel;
using namespace moxel::fs;
using moxel::bench::seconds;

namespace {

// The baseline append: what any journal must do at the least per entry.
void bare_append(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)full_flush(fd);
  ::close(fd);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("moxel-bench-journal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(42);

  // ---- append ----
  constexpr std::size_t kAppends = 2000;
  std::vector<Entry> entries;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kAppends; ++i) {
    entries.push_back(bench::realistic_entry(rng, i));
    lines.push_back(encode_entry(entries.back()) + "\n");
  }
  // Ours and the baseline take turns entry by entry, so that both meet the
  // same state of the drive; the best of three rounds counts.
  double ours = 1e9, ref = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto a = dir / "ours.jsonl";
    const auto b = dir / "ref.jsonl";
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    const fs::JournalWriter writer(a);
    double t_ours = 0, t_ref = 0;
    for (std::size_t i = 0; i < kAppends; ++i) {
      t_ours += seconds([&] { (void)writer.append(entries[i]); });
      t_ref += seconds([&] { bare_append(b, lines[i]); });
    }
    ours = std::min(ours, t_ours);
    ref = std::min(ref, t_ref);
  }
  std::printf("journal_io append ours=%.0f/s ref=%.0f/s ratio=%.2f target=0.9\n", kAppends / ours, kAppends / ref,
              ref / ours);

  // ---- read ----
  const auto big = dir / "big.jsonl";
  std::size_t bytes = 0;
  {
    std::ofstream out(big, std::ios::binary);
    for (std::size_t i = 0; bytes < 100'000'000; ++i) {
      const std::string line = encode_entry(bench::realistic_entry(rng, i)) + "\n";
      out << line;
      bytes += line.size();
    }
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::size_t sink = 0;
  double our_read = 1e9, ref_read = 1e9;
  for (int round = 0; round < 5; ++round) {
    our_read = std::min(our_read, seconds([&] { sink += fs::read_journal(big)->size(); }));
    ref_read = std::min(ref_read, seconds([&] {
      std::ifstream in(big, std::ios::binary);
      std::string line;
      std::vector<nlohmann::json> parsed;
      while (std::getline(in, line)) parsed.push_back(nlohmann::json::parse(line));
      sink += parsed.size();
    }));
  }
  std::printf("journal_io read ours=%.1fMB/s ref=%.1fMB/s ratio=%.2f target=2\n", mb / our_read, mb / ref_read,
              ref_read / our_read);

  std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
