// The read-only file tools: read, glob and grep. The gate allows all three
// at every autonomy level; they still ask it, so a change of its table
// reaches them.

#include <fmt/format.h>

#include "agent/tools/files.h"
#include "agent/tools/frame.h"
#include "agent/tools/schema.h"
#include "core/session.h"
#include "files/glob.h"
#include "files/grep.h"
#include "files/read.h"
#include "agent/render/render.h"

namespace moxel::agent::tools {

namespace net = boost::asio;

// ---- Schemas ------------------------------------------------------------------

nlohmann::json ReadRangeInput::json_schema() {
  // Both bounds are required once a range is given, so a range never carries only one end. Start 3
  // and end 5 asks for three lines.
  return schema::Object().property("start", schema::uint_index(), true).property("end", schema::uint_index(), true).build();
}

// The range nests the range schema above and is itself optional, so a call carries either no range
// or both bounds.
nlohmann::json ReadInput::json_schema() {
  return schema::Object()
      .property("path", schema::required_text("Workspace-relative path to read."), true)
      .property("range", schema::optional_record(ReadRangeInput::json_schema(), "Optional 1-indexed inclusive line range."))
      .build();
}

nlohmann::json GlobInput::json_schema() {
  return schema::Object()
      .property("pattern", schema::required_text("Glob pattern, e.g. `src/**/*.py` or `*.md`. Supports `*`, `**`, `?`."),
                true)
      .build();
}

// The path is optional. When it is absent, grep_call sends "*" to the gate and leaves the key's
// last segment empty.
nlohmann::json GrepInput::json_schema() {
  return schema::Object()
      .property("pattern", schema::required_text("Regular expression in RE2 syntax, e.g. `fn\\\\s+main`."), true)
      .property("path", schema::optional_text("Optional workspace-relative file or directory to scope the search."))
      .build();
}

// ---- read -----------------------------------------------------------------------

net::awaitable<ToolOutcome> read_apply(ReadInput input, std::string key, core::SessionHandle session) {
  const std::filesystem::path root = session->paths.root;
  std::optional<files::LineRange> range;
  // The tool's range record is copied field by field into the file layer's LineRange; no range in
  // the input stays empty here.
  if (input.range) range = files::LineRange{input.range->start, input.range->end};
  // The read goes through the session's read cache. Any failure becomes an error outcome under the
  // call's key, and nothing is journalled for it.
  auto read = files::read::execute(root, *session->read_cache, input.path, range);
  if (!read) co_return ToolOutcome::err(classify_file_err("read", std::move(read.error())), std::move(key));

  // The entry records the requested bounds, the total and returned line counts and the truncation
  // flag, but not the text the reply carries.
  std::string reply = fs::render::render_read(*read);
  fs::EntryKind entry = fs::kind::FileRead{read->path,
                                           range ? std::optional(range->start) : std::nullopt,
                                           range ? std::optional(range->end) : std::nullopt,
                                           read->total_lines,
                                           read->returned_lines,
                                           read->truncated};
  // A failed append does not fail the read: the reply is still returned, only without an entry id,
  // and the last field keeps the outcome unfailed.
  auto appended = co_await session->append_entry(std::move(entry));
  co_return ToolOutcome{std::move(reply), std::move(key),
                        appended ? std::optional(appended->id) : std::nullopt, false};
}

net::awaitable<Result<ToolOutcome>> read_call(core::SessionHandle session, nlohmann::json input) {
  auto decoded = decode_input<ReadInput>("read", input);
  if (!decoded) co_return std::move(decoded.error());
  ReadInput in = std::move(*decoded);
  // The range appears in the key as "start-end". So "read::a.py::3-5" and an unranged
  // "read::a.py::" are different keys for one file.
  const std::string range = in.range ? fmt::format("{}-{}", in.range->start, in.range->end) : std::string();
  std::string key = fmt::format("read::{}::{}", in.path, range);

  // The path is the gate's scope; no rationale is passed and approval is never forced.
  permissions::GateRequest request{"read", in.path, std::nullopt, std::nullopt, false, false};
  auto permission = co_await authorize(session, std::move(request));
  if (!permission) co_return fail(permission.error());
  // The denial key is "read::<path>" without the range, so it differs from the repetition key when
  // a range was given.
  if (!permission->allowed) co_return denied(*permission, "read::" + in.path);
  co_return co_await read_apply(std::move(in), std::move(key), session);
}

// ---- glob -----------------------------------------------------------------------

net::awaitable<ToolOutcome> glob_apply(GlobInput input, std::string key, core::SessionHandle session) {
  const std::filesystem::path root = session->paths.root;
  // The entry keeps only the pattern, the number of matches and the truncation flag; the matched
  // paths appear only in the rendered reply.
  auto found = files::glob::execute(root, input.pattern);
  if (!found) co_return ToolOutcome::err(classify_file_err("glob", std::move(found.error())), std::move(key));
  fs::EntryKind entry = fs::kind::Glob{found->pattern, found->matches.size(), found->truncated};
  auto appended = co_await session->append_entry(std::move(entry));
  co_return ToolOutcome{fs::render::render_glob(*found), std::move(key),
                        appended ? std::optional(appended->id) : std::nullopt, false};
}

net::awaitable<Result<ToolOutcome>> glob_call(core::SessionHandle session, nlohmann::json input) {
  auto decoded = decode_input<GlobInput>("glob", input);
  if (!decoded) co_return std::move(decoded.error());
  GlobInput in = std::move(*decoded);
  // The same string serves as both the repetition key and the denial key.
  std::string key = "glob::" + in.pattern;

  permissions::GateRequest request{"glob", in.pattern, std::nullopt, std::nullopt, false, false};
  auto permission = co_await authorize(session, std::move(request));
  if (!permission) co_return fail(permission.error());
  if (!permission->allowed) co_return denied(*permission, key);
  co_return co_await glob_apply(std::move(in), std::move(key), session);
}

// ---- grep -----------------------------------------------------------------------

net::awaitable<ToolOutcome> grep_apply(GrepInput input, std::string key, core::SessionHandle session) {
  const std::filesystem::path root = session->paths.root;
  std::optional<std::string_view> scope;
  // The view points into input.path, which lives in this coroutine's frame for the whole execute
  // call.
  if (input.path) scope = *input.path;
  auto found = files::grep::execute(root, input.pattern, scope);
  if (!found) co_return ToolOutcome::err(classify_file_err("grep", std::move(found.error())), std::move(key));
  // The entry records the caller's scope as given, absent when the whole workspace was searched.
  fs::EntryKind entry = fs::kind::Grep{found->pattern, input.path, found->matches.size(), found->truncated};
  auto appended = co_await session->append_entry(std::move(entry));
  co_return ToolOutcome{fs::render::render_grep(*found), std::move(key),
                        appended ? std::optional(appended->id) : std::nullopt, false};
}

net::awaitable<Result<ToolOutcome>> grep_call(core::SessionHandle session, nlohmann::json input) {
  auto decoded = decode_input<GrepInput>("grep", input);
  if (!decoded) co_return std::move(decoded.error());
  GrepInput in = std::move(*decoded);
  // An absent path leaves the key ending in "::", e.g. "grep::foo::", which is distinct from
  // "grep::foo::src".
  std::string key = fmt::format("grep::{}::{}", in.pattern, in.path.value_or(""));

  // A search scoped to "src" asks the gate about "src"; an unscoped one asks about "*".
  permissions::GateRequest request{"grep", in.path.value_or("*"), std::nullopt, std::nullopt, false, false};
  auto permission = co_await authorize(session, std::move(request));
  if (!permission) co_return fail(permission.error());
  // The denial key leaves out the path, so denials of one pattern in different scopes share a key.
  if (!permission->allowed) co_return denied(*permission, "grep::" + in.pattern);
  co_return co_await grep_apply(std::move(in), std::move(key), session);
}

}  // namespace moxel::agent::tools
