/*
 * Turns key presses and pastes into changes of App and into TuiAction values for the loop to carry
 * out. dispatch tries the cases in a fixed order: Ctrl-C first, then an open overlay, which takes
 * every other key, then Ctrl-D and Ctrl-S, then editing and scrolling keys, then answers to a
 * pending permission or plan, and last plain character insertion. Submitting goes through
 * parse_slash_command, which makes the composer text into a prompt, a code cell or a slash
 * command. Invalid slash commands only set status_message and return None.
 */
#include "tui/input.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "plans/render.h"
#include "util/utf8.h"

namespace moxel::tui::input {

namespace {

using keys::Code;

constexpr std::size_t kMax = SIZE_MAX;

// Both clamp instead of wrapping: after End sets scroll to kMax, Down leaves it at kMax; Up from 0
// stays at 0.
std::size_t sat_add(std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; }
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Requires app.overlay to be set. An overlay with a request_id is a plan under approval: Esc does
// not close it, and a, d and e produce the plan actions.
TuiAction overlay_key(App& app, const keys::Key& key) {
  Overlay& o = *app.overlay;
  switch (key.code) {
    case Code::Up: o.scroll = sat_sub(o.scroll, 1); return action::None{};
    case Code::Down: o.scroll = sat_add(o.scroll, 1); return action::None{};
    case Code::PageUp: o.scroll = sat_sub(o.scroll, 10); return action::None{};
    case Code::PageDown: o.scroll = sat_add(o.scroll, 10); return action::None{};
    case Code::Home: o.scroll = 0; return action::None{};
    case Code::End: o.scroll = kMax; return action::None{};
    case Code::Esc:
      if (!o.request_id) app.overlay.reset();
      return action::None{};
    case Code::Char:
      if (!o.request_id) return action::None{};
      if (key.ch == 'a') return action::ApprovePlan{*o.request_id};
      if (key.ch == 'd') return action::DenyPlan{*o.request_id};
      if (key.ch == 'e') return action::EditPlan{*o.request_id, o.body};
      return action::None{};
    default: return action::None{};
  }
}

// A key that may answer the pending question; nullopt to go on.
std::optional<TuiAction> answer_key(App& app, const keys::Key& key) {
  // Only an empty composer answers, so letters typed into a draft still go to the composer. While
  // a question is pending, a non-character key is swallowed as None.
  if (!app.composer.text.empty() || !app.pending_permission) return std::nullopt;
  if (key.code != Code::Char) return TuiAction(action::None{});
  const PendingPermission& p = *app.pending_permission;
  if (!p.plan) {
    switch (key.ch) {
      case 'a': return TuiAction(action::Decide{p.request_id, fs::PermissionChoice::AllowOnce});
      case 's': return TuiAction(action::Decide{p.request_id, fs::PermissionChoice::AllowSession});
      case 'w': return TuiAction(action::Decide{p.request_id, fs::PermissionChoice::AllowAlways});
      case 'd': return TuiAction(action::Decide{p.request_id, fs::PermissionChoice::Deny});
      default: return std::nullopt;
    }
  }
  switch (key.ch) {
    case 'a': return TuiAction(action::ApprovePlan{p.request_id});
    case 'd': return TuiAction(action::DenyPlan{p.request_id});
    // A plan request without markdown opens the editor on empty text.
    case 'e': return TuiAction(action::EditPlan{p.request_id, p.plan_markdown.value_or("")});
    default: return std::nullopt;
  }
}

TuiAction command(App& app, std::string_view name, const std::vector<std::string_view>& args) {
  // Missing arguments read as nullopt; arguments beyond those a command reads are ignored.
  const auto arg = [&](std::size_t i) -> std::optional<std::string_view> {
    return i < args.size() ? std::optional(args[i]) : std::nullopt;
  };
  if (name == "h" || name == "help") return action::ShowHelp{};
  if (name == "q" || name == "quit" || name == "exit") return action::Quit{};
  if (name == "plan") {
    // A plan with an empty goal and no steps counts as no plan.
    if (!app.plan || (app.plan->goal.empty() && app.plan->steps.empty())) {
      return set_status_message(app, "no plan yet");
    }
    // No request_id, so this overlay is read-only and Esc closes it.
    app.overlay = Overlay{plans::render::render(*app.plan), std::nullopt, 0};
    return action::None{};
  }
  if (name == "auto") {
    const auto level = arg(0);
    if (!level || (*level != "L2" && *level != "L3")) return set_status_message(app, "usage: /auto L2|L3");
    return action::SetAutonomy{std::string(*level)};
  }
  if (name == "show") {
    const auto part = arg(0);
    if (!part) return set_status_message(app, "usage: /show <entry_id>");
    for (const auto& e : app.entries) {
      // Substring match in entry order: the first id containing the argument wins, so "/show 7"
      // picks the earliest id with a 7 in it.
      if (e.id.find(*part) != std::string::npos) {
        app.expanded.insert(e.id);
        return action::ShowEntry{e.id};
      }
    }
    return set_status_message(app, fmt::format("no entry matches `{}`", *part));
  }
  if (name == "deny") {
    const auto id = arg(0);
    if (!id) return set_status_message(app, "usage: /deny <request_id>");
    return action::Decide{std::string(*id), fs::PermissionChoice::Deny};
  }
  if (name == "allow") {
    const auto id = arg(0);
    if (!id) return set_status_message(app, "usage: /allow <request_id> [once|session|always]");
    const auto scope = arg(1);
    // No scope means once; a scope other than once, session or always is rejected rather than
    // defaulted.
    auto choice = fs::PermissionChoice::AllowOnce;
    if (scope && *scope == "session") {
      choice = fs::PermissionChoice::AllowSession;
    } else if (scope && *scope == "always") {
      choice = fs::PermissionChoice::AllowAlways;
    } else if (scope && *scope != "once") {
      return set_status_message(app, fmt::format("unknown allow scope `{}` (once|session|always)", *scope));
    }
    return action::Decide{std::string(*id), choice};
  }
  if (name == "status") return action::RequestStatus{};
  if (name == "cancel") {
    const auto target = arg(0);
    // The target is only checked; both targets, and none, give the same Cancel, which stops the
    // agent and every running cell.
    if (target && *target != "cell" && *target != "agent") {
      return set_status_message(app, fmt::format("unknown cancel target: {}", *target));
    }
    return action::Cancel{};
  }
  if (name == "backlog") return action::ShowBacklog{};
  return set_status_message(app, fmt::format("unknown command: /{} (try /help)", name));
}

}  // namespace

void paste(App& app, std::string_view text) {
  // An open overlay has the keyboard; the composer is not shown under it.
  if (app.overlay) return;
  // Terminals send a pasted line break as CR (some as CR LF).
  const std::string valid = utf8::decode_lossy(text);
  std::string lines;
  lines.reserve(valid.size());
  // A lone CR becomes LF and the CR of CR LF is dropped: "a\rb" and "a\r\nb" both become "a\nb".
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] != '\r') {
      lines += valid[i];
    } else if (i + 1 >= valid.size() || valid[i + 1] != '\n') {
      lines += '\n';
    }
  }
  app.composer.insert_text(lines);
}

