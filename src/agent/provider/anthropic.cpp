/*
 * Speaks the streaming messages API of the model service. request_body maps the provider-neutral
 * messages and tool specs onto wire records, which the codec encodes as JSON with each content
 * block tagged under a "type" key. AnthropicProvider::stream posts that body and hands each
 * streamed data payload to a Handler made for that call. The Handler sends text deltas as Token
 * events, assembled tool input as tool-use events and the stop reason as a Usage event on the
 * call's channel. Error events and streams cut short become provider errors, marked transient or
 * permanent for the caller's retry loop.
 */
#include "agent/provider/anthropic.h"

#include "agent/provider/streaming.h"
#include "util/codec.h"
#include "util/log.h"

namespace moxel::agent::provider::anthropic {

namespace net = boost::asio;

namespace {

// The log target of every line this file writes, also passed as the label to the shared stream
// helpers.
constexpr std::string_view kTarget = "moxel::agent::provider::anthropic";

// ---- The request body as records -----------------------------------------

namespace wire {
struct TextBlock {
  std::string text;
  static constexpr std::string_view kTag = "text", kTypeName = "TextBlock";
  static constexpr auto kFields = std::make_tuple(codec::field("text", &TextBlock::text, codec::required));
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::json input;
  static constexpr std::string_view kTag = "tool_use", kTypeName = "ToolUseBlock";
  static constexpr auto kFields = std::make_tuple(codec::field("id", &ToolUseBlock::id, codec::required),
                                                  codec::field("name", &ToolUseBlock::name, codec::required),
                                                  codec::field("input", &ToolUseBlock::input, codec::required));
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  static constexpr std::string_view kTag = "tool_result", kTypeName = "ToolResultBlock";
  static constexpr auto kFields =
      std::make_tuple(codec::field("tool_use_id", &ToolResultBlock::tool_use_id, codec::required),
                      codec::field("content", &ToolResultBlock::content, codec::required),
                      codec::field("is_error", &ToolResultBlock::is_error, codec::omit_false));
};
// A subtype of the variant, so the codec can attach tag traits to it; the TaggedTraits
// specialization below writes each block's kTag under "type".
struct Block : std::variant<TextBlock, ToolUseBlock, ToolResultBlock> {
  using Base = std::variant<TextBlock, ToolUseBlock, ToolResultBlock>;
  using Base::Base;
  Block() = default;
};
struct WireMessage {
  std::string role;
  std::vector<Block> content;
  static constexpr std::string_view kTypeName = "WireMessage";
  static constexpr auto kFields = std::make_tuple(codec::field("role", &WireMessage::role, codec::required),
                                                  codec::field("content", &WireMessage::content, codec::always));
};
struct Tool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  static constexpr std::string_view kTypeName = "Tool";
  static constexpr auto kFields =
      std::make_tuple(codec::field("name", &Tool::name, codec::required),
                      codec::field("description", &Tool::description, codec::required),
                      codec::field("input_schema", &Tool::input_schema, codec::required));
};
struct Body {
  std::string model;
  // Every request asks for a streamed answer capped at kMaxTokens.
  std::uint32_t max_tokens = kMaxTokens;
  bool stream = true;
  std::string system;
  std::vector<WireMessage> messages;
  std::vector<Tool> tools;
  static constexpr std::string_view kTypeName = "Body";
  static constexpr auto kFields = std::make_tuple(codec::field("model", &Body::model, codec::required),
                                                  codec::field("max_tokens", &Body::max_tokens, codec::required),
                                                  codec::field("stream", &Body::stream, codec::required),
                                                  codec::field("system", &Body::system, codec::required),
                                                  codec::field("messages", &Body::messages, codec::always),
                                                  codec::field("tools", &Body::tools, codec::omit_empty));
};
}  // namespace wire

}  // namespace
}  // namespace moxel::agent::provider::anthropic

namespace moxel::codec {
template <>
struct TaggedTraits<agent::provider::anthropic::wire::Block> {
  static constexpr std::string_view kTagKey = "type", kTypeName = "internally tagged enum Block";
};
}  // namespace moxel::codec

