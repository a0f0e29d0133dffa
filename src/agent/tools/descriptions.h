#pragma once
// What the model is told about each of the nine tools built here; the exact
// bytes matter, they are the only documentation the model has.

#include <string_view>

namespace moxel::agent::tools::descriptions {

inline constexpr std::string_view kCellRun = R"DESC(Run a Python cell in the user's Python session. The kernel is persistent: variables and imports survive across calls. Returns stdout, stderr, the value of the last expression (preview + structured introspection), and the cell's duration. Set require_approval=true if you want the user to confirm this specific cell before running.)DESC";

inline constexpr std::string_view kScriptRun = R"DESC(Run a standalone Python script (`python <path> [args…]`) as a fresh subprocess in the workspace venv. Use this for any `.py` file on disk — training runs, batch jobs, anything you'd type in a terminal. The script gets its own clean process (no kernel namespace pollution), streams output live, and the daemon caps + truncates large stdout/stderr automatically. Prefer this over `cell_run` + `subprocess.run`. Use `cell_run` only for Python you are typing in this turn that should share state with the kernel. Required: `path` (workspace-relative `.py`), `rationale`. Optional: `args`, `timeout_s` (default 600, max 7200).)DESC";

inline constexpr std::string_view kRead = R"DESC(Read a file from the workspace. Returns up to 64 KB by default; pass `range` to fetch a slice. ALWAYS use this before editing a file: file_edit refuses to modify files you have not read in this session (or that have changed since you read them).

Do NOT use this to access `backlog.md` — call the `backlog` tool with `op="read"` instead, which returns structured items with ids. The plain file is the durable record for the user; the tool is your interface.)DESC";

inline constexpr std::string_view kGlob = R"DESC(List files in the workspace matching a glob pattern. Supports `*` (anything except `/`), `**` (anything), and `?` (one character). Respects .gitignore and skips .git/, target/, node_modules/, .venv/, etc.)DESC";

inline constexpr std::string_view kFileCreate = R"DESC(Create a new file in the workspace. Refuses if the file already exists (use file_edit instead). The path must be inside the writable allow-list (src/**, experiments/**, tests/**, data/README.md, pyproject.toml, .gitignore). Pre-create snapshot is recorded so the action is reversible. Set require_approval=true for large/structural creations.)DESC";

inline constexpr std::string_view kFileDelete = R"DESC(Delete a file in the workspace. Dangerous at L2 (always prompts). The file must be in the writable allow-list and must have been `read` first (so the snapshot stores its pre-state for revert). Set require_approval=true on top to force a prompt at L3 too.)DESC";

inline constexpr std::string_view kFileMove = R"DESC(Move (rename) a file inside the workspace. Both source and destination must be in the writable allow-list; the destination must not exist; the source must have been `read`. Two snapshots are stored (pre-delete on source, pre-create on destination) for revert.)DESC";

inline constexpr std::string_view kFileEdit = R"DESC(Replace an exact substring in an existing workspace file. The `old_string` MUST appear exactly once (whitespace/indentation included); ambiguous matches error so you can provide more context. ALWAYS `read` the file first — file_edit refuses to modify files that are not in the read-cache or that have changed since you read them. Pre-edit snapshot is taken for revert. Set require_approval=true for risky edits.)DESC";

inline constexpr std::string_view kGrep = R"DESC(Regex search across the workspace. Returns file paths, line numbers, and matched lines. Capped at 200 matches. Use to find symbols, imports, or strings before reading whole files.)DESC";

}  // namespace moxel::agent::tools::descriptions
