/*
 * Builds the styled lines the terminal shows: one Block per journal entry, the status bar and the
 * composer row. `entry_summary_line` visits the entry's kind with an Overloaded set of lambdas,
 * and most kinds go through `entry_block`, a bracketed label over optional detail lines. Agent
 * text passes through `agent_text_lines` and `inline_spans` for its bit of Markdown. `status_bar`
 * only reads App fields, and `composer_line` writes the composer row through `ui::write_spans`.
 */
#include "tui/render.h"

#include <fmt/format.h>

#include "tui/state.h"
#include "tui/ui.h"
#include "util/codec.h"
#include "util/text.h"
#include "util/utf8.h"

namespace moxel::tui::render {

namespace k = fs::kind;

namespace {

// Merges the lambdas in `entry_summary_line` into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Looks the text up by the enum's numeric value, so the table must list its texts in the enum's
// order.
template <class E>
std::string_view enum_text(E value) {
  return codec::EnumTraits<E>::kTexts[static_cast<std::size_t>(value)];
}

// The first `n` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) { return s.substr(0, utf8::byte_offset_of_char(s, n)); }

// The leading space lets it follow a count directly, as in "12 matches (truncated)".
std::string_view truncation_mark(bool truncated) { return truncated ? " (truncated)" : ""; }

// Wraps one span as a block of a single line.
Block one_line(Span s) { return Block{Line{std::move(s)}}; }

// Each code line is indented by two spaces under its header.
void add_code_lines(Block& block, std::string_view code) {
  for (auto line : text::split_lines(code)) block.push_back(Line{span(fmt::format("  {}", line))});
}

// At most 20 lines of captured output under a heading, then "…" when cut.
void add_output(Block& block, std::string_view text, std::string_view heading, Style heading_style) {
  // Empty output adds not even its heading. Example: 25 lines show the first 20, then a dim "…".
  if (text.empty()) return;
  block.push_back(Line{span(std::string(heading), heading_style)});
  const auto lines = text::split_lines(text);
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
    block.push_back(Line{span(fmt::format("    {}", lines[i]))});
  }
  if (lines.size() > 20) block.push_back(Line{span("    …", Style::Dim)});
}

Block cell_exec_block(const k::CellExec& c) {
  Block block;
  // Error shows the status red, Aborted yellow, any other status green; the duration is left out
  // when not recorded.
  Style status_style = Style::Green;
  if (c.envelope.status == fs::CellStatus::Error) status_style = Style::Red;
  if (c.envelope.status == fs::CellStatus::Aborted) status_style = Style::Yellow;
  block.push_back(Line{
      span("[cell ", Style::Dim),
      span(short_id(c.cell_id), Style::Dim),
      span(fmt::format(" {} · ", c.language), Style::Dim),
      span(std::string(enum_text(c.envelope.status)), status_style),
      span(c.envelope.duration_ms ? fmt::format(" · {}ms", *c.envelope.duration_ms) : std::string(), Style::Dim),
      span("]", Style::Dim),
  });
  add_code_lines(block, c.code);
  // stdout goes under a dim heading, stderr under a yellow one.
  add_output(block, c.envelope.stdout_text, "  stdout:", Style::Dim);
  add_output(block, c.envelope.stderr_text, "  stderr:", Style::Yellow);
  if (const auto& r = c.envelope.result) {
    std::string_view first;
    if (r->preview) {
      const auto lines = text::split_lines(*r->preview);
      if (!lines.empty()) first = lines.front();
    }
    // Only the first line of the preview is shown; over 200 characters it becomes the first 199
    // plus "…", 200 in all. The title leads when set, otherwise the result's type.
    std::string shown(first);
    if (utf8::char_count(first) > 200) shown = std::string(first_chars(first, 199)) + "…";
    block.push_back(Line{span(fmt::format("  result: {} · {}", r->title ? *r->title : r->type, shown))});
  }
  for (std::size_t i = 0; i < c.envelope.displays.size(); ++i) {
    const auto& d = c.envelope.displays[i];
    // Dimensions appear only when both width and height are present.
    const std::string size = d.width && d.height ? fmt::format(" {}x{}", *d.width, *d.height) : std::string();
    block.push_back(Line{span(fmt::format("  display #{} · {}{} (image rendering planned)", i, d.mime, size),
                              Style::Dim)});
  }
  return block;
}

Block agent_turn_block(const k::AgentTurn& t) {
  std::vector<std::string> parts{fmt::format("agent_turn · {}", t.model)};
  // Token counts appear only as a pair; errors only when nonzero, while a set tool count shows
  // even when zero.
  if (t.input_tokens && t.output_tokens) parts.push_back(fmt::format("in/out {}/{}", *t.input_tokens, *t.output_tokens));
  parts.push_back(fmt::format("{}ms", t.duration_ms));
  if (t.stop_reason) parts.push_back(fmt::format("stop={}", *t.stop_reason));
  if (t.tool_calls) parts.push_back(fmt::format("tools={}", *t.tool_calls));
  if (t.tool_errors && *t.tool_errors != 0) parts.push_back(fmt::format("errors={}", *t.tool_errors));
  return one_line(span(text::join(parts, " · "), Style::Dim));
}

Block permission_request_block(const k::PermissionRequest& p) {
  // The plan tools get the approval notice pointing at the plan window instead of a perm line with
  // its choice hint.
  if (p.tool == "plan.create" || p.tool == "plan.finish") {
    return plan_approval_block(p.tool == "plan.create" ? "plan create" : "plan finish");
  }
  Block block = entry_block(fmt::format("perm {}", short_id(p.request_id)), Style::Yellow,
                            fmt::format("{} · {}", p.tool, p.scope), p.rationale);
  block.push_back(Line{span("[a]llow once  [s]ession  [w]always  [d]eny", Style::Dim)});
  return block;
}

Block permission_decision_block(const k::PermissionDecision& d) {
  // Only Deny is red; every other choice is green.
  const Style style = d.decision == fs::PermissionChoice::Deny ? Style::Red : Style::Green;
  const std::string label = fmt::format("perm {}", short_id(d.request_id));
  const auto decision = enum_text(d.decision);
  // A one-line scope of at most 60 characters stays in the summary; a longer or multi-line one
  // moves to the detail lines. Example: a 61-character scope gives "tool → decision (actor)" over
  // the scope.
  if (d.scope.find('\n') == std::string::npos && utf8::char_count(d.scope) <= 60) {
    return entry_block(label, style, fmt::format("{} · {} → {} ({})", d.tool, d.scope, decision, d.actor),
                       std::nullopt);
  }
  return entry_block(label, style, fmt::format("{} → {} ({})", d.tool, decision, d.actor), d.scope);
}

Block reasoning_block(const fs::Entry& e, const k::AgentReasoning& r, const std::unordered_set<std::string>& expanded) {
  const auto lines = text::split_lines(r.text);
  // Collapsed unless the entry id is in `expanded`: only the line count and the /show command with
  // the short id.
  if (!expanded.contains(e.id)) {
    return entry_block("reasoning", Style::Dim, fmt::format("{} lines · /show {}", lines.size(), short_id(e.id)),
                       std::nullopt);
  }
  Block block = entry_block("reasoning", Style::Dim, short_id(e.id), std::nullopt);
  for (auto line : lines) block.push_back(Line{span(std::string(line), Style::Dim)});
  return block;
}

Block git_commit_block(const k::GitCommit& g) {
  // A commit shows its short sha with the message as detail; any other outcome is a dim note
  // naming the kind and step.
  if (const auto* c = std::get_if<fs::commit_outcome::Committed>(&g.outcome)) {
    return entry_block(fmt::format("git {}", c->short_sha), Style::Cyan, "", c->message);
  }
  return entry_block(fmt::format("git clean ({})", enum_text(g.kind)), Style::Dim,
                     fmt::format("step {} — nothing to commit", g.step_id), std::nullopt);
}

// Gives the conditional in the PlanCreated case an optional on both sides.
std::optional<std::string> some(std::string text) { return std::optional<std::string>(std::move(text)); }

}  // namespace