namespace moxel::agent::provider::anthropic {

namespace {

// Copies each block into its wire record; anything that is neither text nor a tool use is taken as
// a tool result.
wire::Block to_wire(const ContentBlock& block) {
  if (const auto* t = std::get_if<block::Text>(&block)) return wire::TextBlock{t->text};
  if (const auto* u = std::get_if<block::ToolUse>(&block)) return wire::ToolUseBlock{u->id, u->name, u->input};
  const auto& r = std::get<block::ToolResult>(block);
  return wire::ToolResultBlock{r.tool_use_id, r.content, r.is_error};
}

// Per-call state of a stream.
class Handler final : public StreamHandler {
 public:
  // Holds the sender by reference, so the handler must not outlive it; in stream() both live in
  // the same coroutine frame.
  Handler(mpsc::Sender<StreamEvent>& events, http::Secrets secrets) : events_(events), secrets_(std::move(secrets)) {}

  net::awaitable<ProviderResult<>> on_data(std::string data) override {
    // Payloads that do not parse, or that carry no string type, are skipped without error, so an
    // unknown or malformed event never ends the stream.
    auto parsed = parse_event(data, kTarget);
    if (!parsed) co_return ProviderResult<>{};
    const auto& ev = *parsed;
    const auto type = text_member(ev, "type");
    if (!type) co_return ProviderResult<>{};

    if (*type == "message_start") {
      if (const auto* msg = member(ev, "message"); msg != nullptr && msg->is_object()) {
        // Input tokens come only from message_start; an absent or unreadable count stays empty.
        if (const auto* usage = member(*msg, "usage")) input_tokens_ = count_of(member(*usage, "input_tokens"));
      }
    } else if (*type == "content_block_start") {
      const auto* cb = member(ev, "content_block");
      // Each new block drops any tool still open, and only tool_use blocks open one, so input
      // deltas after a text block are ignored.
      open_.reset();
      if (cb != nullptr && text_member(*cb, "type") == "tool_use") {
        open_ = OpenTool{text_member(*cb, "id").value_or(""), text_member(*cb, "name").value_or(""), ""};
      }
    } else if (*type == "content_block_delta") {
      const auto* delta = member(ev, "delta");
      if (delta == nullptr) co_return ProviderResult<>{};
      const auto delta_type = text_member(*delta, "type");
      if (delta_type == "text_delta") {
        if (auto text = text_member(*delta, "text")) {
          StreamEvent token = stream_event::Token{std::move(*text)};
          // Text is forwarded at once; when the channel is full, this waits, which holds back
          // reading the body.
          co_await events_.send(std::move(token));
        }
      } else if (delta_type == "input_json_delta" && open_) {
        // Tool input arrives as JSON fragments, which are joined here and parsed only when the
        // block stops.
        if (auto part = text_member(*delta, "partial_json")) open_->partial += *part;
      }
    } else if (*type == "content_block_stop") {
      if (open_) {
        auto tool = std::move(*open_);
        open_.reset();
        // The tool is moved out and cleared first, so a second stop sends nothing; an error from
        // send_tool_use is returned as this event's result.
        co_return co_await close_tool(std::move(tool));
      }
    } else if (*type == "message_delta") {
      // Example: message_start with 12 input tokens, then a message_delta with 30 output tokens
      // and stop reason end_turn, sends Usage{12, 30, "end_turn"}.
      if (const auto* usage = member(ev, "usage")) output_tokens_ = count_of(member(*usage, "output_tokens"));
      const auto* delta = member(ev, "delta");
      if (delta != nullptr) {
        if (auto stop = text_member(*delta, "stop_reason")) {
          StreamEvent usage = stream_event::Usage{input_tokens_, output_tokens_, std::move(*stop)};
          co_await events_.send(std::move(usage));
          // Tells on_end that it need not send a Usage of its own.
          usage_sent_ = true;
        }
      }
    } else if (*type == "message_stop") {
      stopped_ = true;
    } else if (*type == "error") {
      co_return std::unexpected(stream_error(ev, secrets_));
    }
    co_return ProviderResult<>{};
  }

  net::awaitable<ProviderResult<>> on_end() override {
    // A body cut before message_stop is no complete answer.
    if (!stopped_) {
      // Transient, so the call retries and the run drops this attempt's partial output.
      co_return std::unexpected(ProviderError::transient("anthropic stream: ended before message_stop"));
    }
    // A stream that stopped without a stop reason still reports its counts, with "end_of_stream"
    // as the reason.
    if (!usage_sent_) {
      StreamEvent usage = stream_event::Usage{input_tokens_, output_tokens_, "end_of_stream"};
      co_await events_.send(std::move(usage));
    }
    co_return ProviderResult<>{};
  }

 private:
  struct OpenTool {
    std::string id;
    std::string name;
    std::string partial;
  };

