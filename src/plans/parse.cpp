/*
 * Turns the text of plan.md into a Plan and a list of warnings, and never fails. parse first
 * strips NUL bytes. split_sections then cuts the text into a map from title to body. The Status
 * body goes to parse_status, which fills the goal, times and finish fields. The Steps body goes to
 * parse_steps, which opens a step at each "### " heading and hands that step's lines to
 * parse_step_body. Every helper appends to the same warnings vector, so document, header and
 * status warnings come before step warnings.
 */
#include "plans/parse.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "util/text.h"
#include "util/utf8.h"

namespace moxel::plans::parse {

namespace {

using utf8::trim;
using utf8::trim_end;
using utf8::trim_start;

constexpr std::string_view kEmDash = "\u2014";
// Separates a step id from its status, and a finish time from its summary; the hyphen fallback " -
// " is accepted only in step headings.
constexpr std::string_view kDashSeparator = " \u2014 ";

// True for white space alone or a lone em dash, so "  —  " counts as a missing field.
bool empty_or_dash(std::string_view value) {
  const auto t = trim(value);
  return t.empty() || t == kEmDash;
}

// Trimmed, with a lone em dash read as empty.
std::string stored_value(std::string_view value) {
  const auto t = trim(value);
  return t == kEmDash ? std::string() : std::string(t);
}

// Strips every asterisk at both ends, as in "**Goal**".
std::string_view strip_asterisks(std::string_view s) {
  while (s.starts_with('*')) s.remove_prefix(1);
  while (s.ends_with('*')) s.remove_suffix(1);
  return s;
}

// Splits a refs value at every white-space character and comma, dropping
// the empty pieces, so "a, b" and "a b" both give a and b.
std::vector<std::string> split_refs(std::string_view value) {
  std::vector<std::string> refs;
  std::string piece;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t start = i;
    // next_code_point moves i past one whole code point, so a multi-byte character is copied whole
    // and never split at a byte.
    const char32_t cp = utf8::next_code_point(value, i);
    if (cp == U',' || utf8::is_white_space(cp)) {
      if (!piece.empty()) refs.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(value.substr(start, i - start));
    }
  }
  // Keeps the last ref when the value does not end in a separator.
  if (!piece.empty()) refs.push_back(std::move(piece));
  return refs;
}

// A heading's trimmed title and the raw lines below it, each ended by a line feed.
struct Section {
  std::string title;
  std::string body;
};

// Cuts the document into sections by their headings; lines before the first
// heading are dropped. Once a "Plan" section has been closed, "# " lines are
// body text, so a stray top-level heading cannot swallow the document.
std::map<std::string, std::string> split_sections(std::string_view text) {
  std::map<std::string, std::string> sections;
  std::optional<Section> open;
  bool plan_closed = false;
  auto close = [&] {
    if (!open) return;
    if (open->title == "Plan") plan_closed = true;
    // Assigning by title means a later section with the same title replaces the earlier one.
    sections[open->title] = std::move(open->body);
    open.reset();
  };
  for (const auto line : text::split_lines(text)) {
    const auto start = trim_start(line);
    std::optional<std::string_view> title;
    // A "## " line never matches "# ", and a "### " line never matches "## ", because the
    // character after the hashes is not a space; so step headings stay inside the Steps body.
    if (start.starts_with("# ") && !plan_closed) {
      title = start.substr(2);
    } else if (start.starts_with("## ")) {
      title = start.substr(3);
    }
    if (title) {
      close();
      open = Section{std::string(trim(*title)), {}};
    } else if (open) {
      // Lines keep their indentation; lines outside any section are dropped.
      open->body.append(line).append("\n");
    }
  }
  close();
  return sections;
}

// Reads "- key: value" lines and skips the rest; the key ends at the first colon, so a colon in
// the value is kept, as in "- Created: 10:15".
void parse_status(std::string_view body, Plan& plan, std::vector<PlanWarning>& warnings) {
  for (const auto raw : text::split_lines(body)) {
    const auto line = trim(raw);
    if (!line.starts_with("- ")) continue;
    const auto rest = line.substr(2);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    // Trimmed, unwrapped from asterisks, trimmed again and lower-cased, so "- **Goal**: x" and "-
    // goal: x" both give the key goal.
    const std::string key = text::ascii_lower(trim(strip_asterisks(trim(rest.substr(0, colon)))));
    const std::string value(trim(rest.substr(colon + 1)));
    if (key == "goal") {
      plan.goal = value;
    } else if (key == "created") {
      plan.created_at = value;
    } else if (key == "approved") {
      plan.approved_at = value;
    } else if (key == "finished") {
      // Any non-empty value marks the plan finished; the summary is the text after " — ", or the
      // whole value when there is no separator, so "t — shipped" gives "shipped".
      plan.finished = !value.empty();
      const auto sep = value.find(kDashSeparator);
      plan.finish_summary =
          sep == std::string::npos ? value : std::string(trim(std::string_view(value).substr(sep + kDashSeparator.size())));
    } else if (key == "progress" || key == "active step") {
      // Derived from the steps when rendering.
    } else {
      warnings.push_back({"status", "ignored unknown status key: " + key});
    }
  }
  if (plan.goal.empty()) warnings.push_back({"status", "missing `Goal:` line"});
}

// Reads one step's body lines as fields and checks what a step needs.
PlanStep parse_step_body(std::string id, StepStatus status, const std::vector<std::string_view>& lines,
                         std::vector<PlanWarning>& warnings) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto line : lines) {
    const auto start = trim_start(line);
    // A field line starts with "**" and has ":**" after it; in "**Question:** why" the marker is
    // at 10, so the name is the 8 bytes "Question" and the value starts after the marker.
    const auto marker = start.starts_with("**") ? start.find(":**", 2) : std::string_view::npos;
    if (marker != std::string_view::npos) {
      fields.emplace_back(text::ascii_lower(trim(start.substr(2, marker - 2))),
                          std::string(trim(start.substr(marker + 3))));
    } else if (!trim(line).empty() && !fields.empty()) {
      auto& value = fields.back().second;
      if (!value.empty()) value += '\n';
      value.append(trim_end(line));
    }
  }

  const std::string scope = "step:" + id;
  std::string question, method, risks, result, refs, reason, commit, sync;
  // When a field appears twice the later value wins, because each one overwrites the variable.
  for (auto& [name, value] : fields) {
    if (name == "question") {
      question = std::move(value);
    } else if (name == "method") {
      method = std::move(value);
    } else if (name == "risks") {
      risks = std::move(value);
    } else if (name == "result") {
      result = std::move(value);
    } else if (name == "refs") {
      refs = std::move(value);
    } else if (name == "reason") {
      reason = std::move(value);
    } else if (name == "commit") {
      commit = std::move(value);
    } else if (name == "sync") {
      sync = std::move(value);
    } else {
      warnings.push_back({scope, "ignored unknown field `" + name + "`"});
    }
  }

  // The checks use the raw values, so a field written as a lone em dash counts as missing, just
  // like an absent one.
  if (empty_or_dash(question)) warnings.push_back({scope, "missing **Question:** field"});
  if (empty_or_dash(method)) warnings.push_back({scope, "missing **Method:** field"});
  if (status == StepStatus::Done && empty_or_dash(result)) {
    warnings.push_back({scope, "status is `done` but **Result:** is empty"});
  }
  if (status == StepStatus::Abandoned && empty_or_dash(reason)) {
    warnings.push_back({scope, "status is `abandoned` but no reason recorded"});
  }

  PlanStep step;
  step.id = std::move(id);
  step.status = status;
  step.question = stored_value(question);
  step.method = stored_value(method);
  step.risks = stored_value(risks);
  step.result = stored_value(result);
  // Refs stays empty for a missing or dashed value; otherwise the text is split into separate
  // refs.
  if (!empty_or_dash(refs)) step.refs = split_refs(refs);
  step.reason = stored_value(reason);
  step.commit_sha = stored_value(commit);
  step.sync_commit_sha = stored_value(sync);
  return step;
}

