/*
 * Holds the text sent to the model as each tool's description, one constant per tool. Each is a
 * raw string literal with a DESC delimiter, so backticks, quotes and line breaks reach the model
 * exactly as written. Any edit to a constant changes what the model is told.
 */
#pragma once
// What the model is told about each of the eleven tools; the exact bytes
// matter, they are the only documentation the model has.

#include <string_view>

namespace moxel::agent::tools::descriptions {

// Tells the model about the create, update and finish ops, their required fields and the five step
// statuses. It also covers the L2 approval prompts, that create comes first, and that from_backlog
// ids are auto-dropped.
inline constexpr std::string_view kPlan = R"DESC(Manage the session plan in `plan.md`. One required field `op` (string) selects which operation to perform; the other fields are op-specific.

Ops and their required fields:
- `create` — create or replace the whole plan. Requires `goal` (string) and `steps` (array of {id, question, method, risks?}). Optional `from_backlog` (array of `B<N>` ids) folds those backlog items into the plan and auto-drops them (reason: folded into plan), so no separate `backlog.drop` call is needed. At L2 this prompts the user for approval.
- `update` — transition one step. Requires `step_id` and `status` (one of `planned` | `approved` | `in_progress` | `done` | `abandoned`). `result` is required when `status="done"`; `reason` is required when `status="abandoned"`. `refs` (array of journal entry ULIDs) is optional.
- `finish` — close the current plan with a summary the user confirms. Requires `summary`. At L2 this prompts the user for approval.

The first call before any write/multi-cell work must be `create`; the agent then works steps in order, transitioning each to `in_progress` then `done` (or `abandoned`). After `finish`, the agent should call `backlog.read` to suggest the next direction.)DESC";

// Describes the backlog ops with the same fields BacklogInput decodes, including open_only
// defaulting to true. It tells the model when to read and add, and that promotion goes through the
// plan's from_backlog.
inline constexpr std::string_view kBacklog = R"DESC(Workspace-wide backlog of ideas you may want to act on later. Lives in <workspace>/backlog.md and survives across sessions.

Ops:
- `add` — append a new item. Requires `item`; `source` (free-form) is optional. Returns the assigned `B<N>` id.
- `drop` — tombstone an existing item (moves it to the Dropped section). Requires `id` and `reason`.
- `read` — return the backlog as JSON. Optional `open_only` (default true) filters out dropped items.

Call `read` at natural moments — most importantly right after `plan.finish` to suggest the next direction to the user — and at session start if the user's intent is open-ended. Call `add` when you notice something worth parking (a diagnostic finding the current plan won't address, a user remark that doesn't fit the active steps). Promotion to a plan is implicit: read the backlog, pick items, and pass their ids as `from_backlog=["B3", ...]` to a new `plan(op="create", ...)` that incorporates them — those items are auto-dropped (reason: folded into plan), so no separate `drop` call is needed.)DESC";

// Tells the model that the kernel keeps variables between calls and that require_approval asks the
// user about one cell.
inline constexpr std::string_view kCellRun = R"DESC(Run a Python cell in the user's Python session. The kernel is persistent: variables and imports survive across calls. Returns stdout, stderr, the value of the last expression (preview + structured introspection), and the cell's duration. Set require_approval=true if you want the user to confirm this specific cell before running.)DESC";

// Steers .py files on disk to script runs instead of cell_run, and states the default timeout of
// 600 seconds and the ceiling of 7200.
inline constexpr std::string_view kScriptRun = R"DESC(Run a standalone Python script (`python <path> [args…]`) as a fresh subprocess in the workspace venv. Use this for any `.py` file on disk — training runs, batch jobs, anything you'd type in a terminal. The script gets its own clean process (no kernel namespace pollution), streams output live, and the daemon caps + truncates large stdout/stderr automatically. Prefer this over `cell_run` + `subprocess.run`. Use `cell_run` only for Python you are typing in this turn that should share state with the kernel. Required: `path` (workspace-relative `.py`), `rationale`. Optional: `args`, `timeout_s` (default 600, max 7200).)DESC";

// States the 64 KB default and the read-before-edit rule that kFileEdit repeats, and sends
// backlog.md access to the backlog tool.
inline constexpr std::string_view kRead = R"DESC(Read a file from the workspace. Returns up to 64 KB by default; pass `range` to fetch a slice. ALWAYS use this before editing a file: file_edit refuses to modify files you have not read in this session (or that have changed since you read them).

Do NOT use this to access `backlog.md` — call the `backlog` tool with `op="read"` instead, which returns structured items with ids. The plain file is the durable record for the user; the tool is your interface.)DESC";

// Gives the glob syntax the model may use and the directories the listing skips.
inline constexpr std::string_view kGlob = R"DESC(List files in the workspace matching a glob pattern. Supports `*` (anything except `/`), `**` (anything), and `?` (one character). Respects .gitignore and skips .git/, target/, node_modules/, .venv/, etc.)DESC";

// Lists the writable allow-list that the model is told creation is limited to.
inline constexpr std::string_view kFileCreate = R"DESC(Create a new file in the workspace. Refuses if the file already exists (use file_edit instead). The path must be inside the writable allow-list (src/**, experiments/**, tests/**, data/README.md, pyproject.toml, .gitignore). Pre-create snapshot is recorded so the action is reversible. Set require_approval=true for large/structural creations.)DESC";

// Tells the model that a delete always prompts at L2, prompts at L3 only with require_approval,
// and needs a prior read.
inline constexpr std::string_view kFileDelete = R"DESC(Delete a file in the workspace. Dangerous at L2 (always prompts). The file must be in the writable allow-list and must have been `read` first (so the snapshot stores its pre-state for revert). Set require_approval=true on top to force a prompt at L3 too.)DESC";

// States the move's conditions: both paths writable, destination absent, source read first.
inline constexpr std::string_view kFileMove = R"DESC(Move (rename) a file inside the workspace. Both source and destination must be in the writable allow-list; the destination must not exist; the source must have been `read`. Two snapshots are stored (pre-delete on source, pre-create on destination) for revert.)DESC";

// Tells the model that old_string must occur exactly once and that the file must have been read
// and left unchanged since.
inline constexpr std::string_view kFileEdit = R"DESC(Replace an exact substring in an existing workspace file. The `old_string` MUST appear exactly once (whitespace/indentation included); ambiguous matches error so you can provide more context. ALWAYS `read` the file first — file_edit refuses to modify files that are not in the read-cache or that have changed since you read them. Pre-edit snapshot is taken for revert. Set require_approval=true for risky edits.)DESC";

// Tells the model that grep output stops at 200 matches.
inline constexpr std::string_view kGrep = R"DESC(Regex search across the workspace. Returns file paths, line numbers, and matched lines. Capped at 200 matches. Use to find symbols, imports, or strings before reading whole files.)DESC";

}  // namespace moxel::agent::tools::descriptions
