/*
 * Turns the agent's conversation into a ChatGPT responses request, sends it with a fresh access
 * token, and reads the server-sent events back as tokens, tool calls and a usage record.
 * request_body builds the body from the wire structs, which codec encodes. send gets credentials
 * from refresh_access_token, retries once after a 401 by clearing the shared expiry, and records
 * the request's secrets for scrubbing. stream then passes the 2xx response to consume_stream with
 * a Handler, which holds partial function calls by item id until each one's done event. validate
 * uses the same refresh and then a non-streamed one-token probe.
 */
#include "agent/provider/chatgpt.h"

#include <map>

#include "agent/provider/streaming.h"
#include "util/codec.h"
#include "util/log.h"
#include "util/ulid.h"

namespace moxel::agent::provider::chatgpt {

namespace net = boost::asio;

namespace {

// Log target for every event logged here; it is also passed to parse_event, consume_stream and
// send_tool_use.
constexpr std::string_view kTarget = "moxel::agent::provider::chatgpt";

namespace wire {
// One content entry of a message item: input_items uses type "input_text" for user text and
// "output_text" for assistant text.
struct Part {
  std::string type;
  std::string text;
  static constexpr std::string_view kTypeName = "Part";
  static constexpr auto kFields =
      std::make_tuple(codec::field("type", &Part::type, codec::required), codec::field("text", &Part::text, codec::required));
};
// The "message" tag is written under the "type" key set in TaggedTraits below; content is encoded
// even when empty.
struct MessageItem {
  std::string role;
  std::vector<Part> content;
  static constexpr std::string_view kTag = "message", kTypeName = "MessageItem";
  static constexpr auto kFields = std::make_tuple(codec::field("role", &MessageItem::role, codec::required),
                                                  codec::field("content", &MessageItem::content, codec::always));
};
// An assistant tool call replayed to the service; arguments holds the tool input as compact JSON
// text, not as a nested object.
struct FunctionCallItem {
  std::string call_id;
  std::string name;
  std::string arguments;
  static constexpr std::string_view kTag = "function_call", kTypeName = "FunctionCallItem";
  static constexpr auto kFields =
      std::make_tuple(codec::field("call_id", &FunctionCallItem::call_id, codec::required),
                      codec::field("name", &FunctionCallItem::name, codec::required),
                      codec::field("arguments", &FunctionCallItem::arguments, codec::required));
};
// A tool result, tied to its call by call_id, which input_items fills from the ToolResult's
// tool_use_id.
struct FunctionOutputItem {
  std::string call_id;
  std::string output;
  static constexpr std::string_view kTag = "function_call_output", kTypeName = "FunctionOutputItem";
  static constexpr auto kFields =
      std::make_tuple(codec::field("call_id", &FunctionOutputItem::call_id, codec::required),
                      codec::field("output", &FunctionOutputItem::output, codec::required));
};
// The inherited constructors let each item struct convert to Item in push_back; a default Item
// holds an empty MessageItem, the first alternative.
struct Item : std::variant<MessageItem, FunctionCallItem, FunctionOutputItem> {
  using Base = std::variant<MessageItem, FunctionCallItem, FunctionOutputItem>;
  using Base::Base;
  Item() = default;
};
// Every tool goes out as type "function"; parameters carries the tool's input schema unchanged.
struct Tool {
  std::string type = "function";
  std::string name;
  std::string description;
  nlohmann::json parameters;
  static constexpr std::string_view kTypeName = "Tool";
  static constexpr auto kFields = std::make_tuple(codec::field("type", &Tool::type, codec::required),
                                                  codec::field("name", &Tool::name, codec::required),
                                                  codec::field("description", &Tool::description, codec::required),
                                                  codec::field("parameters", &Tool::parameters, codec::required));
};
// request_body never sets effort, so every request asks for "medium".
struct Reasoning {
  std::string effort = "medium";
  static constexpr std::string_view kTypeName = "Reasoning";
  static constexpr auto kFields = std::make_tuple(codec::field("effort", &Reasoning::effort, codec::required));
};
}  // namespace wire
}  // namespace
}  // namespace moxel::agent::provider::chatgpt

