// Decodes and re-encodes 100,000 journal lines with our codec and, on the
// same lines, with nlohmann::json's DOM parse and dump.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/entry.h"

using namespace moxel::journal;
using Clock = std::chrono::steady_clock;

namespace {

std::string words(std::mt19937_64& rng, std::size_t bytes) {
  static const char* vocab[] = {"import", "numpy", "as", "np", "df", "=", "pd.read_csv(\"data.csv\")", "print(x)",
                                "\n", "\t", "caf\xC3\xA9", "\"quoted\"", "result", "0.125", "for", "in", "range(10):"};
  std::string s;
  while (s.size() < bytes) {
    s += vocab[rng() % std::size(vocab)];
    s += ' ';
  }
  return s;
}

std::vector<std::string> make_lines(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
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
      default:
        k = kind::AgentTurn{"claude-sonnet", 12000, 800, 45123, std::string("end_turn"), 7, 1};
    }
    lines.push_back(encode_entry(Entry{"01J9ZC4K2M3N4P5Q6R7S8T9V0W", "2026-12-14T13:11:21.123456Z", std::move(k)}));
  }
  return lines;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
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