std::string short_id(std::string_view id) {
  const std::size_t n = utf8::char_count(id);
  // Counted in characters so a multibyte id is never cut inside a character. Example: the
  // 14-character id "abcdefghijklmn" keeps its tail from character 10 on, giving "abcd…klmn".
  if (n <= 10) return std::string(id);
  const std::size_t tail = utf8::byte_offset_of_char(id, n - 4);
  return std::string(first_chars(id, 4)) + "…" + std::string(id.substr(tail));
}

Block entry_block(std::string_view label, Style style, std::string_view summary,
                  const std::optional<std::string>& detail) {
  Line first{span(fmt::format("[{}]", label), style)};
  if (!summary.empty()) first.push_back(span(fmt::format(" {}", summary)));
  Block block{std::move(first)};
  // A detail of only white space adds nothing; inside a detail, white-space lines become empty
  // Lines, keeping paragraph breaks without stray blanks.
  if (detail && utf8::has_non_white_space(*detail)) {
    for (auto line : text::split_lines(*detail)) {
      if (utf8::has_non_white_space(line)) {
        block.push_back(Line{span(std::string(line))});
      } else {
        block.push_back(Line{});
      }
    }
  }
  return block;
}

Block plan_approval_block(std::string_view label) {
  return Block{Line{span(fmt::format("[{}]", label), Style::Yellow),
                    span(" approval requested — see plan window")}};
}