namespace moxel::codec {
// Tells codec to encode Item as one object whose "type" key holds the alternative's kTag.
template <>
struct TaggedTraits<agent::provider::chatgpt::wire::Item> {
  static constexpr std::string_view kTagKey = "type", kTypeName = "internally tagged enum Item";
};
}  // namespace moxel::codec

namespace moxel::agent::provider::chatgpt {
namespace {
namespace wire {
// request_body leaves stream true and store false; tools is dropped from the JSON when empty, and
// prompt_cache_key carries the provider's session id.
struct Body {
  std::string model;
  std::string instructions;
  std::vector<Item> input;
  std::vector<Tool> tools;
  Reasoning reasoning;
  bool stream = true;
  bool store = false;
  std::string prompt_cache_key;
  static constexpr std::string_view kTypeName = "Body";
  static constexpr auto kFields = std::make_tuple(
      codec::field("model", &Body::model, codec::required),
      codec::field("instructions", &Body::instructions, codec::required),
      codec::field("input", &Body::input, codec::always), codec::field("tools", &Body::tools, codec::omit_empty),
      codec::field("reasoning", &Body::reasoning, codec::required), codec::field("stream", &Body::stream, codec::required),
      codec::field("store", &Body::store, codec::required),
      codec::field("prompt_cache_key", &Body::prompt_cache_key, codec::required));
};
}  // namespace wire

// User text blocks are joined into one input_text message; a tool result first flushes any pending
// text, so order is kept. For example, [Text a, ToolResult r, Text b] gives message(a),
// function_call_output(r), message(b). Any other role is treated as assistant: its text becomes
// one output_text message placed before all of its function calls. For example, [ToolUse x, Text
// t] gives message(t), function_call(x). Other block kinds are dropped.
std::vector<wire::Item> input_items(const std::vector<Message>& messages) {
  std::vector<wire::Item> out;
  for (const auto& m : messages) {
    std::string buffer;
    if (m.role == Role::User) {
      for (const auto& b : m.content) {
        if (const auto* t = std::get_if<block::Text>(&b)) {
          join_text(buffer, t->text);
        } else if (const auto* r = std::get_if<block::ToolResult>(&b)) {
          if (!buffer.empty()) {
            // std::exchange moves the text out and empties the buffer for text that comes after
            // the result.
            out.push_back(wire::MessageItem{"user", {{"input_text", std::exchange(buffer, {})}}});
          }
          out.push_back(wire::FunctionOutputItem{r->tool_use_id, r->content});
        }
      }
      if (!buffer.empty()) out.push_back(wire::MessageItem{"user", {{"input_text", std::move(buffer)}}});
      // Skips the assistant branch below.
      continue;
    }
    std::vector<wire::Item> calls;
    for (const auto& b : m.content) {
      if (const auto* t = std::get_if<block::Text>(&b)) {
        join_text(buffer, t->text);
      } else if (const auto* u = std::get_if<block::ToolUse>(&b)) {
        calls.push_back(wire::FunctionCallItem{u->id, u->name, compact_json(u->input)});
      }
    }
    if (!buffer.empty()) out.push_back(wire::MessageItem{"assistant", {{"output_text", std::move(buffer)}}});
    for (auto& c : calls) out.push_back(std::move(c));
  }
  return out;
}

// The error events of a stream: rate limits and the service's own failures
// are worth retrying.
ProviderError stream_failure(const nlohmann::json& ev, const std::string& type, const http::Secrets& secrets) {
  // Looks for the error object first at response.error, then at a top-level error, and otherwise
  // uses the event itself, including when error is not an object.
  const nlohmann::json* err = nullptr;
  if (const auto* response = member(ev, "response")) err = member(*response, "error");
  if (err == nullptr) err = member(ev, "error");
  if (err == nullptr || !err->is_object()) err = &ev;
  const auto code = text_member(*err, "code").value_or("");
  // The message falls back to the code, then to the event type. For example,
  // {"type":"error","code":"slow_down"} gives "chatgpt stream: error: slow_down", which is
  // transient. Scrubbing keeps request credentials out of the log and the error.
  const auto message = secrets.scrub(text_member(*err, "message").value_or(code.empty() ? type : code));
  log::event(log::Level::Warn, kTarget, "chatgpt response failed", {{"error", message}});
  auto text = fmt::format("chatgpt stream: {}: {}", type, message);
  // An empty code is also transient, so an error without a code is retried; every other code is
  // permanent.
  if (code.empty() || code == "rate_limit_exceeded" || code == "server_error" || code == "server_is_overloaded" ||
      code == "slow_down") {
    return ProviderError::transient(std::move(text));
  }
  return ProviderError::permanent(std::move(text));
}

// consume_stream gives it each event's data through on_data and the end of the body through
// on_end. It keeps open calls, usage counts and completion across events.
class Handler final : public StreamHandler {
 public:
  Handler(mpsc::Sender<StreamEvent>& events, http::Secrets secrets) : events_(events), secrets_(std::move(secrets)) {}

