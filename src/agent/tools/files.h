/*
 * Declares the file tools' decoded inputs and two entry points for each of the seven tools. The
 * _call function takes the raw JSON input; the _apply function does the work once the call is
 * allowed. Each input struct carries a kFields table and a type name for the codec. The four write
 * inputs also carry kTool, their tool name, plus a rationale and a require_approval flag. The
 * _apply functions take the decoded input by value and a key from their caller.
 */
#pragma once
// The file tools: read, glob and grep (read-only, always allowed, never a
// plan needed) and file_create, file_edit, file_delete and file_move (each
// needs a plan with steps before the gate is asked).
//
// Keys and gate scopes carry the paths exactly as the model wrote them;
// journal entries and replies carry the workspace-relative display path
// that the file operation reports. A successful write leaves three linked
// records: the snapshot of the prior state, the journal entry naming it,
// and the snapshot manifest's entry id pointing back at the entry.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/outcome.h"
#include "core/session_fwd.h"
#include "util/codec.h"
#include "util/error.h"

namespace moxel::agent::tools {

// ---- Inputs -----------------------------------------------------------------

struct ReadRangeInput {
  // Both bounds are required once a range is given; the range itself is optional in ReadInput.
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTypeName = "struct ReadRangeInput";
  static constexpr auto kFields = std::make_tuple(codec::field("start", &ReadRangeInput::start, codec::required),
                                                  codec::field("end", &ReadRangeInput::end, codec::required));
};

struct ReadInput {
  std::string path;
  // Absent for a default read; present to fetch a slice.
  std::optional<ReadRangeInput> range;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTypeName = "struct ReadInput";
  static constexpr auto kFields = std::make_tuple(codec::field("path", &ReadInput::path, codec::required),
                                                  codec::field("range", &ReadInput::range, codec::optional));
};

struct GlobInput {
  // The only field; unlike GrepInput, there is no separate path.
  std::string pattern;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTypeName = "struct GlobInput";
  static constexpr auto kFields = std::make_tuple(codec::field("pattern", &GlobInput::pattern, codec::required));
};

struct GrepInput {
  std::string pattern;
  std::optional<std::string> path;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTypeName = "struct GrepInput";
  static constexpr auto kFields = std::make_tuple(codec::field("pattern", &GrepInput::pattern, codec::required),
                                                  codec::field("path", &GrepInput::path, codec::optional));
};

// Input for file_create; content is the whole new file.
struct CreateInput {
  std::string path;
  std::string content;
  std::string rationale;
  // The only non-string field. It defaults to false, and its codec entry is marked always rather
  // than required or optional.
  bool require_approval = false;

  static nlohmann::json json_schema();
  // The tool name, matching the file_create_call entry point below.
  static constexpr std::string_view kTool = "file_create";
  static constexpr std::string_view kTypeName = "struct CreateInput";
  static constexpr auto kFields =
      std::make_tuple(codec::field("path", &CreateInput::path, codec::required),
                      codec::field("content", &CreateInput::content, codec::required),
                      codec::field("rationale", &CreateInput::rationale, codec::required),
                      codec::field("require_approval", &CreateInput::require_approval, codec::always));
};

struct EditInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::string rationale;
  bool require_approval = false;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTool = "file_edit";
  static constexpr std::string_view kTypeName = "struct EditInput";
  static constexpr auto kFields =
      std::make_tuple(codec::field("path", &EditInput::path, codec::required),
                      codec::field("old_string", &EditInput::old_string, codec::required),
                      codec::field("new_string", &EditInput::new_string, codec::required),
                      codec::field("rationale", &EditInput::rationale, codec::required),
                      codec::field("require_approval", &EditInput::require_approval, codec::always));
};

// Like CreateInput without content: only the path, its rationale and the approval flag.
struct DeleteInput {
  std::string path;
  std::string rationale;
  bool require_approval = false;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTool = "file_delete";
  static constexpr std::string_view kTypeName = "struct DeleteInput";
  static constexpr auto kFields =
      std::make_tuple(codec::field("path", &DeleteInput::path, codec::required),
                      codec::field("rationale", &DeleteInput::rationale, codec::required),
                      codec::field("require_approval", &DeleteInput::require_approval, codec::always));
};

// Two paths, from and to; keys and gate scopes carry both exactly as the model wrote them.
struct MoveInput {
  std::string from;
  std::string to;
  std::string rationale;
  bool require_approval = false;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTool = "file_move";
  static constexpr std::string_view kTypeName = "struct MoveInput";
  static constexpr auto kFields =
      std::make_tuple(codec::field("from", &MoveInput::from, codec::required),
                      codec::field("to", &MoveInput::to, codec::required),
                      codec::field("rationale", &MoveInput::rationale, codec::required),
                      codec::field("require_approval", &MoveInput::require_approval, codec::always));
};

// ---- Wrappers (the agent run's entry points) --------------------------------

boost::asio::awaitable<Result<ToolOutcome>> read_call(core::SessionHandle session, nlohmann::json input);
boost::asio::awaitable<Result<ToolOutcome>> glob_call(core::SessionHandle session, nlohmann::json input);
boost::asio::awaitable<Result<ToolOutcome>> grep_call(core::SessionHandle session, nlohmann::json input);
// Read, glob and grep above are the always-allowed tools. These four are the ones that need a plan
// with steps before the gate is asked.
boost::asio::awaitable<Result<ToolOutcome>> file_create_call(core::SessionHandle session, nlohmann::json input);
boost::asio::awaitable<Result<ToolOutcome>> file_edit_call(core::SessionHandle session, nlohmann::json input);
boost::asio::awaitable<Result<ToolOutcome>> file_delete_call(core::SessionHandle session, nlohmann::json input);
boost::asio::awaitable<Result<ToolOutcome>> file_move_call(core::SessionHandle session, nlohmann::json input);

// ---- The tools' own steps, once the call is allowed ----------------------

boost::asio::awaitable<ToolOutcome> read_apply(ReadInput input, std::string key, core::SessionHandle session);
// Each apply returns a plain ToolOutcome, not a Result, so its failures reach the caller as
// outcomes.
boost::asio::awaitable<ToolOutcome> glob_apply(GlobInput input, std::string key, core::SessionHandle session);
boost::asio::awaitable<ToolOutcome> grep_apply(GrepInput input, std::string key, core::SessionHandle session);
// The write applies are the ones that leave the linked snapshot, journal entry and manifest entry
// id.
boost::asio::awaitable<ToolOutcome> file_create_apply(CreateInput input, std::string key, core::SessionHandle session);
boost::asio::awaitable<ToolOutcome> file_edit_apply(EditInput input, std::string key, core::SessionHandle session);
boost::asio::awaitable<ToolOutcome> file_delete_apply(DeleteInput input, std::string key, core::SessionHandle session);
boost::asio::awaitable<ToolOutcome> file_move_apply(MoveInput input, std::string key, core::SessionHandle session);

}  // namespace moxel::agent::tools
