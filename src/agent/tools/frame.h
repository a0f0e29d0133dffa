#pragma once
// The frame every tool call runs in.
//
//   decode the input -> form the repetition key -> (file writers) require a
//   plan -> ask the permission gate -> (when it asks) ask the user -> the
//   tool's own step
//
// Each tool writes these steps out in its own wrapper; this file holds the
// shared pieces. Input that does not decode is answered as `bad-input` under
// the key "<tool>::?", with the decoder's message. The gate's "ask" opens a
// question with the prompter, journals `permission_request`, holds a plan
// approval's text in the session's pending plans (where `edit_plan` may
// rewrite it), publishes `permission_pending` and waits without a time
// limit. The answer is journalled as `permission_decision` (actor "user")
// and published as `permission_resolved`; a question whose channel closes is
// journalled as a deny by "auto" and is not published. Only the frame's own
// journal appends and the storing of an "always" grant fail a wrapper as an
// error value; everything else is an outcome.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tools/outcome.h"
#include "core/session_fwd.h"
#include "permissions/gate.h"
#include "util/codec.h"
#include "util/error.h"

namespace moxel::agent::tools {

// The input decoded into the tool's record, or the `bad-input` outcome.
template <class T>
std::expected<T, ToolOutcome> decode_input(std::string_view tool, const nlohmann::json& input) {
  auto decoded = codec::decode_any<T>(input);
  if (!decoded) {
    return std::unexpected(ToolOutcome::err(ToolError::bad_input(fmt::format("{}: {}", tool, decoded.error().message)),
                                            fmt::format("{}::?", tool)));
  }
  return std::move(*decoded);
}

// The plan precondition of the four file-writing tools: `plan-required`
// (for tool `what`, under `key`) when the session's plan has no step or
// cannot be read; nothing when the call may go on.
std::optional<ToolOutcome> require_active_plan(core::Session& session, std::string_view what, const std::string& key);

// The end of the gate and the question.
struct Permission {
  bool allowed = false;
  std::string reason;  // why it was denied: the gate's text, "user denied", "approval cancelled"
  // A plan approval's text as it stood when it was answered or dropped (the
  // user may have rewritten it while it waited); absent when no plan was
  // asked about.
  std::optional<std::string> plan_markdown;
};

// Asks the gate and, when it says so, the user. Fails only when a journal
// append of the frame or the storing of an "always" grant fails.
boost::asio::awaitable<Result<Permission>> authorize(core::SessionHandle session, permissions::GateRequest request);

// The outcome of a denied call.
inline ToolOutcome denied(const Permission& p, std::string denial_key) {
  return ToolOutcome::err(ToolError::permission_denied(p.reason), std::move(denial_key));
}

}  // namespace moxel::agent::tools