  net::awaitable<ProviderResult<>> on_data(std::string data) override {
    // An event that parse_event cannot read is skipped without failing the call.
    auto parsed = parse_event(data, kTarget);
    if (!parsed) co_return ProviderResult<>{};
    const auto& ev = *parsed;
    const auto type = text_member(ev, "type").value_or("");
    if (type == "response.output_text.delta") {
      // Empty deltas send no token.
      if (auto delta = text_member(ev, "delta"); delta && !delta->empty()) {
        StreamEvent token = stream_event::Token{std::move(*delta)};
        co_await events_.send(std::move(token));
      }
    } else if (type == "response.output_item.added") {
      const auto* item = member(ev, "item");
      // Calls are keyed by the item id, not by call_id, because argument deltas name their item by
      // item_id; a repeated added event for one id replaces the entry.
      if (item != nullptr && text_member(*item, "type") == "function_call") {
        calls_[text_member(*item, "id").value_or("")] =
            Call{text_member(*item, "call_id").value_or(""), text_member(*item, "name").value_or(""),
                 text_member(*item, "arguments").value_or("")};
      }
    } else if (type == "response.function_call_arguments.delta") {
      const auto it = calls_.find(text_member(ev, "item_id").value_or(""));
      auto delta = text_member(ev, "delta");
      // Deltas for an unknown item, or without delta text, are dropped.
      if (it != calls_.end() && delta) it->second.arguments += *delta;
    } else if (type == "response.output_item.done") {
      const auto* item = member(ev, "item");
      if (item == nullptr || text_member(*item, "type") != "function_call") co_return ProviderResult<>{};
      const auto it = calls_.find(text_member(*item, "id").value_or(""));
      if (it == calls_.end()) co_return ProviderResult<>{};
      auto& call = it->second;
      // Values on the done item replace the accumulated ones only when non-empty, so streamed
      // arguments remain when done omits them.
      if (auto v = text_member(*item, "arguments"); v && !v->empty()) call.arguments = *v;
      if (auto v = text_member(*item, "call_id"); v && !v->empty()) call.call_id = *v;
      if (auto v = text_member(*item, "name"); v && !v->empty()) call.name = *v;
      // A failure from send_tool_use ends on_data with that error.
      co_return co_await finish_call(call);
    } else if (type == "response.completed" || type == "response.incomplete") {
      if (const auto* response = member(ev, "response")) {
        if (const auto* usage = member(*response, "usage")) {
          // count_of reads each count; if usage is missing, the counts keep their earlier values,
          // which start empty.
          input_tokens_ = count_of(member(*usage, "input_tokens"));
          output_tokens_ = count_of(member(*usage, "output_tokens"));
        }
        // For response.incomplete this is usually "incomplete"; it is "completed" when status is
        // absent.
        stop_reason_ = text_member(*response, "status").value_or("completed");
      }
      // A Usage event is sent even when the response or usage is missing, with empty counts.
      StreamEvent usage = stream_event::Usage{input_tokens_, output_tokens_, stop_reason_.value_or("completed")};
      co_await events_.send(std::move(usage));
      // Set for both completed and incomplete responses; on_end relies on it.
      completed_ = true;
    } else if (type == "response.failed" || type == "error") {
      co_return std::unexpected(stream_failure(ev, type, secrets_));
    }
    co_return ProviderResult<>{};
  }

