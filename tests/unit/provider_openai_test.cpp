/*
 * Checks OpenAiProvider against the local fake service. It covers the stream shapes shared with
 * the other providers, the exact chat completions request built from a conversation, and the
 * limits on how much a misbehaving peer may send. The last test calls request_body directly to see
 * how empty parts are left out.
 */
#include <gtest/gtest.h>

#include "agent/provider/openai.h"
#include "support/provider_streams.h"

namespace moxel::agent::provider {
namespace {

using openai::OpenAiProvider;

// The API key is fixed so that the Authorization header can be compared exactly.
std::shared_ptr<OpenAiProvider> make_openai(const std::string& base) {
  auto p = OpenAiProvider::create("sk-openai-test-key", "gpt-test", base);
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST(OpenAiProvider, EveryStreamShapeGivesItsEvents) {
  testing::FakeService fake("openai");
  testing::check_every_shape(fake, make_openai);
}

TEST(OpenAiProvider, FlattensTheConversationAndSendsTheExactRequest) {
  testing::FakeService fake("openai");
  // This conversation exercises joining, splitting and dropping. User texts join with a blank line
  // and the empty text is skipped. Tool results become role tool messages between the surrounding
  // user texts, with no error flag, and a tool call inside a user message is dropped. An assistant
  // message holding only tool calls has no content key, an empty assistant message is kept as a
  // bare role, and an empty user message disappears.
  const std::vector<Message> messages = {
      {Role::User, {block::Text{"one"}, block::Text{""}, block::Text{"two"}}},
      {Role::Assistant, {block::Text{"checking"}, block::ToolUse{"call_1", "glob", nlohmann::json{{"p", "*"}}}}},
      {Role::User,
       {block::Text{"before"}, block::ToolResult{"call_1", "a.py", false}, block::ToolResult{"call_2", "", true},
        block::Text{"after"}, block::ToolUse{"dropped", "x", nlohmann::json::object()}}},
      {Role::Assistant, {block::ToolUse{"call_3", "cell_run", nlohmann::json{{"code", "1"}}}}},
      {Role::Assistant, {}},
      {Role::User, {}},
  };
  const std::vector<ToolSpec> tools = {{"glob", "Find files.", nlohmann::json{{"type", "object"}}}};
  // The trailing / on the base must not double up, because the request is awaited at
  // .../chat/completions.
  const auto got = testing::stream_once(*make_openai(fake.shape_url("text_with_usage") + "/"), "sys", messages, tools);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().display();
  const auto rec = fake.wait_request("/shape/text_with_usage/chat/completions");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec["body"],
            R"({"model":"gpt-test","max_tokens":8192,"stream":true,"stream_options":{"include_usage":true},)"
            R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"one\n\ntwo"},)"
            R"({"role":"assistant","content":"checking","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"glob","arguments":"{\"p\":\"*\"}"}}]},)"
            R"({"role":"user","content":"before"},{"role":"tool","content":"a.py","tool_call_id":"call_1"},)"
            R"({"role":"tool","content":"","tool_call_id":"call_2"},{"role":"user","content":"after"},)"
            R"({"role":"assistant","tool_calls":[{"id":"call_3","type":"function",)"
            R"("function":{"name":"cell_run","arguments":"{\"code\":\"1\"}"}}]},{"role":"assistant"}],)"
            R"("tools":[{"type":"function","function":{"name":"glob","description":"Find files.",)"
            R"("parameters":{"type":"object"}}}]})");
  // curl's own Accept gives way to ours.
  const auto length = std::to_string(rec["body"].get<std::string>().size());
  EXPECT_EQ(rec["headers"], nlohmann::json::parse(R"([["Host",")" + fake.url().substr(7) +
                                                  R"("],["authorization","Bearer sk-openai-test-key"],)"
                                                  R"(["content-type","application/json"],)"
                                                  R"(["accept","text/event-stream"],["Content-Length",")" +
                                                  length + R"("]])"));
}

// /endless sends a 503 body far larger than the 512-byte cut, and /flood sends one data line of 17
// MiB (17u << 20) with no blank line. Both hold the connection open for up to 30 s. Each must fail
// as transient, with the cut body or the 16 MiB frame limit in the message.
TEST(OpenAiProvider, PeerDataIsReadOnlyUpToItsLimits) {
  // Both replies keep the connection open after their bytes: a reader that
  // waits for the end sees only the fake give up, long after the limits.
  std::string flood = "data: ";
  flood.append(17u << 20, 'x');
  const nlohmann::json routes = {
      {"/endless/chat/completions",
       {{"status", 503}, {"body", std::string(200000, 'e')}, {"chunks", 16384}, {"end", "hold"}, {"hold_max", 30}}},
      {"/flood/chat/completions",
       {{"headers", nlohmann::json::array({nlohmann::json::array({"content-type", "text/event-stream"})})}, {"body", flood}, {"chunks", 65536}, {"chunk_delay", 0},
        {"end", "hold"}, {"hold_max", 30}}},
  };
  testing::FakeService fake("openai", routes);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/endless", "HTTP 503 Service Unavailable: " + std::string(512, 'e')},
      {"/flood", "stream chunk: more than 16 MiB without an event boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = testing::stream_once(*make_openai(fake.url() + c.path));
    ASSERT_FALSE(got.result.has_value());
    EXPECT_TRUE(got.result.error().is_transient());
    EXPECT_EQ(got.result.error().message(), c.message);
  }
}

// max_tokens 8192 and include_usage appear just as in the full request. With an empty prompt and
// no tools, the system message and the tools key are left out.
TEST(OpenAiProvider, EmptySystemPromptAndToolsAreLeftOut) {
  EXPECT_EQ(openai::request_body("m", "", {{Role::User, {block::Text{"x"}}}}, {}),
            R"({"model":"m","max_tokens":8192,"stream":true,"stream_options":{"include_usage":true},)"
            R"("messages":[{"role":"user","content":"x"}]})");
}

}  // namespace
}  // namespace moxel::agent::provider