Block user_block(std::string_view text) {
  return Block{Line{span("> user: ", Style::Magenta), span(std::string(text))}};
}

// Backtick spans turn yellow and ** spans bold, markers removed; an opener with no closer stays as
// plain text. Plain characters gather in `plain` and are flushed before each styled span, so "use
// `x` now" gives "use ", yellow "x", " now".
Line inline_spans(std::string_view text) {
  Line line;
  std::string plain;
  const auto close_plain = [&] {
    if (!plain.empty()) line.push_back(span(std::move(plain)));
    plain.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '`') {
      const auto end = text.find('`', i + 1);
      if (end != std::string_view::npos) {
        close_plain();
        line.push_back(span(std::string(text.substr(i + 1, end - i - 1)), Style::Yellow));
        i = end + 1;
        continue;
      }
    } else if (text.compare(i, 2, "**") == 0) {
      const auto end = text.find("**", i + 2);
      if (end != std::string_view::npos) {
        close_plain();
        line.push_back(span(std::string(text.substr(i + 2, end - i - 2)), Style::Bold));
        i = end + 2;
        continue;
      }
    }
    plain += text[i];
    ++i;
  }
  // Empty text still yields one empty span, so the Line is never empty.
  if (!plain.empty() || line.empty()) line.push_back(span(std::move(plain)));
  return line;
}

Block agent_text_lines(std::string_view text) {
  Block lines;
  for (auto line : text::split_lines(text)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The order matters because the prefixes overlap: "### " must be tried before "## " and "# ".
    if (!utf8::has_non_white_space(line)) {
      lines.push_back(Line{});
    } else if (line.starts_with("    ") || line.starts_with("\t")) {
      lines.push_back(Line{span(std::string(line), Style::Dim)});
    } else if (line.starts_with("### ")) {
      lines.push_back(Line{span(std::string(line.substr(4)), Style::Cyan)});
    } else if (line.starts_with("## ")) {
      lines.push_back(Line{span(std::string(line.substr(3)), Style::Magenta)});
    } else if (line.starts_with("# ")) {
      lines.push_back(Line{span(std::string(line.substr(2)), Style::Magenta)});
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      // A "- " or "* " bullet becomes "• " and its rest is parsed for inline styles.
      Line l{span("• ")};
      for (auto& s : inline_spans(line.substr(2))) l.push_back(std::move(s));
      lines.push_back(std::move(l));
    } else {
      lines.push_back(inline_spans(line));
    }
  }
  // Empty text still gives one line so the agent prefix has somewhere to go.
  if (lines.empty()) lines.push_back(Line{});
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  // Leading blank lines are dropped so the prefix lands on the first line with text.
  Block block(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(first)),
              std::make_move_iterator(lines.end()));
  // Text of only blank lines shows the prefix alone.
  if (block.empty()) return Block{Line{span("> agent: ", Style::Cyan)}};
  block.front().insert(block.front().begin(), span("> agent: ", Style::Cyan));
  return block;
}