  // A body that ends without a completion event is transient, so a cut answer is retried instead
  // of taken as whole.
  net::awaitable<ProviderResult<>> on_end() override {
    if (completed_) co_return ProviderResult<>{};
    co_return std::unexpected(ProviderError::transient("chatgpt stream: ended before response.completed"));
  }

 private:
  struct Call {
    std::string call_id;
    std::string name;
    std::string arguments;
  };

  // kTexts gives send_tool_use its log and error texts for a call missing call_id or name and for
  // arguments that fail to parse as JSON.
  net::awaitable<ProviderResult<>> finish_call(const Call& call) {
    static constexpr ToolCallTexts kTexts{"function_call missing call_id or name; retrying stream",
                                          "chatgpt stream: function_call missing call_id or name", "call_id",
                                          "tool arguments JSON parse failed; retrying stream",
                                          "chatgpt stream: function_call arguments parse failed"};
    co_return co_await send_tool_use(events_, kTarget, kTexts, call.call_id, call.name, call.arguments);
  }

  // A reference: the Handler must not outlive the Sender that stream owns during consume_stream.
  mpsc::Sender<StreamEvent>& events_;
  const http::Secrets secrets_;  // kept out of the error texts this logs
  std::map<std::string, Call> calls_;
  std::optional<std::uint32_t> input_tokens_;
  std::optional<std::uint32_t> output_tokens_;
  std::optional<std::string> stop_reason_;
  bool completed_ = false;
};

// Permanent unless the caller passes transient.
ProviderError refresh_failure(std::string_view message, bool transient = false) {
  auto text = fmt::format("refresh chatgpt token: {}", message);
  return transient ? ProviderError::transient(std::move(text)) : ProviderError::permanent(std::move(text));
}

}  // namespace

// The lock is held for the whole refresh, network round trip included. A second caller therefore
// waits, then finds needs_refresh false and returns the new tokens. When no refresh is due, the
// stored credentials are returned at once.
net::awaitable<ProviderResult<Credentials>> refresh_access_token(SharedAuth& shared, const http::Client& client,
                                                                 std::string_view auth_base_url) {
  auto guard = co_await shared.mutex.lock();
  auto& auth = shared.auth;
  if (auth.needs_refresh()) {
    const std::vector<std::pair<std::string, std::string>> form = {
        {"client_id", std::string(chatgpt_auth::kClientId)},
        {"grant_type", "refresh_token"},
        {"refresh_token", auth.refresh_token},
        {"scope", std::string(chatgpt_auth::kScope)}};
    http::Request request{http::join_url(auth_base_url, "/oauth/token"),
                          {{"content-type", "application/x-www-form-urlencoded"}},
                          chatgpt_auth::form_body(form)};
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      // No answer from the service: worth trying again later.
      log::event(log::Level::Warn, kTarget, "token refresh request failed", {{"error", sent.error().message}});
      co_return std::unexpected(refresh_failure("token refresh request", true));
    }
    const auto status = sent->status();
    // Any 2xx counts as success.
    const bool ok = status >= 200 && status <= 299;
    // A successful reply may be read up to the token reply limit; an error reply only up to the
    // error body limit.
    auto read = co_await sent->read_body(ok ? chatgpt_auth::kTokenReplyLimit : http::kErrorBodyLimit);
    // A failed read of an error reply is not fatal: the body counts as empty and the status
    // decides.
    if (!read && ok) {
      // The reply broke off: as good as no answer.
      log::event(log::Level::Warn, kTarget, "token refresh reply broke off", {{"error", read.error().message}});
      co_return std::unexpected(refresh_failure("token refresh request", true));
    }
    const std::string body = read ? std::move(*read) : std::string();
    if (!ok) {
      // Only a refusal of the grant means that the tokens are dead; a busy or
      // failing service is asked again later with the same tokens.
      // The reply may quote the grant it refused.
      const http::Secrets secrets({auth.refresh_token, auth.access_token});
      const auto quoted = secrets.scrub(body);
      co_return std::unexpected(refresh_failure(
          fmt::format("token refresh failed: HTTP {}: {}", http::status_text(status), http::cut_body(quoted)),
          http::is_transient_status(status)));
    }
    // An unreadable 2xx reply is permanent.
    auto reply = codec::decode_text<chatgpt_auth::TokenResponse>(body);
    if (!reply) {
      log::event(log::Level::Warn, kTarget, "token refresh reply unreadable", {{"error", reply.error().text()}});
      co_return std::unexpected(refresh_failure("parse token refresh response"));
    }
    // Each token is replaced only when the reply carries it, so a refresh token that is not
    // rotated is kept.
    if (reply->access_token) auth.access_token = std::move(*reply->access_token);
    if (reply->refresh_token) auth.refresh_token = std::move(*reply->refresh_token);
    if (reply->id_token) {
      auth.id_token = std::move(*reply->id_token);
      // The account id changes only when it can be read from the new id token.
      if (auto account = chatgpt_auth::chatgpt_account_id_from_id_token(auth.id_token)) auth.account_id = *account;
    }
    // A token without an expiry claim lasts as long as a signed-in one would,
    // rather than leaving the record due and refreshing on every request.
    auth.expires_at = chatgpt_auth::access_token_expires_at(auth.access_token)
                          .value_or(chatgpt_auth::iso8601_in(chatgpt_auth::kDefaultLifetimeSeconds));
    // A failed save is reported as permanent, although the in-memory record has already been
    // updated.
    if (auto saved = auth.save(); !saved) co_return std::unexpected(refresh_failure(saved.error().message()));
  }
  co_return Credentials{auth.access_token, auth.account_id};
}

