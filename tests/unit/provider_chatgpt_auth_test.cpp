/*
 * Checks the credential helpers behind the ChatGPT sign-in: when a stored expiry counts as due,
 * RFC 3339 parsing and formatting, reading claims from a token's middle segment, the on-disk
 * credential file, and the pieces of the browser login (PKCE challenge, percent coding, query
 * parsing, authorize URL, loopback reply page). The fixture tests point MOXEL_HOME at a fresh
 * temporary directory, so load and save touch only chatgpt.json under it. The other tests call
 * pure functions and need no setup.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/provider/chatgpt_auth.h"
#include "support/chatgpt_tokens.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace moxel::agent::provider::chatgpt_auth {
namespace {

using moxel::testing::b64;
using moxel::testing::unix_now;

// The refresh margin lies between 300 and 310 seconds: an expiry 310 s away is not yet due, but
// one 300 s away already is. Any stamp that fails to parse counts as due rather than as valid.
// That covers an empty value, free text, an impossible date (30 February) and a time without a
// zone.
TEST(ChatGptAuthExpiry, RefreshMarginAndParsing) {
  ChatGptAuth a;
  a.expires_at = format_rfc3339(unix_now() + 310);
  EXPECT_FALSE(a.needs_refresh());
  a.expires_at = format_rfc3339(unix_now() + 300);
  EXPECT_TRUE(a.needs_refresh());
  a.expires_at = format_rfc3339(unix_now() - 5);
  EXPECT_TRUE(a.needs_refresh());
  for (const char* bad : {"", "tomorrow", "2030-02-30T00:00:00Z", "2030-01-01T00:00:00"}) {
    a.expires_at = bad;
    EXPECT_TRUE(a.needs_refresh()) << bad;
  }
  // Offsets are folded into UTC. +02:00 moves the instant two hours back and -01:30 moves it 90
  // minutes forward. The .999 fraction does not count, so both pairs compare equal.
  EXPECT_EQ(parse_rfc3339("2030-01-01T00:00:00+02:00"), parse_rfc3339("2029-12-31T22:00:00Z"));
  EXPECT_EQ(parse_rfc3339("2030-01-01T00:00:00.999-01:30"), parse_rfc3339("2030-01-01T01:30:00Z"));
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00Z");
  // The empty result for an out-of-range time falls into the empty case above, which needs_refresh
  // treats as due.
  EXPECT_EQ(format_rfc3339(253402300800), "");  // year 10000
}

TEST(ChatGptAuthClaims, ExpiryAndAccountFromTokens) {
  // Builds a three-part token whose middle part is the base64 of the given claims; only that
  // middle part carries data here.
  const auto token = [](const std::string& claims) { return "h." + b64(claims) + ".s"; };
  // Only a whole-number exp is accepted: 0 maps to the epoch, while a fraction or a quoted number
  // gives no expiry.
  EXPECT_EQ(access_token_expires_at(token(R"({"exp":0})")), "1970-01-01T00:00:00Z");
  EXPECT_EQ(access_token_expires_at(token(R"({"exp":1.5})")), std::nullopt);
  EXPECT_EQ(access_token_expires_at(token(R"({"exp":"1"})")), std::nullopt);
  // The payload must be unpadded base64url. A token without dots fails, and so do a trailing = and
  // the standard alphabet's + and /.
  EXPECT_EQ(access_token_expires_at("no-dots"), std::nullopt);
  EXPECT_EQ(access_token_expires_at("h.eyJleHAiOjB9=.s"), std::nullopt);  // padding
  EXPECT_EQ(access_token_expires_at("h.ab+c.s"), std::nullopt);
  EXPECT_EQ(access_token_expires_at("h.ab/c.s"), std::nullopt);
  // The account id is read only from under the namespaced auth claim; the same key at top level
  // gives nothing.
  EXPECT_EQ(chatgpt_account_id_from_id_token(token(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acc"}})")),
            "acc");
  EXPECT_EQ(chatgpt_account_id_from_id_token(token(R"({"chatgpt_account_id":"acc"})")), std::nullopt);
}

// Sets MOXEL_HOME to a subdirectory m that does not exist yet, so save has to create the missing
// auth directory. file() is where the credentials are expected under it.
class ChatGptAuthFile : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("MOXEL_HOME", (dir_.path() / "m").string()); }
  std::filesystem::path file() const { return dir_.path() / "m" / "auth" / "chatgpt.json"; }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// A missing file yields a single message naming the path and the login command. A file that parses
// but lacks id_token gives a two-level chain: the path as context, then the JSON error with its
// position. Column 83 is the closing brace of the one-line object, where the missing field is
// first known.
TEST_F(ChatGptAuthFile, LoadErrors) {
  auto loaded = ChatGptAuth::load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(),
            "no ChatGPT credentials at " + file().string() + " — run `moxel login chatgpt` first");
  dir_.write("m/auth/chatgpt.json",
             R"({"access_token":"a","refresh_token":"r","account_id":"x","expires_at":"","extra":1})");
  loaded = ChatGptAuth::load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().chain(),
            (std::vector<std::string>{"parse " + file().string(), "missing field `id_token` at line 1 column 83"}));
}

// The umask is cleared during save, so the 0600 mode seen afterwards comes from save itself and
// not from an inherited mask. The victim file reached through the .tmp link must keep its
// contents.
TEST_F(ChatGptAuthFile, SaveIsPrivateFromTheFirstByteAndIgnoresPlantedLinks) {
  const ChatGptAuth a{"acc\"ess", "ref", "id", "acct", "2030-01-01T00:00:00Z"};
  // A link planted where the temporary file goes must not be written through.
  std::filesystem::create_directories(file().parent_path());
  const auto victim = dir_.write("victim", "untouched");
  std::filesystem::create_symlink(victim, file().string() + ".tmp");
  const auto old_mask = ::umask(0);
  const auto saved = a.save();
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().chain_text();
  EXPECT_EQ(*read_whole_file(victim), "untouched");
  // The output is two-space-indented JSON with the fields in a fixed order and no trailing
  // newline. The quote in the access token is escaped on disk, and reloading gives it back
  // unescaped.
  EXPECT_EQ(*read_whole_file(file()), "{\n  \"access_token\": \"acc\\\"ess\",\n  \"refresh_token\": \"ref\",\n"
                                      "  \"id_token\": \"id\",\n  \"account_id\": \"acct\",\n"
                                      "  \"expires_at\": \"2030-01-01T00:00:00Z\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  const auto back = ChatGptAuth::load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->access_token, "acc\"ess");
}

// pkce_challenge is checked against a fixed verifier/challenge pair; the result is unpadded
// base64url, with - in place of +.
TEST(ChatGptLogin, UrlPiecesAndReplies) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Unreserved characters (letters, digits, - . _ ~) pass through. Everything else, including +,
  // /, : and each UTF-8 byte of é, becomes %XX with upper-case hex.
  EXPECT_EQ(url_encode_component("a b/c:d~e.f_g-h+é"), "a%20b%2Fc%3Ad~e.f_g-h%2B%C3%A9");
  struct Case {
    const char* in;
    const char* out;
  };
  // Decoding turns + into a space and accepts either hex case. Malformed or truncated escapes stay
  // literal, and a byte that is not valid UTF-8 (%ff) becomes the replacement character U+FFFD.
  for (const auto& c : {Case{"a+b", "a b"}, Case{"a%20b", "a b"}, Case{"%2b", "+"}, Case{"%2B", "+"},
                        Case{"%zz", "%zz"}, Case{"x%4", "x%4"}, Case{"%", "%"}, Case{"%ff", "\xEF\xBF\xBD"}}) {
    EXPECT_EQ(percent_decode_component(c.in), c.out) << c.in;
  }
  // The query comes from the request target on the first line. A target without ? gives nothing,
  // and so does empty input.
  EXPECT_EQ(extract_query_string("GET /auth/callback?code=C&state=S HTTP/1.1\r\nHost: x\r\n"), "code=C&state=S");
  EXPECT_EQ(extract_query_string("GET /favicon.ico HTTP/1.1\r\n"), std::nullopt);
  EXPECT_EQ(extract_query_string(""), std::nullopt);
  // Pairs keep their order and duplicates. An empty segment between && becomes an empty pair, a
  // key without = gets an empty value, and values are percent-decoded.
  EXPECT_EQ(parse_query("code=first&code=second&&flag&e=%3Cb%3E"),
            (std::vector<std::pair<std::string, std::string>>{
                {"code", "first"}, {"code", "second"}, {"", ""}, {"flag", ""}, {"e", "<b>"}}));
  // Trailing slashes on the base are dropped before /oauth/authorize. redirect_uri and scope are
  // percent-encoded, with %20 for spaces.
  EXPECT_EQ(build_authorize_url("http://auth.test//", "http://localhost:1455/auth/callback", "CH", "ST"),
            "http://auth.test/oauth/authorize?response_type=code&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
            "&scope=openid%20profile%20email%20offline_access%20api.connectors.read%20api.connectors.invoke"
            "&code_challenge=CH&code_challenge_method=S256&state=ST&id_token_add_organizations=true"
            "&codex_cli_simplified_flow=true&originator=codex_cli_rs");
  const std::string page =
      "<!doctype html><html><body style=\"font-family:system-ui;padding:2rem\"><h2>moxel</h2>"
      "<p>Authorization failed: &lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot; &#39;s&#39;</p></body></html>";
  // The message is HTML-escaped (<, >, &, double and single quote) inside a fixed page, and
  // Content-Length is the page's byte length.
  EXPECT_EQ(loopback_reply(400, "Authorization failed: <b>x</b> & \"q\" 's'"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
}

}  // namespace
}  // namespace moxel::agent::provider::chatgpt_auth
