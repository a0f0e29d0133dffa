// Property: for random documents that meet the renderers' preconditions,
// parse(render(x)) == x, with only the warnings the checks document. The
// generator uses a fixed seed and the engine's raw output (whose sequence
// the standard fixes), so every run sees the same documents.

#include <gtest/gtest.h>

#include <random>

#include "backlog/parse.h"
#include "backlog/render.h"
#include "plans/parse.h"
#include "plans/render.h"

namespace moxel {
namespace {

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(std::size_t percent) { return below(100) < percent; }

  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  // A single line without white space at either end; the words hold Markdown
  // punctuation, non-ASCII text and inner no-break spaces, but never a lone em dash.
  std::string line(std::size_t max_words = 5) {
    static const std::vector<std::string> words = {
        "alpha",  "Beta",     "x1",        "na\u00efve", "\u00e9t\u00e9", "a\u2014b", "\u00b7",  "**bold**",
        "key:",   ":**",      "#tag",      "##",         "- item",        "B12:",      "a,b",     "50%",
        "(x)",    "`code`",   "\u65e5\u672c", "q?",      "a\u00a0b",      "\u2014x",   "*",       "path/to.csv"};
    std::string out = pick(words);
    const std::size_t n = below(max_words);
    for (std::size_t i = 0; i < n; ++i) out += (chance(10) ? "  " : " ") + pick(words);
    return out;
  }
  std::string maybe_line(std::size_t percent) { return chance(percent) ? line() : std::string(); }

  // A ref: no white space and no comma.
  std::string ref() {
    static const std::string chars = "0123456789ABCDEFGHJKMNPQRSTVWXYZ-_.#:\u00e9";
    std::string out;
    const std::size_t n = 1 + below(26);
    for (std::size_t i = 0; i < n; ++i) out += chars[below(chars.size() - 2)];
    return out;
  }

  // A step id: no " — " inside; sometimes empty or holding " - ".
  std::string step_id() {
    switch (below(6)) {
      case 0: return "";
      case 1: return "s" + std::to_string(below(100)) + " - part";
      default: return "s" + std::to_string(below(1000));
    }
  }

 private:
  std::mt19937_64 rng_;
};

plans::Plan random_plan(Gen& g) {
  using plans::StepStatus;
  plans::Plan plan;
  plan.goal = g.line();
  plan.created_at = g.chance(60) ? "2025-03-04T09:12:" + std::to_string(10 + g.below(50)) + "Z" : "";
  plan.approved_at = g.chance(20) ? "auto (L3)" : g.maybe_line(40);
  plan.finished = g.chance(30);
  if (plan.finished) {
    do plan.finish_summary = g.line();
    while (plan.finish_summary.find(" \u2014 ") != std::string::npos);
  }
  const std::size_t steps = g.below(6);
  for (std::size_t i = 0; i < steps; ++i) {
    plans::PlanStep s;
    s.id = g.step_id();
    s.status = static_cast<StepStatus>(g.below(5));
    s.question = g.maybe_line(90);
    s.method = g.maybe_line(90);
    s.risks = g.maybe_line(50);
    s.result = g.maybe_line(s.status == StepStatus::Done ? 80 : 20);
    const std::size_t refs = g.chance(50) ? g.below(4) : 0;
    for (std::size_t r = 0; r < refs; ++r) s.refs.push_back(g.ref());
    s.reason = g.maybe_line(s.status == StepStatus::Abandoned ? 80 : 10);
    s.commit_sha = g.chance(30) ? g.ref() : "";
    s.sync_commit_sha = g.chance(30) ? g.ref() : "";
    plan.steps.push_back(std::move(s));
  }
  return plan;
}

// The checks' warnings are the only ones a rendered plan may bring back.
std::vector<plans::PlanWarning> expected_plan_warnings(const plans::Plan& plan) {
  std::vector<plans::PlanWarning> out;
  for (const auto& s : plan.steps) {
    const std::string scope = "step:" + s.id;
    if (s.question.empty()) out.push_back({scope, "missing **Question:** field"});
    if (s.method.empty()) out.push_back({scope, "missing **Method:** field"});
    if (s.status == plans::StepStatus::Done && s.result.empty()) {
      out.push_back({scope, "status is `done` but **Result:** is empty"});
    }
    if (s.status == plans::StepStatus::Abandoned && s.reason.empty()) {
      out.push_back({scope, "status is `abandoned` but no reason recorded"});
    }
  }
  return out;
}

backlog::Backlog random_backlog(Gen& g) {
  backlog::Backlog b;
  const std::size_t open = g.below(5), dropped = g.below(4);
  for (std::size_t i = 0; i < open + dropped; ++i) {
    backlog::BacklogItem item;
    item.id = "B" + std::string(g.chance(10) ? "0" : "") + std::to_string(g.below(g.chance(5) ? 99999999999 : 40));
    item.item = g.maybe_line(95);
    item.source = g.maybe_line(40);
    item.added = g.chance(70) ? "2025-03-04T10:0" + std::to_string(g.below(10)) + ":00Z" : "";
    if (i >= open) {
      item.dropped = g.chance(20) ? "?" : "2025-03-04T12:00:00Z";
      item.reason = g.maybe_line(80);
    }
    b.items.push_back(std::move(item));
  }
  return b;
}

std::vector<backlog::BacklogWarning> expected_backlog_warnings(const backlog::Backlog& b) {
  std::vector<backlog::BacklogWarning> out;
  for (const auto& item : b.items) {
    if (item.item.empty()) out.push_back({"item:" + item.id, "empty item text; kept the row but content is missing"});
  }
  for (const auto& item : b.items) {
    if (!item.dropped.empty() && item.reason.empty()) {
      out.push_back({"item:" + item.id, "dropped item has no `reason:` line"});
    }
  }
  return out;
}

TEST(PlanRoundTrip, RandomPlansReadBackUnchanged) {
  Gen g(0x5eed0001);
  for (int i = 0; i < 500; ++i) {
    const plans::Plan plan = random_plan(g);
    const std::string text = plans::render::render(plan);
    const auto parsed = plans::parse::parse(text);
    ASSERT_EQ(parsed.plan, plan) << "case " << i << ":\n" << text;
    ASSERT_EQ(parsed.warnings, expected_plan_warnings(plan)) << "case " << i << ":\n" << text;
  }
}

TEST(BacklogRoundTrip, RandomBacklogsReadBackUnchanged) {
  Gen g(0x5eed0002);
  for (int i = 0; i < 500; ++i) {
    const backlog::Backlog b = random_backlog(g);
    const std::string text = backlog::render::render(b);
    const auto parsed = backlog::parse::parse(text);
    ASSERT_EQ(parsed.backlog, b) << "case " << i << ":\n" << text;
    ASSERT_EQ(parsed.warnings, expected_backlog_warnings(b)) << "case " << i << ":\n" << text;
  }
}

}  // namespace
}  // namespace moxel
