/*
 * Drives ChatGptProvider and the token refresh against a local fake service. It covers the request
 * sent to the responses endpoint, one refresh shared by concurrent callers, how refresh replies
 * are classified, and the single retry after a 401. Each fixture test points MOXEL_HOME at a
 * temporary moxel directory, so a successful refresh writes auth/chatgpt.json there and a failed
 * one must leave it absent. auth_expiring_in builds the credentials: an access token carrying only
 * an exp claim, plus the fixed rt-old and acct-old that the assertions look for.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

#include "agent/provider/chatgpt.h"
#include "support/chatgpt_tokens.h"
#include "support/provider_streams.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace moxel::agent::provider {
namespace {

namespace net = boost::asio;
using chatgpt::ChatGptProvider;
using chatgpt_auth::ChatGptAuth;

using moxel::testing::jwt;
using moxel::testing::unix_now;

// An id token that carries the account under chatgpt_auth::kAuthClaim, the place
// chatgpt_account_id_from_id_token reads from.
std::string id_token(const std::string& account) {
  return jwt({{"email", "a@b.c"}, {std::string(chatgpt_auth::kAuthClaim), {{"chatgpt_account_id", account}}}});
}

// The access token and expires_at share one exp, so the stored expiry and the token's own claim
// agree. A negative seconds value gives credentials that have already expired.
ChatGptAuth auth_expiring_in(std::int64_t seconds) {
  const auto exp = unix_now() + seconds;
  return {jwt({{"exp", exp}}), "rt-old", id_token("acct-old"), "acct-old", chatgpt_auth::format_rfc3339(exp)};
}

// The per-user directory is the test's own.
class ChatGpt : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("MOXEL_HOME", (home_.path() / "moxel").string()); }
  std::filesystem::path auth_path() const { return home_.path() / "moxel" / "auth" / "chatgpt.json"; }
  testing::TempDir home_;
  testing::ScopedEnv env_;
};

// create takes the model name and then two bases, one for responses and one for the token
// endpoint, so each can be routed to different fake paths.
std::shared_ptr<ChatGptProvider> make_chatgpt(ChatGptAuth auth, const std::string& base, const std::string& auth_base) {
  auto p = ChatGptProvider::create(std::move(auth), "gpt-test", base, auth_base);
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST_F(ChatGpt, EveryStreamShapeGivesItsEvents) {
  testing::FakeService fake("chatgpt");
  // check_every_shape supplies each shape's URL as the responses base, while the token base is the
  // fake's root. The token is an hour from expiry, far outside the refresh margin.
  testing::check_every_shape(fake, [&](const std::string& url) { return make_chatgpt(auth_expiring_in(3600), url, fake.url()); });
}

TEST_F(ChatGpt, SendsTheExactBodyAndHeadersWithOneSessionId) {
  testing::FakeService fake("chatgpt");
  auto auth = auth_expiring_in(3600);
  const auto token = auth.access_token;
  // The extra // on the base has to collapse, because the requests are looked up at
  // /shape/text_completed/responses.
  auto provider = make_chatgpt(auth, fake.shape_url("text_completed") + "//", fake.url());
  // Mixed user content splits into separate items in order: the text before a tool result, then
  // the result as a function_call_output, then the adjacent texts b and c joined with a newline.
  // The assistant's tool call is placed after its text even though the blocks came the other way
  // round. The tool result's error flag is not sent.
  const std::vector<Message> messages = {
      {Role::User, {block::Text{"a"}, block::ToolResult{"call_r", "result", true}, block::Text{"b"}, block::Text{"c"}}},
      {Role::Assistant, {block::ToolUse{"call_t", "glob", nlohmann::json{{"p", 1}}}, block::Text{"x"}}},
  };
  const std::vector<ToolSpec> tools = {{"glob", "Find.", nlohmann::json{{"type", "object"}}}};
  ASSERT_TRUE(testing::stream_once(*provider, "be brief", messages, tools).result.has_value());
  ASSERT_TRUE(testing::stream_once(*provider, "", {}, {}).result.has_value());
  const auto recs = fake.requests_to("/shape/text_completed/responses");
  ASSERT_EQ(recs.size(), 2u);
  // The 26-character session id is the same on both calls and doubles as prompt_cache_key, so it
  // is fixed per provider rather than per request.
  const auto& sid = provider->session_id();
  EXPECT_EQ(sid.size(), 26u);
  EXPECT_EQ(recs[0]["body"], R"({"model":"gpt-test","instructions":"be brief","input":[)"
                             R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a"}]},)"
                             R"({"type":"function_call_output","call_id":"call_r","output":"result"},)"
                             R"({"type":"message","role":"user","content":[{"type":"input_text","text":"b\nc"}]},)"
                             R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]},)"
                             R"({"type":"function_call","call_id":"call_t","name":"glob","arguments":"{\"p\":1}"}],)"
                             R"("tools":[{"type":"function","name":"glob","description":"Find.","parameters":{"type":"object"}}],)"
                             R"("reasoning":{"effort":"medium"},"stream":true,"store":false,"prompt_cache_key":")" +
                                 sid + R"("})");
  // An empty prompt and history still send instructions and an empty input list, but the tools key
  // is omitted.
  EXPECT_EQ(recs[1]["body"], R"({"model":"gpt-test","instructions":"","input":[],"reasoning":{"effort":"medium"},)"
                             R"("stream":true,"store":false,"prompt_cache_key":")" +
                                 sid + R"("})");
  for (const auto& rec : recs) {
    const auto length = std::to_string(rec["body"].get<std::string>().size());
    EXPECT_EQ(rec["headers"], nlohmann::json::parse(R"([["Host",")" + fake.url().substr(7) + R"("],)"
                                                    R"(["Authorization","Bearer )" + token + R"("],)"
                                                    R"(["chatgpt-account-id","acct-old"],)"
                                                    R"(["OpenAI-Beta","responses=experimental"],)"
                                                    R"(["originator","codex_cli_rs"],["session_id",")" + sid + R"("],)"
                                                    R"(["accept","text/event-stream"],)"
                                                    R"(["content-type","application/json"],["Content-Length",")" +
                                                    length + R"("]])"));
  }
}

// Starts two refreshes with the && awaitable operator, which runs them together and waits for
// both. They interleave on one executor against the same SharedAuth.
net::awaitable<std::pair<ProviderResult<chatgpt::Credentials>, ProviderResult<chatgpt::Credentials>>> refresh_twice(
    chatgpt::SharedAuth& shared, const http::Client& client, std::string base) {
  using namespace net::experimental::awaitable_operators;
  auto both = chatgpt::refresh_access_token(shared, client, base) && chatgpt::refresh_access_token(shared, client, base);
  auto [a, b] = co_await std::move(both);
  co_return std::pair{std::move(a), std::move(b)};
}

TEST_F(ChatGpt, TwoCallersFindingTheTokenDueCauseOneRefresh) {
  const auto exp = unix_now() + 7200;
  const auto fresh = jwt({{"exp", exp}});
  // A slow reply, so that the second caller comes while the first refreshes.
  testing::FakeService fake("chatgpt", {{"/oauth/token", {{"head_delay", 0.5}, {"body", {{"access_token", fresh}}}}}});
  // The stored token expired ten seconds ago, so both callers find a refresh due.
  chatgpt::SharedAuth shared(auth_expiring_in(-10));
  const auto client = *http::Client::create(std::chrono::seconds(30));
  const auto [a, b] = testing::run_async<std::pair<ProviderResult<chatgpt::Credentials>, ProviderResult<chatgpt::Credentials>>>(
      [&] { return refresh_twice(shared, *client, fake.url() + "///"); });
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->access_token, fresh);
  EXPECT_EQ(b->access_token, fresh);
  // The reply holds no id_token, so the account stays acct-old.
  EXPECT_EQ(a->account_id, "acct-old");
  const auto posts = fake.requests_to("/oauth/token");
  // Exactly one POST reaches the fake: the second caller ends up with the first caller's result
  // instead of sending its own request.
  ASSERT_EQ(posts.size(), 1u);
  // In this form body the spaces in the scope are encoded as +, unlike the %20 in the authorize
  // URL.
  EXPECT_EQ(posts[0]["body"], "client_id=app_EMoamEEZ73f0CkXaXp7hrann&grant_type=refresh_token&refresh_token=rt-old"
                              "&scope=openid+profile+email+offline_access+api.connectors.read+api.connectors.invoke");
  EXPECT_EQ(posts[0]["headers"][2], nlohmann::json({"content-type", "application/x-www-form-urlencoded"}));
  // Only the access token came back: the rest is kept.
  const auto old = auth_expiring_in(0);
  // The new expires_at is taken from the fresh token's exp claim.
  EXPECT_EQ(*read_whole_file(auth_path()), "{\n  \"access_token\": \"" + fresh +
                                               "\",\n  \"refresh_token\": \"rt-old\",\n  \"id_token\": \"" +
                                               old.id_token + "\",\n  \"account_id\": \"acct-old\",\n  \"expires_at\": \"" +
                                               chatgpt_auth::format_rfc3339(exp) + "\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(auth_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The auth directory gets mode 0700 and the file 0600.
  ASSERT_EQ(::stat(auth_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(auth_path().string() + ".tmp"));
}

// Each call creates its own client, and its 30-second timeout bounds each refresh in these tests.
ProviderResult<chatgpt::Credentials> refresh_once(chatgpt::SharedAuth& shared, const std::string& base) {
  const auto client = *http::Client::create(std::chrono::seconds(30));
  return testing::run_async<ProviderResult<chatgpt::Credentials>>(
      [&] { return chatgpt::refresh_access_token(shared, *client, base); });
}

// The token endpoint returns an opaque access token with no exp, a new refresh token, and an id
// token for another account, plus an extra scope field.
TEST_F(ChatGpt, RefreshedTokenWithoutExpiryLastsAnHour) {
  testing::FakeService fake("chatgpt", {{"/oauth/token",
                                         {{"body", {{"access_token", "opaque"}, {"refresh_token", "rt-new"},
                                                    {"id_token", id_token("acct-new")}, {"scope", "x"}}}}}});
  chatgpt::SharedAuth shared(auth_expiring_in(300));  // 300 s left: due
  const auto got = refresh_once(shared, fake.url());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->access_token, "opaque");
  // The account id comes from the new id token and replaces acct-old.
  EXPECT_EQ(got->account_id, "acct-new");
  EXPECT_EQ(shared.auth.refresh_token, "rt-new");
  const auto at = chatgpt_auth::parse_rfc3339(shared.auth.expires_at);
  ASSERT_TRUE(at.has_value());
  // With no exp to read, the expiry is set about an hour ahead. The 3000–3700 window leaves room
  // for time passing during the test, and the result is outside the refresh margin.
  EXPECT_GE(*at, unix_now() + 3000);
  EXPECT_LE(*at, unix_now() + 3700);
  EXPECT_FALSE(shared.auth.needs_refresh());
}

TEST_F(ChatGpt, RefreshFailures) {
  // No answer at all: worth retrying.
  chatgpt::SharedAuth shared(auth_expiring_in(-1));
  // Nothing is expected to listen on loopback port 1, so the request fails without any status.
  auto got = refresh_once(shared, "http://127.0.0.1:1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_transient());
  EXPECT_EQ(got.error().message(), "refresh chatgpt token: token refresh request");

  // 520 filler bytes push the refresh token past the 512-byte cut, so the body echoed in the
  // message never shows it.
  const std::string body = std::string(520, 'e') + "rt-old";
  testing::FakeService fake("chatgpt", {{"/bad/oauth/token", {{"status", 400}, {"body", body}}},
                                        {"/junk/oauth/token", {{"body", "{\"access_token\": 5}"}}}});
  got = refresh_once(shared, fake.url() + "/bad");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_permanent());
  EXPECT_EQ(got.error().message(), "refresh chatgpt token: token refresh failed: HTTP 400 Bad Request: " + body.substr(0, 512));
  // A 200 reply whose access_token is a number fails parsing. None of these failures writes the
  // credential file.
  got = refresh_once(shared, fake.url() + "/junk");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "refresh chatgpt token: parse token refresh response");
  EXPECT_FALSE(std::filesystem::exists(auth_path()));
}

TEST_F(ChatGpt, RefreshRefusedForNowIsTransientAndKeepsTheTokens) {
  // Only an answer about the grant itself says that the tokens are dead; a
  // busy or broken token endpoint is tried again with the same tokens.
  struct Case {
    std::string path;
    nlohmann::json reply;
    std::string kind;
    std::string message;
  };
  // 429, 500 and 503 statuses, and a reply that breaks off, are transient; 400 and 401 are
  // permanent. In the 503 case the body is empty, yet the message still ends with the colon and
  // space.
  const Case cases[] = {
      {"/s429", {{"status", 429}, {"body", "slow down"}}, "transient",
       "refresh chatgpt token: token refresh failed: HTTP 429 Too Many Requests: slow down"},
      {"/s500", {{"status", 500}, {"body", "oops"}}, "transient",
       "refresh chatgpt token: token refresh failed: HTTP 500 Internal Server Error: oops"},
      {"/s503", {{"status", 503}, {"body", ""}}, "transient",
       "refresh chatgpt token: token refresh failed: HTTP 503 Service Unavailable: "},
      // The reply broke off before its end.
      {"/cut", {{"body", "{\"access_token\": \"new"}, {"chunks", 4}, {"end", "drop"}}, "transient",
       "refresh chatgpt token: token refresh request"},
      {"/s400", {{"status", 400}, {"body", "{\"error\":\"invalid_grant\"}"}}, "permanent",
       "refresh chatgpt token: token refresh failed: HTTP 400 Bad Request: {\"error\":\"invalid_grant\"}"},
      {"/s401", {{"status", 401}, {"body", "revoked"}}, "permanent",
       "refresh chatgpt token: token refresh failed: HTTP 401 Unauthorized: revoked"},
  };
  nlohmann::json routes = nlohmann::json::object();
  // Each case gets its own path prefix, so one fake serves every route.
  for (const auto& c : cases) routes[c.path + "/oauth/token"] = c.reply;
  testing::FakeService fake("chatgpt", routes);
  const auto before = auth_expiring_in(-1);
  // One SharedAuth is reused across all cases, so each check also shows that the earlier failures
  // left the tokens alone.
  chatgpt::SharedAuth shared(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = refresh_once(shared, fake.url() + c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(testing::kind_of(got.error()), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(shared.auth.access_token, before.access_token);
    EXPECT_EQ(shared.auth.refresh_token, "rt-old");
    EXPECT_EQ(shared.auth.expires_at, before.expires_at);
  }
  EXPECT_FALSE(std::filesystem::exists(auth_path()));
}

// A single completed event, served as the second reply once the refresh has been done.
const nlohmann::json kCompleted = nlohmann::json::parse(
    R"({"events": [["response.completed", {"type": "response.completed", "response": {"status": "completed"}}]]})");

TEST_F(ChatGpt, OneUnauthorizedReplyRefreshesAndRetries) {
  const auto fresh = jwt({{"exp", unix_now() + 7200}});
  // A list of replies for one route is served in turn: the first call gets 401 and the second gets
  // kCompleted.
  testing::FakeService fake("chatgpt", {{"/r/responses", {{{"status", 401}, {"body", "expired"}}, kCompleted}},
                                        {"/oauth/token", {{"body", {{"access_token", fresh}}}}}});
  // The token is an hour from expiry, so only the 401 can set off the refresh.
  auto auth = auth_expiring_in(3600);
  const auto old = auth.access_token;
  const auto got = testing::stream_once(*make_chatgpt(auth, fake.url() + "/r", fake.url()));
  ASSERT_TRUE(got.result.has_value()) << got.result.error().display();
  // The completed event yields a usage event with null token counts and status completed.
  EXPECT_EQ(got.events, nlohmann::json::parse(R"([["usage",null,null,"completed"]])"));
  const auto sent = fake.requests_to("/r/responses");
  ASSERT_EQ(sent.size(), 2u);
  // headers[1] is Authorization: the retry carries the refreshed token and an identical body.
  EXPECT_EQ(sent[0]["headers"][1][1], "Bearer " + old);
  EXPECT_EQ(sent[1]["headers"][1][1], "Bearer " + fresh);
  EXPECT_EQ(sent[0]["body"], sent[1]["body"]);
  EXPECT_EQ(fake.requests_to("/oauth/token").size(), 1u);
}

// The route answers 401 every time. After one refresh and one retry, the second 401 becomes a
// permanent error with the plain status message, and no second refresh is tried.
TEST_F(ChatGpt, TwoUnauthorizedRepliesArePermanent) {
  testing::FakeService fake("chatgpt", {{"/r/responses", {{"status", 401}, {"body", "nope"}}},
                                        {"/oauth/token", {{"body", {{"access_token", jwt({{"exp", unix_now() + 7200}})}}}}}});
  const auto got = testing::stream_once(*make_chatgpt(auth_expiring_in(3600), fake.url() + "/r", fake.url()));
  ASSERT_FALSE(got.result.has_value());
  EXPECT_TRUE(got.result.error().is_permanent());
  EXPECT_EQ(got.result.error().message(), "HTTP 401 Unauthorized: nope");
  EXPECT_EQ(fake.requests_to("/r/responses").size(), 2u);
  EXPECT_EQ(fake.requests_to("/oauth/token").size(), 1u);
}

}  // namespace
}  // namespace moxel::agent::provider