Span busy_span(bool running) { return running ? span("running", Style::Green) : span("idle", Style::Dim); }

Block entry_summary_line(const fs::Entry& e, const std::unordered_set<std::string>& expanded) {
  const std::string sid = short_id(e.id);
  // Kinds without a richer form get this dim tag line: the kind's type name and the short id.
  const auto tag_line = [&] { return one_line(span(fmt::format("[{}] {}", e.kind.type_name(), sid), Style::Dim)); };
  return std::visit(
      Overloaded{
          [&](const k::UserIntent& x) { return user_block(x.text); },
          [&](const k::PlanProposed&) { return tag_line(); },
          [&](const k::PlanApproved&) { return tag_line(); },
          [&](const k::FileAuthored&) { return tag_line(); },
          [&](const k::Approval&) { return tag_line(); },
          [&](const k::ToolCall&) { return tag_line(); },
          [&](const k::AgentText& x) { return agent_text_lines(x.text); },
          [&](const k::AgentReasoning& x) { return reasoning_block(e, x, expanded); },
          [&](const k::CellStarted& x) {
            // A running cell shows its code under a header marked running.
            Block b = one_line(span(fmt::format("[cell {} {} · running]", short_id(x.cell_id), x.language), Style::Dim));
            add_code_lines(b, x.code);
            return b;
          },
          [&](const k::CellExec& x) { return cell_exec_block(x); },
          [&](const k::CellAborted& x) {
            return entry_block(fmt::format("cell {} aborted", short_id(x.cell_id)), Style::Red, "", x.reason);
          },
          [&](const k::ScriptStarted& x) {
            std::string summary = x.path;
            // Arguments follow the path, joined by spaces, only when there are any.
            if (!x.args.empty()) summary += " " + text::join(x.args, " ");
            return entry_block(fmt::format("script {}", short_id(x.script_id)), Style::Dim, summary, std::nullopt);
          },
          [&](const k::ScriptExec& x) {
            return entry_block(fmt::format("script {}", short_id(x.script_id)), Style::Dim,
                               fmt::format("{} · done", x.path), std::nullopt);
          },
          [&](const k::ScriptAborted& x) {
            return entry_block(fmt::format("script {} aborted", short_id(x.script_id)), Style::Red, "", x.reason);
          },
          [&](const k::SkillLoaded& x) { return entry_block("skill", Style::Dim, x.name, std::nullopt); },
          [&](const k::DoomLoop& x) {
            // The key is bracketed only when non-empty.
            const std::string summary = x.key.empty() ? fmt::format("{} ×{}", x.tool, x.repeats)
                                                      : fmt::format("{} ×{} [{}]", x.tool, x.repeats, x.key);
            return entry_block("doom loop", Style::Yellow, summary, std::nullopt);
          },
          [&](const k::Error& x) {
            // The source joins the label when present.
            return entry_block(x.source ? fmt::format("error: {}", *x.source) : std::string("error"), Style::Red, "",
                               x.message);
          },
          [&](const k::AgentTurn& x) { return agent_turn_block(x); },
          [&](const k::PermissionRequest& x) { return permission_request_block(x); },
          [&](const k::PermissionDecision& x) { return permission_decision_block(x); },
          [&](const k::AutonomyChanged& x) {
            return entry_block("autonomy", Style::Cyan, fmt::format("{} → {}", x.from_, x.to_), std::nullopt);
          },
          [&](const k::FileRead& x) {
            return entry_block("read", Style::Dim,
                               fmt::format("{} · {}/{} lines{}", x.path, x.returned_lines, x.total_lines,
                                           truncation_mark(x.truncated)),
                               std::nullopt);
          },
          [&](const k::Glob& x) {
            return entry_block("glob", Style::Dim,
                               fmt::format("{} · {} matches{}", x.pattern, x.matches, truncation_mark(x.truncated)),
                               std::nullopt);
          },
          [&](const k::Grep& x) {
            return entry_block("grep", Style::Dim,
                               fmt::format("/{}/{} · {} hits{}", x.pattern, x.path ? " in " + *x.path : std::string(),
                                           x.matches, truncation_mark(x.truncated)),
                               std::nullopt);
          },
          [&](const k::FileCreated& x) {
            return entry_block("create", Style::Green,
                               fmt::format("{} · +{} lines, {}B", x.path, x.lines_added, x.bytes_written), std::nullopt);
          },
          [&](const k::FileEdited& x) {
            return entry_block("edit", Style::Cyan, fmt::format("{} · +{} -{}", x.path, x.lines_added, x.lines_removed),
                               std::nullopt);
          },
          [&](const k::FileDeleted& x) {
            return entry_block("delete", Style::Red, fmt::format("{} · -{}", x.path, x.lines_removed), std::nullopt);
          },
          [&](const k::FileMoved& x) {
            return entry_block("move", Style::Cyan, fmt::format("{} → {}", x.from_, x.to_), std::nullopt);
          },
          [&](const k::PlanCreated& x) {
            // A plan with an empty goal shows no detail lines.
            return entry_block(fmt::format("plan v{}", x.version), Style::Green, fmt::format("{} steps", x.step_count),
                               x.goal.empty() ? std::nullopt : some(x.goal));
          },
          [&](const k::PlanUpdated& x) {
            return entry_block("plan", Style::Cyan, fmt::format("step {}: {} → {}", x.step_id, x.from_, x.to_),
                               std::nullopt);
          },
          [&](const k::PlanFinished& x) { return entry_block("plan ✓ finished", Style::Green, "", x.summary); },
          [&](const k::BacklogAdded& x) { return entry_block(fmt::format("backlog +{}", x.id), Style::Bold, "", x.item); },
          [&](const k::BacklogDropped& x) {
            return entry_block(fmt::format("backlog -{}", x.id), Style::Dim, "", x.reason);
          },
          [&](const k::BacklogRead& x) {
            return entry_block("backlog read", Style::Dim, fmt::format("{} open / {} dropped", x.open, x.dropped),
                               std::nullopt);
          },
          [&](const k::GitCommit& x) { return git_commit_block(x); },
          [&](const k::GitCommitFailed& x) { return entry_block("git failed", Style::Yellow, "", x.reason); },
          [&](const k::TurnBudgetReset& x) {
            return entry_block("budget reset", Style::Yellow,
                               fmt::format("used={} resets_left={}", x.iterations_used, x.resets_remaining),
                               std::nullopt);
          },
          [&](const k::TurnBudgetExhausted& x) {
            return entry_block("budget exhausted", Style::Yellow,
                               fmt::format("total={} resets={}", x.total_iterations, x.resets_used), std::nullopt);
          },
      },
      static_cast<const fs::EntryKind::Base&>(e.kind));
}