std::string request_body(const std::string& model, const std::string& system, const std::vector<Message>& messages,
                         const std::vector<ToolSpec>& tools, const std::string& session_id) {
  wire::Body body;
  body.model = model;
  body.instructions = system;
  body.input = input_items(messages);
  for (const auto& t : tools) body.tools.push_back({"function", t.name, t.description, t.input_schema});
  body.prompt_cache_key = session_id;
  return codec::encode(body);
}

std::string probe_body(const std::string& model) {
  nlohmann::json probe = {
      {"input", nlohmann::json::array({{{"content", nlohmann::json::array({{{"text", "ping"}, {"type", "input_text"}}})},
                                        {"role", "user"},
                                        {"type", "message"}}})},
      {"instructions", ""},
      {"max_output_tokens", 1},
      {"model", model},
      {"store", false},
      {"stream", false}};
  return compact_json(probe);
}

Result<std::shared_ptr<ChatGptProvider>> ChatGptProvider::create(ChatGptAuth auth, std::string model,
                                                                 std::string base_url, std::string auth_base_url) {
  // One client serves the token endpoint, the probe and every streamed call.
  auto client = http::Client::create(http::kTotalLimit);
  if (!client) return fail(client.error().context("build HTTP client"));
  return std::make_shared<ChatGptProvider>(std::move(auth), std::move(model),
                                           http::join_url(base_url, "/responses"), std::move(auth_base_url),
                                           std::move(*client));
}

