// What the model is told about the tools, and the errors it reads back:
// the registry's eleven entries with their exact descriptions and schemas,
// the tool error texts, escaping and the file-error mapping.

#include <gtest/gtest.h>

#include <set>

#include "agent/tools/outcome.h"
#include "agent/tools/tools.h"
#include "util/codec.h"
#include "util/error.h"

namespace moxel::agent::tools {
namespace {

using Json = nlohmann::json;

// Encodes JSON through codec::encode_into, which, as the expected strings below show, sorts object
// keys and adds no whitespace. That makes byte-for-byte comparison and substring search over a
// schema possible.
std::string compact(const Json& j) {
  std::string out;
  codec::encode_into(out, j);
  return out;
}

TEST(ToolRegistry, ElevenToolsInOrderWithTheirDescriptionLengths) {
  // The order is fixed: specs[0] is plan, specs[3] is script_run, and specs[10] is grep, which
  // later tests index by position.
  const auto specs = registry();
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"plan", 1193},       {"backlog", 1055},    {"cell_run", 330},  {"script_run", 625},
      {"read", 459},        {"glob", 204},        {"file_create", 342}, {"file_delete", 254},
      {"file_move", 259},   {"file_edit", 413},   {"grep", 179}};
  ASSERT_EQ(specs.size(), expected.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, expected[i].first);
    EXPECT_EQ(specs[i].description.size(), expected[i].second) << specs[i].name;
    const auto& s = specs[i].input_schema;
    EXPECT_EQ(s.at("type"), "object") << specs[i].name;
    // Each keyword is searched with its quotes, so it is caught as any JSON string token. Plain
    // prose in a description, with no quotes around the word, does not match.
    for (const char* banned : {"$schema", "title", "definitions", "additionalProperties", "nullable", "anyOf", "$ref"}) {
      EXPECT_EQ(compact(s).find(std::string("\"") + banned + "\""), std::string::npos) << specs[i].name << banned;
    }
    // Only the plan's record describes itself.
    EXPECT_EQ(s.contains("description"), specs[i].name == "plan") << specs[i].name;
  }
  // Built anew each time, the same each time.
  EXPECT_EQ(compact(registry()[0].input_schema), compact(specs[0].input_schema));
}

TEST(ToolRegistry, DescriptionsKeepTheirExactBytes) {
  const auto specs = registry();
  // specs[10] is grep. The whole description must match, up to its last byte.
  EXPECT_EQ(specs[10].description,
            "Regex search across the workspace. Returns file paths, line numbers, and matched lines. Capped at 200 "
            "matches. Use to find symbols, imports, or strings before reading whole files.");
  // Line breaks, blank lines and the non-ASCII marks stand as written.
  EXPECT_NE(specs[0].description.find("Manage the session plan in `plan.md`. One required field `op` (string) "
                                      "selects which operation to perform; the other fields are op-specific.\n\nOps "
                                      "and their required fields:\n- `create` \u2014 create"),
            std::string::npos);
  EXPECT_TRUE(specs[0].description.ends_with("to suggest the next direction."));
  // script_run's description uses a single ellipsis character, not three dots.
  EXPECT_NE(specs[3].description.find("[args\u2026]"), std::string::npos);
  // No description ends with a line break, even the multi-paragraph plan text.
  for (const auto& s : specs) EXPECT_FALSE(s.description.ends_with("\n")) << s.name;
}

