// The option table: the commands, their options with value names, help
// texts and defaults, and the CLI11 command tree built from them.

#include "cli_parts.h"

#include <memory>
#include <string>
#include <string_view>

#include "util/version.h"

namespace moxel::cli {

namespace {

constexpr std::string_view kAbout = "LLM-native sandboxed notebook with a plan-first agent.";

// Printed only in the top-level help; HelpFormatter leaves it out for subcommands.
constexpr std::string_view kAfterHelp =
    "Configuration:\n"
    "  ~/.moxel/config.json     Per-provider `model` + `base_url`, and an\n"
    "                           optional `default_provider` for auto-spawned\n"
    "                           daemons.\n"
    "  ~/.moxel/auth/           Per-provider credentials (mode 0600).\n"
    "                           Run `moxel login chatgpt` to populate\n"
    "                           chatgpt.json via OAuth.\n"
    "\n"
    "Env vars:\n"
    "  ANTHROPIC_API_KEY      OPENAI_API_KEY\n"
    "  ANTHROPIC_BASE_URL     OPENAI_BASE_URL     (also OPENAI_API_BASE)\n"
    "  CHATGPT_BASE_URL       CHATGPT_AUTH_BASE_URL\n"
    "  MOXEL_HOME             Override the ~/.moxel directory.\n"
    "  MOXEL_LOG              Tracing filter (e.g. `debug`).\n"
    "\n"
    "Setting resolution order (each setting independently):\n"
    "  CLI flag  >  env var  >  ~/.moxel/config.json  >  built-in default";

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
// Entry order is the order of the help listing and of the checks in check_options. Only http has a
// default, and it is only shown in help; DaemonArgs carries the real default.
constexpr OptSpec kDaemonOptions[] = {
    {"workspace", "WORKSPACE", Kind::Path, "Workspace root. Defaults to the current directory"},
    {"session", "SESSION", Kind::Text,
     "Reuse an existing session by id (must already exist under `.moxel/sessions/<id>/`). Defaults to a fresh "
     "session"},
    {"http", "HTTP", Kind::Addr,
     "Bind address for the local HTTP/WebSocket server. Defaults to `127.0.0.1:8765`. Use `127.0.0.1:0` for an "
     "OS-picked port",
     "127.0.0.1:8765"},
    {"python", "PYTHON", Kind::Path,
     "Explicit path to a Python interpreter. Defaults to `python3` (or `python`) discovered on PATH"},
    {"model", "MODEL", Kind::Text,
     "LLM model id. Defaults to the per-provider built-in (anthropic \u2192 claude-opus-4-8, openai \u2192 gpt-5.5, "
     "chatgpt \u2192 gpt-5.5) unless overridden by `~/.moxel/config.json`"},
    {"provider", "PROVIDER", Kind::Text,
     "LLM provider. One of `anthropic`, `openai`, `chatgpt`. Defaults to `~/.moxel/config.json`'s "
     "`default_provider`, or auto-detects in the order anthropic \u2192 openai \u2192 chatgpt based on which "
     "credentials are present. If none, the agent is disabled and only manual cell_run remains available"},
    {"base-url", "BASE_URL", Kind::Text,
     "Override the chosen provider's API base URL. Falls through to {ANTHROPIC,OPENAI,CHATGPT}_BASE_URL env var, "
     "then config file, then the built-in default"},
    {"autonomy", "AUTONOMY", Kind::Text,
     "Initial autonomy level: `L2` (default, prompt on dangerous) or `L3` (yolo, auto inside the allow-list). "
     "Toggleable at runtime via the UI. Falls through to `autonomy` in `~/.moxel/config.json`, then the built-in "
     "default `L2`"},
    {"debug", "", Kind::Flag, "Enable verbose (debug) logging. Equivalent to `MOXEL_LOG=debug`"},
};

// None of these has a default, so each absent option stays unset in TuiCliArgs.
constexpr OptSpec kTuiOptions[] = {
    {"workspace", "WORKSPACE", Kind::Path, "Workspace root. Defaults to the current directory"},
    {"addr", "ADDR", Kind::Addr, "Force TCP connection to this address; skips lock-file discovery and auto-spawn"},
    {"no-color", "", Kind::Flag, "Disable ANSI styling (useful when piping output)"},
    {"no-spawn", "", Kind::Flag, "Refuse to auto-spawn a daemon when none is running"},
    {"session", "SESSION", Kind::Text, "Reuse an existing session by id for the auto-spawned daemon"},
    {"python", "PYTHON", Kind::Path, "Python interpreter for the auto-spawned daemon"},
    {"http", "HTTP", Kind::Addr, "HTTP/WebSocket bind address for the auto-spawned daemon"},
    {"model", "MODEL", Kind::Text, "LLM model id for the auto-spawned daemon"},
    {"provider", "PROVIDER", Kind::Text,
     "LLM provider for the auto-spawned daemon. One of `anthropic`, `openai`, `chatgpt`"},
    {"base-url", "BASE_URL", Kind::Text, "Override the chosen provider's API base URL"},
    {"autonomy", "AUTONOMY", Kind::Text, "Initial autonomy level (`L2` or `L3`) for the auto-spawned daemon"},
    {"debug", "", Kind::Flag, "Enable debug logging in the auto-spawned daemon"},
};

}  // namespace

// These spans give precheck and check_options the same tables that add_options registered.
std::span<const OptSpec> daemon_options() { return kDaemonOptions; }
std::span<const OptSpec> tui_options() { return kTuiOptions; }

namespace {

// set_help_flag with no name removes the help flag, so "help --help" is not a help request.
// COMMAND takes any number of words, and allow_extras keeps the rest in remaining(), which
// parse_cli appends to the names.
CLI::App* add_help_subcommand(CLI::App* parent) {
  CLI::App* help = parent->add_subcommand("help", std::string(kHelpAbout));
  help->set_help_flag();
  help->add_option("COMMAND")->expected(0, -1);
  help->allow_extras();
  return help;
}

void add_options(CLI::App* sub, std::span<const OptSpec> specs) {
  for (const OptSpec& option : specs) {
    const std::string name = "--" + std::string(option.name);
    if (option.kind == Kind::Flag) {
      // TakeAll keeps every occurrence, so a repeated flag shows a count above one, which
      // check_options refuses.
      sub->add_flag(name)->description(std::string(option.help))->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      continue;
    }
    auto* opt = sub->add_option(name)->description(std::string(option.help));
    opt->type_name(std::string(option.value_name));
    // Exactly one value per occurrence; a missing one makes CLI11 throw ArgumentMismatch, which
    // parse_cli rewords.
    opt->expected(1);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // default_str only sets the text shown in help; the option's count stays 0 when it is not
    // given.
    if (!option.default_value.empty()) opt->default_str(std::string(option.default_value));
  }
}

}  // namespace

CommandTree build_tree(const std::string& prog) {
  CommandTree t;
  t.app = std::make_unique<CLI::App>(std::string(kAbout), prog);
  CLI::App& app = *t.app;
  app.formatter(make_help_formatter());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "moxel " + std::string(kVersion), "Print version");
  app.footer(std::string(kAfterHelp));
  // At most one subcommand at the top; none means the version is printed.
  app.require_subcommand(0, 1);
  // Unknown arguments are left in remaining() instead of throwing, so parse_cli words those errors
  // itself.
  app.allow_extras();