ChatGptProvider::ChatGptProvider(ChatGptAuth auth, std::string model, std::string url, std::string auth_base_url,
                                 std::shared_ptr<const http::Client> client)
    : model_(std::move(model)),
      url_(std::move(url)),
      auth_base_url_(std::move(auth_base_url)),
      session_id_(ulid::generate()),
      client_(std::move(client)),
      auth_(std::make_shared<SharedAuth>(std::move(auth))) {}

std::vector<http::Header> ChatGptProvider::headers(const Credentials& creds, bool streaming) const {
  std::vector<http::Header> h = {{"Authorization", "Bearer " + creds.access_token},
                                 {"chatgpt-account-id", creds.account_id},
                                 {"OpenAI-Beta", "responses=experimental"},
                                 {"originator", "codex_cli_rs"},
                                 {"session_id", session_id_}};
  // Only streamed requests ask for event-stream.
  if (streaming) h.push_back({"accept", "text/event-stream"});
  h.push_back({"content-type", "application/json"});
  return h;
}

net::awaitable<ProviderResult<http::Response>> ChatGptProvider::send(const std::string& body, bool streaming,
                                                                    http::Secrets& secrets) const {
  // Allows a single retry: a second 401 goes on to classify_status like any other non-2xx reply.
  bool retried = false;
  for (;;) {
    // Each pass refreshes if the token is due, so the pass after a 401 sends newly refreshed
    // credentials.
    auto creds = co_await refresh_access_token(*auth_, *client_, auth_base_url_);
    if (!creds) co_return std::unexpected(std::move(creds.error()));
    http::Request request{url_, headers(*creds, streaming), body};
    // Overwritten on each attempt, so it holds the credentials of the request last sent.
    secrets = http::Secrets::of(request);
    auto sent = co_await client_->send(std::move(request));
    if (!sent) co_return std::unexpected(secrets.scrub(http::classify_send_error(sent.error())));
    const auto status = sent->status();
    if (status == 401 && !retried) {
      log::event(log::Level::Warn, kTarget, "chatgpt 401; forcing token refresh and retrying");
      {
        auto guard = co_await auth_->mutex.lock();
        // Clears the expiry under the same lock that refresh_access_token takes, so the next pass
        // refreshes before retrying.
        auth_->auth.expires_at.clear();
      }
      retried = true;
      continue;
    }
    if (status < 200 || status > 299) {
      // The error body is scrubbed of the request's credentials before it goes into the classified
      // error.
      const auto text = co_await sent->read_text();
      co_return std::unexpected(http::classify_status(status, secrets.scrub(text)));
    }
    co_return std::move(*sent);
  }
}

net::awaitable<ProviderResult<>> ChatGptProvider::stream(std::string system, std::vector<Message> messages,
                                                         std::vector<ToolSpec> tools,
                                                         mpsc::Sender<StreamEvent> events) const {
  const auto body = request_body(model_, system, messages, tools, session_id_);
  http::Secrets secrets;
  auto response = co_await send(body, true, secrets);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The Handler gets its own copy of the secrets for the texts of in-stream failures.
  Handler handler(events, secrets);
  auto consumed = co_await consume_stream(*response, events, handler, kTarget);
  // Errors from reading the body are scrubbed the same way as send errors.
  if (!consumed) co_return std::unexpected(secrets.scrub(std::move(consumed.error())));
  co_return consumed;
}

net::awaitable<ProviderResult<>> ChatGptProvider::validate() const {
  // The probe has no 401 retry; run_validate judges its reply.
  auto creds = co_await refresh_access_token(*auth_, *client_, auth_base_url_);
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  http::Request request{url_, headers(*creds, false), probe_body(model_)};
  co_return co_await run_validate(*client_, std::move(request));
}

}  // namespace moxel::agent::provider::chatgpt
