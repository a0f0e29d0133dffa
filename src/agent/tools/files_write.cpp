// The file-writing tools: file_create, file_edit, file_delete, file_move.
//
// Each needs a plan with steps before anything else is asked, then the gate
// (file_delete asks at L2; the others only when the call asks for approval),
// then runs its file operation inline on the agent run's task. A journal
// append or snapshot link that fails after the change never turns the
// change into an error: the reply reports it, without an entry id.

#include <fmt/format.h>

#include "agent/tools/files.h"
#include "agent/tools/frame.h"
#include "agent/tools/schema.h"
#include "core/session.h"
#include "files/create.h"
#include "files/delete.h"
#include "files/edit.h"
#include "files/movefile.h"

namespace moxel::agent::tools {

namespace net = boost::asio;

// ---- Schemas ------------------------------------------------------------------

nlohmann::json CreateInput::json_schema() {
  // Every writer's schema requires its paths and a rationale. The approval flag is added by a
  // shared helper, each with its own description text.
  schema::Object o;
  o.property("path", schema::required_text("Workspace-relative target path."), true)
      .property("content", schema::required_text("Full content of the new file."), true)
      .property("rationale", schema::required_text("Short one-line reason for creating this file."), true);
  insert_require_approval_property(o, schema::approval_flag("If true, force a user prompt before writing."));
  return o.build();
}

// The uniqueness and must-differ rules are stated to the model here; this file does not check them
// itself.
nlohmann::json EditInput::json_schema() {
  schema::Object o;
  o.property("path", schema::required_text("Workspace-relative path to edit."), true)
      .property("old_string", schema::required_text("Exact substring to find. Must be unique in the file."), true)
      .property("new_string", schema::required_text("Replacement string. Must differ from old_string."), true)
      .property("rationale", schema::required_text("Short one-line reason for this edit."), true);
  insert_require_approval_property(o, schema::approval_flag("If true, force a user prompt before applying."));
  return o.build();
}

// Delete takes only a path and a rationale; the file's size and line count come back from
// del::execute.
nlohmann::json DeleteInput::json_schema() {
  schema::Object o;
  o.property("path", schema::required_text("Workspace-relative path to delete."), true)
      .property("rationale", schema::required_text("Short one-line reason for removing this file."), true);
  insert_require_approval_property(o, schema::approval_flag("If true, force a user prompt even at L3."));
  return o.build();
}

nlohmann::json MoveInput::json_schema() {
  schema::Object o;
  o.property("from", schema::required_text("Workspace-relative source path."), true)
      .property("to", schema::required_text("Workspace-relative destination path."), true)
      .property("rationale", schema::required_text("Short one-line reason for moving."), true);
  insert_require_approval_property(o, schema::approval_flag("If true, force a user prompt before applying."));
  return o.build();
}

namespace {

// Turns an append result into the optional entry id an outcome carries; a failed append gives no
// id instead of an error.
std::optional<std::string> entry_id_of(const Result<fs::Entry>& appended) {
  return appended ? std::optional(appended->id) : std::nullopt;
}

// Links a snapshot to the entry that records its change; a failure leaves
// the manifest without an entry id, which nothing depends on.
void link(const core::Session& s, const std::string& snapshot_id, const Result<fs::Entry>& appended) {
  // There is nothing to attach when the append failed, and the attach result is discarded.
  if (appended) (void)s.snapshots->attach_entry_id(snapshot_id, appended->id);
}

// What a writer's frame needs beyond its input: the repetition key, the key
// a denial is recorded under, and the gate's scope.
struct WriteKeys {
  // The repetition key, passed on to the apply step and its outcome.
  std::string key;
  // The key a gate or user denial is reported under.
  std::string denial_key;
  // What the gate matches and shows: a path for three writers, "from -> to" for a move.
  std::string scope;
};

// An apply step returns an outcome, not a Result, so file failures surface as error outcomes
// rather than failing the call.
template <class In>
using ApplyStep = net::awaitable<ToolOutcome> (*)(In, std::string, core::SessionHandle);

// The four writers' frame: decode, key, the plan, the gate, their own step.
template <class In>
net::awaitable<Result<ToolOutcome>> write_call(core::SessionHandle session, nlohmann::json input,
                                               WriteKeys (*keys_of)(const In&), ApplyStep<In> apply) {
  // In::kTool names the tool for the decode message, the plan refusal and the gate request, so
  // every input type must define it.
  auto decoded = decode_input<In>(In::kTool, input);
  if (!decoded) co_return std::move(decoded.error());
  In in = std::move(*decoded);
  WriteKeys keys = keys_of(in);
  // The plan check runs after decoding and before the gate, so without a plan step the user is
  // never prompted. The refusal uses the repetition key.
  if (auto refused = require_active_plan(*session, In::kTool, keys.key)) co_return std::move(*refused);

  // The call's rationale and approval flag go to the gate; the remaining fields are fixed as empty
  // or false for every writer.
  permissions::GateRequest request{std::string(In::kTool), std::move(keys.scope), in.rationale, std::nullopt,
                                   in.require_approval, false};
  auto permission = co_await authorize(session, std::move(request));
  if (!permission) co_return fail(permission.error());
  // Only file_edit has a denial key that differs from its repetition key.
  if (!permission->allowed) co_return denied(*permission, std::move(keys.denial_key));
  co_return co_await apply(std::move(in), std::move(keys.key), session);
}

// A key of the tool's name and one value; it is also the denial key.
WriteKeys path_keys(std::string_view tool, const std::string& path) {
  // For example, "file_create::src/a.py" serves as both keys, and the scope is just the path.
  std::string key = fmt::format("{}::{}", tool, path);
  return WriteKeys{key, key, path};
}

WriteKeys create_keys(const CreateInput& in) { return path_keys(CreateInput::kTool, in.path); }

WriteKeys delete_keys(const DeleteInput& in) { return path_keys(DeleteInput::kTool, in.path); }

// The repetition key includes old_string, so two different edits of one file are separate calls,
// while their denials share "file_edit::<path>".
WriteKeys edit_keys(const EditInput& in) {
  return WriteKeys{fmt::format("{}::{}::{}", EditInput::kTool, in.path, in.old_string),
                   fmt::format("{}::{}", EditInput::kTool, in.path), in.path};
}

WriteKeys move_keys(const MoveInput& in) {
  std::string key = fmt::format("{}::{}::{}", MoveInput::kTool, in.from, in.to);
  // Moving a.py to b.py gives the key "file_move::a.py::b.py" and the scope "a.py -> b.py".
  return WriteKeys{key, key, fmt::format("{} -> {}", in.from, in.to)};
}

}  // namespace

// ---- file_create ------------------------------------------------------------------

net::awaitable<ToolOutcome> file_create_apply(CreateInput input, std::string key, core::SessionHandle session) {
  const std::filesystem::path root = session->paths.root;
  // The create goes through the snapshot store. On error, nothing is journalled or linked.
  auto made = files::create::execute(root, *session->snapshots, input.path, input.content);
  if (!made) co_return ToolOutcome::err(classify_file_err(CreateInput::kTool, std::move(made.error())), std::move(key));
  fs::EntryKind entry =
      fs::kind::FileCreated{made->path, made->bytes_written, made->snapshot_id, made->lines_added, input.rationale};
  auto appended = co_await session->append_entry(std::move(entry));
  // Linking comes after the append because it needs the entry id. A failed append leaves the
  // snapshot unlinked, while the reply still names it.
  link(*session, made->snapshot_id, appended);
  // The path and snapshot id are escaped because they sit inside attribute quotes; the byte count
  // needs no escaping.
  std::string reply = fmt::format(R"(<file_created path="{}" bytes="{}" snapshot="{}"/>)", xml_escape(made->path),
                                  made->bytes_written, xml_escape(made->snapshot_id));
  co_return ToolOutcome{std::move(reply), std::move(key), entry_id_of(appended), false};
}


// ---- file_edit ----------------------------------------------------------------------

net::awaitable<ToolOutcome> file_edit_apply(EditInput input, std::string key, core::SessionHandle session) {
  const std::filesystem::path root = session->paths.root;
  // Unlike create, edit also receives the session's read cache, as delete and move do.
  auto edited = files::edit::execute(root, *session->snapshots, *session->read_cache, input.path, input.old_string,
                                     input.new_string);
  if (!edited) co_return ToolOutcome::err(classify_file_err(EditInput::kTool, std::move(edited.error())), std::move(key));
  // The entry keeps sizes before and after, the lines added and removed, the snapshot and the
  // rationale, but not the strings themselves.
  fs::EntryKind entry = fs::kind::FileEdited{edited->path,          edited->bytes_before, edited->bytes_after,
                                             edited->snapshot_id,   edited->lines_added,  edited->lines_removed,
                                             input.rationale};
  auto appended = co_await session->append_entry(std::move(entry));
  link(*session, edited->snapshot_id, appended);
  std::string reply =
      fmt::format(R"(<file_edited path="{}" bytes_before="{}" bytes_after="{}" snapshot="{}"/>)",
                  xml_escape(edited->path), edited->bytes_before, edited->bytes_after, xml_escape(edited->snapshot_id));
  co_return ToolOutcome{std::move(reply), std::move(key), entry_id_of(appended), false};
}


// ---- file_delete --------------------------------------------------------------------

net::awaitable<ToolOutcome> file_delete_apply(DeleteInput input, std::string key, core::SessionHandle session) {
  const std::filesystem::path root = session->paths.root;
  // The delete is handed both the snapshot store and the read cache. On error, the file's state is
  // whatever del::execute left.
  auto removed = files::del::execute(root, *session->snapshots, *session->read_cache, input.path);
  if (!removed) {
    co_return ToolOutcome::err(classify_file_err(DeleteInput::kTool, std::move(removed.error())), std::move(key));
  }
  fs::EntryKind entry = fs::kind::FileDeleted{removed->path, removed->bytes_removed, removed->snapshot_id,
                                              removed->lines_removed, input.rationale};
  auto appended = co_await session->append_entry(std::move(entry));
  link(*session, removed->snapshot_id, appended);
  std::string reply = fmt::format(R"(<file_deleted path="{}" bytes="{}" snapshot="{}"/>)", xml_escape(removed->path),
                                  removed->bytes_removed, xml_escape(removed->snapshot_id));
  co_return ToolOutcome{std::move(reply), std::move(key), entry_id_of(appended), false};
}


// ---- file_move ----------------------------------------------------------------------

net::awaitable<ToolOutcome> file_move_apply(MoveInput input, std::string key, core::SessionHandle session) {
  const std::filesystem::path root = session->paths.root;
  // A move returns two snapshots, one for the source and one for the destination.
  auto moved = files::movefile::execute(root, *session->snapshots, *session->read_cache, input.from, input.to);
  if (!moved) co_return ToolOutcome::err(classify_file_err(MoveInput::kTool, std::move(moved.error())), std::move(key));
  // The entry records both snapshot ids, so the move's journal entry refers to both sides.
  fs::EntryKind entry = fs::kind::FileMoved{moved->from,        moved->to,
                                            moved->bytes,       moved->snapshot_id,
                                            moved->dest_snapshot_id, input.rationale};
  auto appended = co_await session->append_entry(std::move(entry));
  // Both snapshots point at the one entry; the second link is tried even
  // when the first fails.
  link(*session, moved->snapshot_id, appended);
  link(*session, moved->dest_snapshot_id, appended);
  // The reply lists both snapshots; dest_snapshot is the destination side.
  std::string reply = fmt::format(R"(<file_moved from="{}" to="{}" bytes="{}" snapshot="{}" dest_snapshot="{}"/>)",
                                  xml_escape(moved->from), xml_escape(moved->to), moved->bytes,
                                  xml_escape(moved->snapshot_id), xml_escape(moved->dest_snapshot_id));
  co_return ToolOutcome{std::move(reply), std::move(key), entry_id_of(appended), false};
}


// ---- Wrappers ---------------------------------------------------------------------

net::awaitable<Result<ToolOutcome>> file_create_call(core::SessionHandle session, nlohmann::json input) {
  // Each wrapper only instantiates write_call with its key builder and apply step. The session and
  // input are taken by value into the coroutine's frame, so returning its awaitable directly is
  // enough.
  return write_call<CreateInput>(std::move(session), std::move(input), &create_keys, &file_create_apply);
}

net::awaitable<Result<ToolOutcome>> file_edit_call(core::SessionHandle session, nlohmann::json input) {
  // The edit keys make repetitions depend on old_string as well as the path.
  return write_call<EditInput>(std::move(session), std::move(input), &edit_keys, &file_edit_apply);
}

net::awaitable<Result<ToolOutcome>> file_delete_call(core::SessionHandle session, nlohmann::json input) {
  // Delete goes through the same plan and gate steps; whether the gate prompts is decided by its
  // own table.
  return write_call<DeleteInput>(std::move(session), std::move(input), &delete_keys, &file_delete_apply);
}

net::awaitable<Result<ToolOutcome>> file_move_call(core::SessionHandle session, nlohmann::json input) {
  // The move's scope covers both paths, so a grant for one move does not match another pair.
  return write_call<MoveInput>(std::move(session), std::move(input), &move_keys, &file_move_apply);
}

}  // namespace moxel::agent::tools