  t.version = app.add_subcommand("version", "Print version and exit");
  t.daemon = app.add_subcommand("daemon", "Run the per-workspace daemon (UDS WebSocket server)");
  t.tui = app.add_subcommand("tui", "Open a terminal client against a running daemon (see `design/24-tui.md`)");
  t.login = app.add_subcommand("login", "Authenticate against a remote LLM provider");
  t.help = add_help_subcommand(&app);
  // Each subcommand gets its own -h and --help, and keeps its leftovers for parse_cli to report.
  for (CLI::App* sub : {t.version, t.daemon, t.tui, t.login}) {
    sub->set_help_flag("-h,--help", "Print help");
    sub->allow_extras();
  }
  add_options(t.daemon, kDaemonOptions);
  add_options(t.tui, kTuiOptions);

  t.chatgpt = t.login->add_subcommand(
      "chatgpt",
      "OAuth against your ChatGPT/Codex subscription. Saves tokens to `~/.moxel/auth/chatgpt.json` so `--provider "
      "chatgpt` can use them");
  t.chatgpt->set_help_flag("-h,--help", "Print help");
  t.chatgpt->allow_extras();
  t.login_help = add_help_subcommand(t.login);
  // Exactly one of chatgpt or help. Without one, CLI11 throws RequiredError, which parse_cli turns
  // into login's help on stderr.
  t.login->require_subcommand(1, 1);
  return t;
}

// The name must be one registered by add_options, since get_option throws for others. Only the
// first result is read; check_options has already refused repeats.
std::optional<std::string> text_value(const CLI::App* sub, std::string_view name) {
  const CLI::Option* opt = sub->get_option("--" + std::string(name));
  if (opt->count() == 0) return std::nullopt;
  return opt->results().front();
}

std::optional<std::filesystem::path> path_value(const CLI::App* sub, std::string_view name) {
  auto text = text_value(sub, name);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

std::optional<SocketAddr> addr_value(const CLI::App* sub, std::string_view name) {
  auto text = text_value(sub, name);
  if (!text) return std::nullopt;
  // Text that is not an address gives an empty optional; check_options refuses such text before
  // this runs.
  return SocketAddr::parse(*text);
}

// Presence alone decides: "--debug" given once gives true, and the flag's value is never read.
bool flag_value(const CLI::App* sub, std::string_view name) {
  return sub->get_option("--" + std::string(name))->count() > 0;
}

}  // namespace moxel::cli
