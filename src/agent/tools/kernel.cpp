/*
 * Runs Python for the agent: cell_run sends source to the session's kernel, and script_run runs a
 * workspace .py file under a time limit. Each wrapper decodes, builds a repetition key and asks
 * the gate. Each apply step then takes the session's run slot, and a call made while that slot is
 * held is refused as kernel-busy. The session journals the run itself, and the reply rebuilds that
 * entry in memory from the returned id and renders it. A run that ends with a non-Ok status is a
 * reply marked failed; timeouts, a lost kernel or script, and session errors are error outcomes.
 */
#include "agent/tools/kernel.h"

#include <functional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/tools/frame.h"
#include "agent/tools/schema.h"
#include "agent/tools/timestamp.h"
#include "core/session.h"
#include "files/paths.h"
#include "agent/render/render.h"
#include "util/ulid.h"
#include "util/utf8.h"

namespace moxel::agent::tools {

namespace net = boost::asio;

nlohmann::json CellRunInput::json_schema() {
  schema::Object o;
  o.property("code",
             schema::required_text("Python source code to execute. Multi-line allowed. The last expression's value, "
                                   "if any, is returned as the cell result."),
             true);
  insert_require_approval_property(
      o, schema::approval_flag("If true, force a user-approval prompt before running, even when the autonomy level "
                               "would otherwise allow this call. Use for large / structural changes or when you are "
                               "uncertain about user intent."));
  o.property("rationale", schema::optional_text("Short one-line reason for running this cell. Shown to the user in "
                                                "approval prompts and in the activity log."));
  return o.build();
}

nlohmann::json ScriptRunInput::json_schema() {
  schema::Object o;
  o.property("path",
             schema::required_text("Workspace-relative path to a `.py` file. Must exist; must NOT escape the "
                                   "workspace via `..` or absolute paths."),
             true)
      .property("args", schema::text_list("Optional positional arguments to pass to the script (after `python <path>`)."))
      .property("timeout_s",
                schema::optional_u32("Wall-clock timeout in seconds. Defaults to 600 (10 minutes); clamped to `[1, "
                                     "7200]`. The daemon SIGINTs the child's process group when the deadline fires, "
                                     "then SIGTERM, then SIGKILL."))
      .property("rationale", schema::required_text("Short one-line reason for running this script."), true);
  insert_require_approval_property(
      o, schema::approval_flag("If true, force a user-approval prompt even when autonomy would auto-allow. Use for "
                               "unfamiliar scripts or long-running jobs."));
  return o.build();
}

// The call's value wins over the configured one, which wins over kDefaultScriptTimeoutS. The
// choice is then clamped to at least 1 and at most kMaxScriptTimeoutS. For example, a requested 0
// becomes 1, and an absent request with an absent config gives the default.
std::uint32_t script_time_limit(std::optional<std::uint32_t> requested, std::optional<std::uint32_t> configured) {
  const std::uint32_t chosen = requested ? *requested : configured.value_or(kDefaultScriptTimeoutS);
  return std::clamp<std::uint32_t>(chosen, 1, kMaxScriptTimeoutS);
}

namespace {

// The reply: the entry the session journalled, rebuilt in memory and
// rendered as the model reads journal entries.
std::string render_rebuilt(const std::string& entry_id, fs::EntryKind kind) {
  // The timestamp is taken now, not copied from the stored entry, so the rendered time can differ
  // slightly from the journalled one.
  const fs::Entry entry{entry_id, util::rfc3339_now(), std::move(kind)};
  std::string out;
  fs::render::write_entry(out, entry);
  return out;
}

}  // namespace

// ---- cell_run ---------------------------------------------------------------------

net::awaitable<ToolOutcome> cell_run_apply(std::string key, std::string code, core::SessionHandle session) {
  // The id is made before the slot check; on a busy refusal it is simply dropped.
  std::string cell_id = ulid::generate();
  core::RunSlot slot = session->run_busy.take();
  // Nothing is sent to the kernel when the slot is held elsewhere.
  if (!slot.held()) co_return ToolOutcome::err(ToolError::of(ToolError::Kind::KernelBusy), std::move(key));
  // Named locals: g++ 12 double-destroys a temporary converted in co_await.
  std::string language = "python";
  // The slot is free before anyone learns that the cell ended, so a cell
  // sent at that moment is not refused.
  std::function<void()> ended = [&slot] { slot.release(); };
  auto ran = co_await session->cell_run(cell_id, std::move(language), code, std::move(ended));
  slot.release();

  // A session-level failure becomes execution_failed with the whole error chain as text.
  if (!ran) co_return ToolOutcome::err(ToolError::execution_failed("cell_run", ran.error().chain_text()), std::move(key));
  if (auto* aborted = std::get_if<core::CellAborted>(&*ran)) {
    // A cell that ran out of time is told apart from a kernel that went
    // away: the model's next move differs (shorter work vs. a restart).
    if (aborted->why == core::CellAborted::Why::TimedOut) {
      // The limit in seconds goes into the error's detail, e.g. "600", so the model knows the
      // budget it exceeded.
      co_return ToolOutcome::err(ToolError::of(ToolError::Kind::CellTimedOut, std::to_string(aborted->limit_s)),
                                 std::move(key));
    }
    co_return ToolOutcome::err(ToolError::of(ToolError::Kind::KernelGone), std::move(key));
  }
  // Once the aborted case is handled, the result is read as CellFinished; std::get would throw on
  // any other alternative.
  auto& finished = std::get<core::CellFinished>(*ran);
  // An exception inside the cell is not a tool error: the reply shows the cell's output and only
  // the failed flag is set.
  const bool failed = finished.envelope.status != fs::CellStatus::Ok;
  // The code is moved into the rebuilt entry only here, after the key built from it in
  // cell_run_call is already fixed.
  fs::EntryKind kind = fs::kind::CellExec{std::move(cell_id), "python", std::move(code), std::move(finished.envelope)};
  co_return ToolOutcome{render_rebuilt(finished.entry_id, std::move(kind)), std::move(key), finished.entry_id, failed};
}

net::awaitable<Result<ToolOutcome>> cell_run_call(core::SessionHandle session, nlohmann::json input) {
  auto decoded = decode_input<CellRunInput>("cell_run", input);
  if (!decoded) co_return std::move(decoded.error());
  CellRunInput in = std::move(*decoded);
  // The key uses the trimmed code, so two calls that differ only in surrounding whitespace count
  // as repetitions.
  std::string key = "cell_run::" + std::string(moxel::utf8::trim(in.code));

  // The scope is always "*", so the gate cannot tell cells apart; a grant for cell_run covers any
  // code.
  permissions::GateRequest request{"cell_run", "*", in.rationale, std::nullopt, in.require_approval, false};
  auto permission = co_await authorize(session, std::move(request));
  if (!permission) co_return fail(permission.error());
  if (!permission->allowed) co_return denied(*permission, key);
  co_return co_await cell_run_apply(std::move(key), std::move(in.code), session);
}

// ---- script_run -------------------------------------------------------------------

net::awaitable<ToolOutcome> script_run_apply(std::string key, std::filesystem::path script, std::string display,
                                             std::vector<std::string> args, std::uint32_t limit_s,
                                             core::SessionHandle session) {
  core::RunSlot slot = session->run_busy.take();
  if (!slot.held()) co_return ToolOutcome::err(ToolError::of(ToolError::Kind::KernelBusy), std::move(key));
  // The clamped seconds become a chrono duration for the session's runner.
  const std::chrono::seconds limit(limit_s);
  auto ran = co_await session->script_run(std::move(script), display, args, limit);
  slot.release();

  if (!ran) {
    co_return ToolOutcome::err(ToolError::execution_failed("script_run", ran.error().chain_text()), std::move(key));
  }
  // A script whose process went away is an error outcome with no journal entry id.
  if (std::holds_alternative<core::ScriptGone>(*ran)) {
    co_return ToolOutcome::err(ToolError::of(ToolError::Kind::ScriptGone), std::move(key));
  }
  auto& finished = std::get<core::ScriptFinished>(*ran);
  // As with cells, a non-Ok script status is a reply marked failed, not an error outcome.
  const bool failed = finished.record.status != fs::ScriptStatus::Ok;
  // The reply names the run by its journal entry, the id the model can cite.
  fs::EntryKind kind = fs::kind::ScriptExec{finished.entry_id, std::move(display), std::move(args),
                                            std::move(finished.record)};
  co_return ToolOutcome{render_rebuilt(finished.entry_id, std::move(kind)), std::move(key), finished.entry_id, failed};
}

net::awaitable<Result<ToolOutcome>> script_run_call(core::SessionHandle session, nlohmann::json input) {
  auto decoded = decode_input<ScriptRunInput>("script_run", input);
  if (!decoded) co_return std::move(decoded.error());
  ScriptRunInput in = std::move(*decoded);
  // Arguments are joined with spaces, e.g. "script_run::tools/x.py::--fast 3". The argument lists
  // ["a b"] and ["a","b"] therefore give the same key.
  std::string key = fmt::format("script_run::{}::{}", in.path, fmt::join(in.args, " "));

  // Checked before the gate, so a bad path never reaches the user.
  if (!in.path.ends_with(".py")) co_return ToolOutcome::err(ToolError::of(ToolError::Kind::NotPython, in.path), key);
  const std::filesystem::path root = session->paths.root;
  // The path is resolved against the workspace root, and its failures are classified like the file
  // tools' errors.
  auto resolved = files::paths::canonicalize_within(root, in.path);
  if (!resolved) co_return ToolOutcome::err(classify_file_err("script_run", std::move(resolved.error())), key);
  struct stat st;
  // A failed stat and a path that is not a regular file both give NotFound. A directory named
  // "x.py" is therefore reported as not found.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_return ToolOutcome::err(ToolError::of(ToolError::Kind::NotFound, in.path), key);
  }
  // The gate's scope and the run's display name use this root-relative form of the resolved path,
  // not the caller's spelling.
  std::string display = files::paths::relative_display(root, *resolved);
  // The limit is fixed before the gate, so what the user approves runs with the limit chosen here.
  const auto limit = script_time_limit(in.timeout_s, session->config->agent.script_timeout_s);

  permissions::GateRequest request{"script_run", display, in.rationale, std::nullopt, in.require_approval, false};
  auto permission = co_await authorize(session, std::move(request));
  if (!permission) co_return fail(permission.error());
  if (!permission->allowed) co_return denied(*permission, key);
  // The run uses the canonical resolved path, not the path string given in the call.
  co_return co_await script_run_apply(std::move(key), std::move(*resolved), std::move(display), std::move(in.args),
                                      limit, session);
}

}  // namespace moxel::agent::tools
