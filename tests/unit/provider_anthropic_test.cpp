#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/provider/anthropic.h"
#include "agent/provider/streaming.h"
#include "async_test_support.h"
#include "support/provider_streams.h"
#include "util/notify.h"

namespace moxel::agent::provider {
namespace {

namespace net = boost::asio;
using anthropic::AnthropicProvider;

using testing::stream_once;

std::shared_ptr<AnthropicProvider> make_anthropic(const std::string& base) {
  auto p = AnthropicProvider::create("sk-ant-test-key", "claude-test", base);
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST(AnthropicProvider, EveryStreamShapeGivesItsEvents) {
  testing::FakeService fake("anthropic");
  testing::check_every_shape(fake, make_anthropic);
}

TEST(AnthropicProvider, SendsTheExactBodyAndHeaders) {
  testing::FakeService fake("anthropic");
  const std::vector<Message> messages = {
      {Role::User, {block::Text{"hi \"there\"\n"}}},
      {Role::Assistant,
       {block::Text{"ok"}, block::ToolUse{"toolu_1", "cell_run", nlohmann::json{{"code", "1+1"}, {"b", {1, 2}}}}}},
      {Role::User, {block::ToolResult{"toolu_1", "2", false}, block::ToolResult{"toolu_1", "boom", true}}},
      {Role::Assistant, {}},
  };
  const std::vector<ToolSpec> tools = {
      {"glob", "Find files.", nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}}};
  // Trailing slashes on the base URL give one "/" before "v1".
  const auto got = stream_once(*make_anthropic(fake.shape_url("text_lf") + "//"), "be brief", messages, tools);
  ASSERT_TRUE(got.result.has_value());
  const auto rec = fake.wait_request("/shape/text_lf/v1/messages");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["body"],
            R"({"model":"claude-test","max_tokens":8192,"stream":true,"system":"be brief","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"hi \"there\"\n"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"ok"},)"
            R"({"type":"tool_use","id":"toolu_1","name":"cell_run","input":{"b":[1,2],"code":"1+1"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"2"},)"
            R"({"type":"tool_result","tool_use_id":"toolu_1","content":"boom","is_error":true}]},)"
            R"({"role":"assistant","content":[]}],)"
            R"("tools":[{"name":"glob","description":"Find files.","input_schema":{"properties":{},"type":"object"}}]})");
  std::vector<std::string> names;
  for (const auto& h : rec["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "x-api-key", "anthropic-version", "content-type",
                                             "Content-Length"}));
  EXPECT_EQ(rec["headers"][2][1], "sk-ant-test-key");
  EXPECT_EQ(rec["headers"][3][1], "2023-06-01");
  EXPECT_EQ(rec["headers"][4][1], "application/json");
}

TEST(AnthropicProvider, EmptyToolsAndSystemPrompt) {
  EXPECT_EQ(anthropic::request_body("m", "", {{Role::User, {block::Text{"x"}}}}, {}),
            R"({"model":"m","max_tokens":8192,"stream":true,"system":"","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"x"}]}]})");
  EXPECT_EQ(ping_probe_body("claude-x"),
            R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"claude-x","stream":false})");
  EXPECT_EQ(make_anthropic("http://h/base///")->request_url(), "http://h/base/v1/messages");
}

TEST(AnthropicProvider, ConnectionRefusedIsTransient) {
  // A port that was just free: nothing listens there.
  const auto got = stream_once(*make_anthropic("http://127.0.0.1:1"));
  ASSERT_FALSE(got.result.has_value());
  EXPECT_TRUE(got.result.error().is_transient()) << got.result.error().display();
  EXPECT_FALSE(got.result.error().message().empty());
}

net::awaitable<void> stream_into(std::shared_ptr<const Provider> provider, mpsc::Sender<StreamEvent> tx,
                                 std::shared_ptr<std::optional<ProviderResult<>>> outcome,
                                 std::shared_ptr<Notify> done) {
  *outcome = co_await provider->stream("", {}, {}, std::move(tx));
  done->notify_waiters();
}

// The receiver going away while the service is silent ends the call
// Cancelled and closes the connection.
TEST(AnthropicProvider, ReceiverGoneAbortsTheTransfer) {
  testing::FakeService fake("anthropic");
  auto provider = make_anthropic(fake.shape_url("hold_after_text"));
  const auto result = testing::run_async<ProviderResult<>>([&]() -> net::awaitable<ProviderResult<>> {
    auto [tx, rx] = mpsc::channel<StreamEvent>(64);
    auto outcome = std::make_shared<std::optional<ProviderResult<>>>();
    auto done = std::make_shared<Notify>();
    const auto ticket = done->prepare();
    net::co_spawn(co_await net::this_coro::executor, stream_into(provider, std::move(tx), outcome, done), net::detached);
    auto first = co_await rx.recv();
    EXPECT_TRUE(first.has_value());
    rx.close();
    co_await done->wait(ticket);
    co_return std::move(**outcome);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  const auto rec = fake.wait_request("/shape/hold_after_text/v1/messages");
  EXPECT_TRUE(fake.wait_disconnect(rec["index"].get<int>()));
}

}  // namespace
}  // namespace moxel::agent::provider
