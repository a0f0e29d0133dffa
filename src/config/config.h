#pragma once
// Per-user configuration: the per-user directory, `config.json` and the
// resolution of the settings the daemon needs. Each setting takes the first
// source that has a value: command-line flag, environment, config.json,
// built-in default. The file is only ever read, once, at start-up.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/codec.h"
#include "util/error.h"

namespace moxel::config {

enum class ProviderKind { Anthropic, OpenAi, ChatGpt };

// "anthropic", "openai", "chatgpt".
std::string_view provider_name(ProviderKind kind);
// Exact, case-sensitive; else "unknown provider `{}` (expected anthropic, openai, or chatgpt)".
Result<ProviderKind> parse_provider_kind(std::string_view text);

enum class AutonomyLevel { L2, L3 };

// "L2" or "L3".
std::string_view autonomy_text(AutonomyLevel level);
// Exactly "L2"/"l2" or "L3"/"l3".
std::optional<AutonomyLevel> parse_autonomy_level(std::string_view text);

struct ProviderConfig {
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_base_url;

  static constexpr std::string_view kTypeName = "struct ProviderConfig";
  static constexpr auto kFields =
      std::make_tuple(codec::field("model", &ProviderConfig::model, codec::optional),
                      codec::field("base_url", &ProviderConfig::base_url, codec::optional),
                      codec::field("auth_base_url", &ProviderConfig::auth_base_url, codec::optional));
};

// Limits of agent runs, cells and scripts; each user applies its own default.
struct AgentSettings {
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::uint32_t> max_resets;
  std::optional<std::uint32_t> doom_repeat_limit;
  std::optional<std::uint32_t> script_timeout_s;
  std::optional<std::uint64_t> cell_timeout_s;
  std::optional<std::uint64_t> stdout_cap_bytes;

  static constexpr std::string_view kTypeName = "struct AgentSettings";
  static constexpr auto kFields =
      std::make_tuple(codec::field("max_iterations", &AgentSettings::max_iterations, codec::optional),
                      codec::field("max_resets", &AgentSettings::max_resets, codec::optional),
                      codec::field("doom_repeat_limit", &AgentSettings::doom_repeat_limit, codec::optional),
                      codec::field("script_timeout_s", &AgentSettings::script_timeout_s, codec::optional),
                      codec::field("cell_timeout_s", &AgentSettings::cell_timeout_s, codec::optional),
                      codec::field("stdout_cap_bytes", &AgentSettings::stdout_cap_bytes, codec::optional));
};

struct MoxelConfig {
  std::optional<std::string> default_provider;
  // Only the three provider names are looked up; other keys are kept unread.
  std::map<std::string, ProviderConfig> providers;
  std::optional<std::string> autonomy;
  std::optional<std::string> system_prompt_path;
  std::optional<bool> git_integration;  // absent means on
  AgentSettings agent;

  // Reads config.json from the per-user directory. A missing file gives the
  // defaults; an unreadable one fails with "read {}", an undecodable one
  // with "parse {}".
  static Result<MoxelConfig> load();
  // Decodes the file's text strictly (used by load).
  static std::expected<MoxelConfig, json::DecodeError> decode(std::string_view text);

  const ProviderConfig* provider(ProviderKind kind) const;

  static constexpr std::string_view kTypeName = "struct MoxelConfig";
  static constexpr auto kFields =
      std::make_tuple(codec::field("default_provider", &MoxelConfig::default_provider, codec::optional),
                      codec::field("providers", &MoxelConfig::providers, codec::omit_empty),
                      codec::field("autonomy", &MoxelConfig::autonomy, codec::optional),
                      codec::field("system_prompt_path", &MoxelConfig::system_prompt_path, codec::optional),
                      codec::field("git_integration", &MoxelConfig::git_integration, codec::optional),
                      codec::field("agent", &MoxelConfig::agent, codec::always));
};

// The per-user directory: MOXEL_HOME whenever set (even empty), else
// $HOME/.moxel, else .moxel relative to the working directory.
std::filesystem::path moxel_dir();
// <moxel dir>/auth/<provider>.json
std::filesystem::path auth_file(ProviderKind kind);

// Logs "ignoring malformed ~/.moxel/config.json; using defaults" with the
// error's outermost message and returns the defaults.
MoxelConfig load_config_or_default(const Error& error);

std::string resolve_model(ProviderKind kind, const std::optional<std::string>& cli, const MoxelConfig& cfg);
std::string resolve_base_url(ProviderKind kind, const std::optional<std::string>& cli, const MoxelConfig& cfg);
std::string resolve_chatgpt_auth_base_url(const std::optional<std::string>& explicit_value, const MoxelConfig& cfg);
std::string resolve_autonomy(const std::optional<std::string>& cli, const MoxelConfig& cfg);

}  // namespace moxel::config
