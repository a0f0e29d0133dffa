#pragma once
// Shared by the journal benchmarks: a realistic mix of entries and a timer.

#include <chrono>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "fs/entry.h"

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

}  // namespace moxel::bench
