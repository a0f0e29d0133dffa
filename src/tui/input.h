#pragma once
// Keys and commands: every key press goes through `dispatch`, which edits
// the state where a key only changes the view or the composer and otherwise
// returns the action the client loop carries out. Submitting the composer
// goes through `parse_slash_command`: plain text becomes an agent prompt or
// a Python cell, text beginning with "/" one of the slash commands.

#include <chrono>
#include <string>
#include <variant>

#include "fs/entry_records.h"
#include "tui/keys.h"
#include "tui/state.h"

namespace moxel::tui::input {

namespace action {
struct None {};
struct Quit {};
struct Prompt {
  std::string text;
};
struct RunCell {
  std::string code;
};
struct Cancel {};
struct ToggleAutonomy {};
struct SetAutonomy {
  std::string level;
};
struct Decide {
  std::string request_id;
  fs::PermissionChoice choice = fs::PermissionChoice::AllowOnce;
};
struct ApprovePlan {
  std::string request_id;
};
struct DenyPlan {
  std::string request_id;
};
struct EditPlan {
  std::string request_id;
  std::string markdown;
};
struct RequestStatus {};
struct ShowEntry {
  std::string id;
};
struct ShowBacklog {};
struct ShowHelp {};
}  // namespace action

using TuiAction = std::variant<action::None, action::Quit, action::Prompt, action::RunCell, action::Cancel,
                               action::ToggleAutonomy, action::SetAutonomy, action::Decide, action::ApprovePlan,
                               action::DenyPlan, action::EditPlan, action::RequestStatus, action::ShowEntry,
                               action::ShowBacklog, action::ShowHelp>;

TuiAction dispatch(App& app, const keys::Key& key);
// The same at a given moment of the monotonic clock (for the double Ctrl-C).
TuiAction dispatch(App& app, const keys::Key& key, std::chrono::steady_clock::time_point now);

// Pasted text goes into the composer at the cursor, line breaks and all,
// in either mode; nothing is sent until the user sends.
void paste(App& app, std::string_view text);

// Submits the composer.
TuiAction parse_slash_command(App& app);

TuiAction set_status_message(App& app, std::string text);

}  // namespace moxel::tui::input