  net::awaitable<ProviderResult<>> close_tool(OpenTool tool) {
    // The log lines and error texts the shared send_tool_use helper uses for this service.
    static constexpr ToolCallTexts kTexts{"tool_use missing id or name; retrying stream",
                                          "anthropic stream: tool_use missing id or name", "id",
                                          "tool input JSON parse failed; retrying stream",
                                          "anthropic stream: tool input parse failed"};
    co_return co_await send_tool_use(events_, kTarget, kTexts, std::move(tool.id), std::move(tool.name), tool.partial);
  }

  // The service's error event: overload, rate limit and its own internal
  // errors are worth retrying, like their HTTP status counterparts.
  static ProviderError stream_error(const nlohmann::json& ev, const http::Secrets& secrets) {
    // Without an error object, the kind stays "error" and the message stays empty, which is
    // permanent. Example: type rate_limit_error with message "slow down" gives the transient error
    // "anthropic stream: rate_limit_error: slow down".
    std::string kind = "error";
    std::string message;
    if (const auto* err = member(ev, "error")) {
      kind = text_member(*err, "type").value_or(kind);
      message = text_member(*err, "message").value_or("");
    }
    // Scrubbing before the log line keeps the request's secrets out of both the log and the
    // returned error.
    auto text = secrets.scrub(fmt::format("anthropic stream: {}: {}", kind, message));
    log::event(log::Level::Warn, kTarget, "error event in stream", {{"error", text}});
    if (kind == "overloaded_error" || kind == "rate_limit_error" || kind == "api_error") {
      return ProviderError::transient(std::move(text));
    }
    return ProviderError::permanent(std::move(text));
  }

  mpsc::Sender<StreamEvent>& events_;
  const http::Secrets secrets_;  // kept out of the error texts this logs
  std::optional<std::uint32_t> input_tokens_;
  std::optional<std::uint32_t> output_tokens_;
  std::optional<OpenTool> open_;
  bool usage_sent_ = false;
  bool stopped_ = false;
};

}  // namespace

std::string request_body(const std::string& model, const std::string& system, const std::vector<Message>& messages,
                         const std::vector<ToolSpec>& tools) {
  wire::Body body;
  body.model = model;
  body.system = system;
  body.messages.reserve(messages.size());
  for (const auto& m : messages) {
    // Any role other than User is sent as assistant.
    wire::WireMessage wm{m.role == Role::User ? "user" : "assistant", {}};
    wm.content.reserve(m.content.size());
    for (const auto& b : m.content) wm.content.push_back(to_wire(b));
    body.messages.push_back(std::move(wm));
  }
  for (const auto& t : tools) body.tools.push_back(wire::Tool{t.name, t.description, t.input_schema});
  return codec::encode(body);
}

Result<std::shared_ptr<AnthropicProvider>> AnthropicProvider::create(std::string api_key, std::string model,
                                                                     std::string base_url) {
  // Fails when the HTTP client cannot be built; the endpoint is the base URL joined with the
  // messages path.
  auto client = http::Client::create(http::kTotalLimit);
  if (!client) return fail(client.error().context("build HTTP client"));
  return std::make_shared<AnthropicProvider>(std::move(api_key), std::move(model),
                                             http::join_url(base_url, "/v1/messages"), std::move(*client));
}

AnthropicProvider::AnthropicProvider(std::string api_key, std::string model, std::string url,
                                     std::shared_ptr<const http::Client> client)
    : api_key_(std::move(api_key)), model_(std::move(model)), url_(std::move(url)), client_(std::move(client)) {}

std::vector<http::Header> AnthropicProvider::headers() const {
  // The API key travels in its own header, and a fixed version header accompanies every request.
  return {{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
}

net::awaitable<ProviderResult<>> AnthropicProvider::stream(std::string system, std::vector<Message> messages,
                                                           std::vector<ToolSpec> tools,
                                                           mpsc::Sender<StreamEvent> events) const {
  http::Request request{url_, headers(), request_body(model_, system, messages, tools)};
  // The secrets are taken from the finished request, so the handler can scrub them from its error
  // texts.
  Handler handler(events, http::Secrets::of(request));
  co_return co_await run_stream(*client_, std::move(request), events, handler, kTarget);
}

net::awaitable<ProviderResult<>> AnthropicProvider::validate() const {
  // Validation sends ping_probe_body's body for the configured model to the same endpoint with the
  // same headers.
  http::Request request{url_, headers(), ping_probe_body(model_)};
  co_return co_await run_validate(*client_, std::move(request));
}

}  // namespace moxel::agent::provider::anthropic
