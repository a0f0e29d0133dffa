/*
 * Turns the agent's conversation into a streaming chat-completions request and turns the streamed
 * reply back into StreamEvents. request_body maps the system prompt, messages and tool specs onto
 * the wire structs and encodes them with codec. stream POSTs that body with a bearer key and
 * passes each event's data to a Handler through run_stream. The Handler forwards text at once as
 * Token events, collects tool-call fragments by index until a finish reason, "[DONE]" or the end
 * of the stream, then emits the calls and one Usage event. validate sends a probe body to the same
 * URL and leaves the verdict to run_validate.
 */
#include "agent/provider/openai.h"

#include "agent/provider/streaming.h"
#include "util/codec.h"
#include "util/log.h"
#include "util/utf8.h"

namespace moxel::agent::provider::openai {

namespace net = boost::asio;

namespace {

// Log target for this provider's warnings and for parse_event.
constexpr std::string_view kTarget = "moxel::agent::provider::openai";

namespace wire {
struct Function {
  std::string name;
  std::string arguments;
  static constexpr std::string_view kTypeName = "Function";
  static constexpr auto kFields = std::make_tuple(codec::field("name", &Function::name, codec::required),
                                                  codec::field("arguments", &Function::arguments, codec::required));
};
struct ToolCall {
  std::string id;
  std::string type = "function";
  Function function;
  static constexpr std::string_view kTypeName = "ToolCall";
  static constexpr auto kFields = std::make_tuple(codec::field("id", &ToolCall::id, codec::required),
                                                  codec::field("type", &ToolCall::type, codec::required),
                                                  codec::field("function", &ToolCall::function, codec::required));
};
// Content stays unset for an assistant turn that carries only tool calls, and tool_call_id is set
// only on "tool" messages.
struct ChatMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> tool_call_id;
  std::vector<ToolCall> tool_calls;
  static constexpr std::string_view kTypeName = "ChatMessage";
  static constexpr auto kFields =
      std::make_tuple(codec::field("role", &ChatMessage::role, codec::required),
                      codec::field("content", &ChatMessage::content, codec::optional),
                      codec::field("tool_call_id", &ChatMessage::tool_call_id, codec::optional),
                      codec::field("tool_calls", &ChatMessage::tool_calls, codec::omit_empty));
};
struct FunctionSpec {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  static constexpr std::string_view kTypeName = "FunctionSpec";
  static constexpr auto kFields =
      std::make_tuple(codec::field("name", &FunctionSpec::name, codec::required),
                      codec::field("description", &FunctionSpec::description, codec::required),
                      codec::field("parameters", &FunctionSpec::parameters, codec::required));
};
struct Tool {
  std::string type = "function";
  FunctionSpec function;
  static constexpr std::string_view kTypeName = "Tool";
  static constexpr auto kFields = std::make_tuple(codec::field("type", &Tool::type, codec::required),
                                                  codec::field("function", &Tool::function, codec::required));
};
struct StreamOptions {
  bool include_usage = true;
  static constexpr std::string_view kTypeName = "StreamOptions";
  static constexpr auto kFields =
      std::make_tuple(codec::field("include_usage", &StreamOptions::include_usage, codec::required));
};
// stream_options.include_usage is sent as true so the stream may carry token counts, which the
// Handler reads from any chunk that has a "usage" member.
struct Body {
  std::string model;
  std::uint32_t max_tokens = kMaxTokens;
  bool stream = true;
  StreamOptions stream_options;
  std::vector<ChatMessage> messages;
  std::vector<Tool> tools;
  static constexpr std::string_view kTypeName = "Body";
  static constexpr auto kFields =
      std::make_tuple(codec::field("model", &Body::model, codec::required),
                      codec::field("max_tokens", &Body::max_tokens, codec::required),
                      codec::field("stream", &Body::stream, codec::required),
                      codec::field("stream_options", &Body::stream_options, codec::required),
                      codec::field("messages", &Body::messages, codec::always),
                      codec::field("tools", &Body::tools, codec::omit_empty));
};
}  // namespace wire

// A non-empty system prompt becomes the first message. A user turn's text is merged through
// join_text until a tool result appears; the text so far is then sent first, so the order is kept.
// Example: blocks [Text "a", ToolResult r1, Text "b"] give user "a", tool r1, user "b". Other
// block kinds in a user turn are ignored.
std::vector<wire::ChatMessage> chat_messages(const std::string& system, const std::vector<Message>& messages) {
  std::vector<wire::ChatMessage> out;
  if (!system.empty()) out.push_back({"system", system, std::nullopt, {}});
  for (const auto& m : messages) {
    std::string pending;
    if (m.role == Role::User) {
      for (const auto& b : m.content) {
        if (const auto* t = std::get_if<block::Text>(&b)) {
          join_text(pending, t->text);
        } else if (const auto* r = std::get_if<block::ToolResult>(&b)) {
          if (!pending.empty()) out.push_back({"user", std::exchange(pending, {}), std::nullopt, {}});
          out.push_back({"tool", r->content, r->tool_use_id, {}});
        }
      }
      if (!pending.empty()) out.push_back({"user", std::move(pending), std::nullopt, {}});
      continue;
    }
    // Any role other than User becomes one assistant message. Its texts are joined into content,
    // and each tool use becomes a tool call whose arguments are the compact JSON of its input.
    wire::ChatMessage msg{"assistant", std::nullopt, std::nullopt, {}};
    for (const auto& b : m.content) {
      if (const auto* t = std::get_if<block::Text>(&b)) {
        join_text(pending, t->text);
      } else if (const auto* u = std::get_if<block::ToolUse>(&b)) {
        msg.tool_calls.push_back({u->id, "function", {u->name, compact_json(u->input)}});
      }
    }
    if (!pending.empty()) msg.content = std::move(pending);
    out.push_back(std::move(msg));
  }
  return out;
}

// The log and error texts send_tool_use uses for this provider when a collected call lacks an id
// or name, or its arguments fail to parse.
constexpr ToolCallTexts kToolCallTexts{"tool_call delta missing id or name; retrying stream",
                                       "openai stream: tool_call missing id or name", "id",
                                       "tool arguments JSON parse failed; retrying stream",
                                       "openai stream: tool_call arguments parse failed"};

class Handler final : public StreamHandler {
 public:
  explicit Handler(mpsc::Sender<StreamEvent>& events) : events_(events) {}