void parse_steps(std::string_view body, Plan& plan, std::vector<PlanWarning>& warnings) {
  // Its lines are views into the Steps body, which outlives every step parsed from it.
  struct OpenStep {
    std::string id;
    StepStatus status;
    std::vector<std::string_view> lines;
  };
  std::optional<OpenStep> open;
  auto complete = [&] {
    if (!open) return;
    plan.steps.push_back(parse_step_body(std::move(open->id), open->status, open->lines, warnings));
    open.reset();
  };
  // Lines before the first "### " heading belong to no step and are dropped; each heading
  // completes the step before it.
  for (const auto line : text::split_lines(body)) {
    const auto start = trim_start(line);
    if (!start.starts_with("### ")) {
      if (open) open->lines.push_back(line);
      continue;
    }
    complete();
    const auto heading = start.substr(4);
    // Tries " — " first and falls back to " - ", so "### s2 - done" also gives id s2 and status
    // done.
    auto sep = heading.find(kDashSeparator);
    std::size_t sep_size = kDashSeparator.size();
    if (sep == std::string_view::npos) {
      sep = heading.find(" - ");
      sep_size = 3;
    }
    // A step whose status is missing or unknown is kept as planned, with a warning, rather than
    // dropped.
    OpenStep step{.id = {}, .status = StepStatus::Planned, .lines = {}};
    if (sep == std::string_view::npos) {
      step.id = trim(heading);
      warnings.push_back({"step:" + step.id, "missing status after step id; defaulted to `planned`"});
    } else {
      step.id = trim(heading.substr(0, sep));
      const auto word = trim(heading.substr(sep + sep_size));
      if (const auto status = step_status_from_lenient(word)) {
        step.status = *status;
      } else {
        warnings.push_back(
            {"step:" + step.id, "unknown status `" + std::string(word) + "`; coerced to `planned`"});
      }
    }
    open = std::move(step);
  }
  // Completes the last step, which no later heading closes.
  complete();
}

}  // namespace

