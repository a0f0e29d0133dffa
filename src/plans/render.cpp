/*
 * Builds plan.md text by appending to one string. render writes the Status list and counts steps
 * by status to derive the Active step and Progress lines. It then calls render_step once for each
 * step, in plan order. Empty values are written as an em dash, which the reader turns back into
 * empty, and optional fields appear only when set or when the step's status calls for them.
 */
#include "plans/render.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace moxel::plans::render {

namespace {

constexpr std::string_view kEmDash = "\u2014";

// Step fields count as empty when only white space is left.
std::string_view or_dash(std::string_view value) { return utf8::has_non_white_space(value) ? value : kEmDash; }

// Writes "**Name:** value", the form parse_step_body reads as a field.
void field_line(std::string& out, std::string_view name, std::string_view value) {
  out.append("**").append(name).append(":** ").append(value).append("\n");
}

void render_step(std::string& out, const PlanStep& step) {
  const bool done = step.status == StepStatus::Done;
  const bool abandoned = step.status == StepStatus::Abandoned;
  // The leading line feed leaves a blank line above each step heading; id and status are joined by
  // " — ", the separator the reader tries first.
  out.append("\n### ").append(step.id).append(" ").append(kEmDash).append(" ");
  out.append(step_status_name(step.status)).append("\n");
  field_line(out, "Question", or_dash(step.question));
  field_line(out, "Method", or_dash(step.method));
  field_line(out, "Risks", or_dash(step.risks));
  // A done step always gets Result and Refs lines and an abandoned one a Reason line, shown as a
  // dash when empty.
  if (done || !step.result.empty()) field_line(out, "Result", or_dash(step.result));
  if (!step.refs.empty()) {
    std::string joined;
    // Joined with ", ", which split_refs splits back at each comma and space.
    for (std::size_t i = 0; i < step.refs.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += step.refs[i];
    }
    field_line(out, "Refs", joined);
  } else if (done) {
    field_line(out, "Refs", kEmDash);
  }
  if (abandoned || !step.reason.empty()) field_line(out, "Reason", or_dash(step.reason));
  if (!step.sync_commit_sha.empty()) field_line(out, "Sync", step.sync_commit_sha);
  if (!step.commit_sha.empty()) field_line(out, "Commit", step.commit_sha);
}

}  // namespace

std::string render(const Plan& plan) {
  std::string out = "# Plan\n\n## Status\n";
  auto status_line = [&out](std::string_view key, std::string_view value) {
    out.append("- ").append(key).append(": ").append(value).append("\n");
  };

  // Goal and summary count as empty only when they are the empty text.
  status_line("Goal", plan.goal.empty() ? kEmDash : std::string_view(plan.goal));
  if (!plan.created_at.empty()) status_line("Created", plan.created_at);
  if (!plan.approved_at.empty()) status_line("Approved", plan.approved_at);
  if (plan.finished) status_line("Finished", plan.finish_summary.empty() ? kEmDash : std::string_view(plan.finish_summary));

  const PlanStep* active = nullptr;
  std::size_t done = 0, in_progress = 0, planned = 0, abandoned = 0;
  for (const auto& step : plan.steps) {
    switch (step.status) {
      case StepStatus::Done: ++done; break;
      case StepStatus::InProgress:
        ++in_progress;
        // Only the first in-progress step becomes the active step; later ones are only counted.
        if (active == nullptr) active = &step;
        break;
      case StepStatus::Planned:
      // Approved steps count as planned in the progress line.
      case StepStatus::Approved: ++planned; break;
      case StepStatus::Abandoned: ++abandoned; break;
    }
  }
  status_line("Active step", active != nullptr ? std::string_view(active->id) : std::string_view("none"));
  status_line("Progress", fmt::format("{} done \u00b7 {} in_progress \u00b7 {} planned \u00b7 {} abandoned", done,
                                      in_progress, planned, abandoned));

  out += "\n## Steps\n";
  // With no steps the section still ends with a blank line.
  if (plan.steps.empty()) out += "\n";
  for (const auto& step : plan.steps) render_step(out, step);
  return out;
}

}  // namespace moxel::plans::render
