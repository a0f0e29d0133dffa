#pragma once
// The tools that run Python: cell_run (a snippet in the session's persistent
// kernel) and script_run (a workspace .py file as its own process).
//
// The run itself is the session's: it journals it, streams its output and
// returns the result. The tools add their input checks, the run-busy flag
// (one cell or script at a time across the agent and the clients: set by
// an atomic swap after the permission step, cleared as soon as the run
// returns) and the reply, the rendered `cell_exec` or `script_exec` entry,
// marked as an error when the run's status is not ok.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/outcome.h"
#include "core/session_fwd.h"
#include "util/codec.h"
#include "util/error.h"

namespace moxel::agent::tools {

struct CellRunInput {
  std::string code;
  bool require_approval = false;
  std::optional<std::string> rationale;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTypeName = "struct CellRunInput";
  static constexpr auto kFields =
      std::make_tuple(codec::field("code", &CellRunInput::code, codec::required),
                      codec::field("require_approval", &CellRunInput::require_approval, codec::always),
                      codec::field("rationale", &CellRunInput::rationale, codec::optional));
};

struct ScriptRunInput {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::uint32_t> timeout_s;
  std::string rationale;
  bool require_approval = false;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTypeName = "struct ScriptRunInput";
  static constexpr auto kFields =
      std::make_tuple(codec::field("path", &ScriptRunInput::path, codec::required),
                      codec::field("args", &ScriptRunInput::args, codec::always),
                      codec::field("timeout_s", &ScriptRunInput::timeout_s, codec::optional),
                      codec::field("rationale", &ScriptRunInput::rationale, codec::required),
                      codec::field("require_approval", &ScriptRunInput::require_approval, codec::always));
};

inline constexpr std::uint32_t kDefaultScriptTimeoutS = 600;
inline constexpr std::uint32_t kMaxScriptTimeoutS = 7200;

// The script's time limit: the call's, else the configured one, else 600
// seconds; clamped to 1..7200.
std::uint32_t script_time_limit(std::optional<std::uint32_t> requested, std::optional<std::uint32_t> configured);

boost::asio::awaitable<Result<ToolOutcome>> cell_run_call(core::SessionHandle session, nlohmann::json input);
boost::asio::awaitable<Result<ToolOutcome>> script_run_call(core::SessionHandle session, nlohmann::json input);

boost::asio::awaitable<ToolOutcome> cell_run_apply(std::string key, std::string code, core::SessionHandle session);
boost::asio::awaitable<ToolOutcome> script_run_apply(std::string key, std::filesystem::path script,
                                                     std::string display, std::vector<std::string> args,
                                                     std::uint32_t limit_s, core::SessionHandle session);

}  // namespace moxel::agent::tools
