#pragma once
// The external editor for a plan under approval: the plan is written to a
// temporary file of its own, the editor runs on it with the terminal, and
// the text it leaves behind is read back.
//
// The file is `moxel-plan-<ULID>.md` in the system's temporary directory,
// created exclusively with mode 0600 (another user must neither read the
// plan nor plant a file or link there), and removed once the editor is done,
// whatever the outcome.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/child_exit.h"
#include "util/error.h"

namespace moxel::tui::editor {

// EDITOR when set, else VISUAL when set, else "vi"; a value that is not
// valid UTF-8 counts as unset.
std::string editor_command();

// The program and its arguments: the command split at white space ("vi"
// when it has no word), then the file.
std::vector<std::string> editor_argv(std::string_view command, const std::filesystem::path& file);

// Runs the editor on the file with this process's terminal and standard
// streams and waits for it; blocks. Fails with the errno of a failed start.
// `started`, when given, gets the editor's exit state as soon as it runs,
// so that another thread can end it.
Result<ExitStatus> run_editor(std::string_view command, const std::filesystem::path& file,
                              const std::function<void(std::shared_ptr<ChildExit>)>& started = {});

// "exit status: 3", "signal: 9", "signal: 11 (core dumped)".
std::string describe_status(const ExitStatus& status);

// A new plan file holding `markdown`.
Result<std::filesystem::path> create_plan_file(std::string_view markdown);

}  // namespace moxel::tui::editor