TEST(ToolRegistry, SchemasAsTheModelReceivesThem) {
  const auto specs = registry();
  // An unknown name yields an empty string, so a missing tool fails the comparison instead of
  // throwing.
  auto schema_of = [&](std::string_view name) {
    for (const auto& s : specs) {
      if (s.name == name) return compact(s.input_schema);
    }
    return std::string();
  };
  EXPECT_EQ(schema_of("file_delete"),
            R"({"properties":{"path":{"description":"Workspace-relative path to delete.","type":"string"},"rationale":{"description":"Short one-line reason for removing this file.","type":"string"},"require_approval":{"default":false,"description":"If true, force a user prompt even at L3.","type":"boolean"}},"required":["path","rationale"],"type":"object"})");
  // An optional object field is typed as ["object","null"], since "nullable" and "anyOf" are
  // banned above.
  EXPECT_EQ(schema_of("read"),
            R"({"properties":{"path":{"description":"Workspace-relative path to read.","type":"string"},"range":{"description":"Optional 1-indexed inclusive line range.","properties":{"end":{"format":"uint","minimum":0.0,"type":"integer"},"start":{"format":"uint","minimum":0.0,"type":"integer"}},"required":["end","start"],"type":["object","null"]}},"required":["path"],"type":"object"})");
  EXPECT_EQ(schema_of("glob"),
            R"({"properties":{"pattern":{"description":"Glob pattern, e.g. `src/**/*.py` or `*.md`. Supports `*`, `**`, `?`.","type":"string"}},"required":["pattern"],"type":"object"})");
  EXPECT_EQ(schema_of("file_move"),
            R"({"properties":{"from":{"description":"Workspace-relative source path.","type":"string"},"rationale":{"description":"Short one-line reason for moving.","type":"string"},"require_approval":{"default":false,"description":"If true, force a user prompt before applying.","type":"boolean"},"to":{"description":"Workspace-relative destination path.","type":"string"}},"required":["from","rationale","to"],"type":"object"})");
  EXPECT_EQ(schema_of("file_edit"),
            R"({"properties":{"new_string":{"description":"Replacement string. Must differ from old_string.","type":"string"},"old_string":{"description":"Exact substring to find. Must be unique in the file.","type":"string"},"path":{"description":"Workspace-relative path to edit.","type":"string"},"rationale":{"description":"Short one-line reason for this edit.","type":"string"},"require_approval":{"default":false,"description":"If true, force a user prompt before applying.","type":"boolean"}},"required":["new_string","old_string","path","rationale"],"type":"object"})");
  EXPECT_EQ(schema_of("file_create"),
            R"({"properties":{"content":{"description":"Full content of the new file.","type":"string"},"path":{"description":"Workspace-relative target path.","type":"string"},"rationale":{"description":"Short one-line reason for creating this file.","type":"string"},"require_approval":{"default":false,"description":"If true, force a user prompt before writing.","type":"boolean"}},"required":["content","path","rationale"],"type":"object"})");
  EXPECT_EQ(schema_of("cell_run"),
            R"({"properties":{"code":{"description":"Python source code to execute. Multi-line allowed. The last expression's value, if any, is returned as the cell result.","type":"string"},"rationale":{"default":null,"description":"Short one-line reason for running this cell. Shown to the user in approval prompts and in the activity log.","type":["string","null"]},"require_approval":{"default":false,"description":"If true, force a user-approval prompt before running, even when the autonomy level would otherwise allow this call. Use for large / structural changes or when you are uncertain about user intent.","type":"boolean"}},"required":["code"],"type":"object"})");
  // timeout_s allows 0 and null. script_time_limit turns 0 into 1 s and null into the 600 s
  // default.
  EXPECT_EQ(schema_of("script_run"),
            R"({"properties":{"args":{"default":[],"description":"Optional positional arguments to pass to the script (after `python <path>`).","items":{"type":"string"},"type":"array"},"path":{"description":"Workspace-relative path to a `.py` file. Must exist; must NOT escape the workspace via `..` or absolute paths.","type":"string"},"rationale":{"description":"Short one-line reason for running this script.","type":"string"},"require_approval":{"default":false,"description":"If true, force a user-approval prompt even when autonomy would auto-allow. Use for unfamiliar scripts or long-running jobs.","type":"boolean"},"timeout_s":{"default":null,"description":"Wall-clock timeout in seconds. Defaults to 600 (10 minutes); clamped to `[1, 7200]`. The daemon SIGINTs the child's process group when the deadline fires, then SIGTERM, then SIGKILL.","format":"uint32","minimum":0.0,"type":["integer","null"]}},"required":["path","rationale"],"type":"object"})");
  EXPECT_EQ(schema_of("grep"),
            R"({"properties":{"path":{"default":null,"description":"Optional workspace-relative file or directory to scope the search.","type":["string","null"]},"pattern":{"description":"Regular expression in RE2 syntax, e.g. `fn\\\\s+main`.","type":"string"}},"required":["pattern"],"type":"object"})");
  // backlog's "op" is a bare enum with no description, unlike plan's "op" below.
  EXPECT_EQ(schema_of("backlog"),
            R"({"properties":{"id":{"default":null,"description":"`drop` only: the `B<N>` id to tombstone.","type":["string","null"]},"item":{"default":null,"description":"`add` only: the item text.","type":["string","null"]},"op":{"enum":["add","drop","read"],"type":"string"},"open_only":{"default":null,"description":"`read` only: filter to open items (default true). Set false to include dropped items in the response.","type":["boolean","null"]},"reason":{"default":null,"description":"`drop` only: required reason text.","type":["string","null"]},"source":{"default":null,"description":"`add` only: where the idea came from (optional).","type":["string","null"]}},"required":["op"],"type":"object"})");
  // The only schema with a top-level description. Its nested step items are objects with their own
  // required list.
  EXPECT_EQ(schema_of("plan"),
            R"({"description":"Flat input. Each `op` value uses a different subset of the per-op fields; the dispatcher enforces that the right fields are present per op.","properties":{"from_backlog":{"default":null,"description":"`create` only: `B<N>` backlog ids folded into this plan. Each is auto-dropped (reason: folded into plan) so it doesn't drift back.","items":{"type":"string"},"type":["array","null"]},"goal":{"default":null,"description":"`create` only: one sentence describing what success looks like.","type":["string","null"]},"op":{"description":"Which plan operation to perform. Required.","enum":["create","update","finish"],"type":"string"},"reason":{"default":null,"description":"`update` only, when `status=\"abandoned\"`: required reason text.","type":["string","null"]},"refs":{"default":null,"description":"`update` only: journal entry ULIDs that produced the result.","items":{"type":"string"},"type":["array","null"]},"result":{"default":null,"description":"`update` only: required when `status=\"done\"`. One-line headline of what the step produced.","type":["string","null"]},"status":{"default":null,"description":"`update` only: new status (`planned` / `approved` / `in_progress` / `done` / `abandoned`).","type":["string","null"]},"step_id":{"default":null,"description":"`update`: the step id to act on.","type":["string","null"]},"steps":{"description":"`create` only: ordered list of plan steps.","items":{"properties":{"id":{"description":"Stable id (e.g. `01_load_data`). Lowercase, snake_case, prefixed with a zero-padded ordinal.","type":"string"},"method":{"description":"Prose: which tools/cells/files this step will touch.","type":"string"},"question":{"description":"What are we trying to learn — one sentence.","type":"string"},"risks":{"default":null,"description":"What would invalidate the result (leakage, sample size, …).","type":["string","null"]}},"required":["id","method","question"],"type":"object"},"type":["array","null"]},"summary":{"default":null,"description":"`finish` only: one-line summary the agent reports.","type":["string","null"]}},"required":["op"],"type":"object"})");
}

// Six tools carry the flag, always as an optional boolean defaulting to false.
TEST(ToolRegistry, ApprovalFlagInExactlyTheSixActingTools) {
  std::set<std::string> with_flag;
  for (const auto& s : registry()) {
    const auto& props = s.input_schema.at("properties");
    if (!props.contains("require_approval")) continue;
    with_flag.insert(s.name);
    EXPECT_EQ(props.at("require_approval").at("type"), "boolean");
    EXPECT_EQ(props.at("require_approval").at("default"), false);
    // The flag must never appear in the schema's "required" list.
    for (const auto& r : s.input_schema.at("required")) EXPECT_NE(r, "require_approval");
  }
  EXPECT_EQ(with_flag, (std::set<std::string>{"cell_run", "script_run", "file_create", "file_delete", "file_move",
                                              "file_edit"}));
}

TEST(ToolRegistry, FindToolAndUnknownNames) {
  for (const char* name : {"plan", "backlog", "cell_run", "script_run", "read", "glob", "file_create", "file_delete", "file_move",
                           "file_edit", "grep"}) {
    // find_tool returns a non-null entry for each registered name.
    EXPECT_NE(find_tool(name), nullptr) << name;
  }
  EXPECT_EQ(find_tool("shell"), nullptr);
  // Lookup is by exact, case-sensitive name.
  EXPECT_EQ(find_tool("Read"), nullptr);
  // The unknown tool's key appends the compact arguments, so "a" sorts before "cmd" whatever order
  // they were given in. The outcome is a bad-input error with no entry.
  const auto unknown = unknown_tool("shell", Json{{"cmd", "ls"}, {"a", 1}});
  EXPECT_EQ(unknown.content, R"(<tool_error type="bad-input" message="unknown tool: shell"/>)");
  EXPECT_EQ(unknown.key, R"(shell::{"a":1,"cmd":"ls"})");
  EXPECT_TRUE(unknown.is_error);
  EXPECT_FALSE(unknown.entry_id);
}

TEST(ToolOutcome, XmlEscapeReplacesFourCharactersAmpersandFirst) {
  // Ampersand is replaced first so the entities produced are not escaped again. An existing "&lt;"
  // in the input still becomes "&amp;lt;". Apostrophes pass through unchanged.
  EXPECT_EQ(xml_escape("<&\">'"), "&lt;&amp;&quot;&gt;'");
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  // Newlines, tabs and control bytes are left as they are.
  EXPECT_EQ(xml_escape("line\n\ttab\x01"), "line\n\ttab\x01");
}

TEST(ToolOutcome, ErrorElementsCarryCodeAndEscapedMessage) {
  // err builds an error outcome from the given key, with no entry id and is_error set.
  const auto empty = ToolOutcome::err(ToolError::of(ToolError::Kind::EmptyEdit), "k");
  EXPECT_EQ(empty, (ToolOutcome{R"(<tool_error type="empty-edit" message="old_string and new_string must differ"/>)",
                                "k", std::nullopt, true}));
  // The path detail is escaped inside the message attribute.
  EXPECT_EQ(ToolOutcome::err(ToolError::of(ToolError::Kind::NotFound, "src/<a>\"b\".py"), "k").content,
            R"(<tool_error type="not-found" message="path does not exist: src/&lt;a&gt;&quot;b&quot;.py"/>)");
}

TEST(ToolOutcome, EveryCodeAndMessage) {
  using K = ToolError::Kind;
  struct Case {
    ToolError error;
    std::string code;
    std::string message;
  };
  // Kinds built with a detail substitute it into their text; those without one have a fixed
  // message. The commit kind's name and the cell limit's seconds appear in their messages.
  const std::vector<Case> cases = {
      {ToolError::bad_input("read: x"), "bad-input", "invalid tool input: read: x"},
      {ToolError::permission_denied("user denied"), "permission-denied", "permission denied: user denied"},
      {ToolError::of(K::KernelGone), "kernel-gone", "kernel exited before cell completion"},
      {ToolError::of(K::KernelBusy), "kernel-busy", "another cell is already running in this session"},
      {ToolError::of(K::NotPython, "a.sh"), "not-python", "script path is not a .py file: a.sh"},
      {ToolError::of(K::ScriptGone), "script-gone", "script subprocess supervisor exited before producing a result"},
      {ToolError::of(K::PathNotAllowed, "p"), "path-not-allowed", "path not in writable allow-list: p"},
      {ToolError::of(K::PathBlocked, "p"), "path-blocked", "path is on the read block-list: p"},
      {ToolError::of(K::NotFound, "p"), "not-found", "path does not exist: p"},
      {ToolError::of(K::AlreadyExists, "p"), "already-exists", "path already exists: p"},
      {ToolError::of(K::NotRegular, "p"), "not-regular", "path is not a regular file: p"},
      {ToolError::of(K::NotReadFirst, "p"), "not-read-first", "you must read p before editing it"},
      {ToolError::of(K::StaleRead, "p"), "stale-read", "file p changed since you last read it; re-read before editing"},
      {ToolError::of(K::Ambiguous, "d"), "ambiguous", "old_string is ambiguous: d"},
      {ToolError::of(K::NoMatch, "p"), "no-match", "no match for old_string in p"},
      {ToolError::of(K::EmptyEdit), "empty-edit", "old_string and new_string must differ"},
      {ToolError::execution_failed("grep", "x: y"), "execution-failed", "grep failed: x: y"},
      {ToolError::of(K::PlanRequired, "file_edit"), "plan-required",
       "a plan is required first: call plan(op='create', goal, steps[]) before file_edit"},
      {ToolError::of(K::PlanStale), "plan-stale", "plan.md was modified externally; re-read the plan in the next turn"},
      {ToolError::of(K::BacklogStale), "backlog-stale",
       "backlog.md was modified externally; re-read the backlog in the next turn"},
      {ToolError::of(K::UnknownStep, "S9"), "unknown-step", "plan has no step S9"},
      {ToolError::of(K::UnknownBacklogItem, "B9"), "unknown-backlog-item", "backlog has no item B9"},
      {ToolError::of(K::InvalidPlanTransition, "d"), "invalid-plan-transition", "invalid plan transition: d"},
      {ToolError::of(K::NoActivePlan), "no-active-plan", "no active plan; call plan(op='create', ...) first"},
      {ToolError::git_commit_failed("m", fs::CommitKind::Sync), "git-commit-failed", "git Sync commit failed: m"},
      {ToolError::git_commit_failed("m", fs::CommitKind::Step), "git-commit-failed", "git Step commit failed: m"},
      {ToolError::of(K::CellTimedOut, "2"), "cell-timeout",
       "cell did not finish within its time limit of 2s and was cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(ToolOutcome, FileErrorsKeepTheirKindAndOtherErrorsTheirWholeChain) {
  using FK = files::FileErrorKind;
  // A file error keeps its kind and path, becoming the tool error of the same name.
  const auto stale = classify_file_err("file_edit", files::FileFailure(files::FileError{FK::StaleRead, "src/a.py"}));
  EXPECT_EQ(stale.code(), "stale-read");
  EXPECT_EQ(stale.message(), "file src/a.py changed since you last read it; re-read before editing");
  // EmptyEdit has a fixed message, so the empty path leaves no trace in it.
  const auto empty = classify_file_err("file_edit", files::FileFailure(files::FileError{FK::EmptyEdit, ""}));
  EXPECT_EQ(empty.message(), "old_string and new_string must differ");
  // Any other error becomes execution-failed, named after the tool. Its whole context chain is
  // joined outermost first, so "X" comes before "Y".
  const auto other = classify_file_err("file_edit", files::FileFailure(Error("Y").context("X")));
  EXPECT_EQ(other.code(), "execution-failed");
  EXPECT_EQ(other.message(), "file_edit failed: X: Y");
}

}  // namespace
}  // namespace moxel::agent::tools
