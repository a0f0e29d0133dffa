#pragma once
// The model back end as the rest of the daemon sees it: one interface with
// an implementation per service (Anthropic messages, OpenAI chat
// completions, ChatGPT responses), shared by reference counting for the
// daemon's life and holding no mutable state between calls (the ChatGPT
// provider guards its credentials itself).
//
// A call hands over the system prompt, the whole conversation and the tool
// list, and gets back a stream of events on a bounded channel: the answer's
// text in pieces, each finished tool call, and once at the end the usage
// with the stop reason.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/mpsc.h"

namespace moxel::agent {

// ---- The conversation handed to a provider ------------------------------

enum class Role { User, Assistant };

namespace block {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// A tool call requested by the model: the service's call id, the tool name
// and its arguments.
struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
// The answer to the tool call with that id.
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
}  // namespace block

using ContentBlock = std::variant<block::Text, block::ToolUse, block::ToolResult>;

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;
  friend bool operator==(const Message&, const Message&) = default;
};

// A finished tool call streamed back by a provider.
using ToolUse = block::ToolUse;

// A tool as offered to the model.
struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

// ---- What a provider streams back -----------------------------------------

namespace stream_event {
// The next piece of the visible answer.
struct Token {
  std::string text;
};
// Token counts and why the answer stopped; once, after the last token and
// tool call of a well-formed answer.
struct Usage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::string stop_reason;
};
}  // namespace stream_event

using StreamEvent = std::variant<stream_event::Token, ToolUse, stream_event::Usage>;

// ---- Failures -------------------------------------------------------------

// Why a provider call failed. Transient failures are worth retrying.
struct ProviderError {
  struct Transient {
    std::string message;
  };
  struct Permanent {
    std::string message;
  };
  struct Cancelled {};
  std::variant<Transient, Permanent, Cancelled> reason;

  static ProviderError transient(std::string m) { return {Transient{std::move(m)}}; }
  static ProviderError permanent(std::string m) { return {Permanent{std::move(m)}}; }
  static ProviderError cancelled() { return {Cancelled{}}; }

  bool is_transient() const { return std::holds_alternative<Transient>(reason); }
  bool is_permanent() const { return std::holds_alternative<Permanent>(reason); }
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(reason); }
  // The bare message ("" for a cancellation).
  std::string message() const;
  // "transient provider error: {}", "permanent provider error: {}" or "cancelled".
  std::string display() const;
};

template <class T = void>
using ProviderResult = std::expected<T, ProviderError>;

// ---- The interface ----------------------------------------------------------

class Provider {
 public:
  virtual ~Provider() = default;

  // The model identifier the provider was built with.
  virtual const std::string& model() const = 0;

  // One streamed model call. Events are sent as soon as each is complete,
  // each send waiting for room; completes once the response has ended, or
  // with the failure. When the receiver goes away the call ends Cancelled.
  virtual boost::asio::awaitable<ProviderResult<>> stream(std::string system, std::vector<Message> messages,
                                                          std::vector<ToolSpec> tools,
                                                          mpsc::Sender<StreamEvent> events) const = 0;

  // A minimal probe that the credentials, base URL and model are accepted,
  // under a time limit of its own.
  virtual boost::asio::awaitable<ProviderResult<>> validate() const = 0;
};

}  // namespace moxel::agent