  // Called with the data of each stream event. A chunk that is not a JSON object, or has no first
  // choice object or no delta object, is skipped without error.
  net::awaitable<ProviderResult<>> on_data(std::string data) override {
    const auto trimmed = utf8::trim(data);
    // The terminator flushes pending tool calls and sends Usage, with "stop" if no finish reason
    // came, unless Usage was already sent.
    if (trimmed == "[DONE]") {
      done_ = true;
      auto flushed = co_await flush_tools();
      if (!flushed) co_return flushed;
      if (!usage_sent_) co_await send_usage(finish_reason_.value_or("stop"));
      co_return ProviderResult<>{};
    }
    auto parsed = parse_event(trimmed, kTarget);
    if (!parsed || !parsed->is_object()) co_return ProviderResult<>{};
    const auto& chunk = *parsed;
    // Usage may come in any chunk, and each such chunk overwrites both counts with what count_of
    // reads.
    if (const auto* usage = member(chunk, "usage")) {
      prompt_tokens_ = count_of(member(*usage, "prompt_tokens"));
      completion_tokens_ = count_of(member(*usage, "completion_tokens"));
    }
    const auto* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
      co_return ProviderResult<>{};
    }
    // Only the first choice is read.
    const auto& choice = (*choices)[0];
    // The reason is stored and pending calls are flushed before this chunk's delta is read.
    // Fragments in the same chunk therefore start a fresh set of entries, which a later flush
    // sends.
    if (auto reason = text_member(choice, "finish_reason")) {
      finish_reason_ = std::move(*reason);
      auto flushed = co_await flush_tools();
      if (!flushed) co_return flushed;
    }
    const auto* delta = member(choice, "delta");
    if (delta == nullptr || !delta->is_object()) co_return ProviderResult<>{};
    // Non-empty text is forwarded at once as a Token event rather than buffered.
    if (auto content = text_member(*delta, "content"); content && !content->empty()) {
      StreamEvent token = stream_event::Token{std::move(*content)};
      co_await events_.send(std::move(token));
    }
    const auto* calls = member(*delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) co_return ProviderResult<>{};
    for (const auto& call : *calls) {
      // An unsigned or non-negative integer index is used as given; a missing, negative or
      // non-integer one counts as 0.
      std::uint64_t index = 0;
      if (const auto* i = member(call, "index")) {
        if (i->is_number_unsigned()) index = i->get<std::uint64_t>();
        if (i->is_number_integer() && i->get<std::int64_t>() >= 0) index = i->get<std::uint64_t>();
      }
      // An index above kMaxToolIndex ends this attempt with a transient error instead of growing
      // tools_ to that size.
      if (index > kMaxToolIndex) {
        log::event(log::Level::Warn, kTarget, "tool_call index out of range; retrying stream",
                   {{"index", std::to_string(index)}});
        co_return std::unexpected(
            ProviderError::transient(fmt::format("openai stream: tool_call index {} out of range", index)));
      }
      // Entries grow to cover the index, so skipped indexes leave empty entries. Example: an
      // index-0 fragment with id "c1", name "f" and arguments "{\"a\"", then one with only ":1}",
      // build a single entry with arguments "{\"a\":1}". Fragments without an id or name keep the
      // earlier ones.
      if (tools_.size() <= index) tools_.resize(index + 1);
      auto& entry = tools_[index];
      if (auto id = text_member(call, "id"); id && !id->empty()) entry.id = std::move(*id);
      if (const auto* fn = member(call, "function"); fn != nullptr && fn->is_object()) {
        if (auto name = text_member(*fn, "name"); name && !name->empty()) entry.name = std::move(*name);
        if (auto args = text_member(*fn, "arguments")) entry.arguments += *args;
      }
    }
    co_return ProviderResult<>{};
  }

