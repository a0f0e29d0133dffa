/*
 * Resolves the daemon's settings from the per-user directory, `config.json` and the environment.
 * Each `resolve_*` function returns the first value it finds, in this order: the explicit
 * argument, the environment variables read through `env_value`, the provider's entry in the file,
 * then a built-in default. `provider_name` supplies the strings that serve as file keys, auth file
 * names and the parser's accepted words, so all of them match. `load` reads the file once; the
 * resolvers only read the decoded value.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdlib>

#include "util/fileio.h"

#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::config {

namespace {

constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
constexpr std::string_view kChatGptBaseUrl = "https://chatgpt.com/backend-api/codex";
constexpr std::string_view kChatGptAuthBaseUrl = "https://auth.openai.com";

// An environment variable that counts: set, valid UTF-8 and not empty.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty value or one that is not valid UTF-8 counts as unset, so the next source is tried.
  // For example, `OPENAI_BASE_URL=""` falls through to `OPENAI_API_BASE`.
  if (value == nullptr || *value == '\0' || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view provider_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic: return "anthropic";
    case ProviderKind::OpenAi: return "openai";
    case ProviderKind::ChatGpt: return "chatgpt";
  }
  // Reached only for a value outside the three enumerators, which gives an empty name.
  return "";
}

Result<ProviderKind> parse_provider_kind(std::string_view text) {
  // Compares against `provider_name` so parsing and naming cannot disagree. "OpenAi" fails because
  // the comparison is exact.
  for (auto kind : {ProviderKind::Anthropic, ProviderKind::OpenAi, ProviderKind::ChatGpt}) {
    if (text == provider_name(kind)) return kind;
  }
  return fail(fmt::format("unknown provider `{}` (expected anthropic, openai, or chatgpt)", text));
}

// Any level other than L2 prints as "L3".
std::string_view autonomy_text(AutonomyLevel level) { return level == AutonomyLevel::L2 ? "L2" : "L3"; }

std::optional<AutonomyLevel> parse_autonomy_level(std::string_view text) {
  if (text == "L2" || text == "l2") return AutonomyLevel::L2;
  if (text == "L3" || text == "l3") return AutonomyLevel::L3;
  return std::nullopt;
}

std::filesystem::path moxel_dir() {
  // Unlike `env_value`, this applies no emptiness or UTF-8 test. An empty MOXEL_HOME gives an
  // empty path, so `auth_file` becomes relative, for example "auth/openai.json".
  if (const char* home = std::getenv("MOXEL_HOME")) return std::filesystem::path(home);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".moxel";
  return std::filesystem::path(".moxel");
}

std::filesystem::path auth_file(ProviderKind kind) {
  // For example, `ChatGpt` gives `<dir>/auth/chatgpt.json`.
  return moxel_dir() / "auth" / (std::string(provider_name(kind)) + ".json");
}

std::expected<MoxelConfig, json::DecodeError> MoxelConfig::decode(std::string_view text) {
  return codec::decode_text<MoxelConfig>(text);
}

Result<MoxelConfig> MoxelConfig::load() {
  const auto path = moxel_dir() / "config.json";
  auto text = read_whole_file(path);
  if (!text) {
    // Only a missing file gives the defaults. Any other read error, such as a permission error,
    // fails.
    if (text.error() == ENOENT) return MoxelConfig{};
    return fail(os_error(fmt::format("read {}", path.string()), text.error()));
  }
  // Checked before decoding so that bad encoding gets its own message under the "read" context
  // rather than "parse".
  if (!utf8::is_valid(*text)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("read {}", path.string())));
  }
  auto decoded = decode(*text);
  if (!decoded) return fail(Error(decoded.error().text()).context(fmt::format("parse {}", path.string())));
  return std::move(*decoded);
}

const ProviderConfig* MoxelConfig::provider(ProviderKind kind) const {
  // Looked up by the lower-case provider name, so a key spelled differently in the file is never
  // found.
  const auto it = providers.find(std::string(provider_name(kind)));
  return it == providers.end() ? nullptr : &it->second;
}

MoxelConfig load_config_or_default(const Error& error) {
  log::event(log::Level::Warn, "moxel", "ignoring malformed ~/.moxel/config.json; using defaults",
             {{"error", error.message()}});
  return MoxelConfig{};
}

std::string resolve_model(ProviderKind kind, const std::optional<std::string>& cli, const MoxelConfig& cfg) {
  if (cli) return *cli;
  // Models have no environment step. The built-in default depends only on whether the kind is
  // `Anthropic`; `OpenAi` and `ChatGpt` share the other default.
  if (const auto* p = cfg.provider(kind); p != nullptr && p->model) return *p->model;
  return kind == ProviderKind::Anthropic ? "claude-opus-4-8" : "gpt-5.5";
}

std::string resolve_base_url(ProviderKind kind, const std::optional<std::string>& cli, const MoxelConfig& cfg) {
  if (cli) return *cli;
  switch (kind) {
    case ProviderKind::Anthropic:
      if (auto v = env_value("ANTHROPIC_BASE_URL")) return *v;
      break;
    case ProviderKind::OpenAi:
      // `OPENAI_BASE_URL` wins over `OPENAI_API_BASE` when both are set.
      if (auto v = env_value("OPENAI_BASE_URL")) return *v;
      if (auto v = env_value("OPENAI_API_BASE")) return *v;
      break;
    case ProviderKind::ChatGpt:
      if (auto v = env_value("CHATGPT_BASE_URL")) return *v;
      break;
  }
  if (const auto* p = cfg.provider(kind); p != nullptr && p->base_url) return *p->base_url;
  switch (kind) {
    case ProviderKind::Anthropic: return std::string(kAnthropicBaseUrl);
    case ProviderKind::OpenAi: return std::string(kOpenAiBaseUrl);
    case ProviderKind::ChatGpt: return std::string(kChatGptBaseUrl);
  }
  return {};
}

std::string resolve_chatgpt_auth_base_url(const std::optional<std::string>& explicit_value, const MoxelConfig& cfg) {
  if (explicit_value) return *explicit_value;
  if (auto v = env_value("CHATGPT_AUTH_BASE_URL")) return *v;
  if (const auto* p = cfg.provider(ProviderKind::ChatGpt); p != nullptr && p->auth_base_url) return *p->auth_base_url;
  return std::string(kChatGptAuthBaseUrl);
}

std::string resolve_autonomy(const std::optional<std::string>& cli, const MoxelConfig& cfg) {
  if (cli) return *cli;
  // An empty string in the file counts as absent. The value is returned as text and is not checked
  // against `parse_autonomy_level` here.
  if (cfg.autonomy && !cfg.autonomy->empty()) return *cfg.autonomy;
  return "L2";
}

}  // namespace moxel::config
