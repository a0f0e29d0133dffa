// A service that quotes the request in an error reply must not carry the
// credentials into the provider's failure texts, which end up in the log,
// the journal and every client's frames.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "agent/provider/anthropic.h"
#include "agent/provider/chatgpt.h"
#include "agent/provider/http.h"
#include "agent/provider/openai.h"
#include "support/chatgpt_tokens.h"
#include "support/provider_streams.h"
#include "support/temp_dir.h"

namespace moxel::agent::provider {
namespace {

using moxel::testing::jwt;
using moxel::testing::unix_now;

constexpr std::string_view kAnthropicKey = "sk-ant-secret-0123456789abcdef";
constexpr std::string_view kOpenAiKey = "sk-openai-secret-0123456789abcdef";

// n filler bytes, then `rest`.
std::string padded(std::size_t n, std::string_view rest) {
  std::string s(n, 'x');
  s.append(rest);
  return s;
}

TEST(HttpSecrets, ScrubsEachSecretAndEveryBearerToken) {
  const http::Secrets secrets({"sk-key-123", "", "sk-key-123-longer"});
  const struct {
    std::string text;
    std::string scrubbed;
  } cases[] = {
      {"no secret here", "no secret here"},
      {"key sk-key-123 and again sk-key-123.", "key [redacted] and again [redacted]."},
      {"the longer one sk-key-123-longer goes whole", "the longer one [redacted] goes whole"},
      {R"({"error":"Authorization: Bearer abc.DEF-ghi_9~+/="})", R"({"error":"Authorization: Bearer [redacted]"})"},
      {"bearer\tlower-case", "bearer\t[redacted]"},
      {"BEARER  x", "BEARER  [redacted]"},
      {"a Bearer, then nothing", "a Bearer, then nothing"},
      {"Bearer", "Bearer"},
      {"Bearers are fine", "Bearers are fine"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets.scrub(c.text), c.scrubbed) << c.text;

  // Only the failure's text changes.
  EXPECT_EQ(secrets.scrub(ProviderError::permanent("bad sk-key-123")).display(),
            "permanent provider error: bad [redacted]");
  EXPECT_EQ(secrets.scrub(ProviderError::transient("sk-key-123")).display(), "transient provider error: [redacted]");
  EXPECT_TRUE(secrets.scrub(ProviderError::cancelled()).is_cancelled());
}

TEST(HttpSecrets, TakenFromTheCredentialHeadersOfARequest) {
  const http::Request request{"http://h/x",
                              {{"X-Api-Key", "k1"}, {"authorization", "Bearer t2"}, {"api-key", "k3"},
                               {"content-type", "application/json"}},
                              "{}"};
  EXPECT_EQ(http::Secrets::of(request).scrub("k1 t2 k3 application/json"),
            "[redacted] [redacted] [redacted] application/json");
}

// The echoed key, whole and across the 512-byte cut of a quoted body, in
// the replies of both calls: none of it may come back.
nlohmann::json echoing_routes(std::string_view path, std::string_view secret) {
  const std::string whole = fmt::format("401 page: you sent {} which we refuse", secret);
  return {{fmt::format("/whole{}", path), {{"status", 401}, {"body", whole}}},
          {fmt::format("/cut{}", path), {{"status", 403}, {"body", padded(500, secret)}}},
          {fmt::format("/proxy{}", path),
           {{"status", 502}, {"body", fmt::format("saw Authorization: Bearer {}", secret)}}}};
}

template <class Provider>
void expect_no_secret(const Provider& provider, std::string_view secret, const std::string& where) {
  SCOPED_TRACE(where);
  const auto streamed = testing::stream_once(provider);
  ASSERT_FALSE(streamed.result.has_value());
  const auto validated = testing::run_async<ProviderResult<>>([&] { return provider.validate(); });
  ASSERT_FALSE(validated.has_value());
  for (const auto& text : {streamed.result.error().display(), validated.error().display()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // Nor its head, left by a cut.
    EXPECT_EQ(text.find(secret.substr(0, 10)), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
}

TEST(ProviderSecrets, AnthropicKeyEchoedInARefusal) {
  testing::FakeService fake("anthropic", echoing_routes("/v1/messages", kAnthropicKey));
  for (const std::string prefix : {"/whole", "/cut", "/proxy"}) {
    auto provider =
        anthropic::AnthropicProvider::create(std::string(kAnthropicKey), "claude-test", fake.url() + prefix);
    ASSERT_TRUE(provider);
    expect_no_secret(**provider, kAnthropicKey, prefix);
  }
}

TEST(ProviderSecrets, AnthropicKeyEchoedInAStreamedErrorEvent) {
  const nlohmann::json error = {
      {"type", "error"},
      {"error", {{"type", "authentication_error"}, {"message", fmt::format("invalid x-api-key {}", kAnthropicKey)}}}};
  const auto events = nlohmann::json::array({nlohmann::json::array({"error", error})});
  testing::FakeService fake("anthropic", {{"/e/v1/messages", {{"events", events}}}});
  auto provider = anthropic::AnthropicProvider::create(std::string(kAnthropicKey), "claude-test", fake.url() + "/e");
  ASSERT_TRUE(provider);
  const auto got = testing::stream_once(**provider);
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().display(),
            "permanent provider error: anthropic stream: authentication_error: invalid x-api-key [redacted]");
}

TEST(ProviderSecrets, OpenAiKeyEchoedInARefusal) {
  testing::FakeService fake("openai", echoing_routes("/chat/completions", kOpenAiKey));
  for (const std::string prefix : {"/whole", "/cut", "/proxy"}) {
    auto provider = openai::OpenAiProvider::create(std::string(kOpenAiKey), "gpt-test", fake.url() + prefix);
    ASSERT_TRUE(provider);
    expect_no_secret(**provider, kOpenAiKey, prefix);
  }
}

// The ChatGPT provider may refresh its tokens, which it saves under the
// per-user directory: ours, in each test's own process.
class ChatGptSecrets : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("MOXEL_HOME", (home_.path() / "moxel").c_str(), 1); }
  testing::TempDir home_;
};

TEST_F(ChatGptSecrets, AccessTokenEchoedInARefusalOrAStreamedFailure) {
  const auto exp = unix_now() + 3600;
  const chatgpt_auth::ChatGptAuth auth{jwt({{"exp", exp}}), "rt-secret-0123456789", "", "acct",
                                       chatgpt_auth::format_rfc3339(exp)};
  const auto fresh = jwt({{"exp", unix_now() + 7200}});
  const nlohmann::json failed = {
      {"type", "response.failed"},
      {"response", {{"error", {{"code", "invalid_api_key"}, {"message", "bad token " + auth.access_token}}}}}};
  testing::FakeService fake(
      "chatgpt", {{"/r/responses", {{"status", 401}, {"body", "you sent Bearer " + auth.access_token}}},
                  {"/f/responses",
                   {{"events", nlohmann::json::array({nlohmann::json::array({"response.failed", failed})})}}},
                  {"/oauth/token", {{"body", {{"access_token", fresh}}}}},
                  {"/t/oauth/token", {{"status", 400}, {"body", padded(505, auth.refresh_token)}}}});

  // Refused twice (the second time after a refresh), each echoing its token.
  auto provider = chatgpt::ChatGptProvider::create(auth, "gpt-test", fake.url() + "/r", fake.url());
  ASSERT_TRUE(provider);
  auto got = testing::stream_once(**provider);
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().message(), "HTTP 401 Unauthorized: you sent Bearer [redacted]");

  provider = chatgpt::ChatGptProvider::create(auth, "gpt-test", fake.url() + "/f", fake.url());
  ASSERT_TRUE(provider);
  got = testing::stream_once(**provider);
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().message(), "chatgpt stream: response.failed: bad token [redacted]");

  // A refused refresh that quotes the grant, across the cut.
  chatgpt::SharedAuth due(chatgpt_auth::ChatGptAuth{auth.access_token, auth.refresh_token, "", "acct",
                                                    chatgpt_auth::format_rfc3339(unix_now() - 1)});
  const auto client = *http::Client::create(std::chrono::seconds(30));
  const std::string refusing = fake.url() + "/t";
  const auto refreshed = testing::run_async<ProviderResult<chatgpt::Credentials>>(
      [&] { return chatgpt::refresh_access_token(due, *client, refusing); });
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(),
            "refresh chatgpt token: token refresh failed: HTTP 400 Bad Request: " + padded(505, "[redact"));
}

}  // namespace
}  // namespace moxel::agent::provider
