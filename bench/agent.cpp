// Rebuilding the conversation for one model call against reading the
// journal alone: before every call the agent run reads the whole journal
// and rebuilds the message list from it (dedupe of the run's tool records,
// messages, environment block, plan block, end checks). The reference is
// fs::read_journal of the same file, the part no rebuild can avoid; the
// rebuild may add at most as much again (target ratio 0.5).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/context.h"
#include "bench_support.h"
#include "fs/journal.h"
#include "util/ulid.h"

using namespace moxel;
using moxel::bench::seconds;

namespace {

struct Fixture {
  std::filesystem::path journal;
  std::vector<agent::context::ToolExchange> exchanges;
};

// A journal of `n` entries of the realistic mix with distinct ids; the reads
// and searches of its last stretch are the current run's tool calls, reading
// a handful of files over and over so that dedupe has work to do.
Fixture make_fixture(const std::filesystem::path& dir, std::size_t n) {
  std::mt19937_64 rng(7);
  Fixture f{dir / ("journal-" + std::to_string(n) + ".jsonl"), {}};
  std::ofstream out(f.journal, std::ios::binary);
  const std::size_t run_start = n > 2000 ? n - 2000 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    fs::Entry e = bench::realistic_entry(rng, i);
    e.id = ulid::generate();
    out << fs::encode_entry(e) << '\n';
    if (i < run_start) continue;
    if (std::holds_alternative<fs::kind::FileRead>(e.kind)) {
      const std::string path = "src/mod" + std::to_string(i % 5) + ".py";
      f.exchanges.push_back({e.id, "toolu_" + e.id, "read", nlohmann::json{{"path", path}},
                             "<read path=\"" + path + "\">\n" + bench::words(rng, 1500) + "\n</read>\n", false});
    } else if (std::holds_alternative<fs::kind::Grep>(e.kind)) {
      f.exchanges.push_back({e.id, "toolu_" + e.id, "grep", nlohmann::json{{"pattern", "def \\w+\\("}, {"path", "src"}},
                             "<grep pattern=\"def\" matches=\"1\">\n</grep>\n", false});
    }
  }
  return f;
}

plans::Plan sample_plan() {
  plans::Plan plan;
  plan.goal = "Find why March sales dropped";
  for (int i = 0; i < 6; ++i) {
    plans::PlanStep s;
    s.id = "step" + std::to_string(i);
    s.question = "Which stores fell most against February?";
    s.method = "Group by store and compare totals";
    plan.steps.push_back(s);
  }
  return plan;
}

std::size_t rebuild(const Fixture& f, std::vector<agent::context::ToolExchange>& exchanges, const std::string& env,
                    const plans::Plan& plan) {
  auto entries = fs::read_journal(f.journal);
  agent::context::dedupe_unchanged_reads(exchanges);
  auto messages = agent::context::build_messages(*entries, exchanges);
  messages = agent::context::inject_env_block(std::move(messages), env);
  messages = agent::context::inject_plan(std::move(messages), plan, {});
  agent::run::ensure_user_first(messages);
  agent::run::ensure_user_last(messages);
  return messages.size();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("moxel-bench-agent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string env = "<env>\n  Workspace root: /w\n  Platform: Linux\n\n  Top level:\n    data/\n</env>";
  const auto plan = sample_plan();
  std::size_t sink = 0;

  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
    const Fixture f = make_fixture(dir, n);
    auto exchanges = f.exchanges;
    double ours = 1e9, ref = 1e9;
    const int rounds = n > 5000 ? 7 : 25;
    for (int round = 0; round < rounds; ++round) {
      ref = std::min(ref, seconds([&] { sink += fs::read_journal(f.journal)->size(); }));
      ours = std::min(ours, seconds([&] { sink += rebuild(f, exchanges, env, plan); }));
    }
    std::printf("agent rebuild_%zuk ours=%.2fms ref=%.2fms ratio=%.2f target=0.5\n", n / 1000, ours * 1e3, ref * 1e3,
                ref / ours);
  }
  std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