Parsed parse(std::string_view text) {
  Parsed out;
  // A NUL byte is never text someone meant (a zero block left by a crash, a
  // stray control character): left in, it can hide a heading from the line
  // tests below and drop a step without a word. It goes, with a warning.
  std::string without_nul;
  // Copies only when a NUL is present; otherwise the text is parsed in place.
  if (text.find('\0') != std::string_view::npos) {
    without_nul.reserve(text.size());
    std::size_t line = 1, warned = 0;
    for (const char c : text) {
      if (c == '\0') {
        if (warned != line) out.warnings.push_back({"document", fmt::format("removed NUL bytes from line {}", line)});
        warned = line;
        continue;
      }
      if (c == '\n') ++line;
      without_nul += c;
    }
    // text now views without_nul, which lives until parse returns.
    text = without_nul;
  }
  const auto sections = split_sections(text);
  // A missing Plan heading only warns; Status and Steps are still read.
  if (!sections.contains("Plan")) out.warnings.push_back({"header", "no top-level `# Plan` heading found"});

  if (const auto it = sections.find("Status"); it != sections.end()) {
    parse_status(it->second, out.plan, out.warnings);
  } else {
    out.warnings.push_back({"status", "missing `## Status` section; goal and timestamps unset"});
  }

  if (const auto it = sections.find("Steps"); it != sections.end()) {
    parse_steps(it->second, out.plan, out.warnings);
  } else {
    out.warnings.push_back({"steps", "missing `## Steps` section; plan has no steps"});
  }
  return out;
}

}  // namespace moxel::plans::parse