TuiAction set_status_message(App& app, std::string text) {
  app.status_message = std::move(text);
  return action::None{};
}

TuiAction parse_slash_command(App& app) {
  const std::string text = app.composer.take();
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return action::None{};
  if (!trimmed.starts_with('/')) {
    // Code mode sends the text untrimmed, while a prompt is sent trimmed.
    if (app.composer.mode == ComposerMode::Code) return action::RunCell{text};
    return action::Prompt{std::string(trimmed)};
  }
  // "/" alone or "/" followed by spaces has no command name and yields None.
  auto parts = utf8::split_white_space(trimmed.substr(1));
  if (parts.empty()) return action::None{};
  const std::string_view name = parts.front();
  parts.erase(parts.begin());
  return command(app, name, parts);
}

// The three-argument form takes the time as a parameter, so the Ctrl-C timing depends only on the
// now it is given.
TuiAction dispatch(App& app, const keys::Key& key) { return dispatch(app, key, std::chrono::steady_clock::now()); }

TuiAction dispatch(App& app, const keys::Key& key, std::chrono::steady_clock::time_point now) {
  if (key.code == Code::Char && key.ch == 'c' && key.has(keys::kControl)) {
    // A second Ctrl-C within one second quits, as does one stamped earlier than the last. A press
    // at t=0 records the time and one at t=0.4s quits; one at t=1.2s counts as a first press
    // again.
    const bool quit = app.last_ctrl_c && (now < *app.last_ctrl_c || now - *app.last_ctrl_c < std::chrono::seconds(1));
    app.last_ctrl_c = now;
    if (quit) return action::Quit{};
    if (app.agent_busy || app.cell_busy) {
      app.status_message = "cancelling… press Ctrl-C again to quit";
      return action::Cancel{};
    }
    app.status_message = "press Ctrl-C again to quit";
    return action::None{};
  }
  // Any other key clears the stamp, so Ctrl-C, x, Ctrl-C does not quit.
  app.last_ctrl_c.reset();

  if (app.overlay) return overlay_key(app, key);

  if (key.code == Code::Char && key.has(keys::kControl)) {
    if (key.ch == 'd') {
      // Ctrl-D quits only on an empty composer; otherwise it deletes forward.
      if (app.composer.text.empty()) return action::Quit{};
      app.composer.remove_at_cursor();
      return action::None{};
    }
    if (key.ch == 's') return parse_slash_command(app);
  }

  Composer& c = app.composer;
  switch (key.code) {
    case Code::Backspace: c.backspace(); return action::None{};
    case Code::Enter:
      // Once the text holds a line break, Enter keeps adding lines, so multi-line text is
      // submitted with Ctrl-S.
      if (key.has(keys::kShift) || key.has(keys::kAlt) || c.text.find('\n') != std::string::npos) {
        c.insert('\n');
        return action::None{};
      }
      return parse_slash_command(app);
    case Code::Left: c.move_left(); return action::None{};
    case Code::Right: c.move_right(); return action::None{};
    case Code::Home: c.cursor = 0; return action::None{};
    // app.scroll counts up from the newest output: End returns to 0, and PageUp moves 5 further
    // back.
    case Code::End: app.scroll = 0; return action::None{};
    case Code::PageUp: app.scroll = sat_add(app.scroll, 5); return action::None{};
    case Code::PageDown: app.scroll = sat_sub(app.scroll, 5); return action::None{};
    case Code::Tab:
      c.mode = c.mode == ComposerMode::Ask ? ComposerMode::Code : ComposerMode::Ask;
      return action::None{};
    case Code::Delete: c.remove_at_cursor(); return action::None{};
    // Other function keys fall through to answer_key, which swallows them while a question is
    // pending.
    case Code::F:
      if (key.f == 2) return action::ToggleAutonomy{};
      if (key.f == 10) return action::Quit{};
      break;
    case Code::Esc:
      if (!c.text.empty()) c.clear();
      return action::None{};
    default: break;
  }

  if (auto answered = answer_key(app, key)) return *answered;
  if (key.code != Code::Char) return action::None{};
  // Control with any other character does nothing, so it never inserts a raw letter.
  if (key.has(keys::kControl)) return action::None{};
  c.insert(key.ch);
  return action::None{};
}

}  // namespace moxel::tui::input