Line status_bar(const App& app, bool replaying) {
  Line line{span("moxel", Style::Cyan), span(" · ", Style::Dim)};
  // Session and pid appear only when known: an empty id and a pid of 0 are left out.
  if (!app.session_id.empty()) line.push_back(span(fmt::format("session {} · ", short_id(app.session_id)), Style::Dim));
  if (app.pid != 0) line.push_back(span(fmt::format("pid {} · ", app.pid), Style::Dim));
  // An empty autonomy is shown as L2; only L3 is yellow.
  const std::string autonomy = app.autonomy.empty() ? std::string("L2") : app.autonomy;
  line.push_back(span(autonomy, autonomy == "L3" ? Style::Yellow : Style::Cyan));
  line.push_back(span(" · ", Style::Dim));
  line.push_back(span("agent: ", Style::Dim));
  line.push_back(busy_span(app.agent_busy));
  line.push_back(span(" · ", Style::Dim));
  line.push_back(span("cell: ", Style::Dim));
  line.push_back(busy_span(app.cell_busy));
  if (app.plan) {
    line.push_back(span(" · ", Style::Dim));
    line.push_back(span("plan: ", Style::Dim));
    const auto& steps = app.plan->steps;
    if (steps.empty()) {
      line.push_back(span("empty", Style::Dim));
    } else {
      using plans::StepStatus;
      // One pass counts Done steps, keeps the first InProgress step, and notes whether any step
      // waits (Planned or Approved) and whether all are Done or Abandoned. Example: Done,
      // InProgress s2, Planned gives "1/3 · s2 (in_progress)".
      std::size_t done = 0;
      const plans::PlanStep* active = nullptr;
      bool waiting = false, all_closed = true;
      for (const auto& s : steps) {
        if (s.status == StepStatus::Done) ++done;
        if (s.status == StepStatus::InProgress && !active) active = &s;
        if (s.status == StepStatus::Planned || s.status == StepStatus::Approved) waiting = true;
        if (s.status != StepStatus::Done && s.status != StepStatus::Abandoned) all_closed = false;
      }
      line.push_back(span(fmt::format("{}/{}", done, steps.size()), Style::Bold));
      // An active step wins over waiting ones, and waiting over all closed; a plan matching none
      // shows only the count.
      if (active) {
        line.push_back(span(" · ", Style::Dim));
        line.push_back(span(active->id, Style::Green));
        line.push_back(span(" (in_progress)", Style::Dim));
      } else if (waiting) {
        line.push_back(span(" · idle", Style::Dim));
      } else if (all_closed) {
        line.push_back(span(" · ", Style::Dim));
        line.push_back(span("done", Style::Green));
      }
    }
  }
  // The replay marker comes after the plan, before the key hints.
  if (replaying) line.push_back(span("  · replaying…", Style::Yellow));
  line.push_back(span("   [F2 auto | Tab mode | F10 quit]", Style::Dim));
  return line;
}

