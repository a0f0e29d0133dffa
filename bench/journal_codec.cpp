// Decodes and re-encodes 100,000 journal lines with our codec and, on the
// same lines, with nlohmann::json's DOM parse and dump.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "fs/entry.h"

using namespace moxel::fs;
using moxel::bench::seconds;

namespace {

std::vector<std::string> make_lines(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    lines.push_back(encode_entry(moxel::bench::realistic_entry(rng, i)));
  }
  return lines;
}

}  // namespace

int main() {
  const auto lines = make_lines(100000);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  const double mb = static_cast<double>(bytes) / 1e6;

  std::vector<Entry> ours;
  ours.reserve(lines.size());
  std::vector<nlohmann::json> theirs;
  theirs.reserve(lines.size());

  // Warm up the allocator and caches once on each side.
  for (std::size_t i = 0; i < 1000; ++i) {
    auto a = decode_entry_text(lines[i]);
    auto b = nlohmann::json::parse(lines[i]);
  }

  // Best of several alternating rounds, so that load on the machine hits
  // both sides alike.
  double our_decode = 1e9, ref_decode = 1e9, our_encode = 1e9, ref_encode = 1e9;
  std::size_t sink = 0;
  for (const auto& l : lines) {
    ours.push_back(*decode_entry_text(l));
    theirs.push_back(nlohmann::json::parse(l));
  }
  for (int round = 0; round < 5; ++round) {
    // Each decoded line is dropped again at once, on both sides.
    our_decode = std::min(our_decode, seconds([&] {
      for (const auto& l : lines) sink += decode_entry_text(l)->kind.index();
    }));
    ref_decode = std::min(ref_decode, seconds([&] {
      for (const auto& l : lines) sink += nlohmann::json::parse(l).size();
    }));
    our_encode = std::min(our_encode, seconds([&] {
      for (const auto& e : ours) sink += encode_entry(e).size();
    }));
    ref_encode = std::min(ref_encode, seconds([&] {
      for (const auto& j : theirs) sink += j.dump().size();
    }));
  }

  std::printf("journal_codec decode ours=%.1fMB/s ref=%.1fMB/s ratio=%.2f target=2\n", mb / our_decode,
              mb / ref_decode, ref_decode / our_decode);
  std::printf("journal_codec encode ours=%.1fMB/s ref=%.1fMB/s ratio=%.2f target=1\n", mb / our_encode,
              mb / ref_encode, ref_encode / our_encode);
  return sink == 0 ? 1 : 0;
}