  // Called once the stream ends. If Usage was already sent, nothing is due. A finish reason
  // without "[DONE]" still counts as a whole answer and gets its tool calls and Usage here;
  // "end_of_stream" is used when no reason was recorded.
  net::awaitable<ProviderResult<>> on_end() override {
    if (usage_sent_) co_return ProviderResult<>{};
    // Neither a finish reason nor "[DONE]": the answer was cut off.
    if (!finish_reason_ && !done_) {
      co_return std::unexpected(ProviderError::transient("openai stream: ended before a finish reason or [DONE]"));
    }
    auto flushed = co_await flush_tools();
    if (!flushed) co_return flushed;
    co_await send_usage(finish_reason_.value_or("end_of_stream"));
    co_return ProviderResult<>{};
  }

 private:
  struct Entry {
    std::string id;
    std::string name;
    std::string arguments;
  };

  // usage_sent_ is set only after the event is delivered, and it keeps the "[DONE]" path and
  // on_end from both sending Usage.
  net::awaitable<void> send_usage(std::string stop_reason) {
    StreamEvent usage = stream_event::Usage{prompt_tokens_, completion_tokens_, std::move(stop_reason)};
    co_await events_.send(std::move(usage));
    usage_sent_ = true;
  }

  // tools_ is emptied before sending, so a later flush (at "[DONE]" after a finish reason, or in
  // on_end) does not send the same calls twice. The first failure from send_tool_use is returned,
  // and the entries after it are dropped.
  net::awaitable<ProviderResult<>> flush_tools() {
    auto entries = std::exchange(tools_, {});
    for (auto& e : entries) {
      auto sent = co_await send_tool_use(events_, kTarget, kToolCallTexts, std::move(e.id), std::move(e.name),
                                         e.arguments);
      if (!sent) co_return sent;
    }
    co_return ProviderResult<>{};
  }

  // Refers to a Sender the caller owns. In stream it is the coroutine's own parameter, which lives
  // as long as the Handler beside it.
  mpsc::Sender<StreamEvent>& events_;
  // Empty until a chunk with "usage" arrives; passed into the Usage event as they are.
  std::optional<std::uint32_t> prompt_tokens_;
  std::optional<std::uint32_t> completion_tokens_;
  std::optional<std::string> finish_reason_;
  bool usage_sent_ = false;
  bool done_ = false;
  // Indexed by the stream's tool-call index.
  std::vector<Entry> tools_;
};

}  // namespace

// Each ToolSpec becomes a "function" tool with its input schema as parameters. The other Body
// fields keep their defaults, so every request streams with max_tokens set to kMaxTokens.
std::string request_body(const std::string& model, const std::string& system, const std::vector<Message>& messages,
                         const std::vector<ToolSpec>& tools) {
  wire::Body body;
  body.model = model;
  body.messages = chat_messages(system, messages);
  for (const auto& t : tools) body.tools.push_back({"function", {t.name, t.description, t.input_schema}});
  return codec::encode(body);
}

// The client's total limit is kTotalLimit. The endpoint is base_url without its trailing slashes,
// followed by "/chat/completions".
Result<std::shared_ptr<OpenAiProvider>> OpenAiProvider::create(std::string api_key, std::string model,
                                                               std::string base_url) {
  auto client = http::Client::create(http::kTotalLimit);
  if (!client) return fail(client.error().context("build HTTP client"));
  return std::make_shared<OpenAiProvider>(std::move(api_key), std::move(model),
                                          http::join_url(base_url, "/chat/completions"), std::move(*client));
}

OpenAiProvider::OpenAiProvider(std::string api_key, std::string model, std::string url,
                               std::shared_ptr<const http::Client> client)
    : api_key_(std::move(api_key)), model_(std::move(model)), url_(std::move(url)), client_(std::move(client)) {}

net::awaitable<ProviderResult<>> OpenAiProvider::stream(std::string system, std::vector<Message> messages,
                                                        std::vector<ToolSpec> tools,
                                                        mpsc::Sender<StreamEvent> events) const {
  // The key travels as a bearer token, and the accept header asks for an event stream.
  http::Request request{url_,
                        {{"authorization", "Bearer " + api_key_},
                         {"content-type", "application/json"},
                         {"accept", "text/event-stream"}},
                        request_body(model_, system, messages, tools)};
  // Handler keeps a reference to `events`, which run_stream also receives; both live in this
  // coroutine frame until it returns.
  Handler handler(events);
  co_return co_await run_stream(*client_, std::move(request), events, handler, kTarget);
}

net::awaitable<ProviderResult<>> OpenAiProvider::validate() const {
  // Same key and URL as stream, but with ping_probe_body and no accept header; run_validate judges
  // the reply.
  http::Request request{
      url_, {{"authorization", "Bearer " + api_key_}, {"content-type", "application/json"}}, ping_probe_body(model_)};
  co_return co_await run_validate(*client_, std::move(request));
}

}  // namespace moxel::agent::provider::openai
