/*
 * Tests MoxelConfig::load, which reads config.json from the directory named by MOXEL_HOME, along
 * with how that directory is found and how the resolve functions pick among a flag, the
 * environment, the config file and built-in defaults. The fixture points MOXEL_HOME at a temporary
 * directory before each test. A file may hold an object or a positional array, and a failure comes
 * back as a two-link error chain whose outer message is parse or read followed by the file path.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>

#include "config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace moxel::config {
namespace {

using testing::ScopedEnv;

// SetUp runs after construction, so the temporary directory already exists when MOXEL_HOME is
// pointed at it.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("MOXEL_HOME", dir_.c_str(), 1); }
  // Binary mode writes the bytes unchanged, and each call truncates and replaces the file.
  void write(std::string_view text) { std::ofstream(dir_ / "config.json", std::ios::binary) << text; }
  std::filesystem::path file() const { return dir_ / "config.json"; }

  // As the first member, env_ is constructed before the temporary directory and destroyed after
  // it.
  ScopedEnv env_{"MOXEL_HOME", "HOME", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE",
                "CHATGPT_AUTH_BASE_URL"};
  testing::TempDir tmp_;
  // This initializer reads tmp_, so tmp_ must stay declared above dir_.
  std::filesystem::path dir_ = tmp_.path();
};

// The first pass writes nothing, so a missing file also gives defaults; whitespace around an empty
// array is accepted.
TEST_F(ConfigLoad, MissingEmptyObjectAndEmptyArrayGiveDefaults) {
  for (std::optional<std::string_view> text : {std::optional<std::string_view>(), std::optional<std::string_view>("{}"),
                                               std::optional<std::string_view>(" [] ")}) {
    if (text) write(*text);
    auto cfg = MoxelConfig::load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().chain_text();
    EXPECT_TRUE(cfg->providers.empty());
    EXPECT_FALSE(cfg->autonomy || cfg->default_provider || cfg->git_integration || cfg->agent.max_iterations);
  }
}

// Unknown keys are skipped at every level, and a repeated provider name is allowed with the later
// one winning. In the agent array, null leaves a field unset and the fifth element fills
// cell_timeout_s with the full 64-bit maximum, while stdout_cap_bytes stays unset. The autonomy
// text is returned as written, without case folding.
TEST_F(ConfigLoad, ReadsEveryKeyAndArrayForms) {
  write(R"({"default_provider":"openai","unknown":1,
            "providers":{"openai":{"model":"m1","x":2},"openai":["m2"],"other":{}},
            "autonomy":"l3","system_prompt_path":"p.txt","git_integration":null,
            "agent":[64,null,5,10,18446744073709551615]})");
  auto cfg = MoxelConfig::load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().chain_text();
  EXPECT_EQ(cfg->default_provider, "openai");
  const ProviderConfig* openai = cfg->provider(ProviderKind::OpenAi);
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->model, "m2");  // the later entry wins
  EXPECT_FALSE(openai->base_url.has_value());
  EXPECT_EQ(cfg->provider(ProviderKind::Anthropic), nullptr);
  EXPECT_FALSE(cfg->git_integration.has_value());
  EXPECT_EQ(cfg->agent.max_iterations, 64u);
  EXPECT_FALSE(cfg->agent.max_resets.has_value());
  EXPECT_EQ(cfg->agent.cell_timeout_s, 18446744073709551615ull);
  EXPECT_FALSE(cfg->agent.stdout_cap_bytes.has_value());
  EXPECT_EQ(resolve_autonomy(std::nullopt, *cfg), "l3");
}

// Unlike a repeated provider name, a repeated key inside one object fails. Null where an object is
// expected fails, and max_iterations must be a plain non-negative integer that fits 32 bits, so
// exponent form fails too. Trailing text also fails. Bytes that are not UTF-8 report read rather
// than parse.
TEST_F(ConfigLoad, MalformedFilesFailWithParseOrRead) {
  struct Case {
    std::string text;
    std::string outer;  // "parse" or "read"
  };
  const Case cases[] = {
      {R"({"autonomy":"L2","autonomy":"L3"})", "parse"},
      {R"({"providers":null})", "parse"},
      {R"({"agent":null})", "parse"},
      {R"({"providers":{"openai":null}})", "parse"},
      {R"({"providers":[]})", "parse"},
      {R"({"git_integration":"yes"})", "parse"},
      {R"({"agent":{"max_iterations":-1}})", "parse"},
      {R"({"agent":{"max_iterations":1.5}})", "parse"},
      {R"({"agent":{"max_iterations":4294967296}})", "parse"},
      {R"({"agent":{"max_iterations":1e3}})", "parse"},
      {R"({"providers":{"openai":{"model":"a","model":"b"}}})", "parse"},
      {R"({} x)", "parse"},
      {R"("text")", "parse"},
      {R"([null,{},null,null,null,null,7])", "parse"},
      {"{\"autonomy\":\"\xff\"}", "read"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto cfg = MoxelConfig::load();
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_EQ(cfg.error().message(), c.outer + " " + file().string()) << c.text;
    EXPECT_EQ(cfg.error().chain().size(), 2u);
  }
  // A directory in place of config.json is a read error, not a missing file.
  std::filesystem::create_directories(dir_ / "dir");
  ::setenv("MOXEL_HOME", (dir_ / "dir").c_str(), 1);
  std::filesystem::create_directories(dir_ / "dir" / "config.json");
  auto cfg = MoxelConfig::load();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "read " + (dir_ / "dir" / "config.json").string());
}

// An empty MOXEL_HOME is used as given, which makes paths relative. If it is unset, HOME plus
// .moxel is used, and with neither set a relative .moxel is used.
TEST(ConfigDir, ResolutionOrder) {
  ScopedEnv env{"MOXEL_HOME", "HOME"};
  ::setenv("MOXEL_HOME", "", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(moxel_dir(), std::filesystem::path(""));
  EXPECT_EQ(auth_file(ProviderKind::OpenAi), std::filesystem::path("auth/openai.json"));
  ::unsetenv("MOXEL_HOME");
  EXPECT_EQ(moxel_dir(), std::filesystem::path("/h/.moxel"));
  EXPECT_EQ(auth_file(ProviderKind::ChatGpt), std::filesystem::path("/h/.moxel/auth/chatgpt.json"));
  ::unsetenv("HOME");
  EXPECT_EQ(moxel_dir(), std::filesystem::path(".moxel"));
}

// Each setting comes from the flag, then the environment, then the config file, then the built-in
// default. An empty flag, or an empty configured base URL, counts as a value. An empty environment
// variable does not count, so OPENAI_API_BASE is used when OPENAI_BASE_URL is empty, and it
// outranks the configured empty URL. An empty configured autonomy falls back to L2.
TEST(ConfigResolve, SettingsTakeTheFirstSourceWithAValue) {
  ScopedEnv env{"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "CHATGPT_BASE_URL",
               "CHATGPT_AUTH_BASE_URL"};
  for (const char* n : {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "CHATGPT_BASE_URL",
                        "CHATGPT_AUTH_BASE_URL"}) {
    ::unsetenv(n);
  }
  MoxelConfig cfg;
  EXPECT_EQ(resolve_model(ProviderKind::Anthropic, std::nullopt, cfg), "claude-opus-4-8");
  EXPECT_EQ(resolve_model(ProviderKind::ChatGpt, std::nullopt, cfg), "gpt-5.5");
  EXPECT_TRUE(resolve_base_url(ProviderKind::OpenAi, std::nullopt, cfg).ends_with("/v1"));
  EXPECT_TRUE(resolve_base_url(ProviderKind::ChatGpt, std::nullopt, cfg).ends_with("/backend-api/codex"));
  EXPECT_TRUE(resolve_base_url(ProviderKind::Anthropic, std::nullopt, cfg).starts_with("https://"));

  cfg.providers["openai"] = ProviderConfig{"cfg-model", "", std::nullopt};
  cfg.providers["chatgpt"] = ProviderConfig{std::nullopt, std::nullopt, "https://cfg-auth"};
  EXPECT_EQ(resolve_model(ProviderKind::OpenAi, std::nullopt, cfg), "cfg-model");
  EXPECT_EQ(resolve_model(ProviderKind::OpenAi, "", cfg), "");
  EXPECT_EQ(resolve_base_url(ProviderKind::OpenAi, std::nullopt, cfg), "");  // configured empty is used
  ::setenv("OPENAI_BASE_URL", "", 1);
  ::setenv("OPENAI_API_BASE", "https://api-base", 1);
  EXPECT_EQ(resolve_base_url(ProviderKind::OpenAi, std::nullopt, cfg), "https://api-base");
  EXPECT_EQ(resolve_base_url(ProviderKind::OpenAi, "https://flag", cfg), "https://flag");
  ::setenv("ANTHROPIC_BASE_URL", "", 1);
  EXPECT_TRUE(resolve_base_url(ProviderKind::Anthropic, std::nullopt, cfg).starts_with("https://"));
  EXPECT_EQ(resolve_chatgpt_auth_base_url(std::nullopt, cfg), "https://cfg-auth");
  ::setenv("CHATGPT_AUTH_BASE_URL", "https://env-auth", 1);
  EXPECT_EQ(resolve_chatgpt_auth_base_url(std::nullopt, cfg), "https://env-auth");

  cfg.autonomy = "";
  EXPECT_EQ(resolve_autonomy(std::nullopt, cfg), "L2");
  cfg.autonomy = "L3";
  EXPECT_EQ(resolve_autonomy("", cfg), "");
  EXPECT_EQ(resolve_autonomy(std::nullopt, cfg), "L3");
}

// Provider names must match exactly in lower case. Autonomy levels ignore case but not blanks, and
// autonomy_text gives the upper-case form.
TEST(ConfigResolve, ProviderAndAutonomyTexts) {
  EXPECT_EQ(parse_provider_kind("chatgpt").value(), ProviderKind::ChatGpt);
  for (std::string_view bad : {"OpenAI", "", " openai"}) {
    auto r = parse_provider_kind(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("unknown provider `{}` (expected anthropic, openai, or chatgpt)", bad));
  }
  EXPECT_EQ(parse_autonomy_level("l2"), AutonomyLevel::L2);
  EXPECT_EQ(parse_autonomy_level("L3"), AutonomyLevel::L3);
  for (std::string_view bad : {" L3", "L4", "", "L2 "}) EXPECT_FALSE(parse_autonomy_level(bad).has_value()) << bad;
  EXPECT_EQ(autonomy_text(AutonomyLevel::L3), "L3");
}

}  // namespace
}  // namespace moxel::config