// The widths of "ask> " and "code> ".
std::size_t prompt_length(ComposerMode mode) { return mode == ComposerMode::Ask ? 5 : 6; }

bool status_fits(const Composer& composer, std::string_view status, std::size_t width) {
  const std::size_t used = prompt_length(composer.mode) + composer.char_count() + utf8::char_count(status);
  // The same bound as `composer_spans`: prompt, text and status plus 8 spare columns must fit.
  // Example: width 80, prompt 5 and text 20 leave room 47, and 5 + 20 + 47 + 7 = 79 < 80.
  return used + 7 < width;
}

Line composer_spans(const Composer& composer, const std::optional<std::string>& status, std::size_t width) {
  Line line;
  if (composer.mode == ComposerMode::Ask) {
    line.push_back(span("ask> ", Style::Magenta));
  } else {
    line.push_back(span("code> ", Style::Yellow));
  }
  line.push_back(span(composer.text));
  if (!status) return line;
  // Eight spare columns: " · " and at least five blanks before the message.
  const std::size_t used = prompt_length(composer.mode) + composer.char_count();
  // With fewer than 9 columns left the status is left out.
  if (used + 8 >= width) return line;
  const std::size_t room = width - used - 8;
  // A message too long for the row is cut, not dropped: it may be the only
  // word the user gets of an error.
  const std::string shown = utf8::char_count(*status) <= room ? *status : utf8::cut_chars(*status, room - 1);
  // The padding makes the row exactly `width` characters. Example: width 80, used 25 and a
  // 10-character message give 80 - (25 + 10 + 3) = 42 blanks, then " · " and the message.
  line.push_back(span(std::string(width - (used + utf8::char_count(shown) + 3), ' ')));
  line.push_back(span(fmt::format(" · {}", shown), Style::Red));
  return line;
}

void composer_line(std::string& out, const Composer& composer, const std::optional<std::string>& status,
                   std::size_t width, bool no_color) {
  ui::write_spans(out, composer_spans(composer, status, width), width, no_color);
}

}  // namespace moxel::tui::render
