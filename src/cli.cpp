#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "startup.h"
#include "util/error.h"
#include "util/log.h"
#include "util/utf8.h"

namespace moxel {

namespace {

constexpr std::string_view kAbout = "LLM-native sandboxed notebook with a plan-first agent.";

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
constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";

enum class Kind { Path, Text, Addr, Flag };

struct OptSpec {
  std::string_view name;  // without the dashes
  std::string_view value_name;
  Kind kind;
  std::string_view help;
  std::string_view default_value = {};
};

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

// "moxel daemon": the program name and the subcommand names down to `app`.
std::string command_path(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

bool is_help_option(const CLI::Option* opt) { return opt->check_lname("help"); }
bool is_version_option(const CLI::Option* opt) { return opt->check_lname("version"); }

// "--workspace <WORKSPACE>", or "--debug" for a flag.
std::string option_text(const CLI::Option* opt) {
  std::string text = "--" + opt->get_lnames().front();
  if (!opt->get_type_name().empty()) text += " <" + opt->get_type_name() + ">";
  return text;
}

std::vector<const CLI::App*> visible_subcommands(const CLI::App* app) {
  auto subs = app->get_subcommands([](const CLI::App*) { return true; });
  std::vector<const CLI::App*> out;
  for (const CLI::App* s : subs) {
    if (s->get_name() != "help") out.push_back(s);
  }
  for (const CLI::App* s : subs) {
    if (s->get_name() == "help") out.push_back(s);  // listed after the defined ones
  }
  return out;
}

std::vector<const CLI::Option*> listed_options(const CLI::App* app) {
  std::vector<const CLI::Option*> out;
  const CLI::Option* help = nullptr;
  const CLI::Option* version = nullptr;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional()) continue;
    if (is_help_option(opt)) {
      help = opt;
    } else if (is_version_option(opt)) {
      version = opt;
    } else {
      out.push_back(opt);
    }
  }
  if (help != nullptr) out.push_back(help);
  if (version != nullptr) out.push_back(version);
  return out;
}

// Usage line of a command: its path and what may follow it.
std::string usage_line(const CLI::App* app) {
  std::string line = "Usage: " + command_path(app);
  if (app->get_name() == "help" && app->get_parent() != nullptr) return line + " [COMMAND]...";
  const auto options = listed_options(app);
  const bool has_options = std::any_of(options.begin(), options.end(), [](const CLI::Option* o) {
    return !is_help_option(o) && !is_version_option(o);
  });
  if (has_options) line += " [OPTIONS]";
  if (!visible_subcommands(app).empty()) line += app->get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
  return line;
}

// Help laid out as the rest of the tool chain's help looks: about, usage,
// commands, options with aligned help texts, then the after-help text.
class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out;
    if (!app->get_description().empty()) out += app->get_description() + "\n\n";
    out += usage_line(app) + "\n";

    const auto subs = visible_subcommands(app);
    if (!subs.empty()) {
      out += "\nCommands:\n";
      std::size_t longest = 2;
      for (const CLI::App* s : subs) longest = std::max(longest, s->get_name().size());
      for (const CLI::App* s : subs) {
        out += "  " + s->get_name() + std::string(longest + 2 - s->get_name().size(), ' ') + s->get_description();
        out += "\n";
      }
    }

    if (app->get_name() == "help" && app->get_parent() != nullptr) {
      out += "\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
    }

    const auto options = listed_options(app);
    if (!options.empty()) {
      out += "\nOptions:\n";
      std::size_t longest = 0;
      for (const CLI::Option* o : options) {
        const std::string text = o->get_lnames().empty() ? "" : option_text(o);
        longest = std::max(longest, text.size());
      }
      for (const CLI::Option* o : options) {
        const std::string text = option_text(o);
        std::string line = "  ";
        if (!o->get_snames().empty()) {
          line += "-" + o->get_snames().front() + ", ";
        } else {
          line += "    ";
        }
        line += text + std::string(longest + 2 - text.size(), ' ') + o->get_description();
        if (!o->get_default_str().empty()) line += " [default: " + o->get_default_str() + "]";
        out += line + "\n";
      }
    }

    // Only the top-level help carries the after-help text.
    if (app->get_parent() == nullptr && !app->get_footer().empty()) out += "\n" + app->get_footer() + "\n";
    return out;
  }
};

struct CommandTree {
  std::unique_ptr<CLI::App> app;
  CLI::App* version = nullptr;
  CLI::App* daemon = nullptr;
  CLI::App* tui = nullptr;
  CLI::App* login = nullptr;
  CLI::App* chatgpt = nullptr;
  CLI::App* help = nullptr;
  CLI::App* login_help = nullptr;
};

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
      sub->add_flag(name)->description(std::string(option.help))->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      continue;
    }
    auto* opt = sub->add_option(name)->description(std::string(option.help));
    opt->type_name(std::string(option.value_name));
    opt->expected(1);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (!option.default_value.empty()) opt->default_str(std::string(option.default_value));
  }
}

CommandTree build_tree(const std::string& prog) {
  CommandTree t;
  t.app = std::make_unique<CLI::App>(std::string(kAbout), prog);
  CLI::App& app = *t.app;
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "moxel " + std::string(kVersion), "Print version");
  app.footer(std::string(kAfterHelp));
  app.require_subcommand(0, 1);
  app.allow_extras();

  t.version = app.add_subcommand("version", "Print version and exit");
  t.daemon = app.add_subcommand("daemon", "Run the per-workspace daemon (UDS WebSocket server)");
  t.tui = app.add_subcommand("tui", "Open a terminal client against a running daemon (see `design/24-tui.md`)");
  t.login = app.add_subcommand("login", "Authenticate against a remote LLM provider");
  t.help = add_help_subcommand(&app);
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
  t.login->require_subcommand(1, 1);
  return t;
}

// The deepest subcommand that the parse reached.
const CLI::App* selected(const CLI::App* app) {
  for (;;) {
    const auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

CliExit usage_error(const CLI::App* app, const std::string& message) {
  return CliExit{2, "", "error: " + message + "\n\n" + usage_line(app) + "\n\n" + std::string(kMoreInfo)};
}

std::string quoted_option(const CLI::Option* opt) { return "'" + option_text(opt) + "'"; }

// Checks the values of one subcommand's options: repeats, empty paths and
// socket addresses. Returns the error, if any.
std::optional<CliExit> check_options(const CLI::App* sub, std::span<const OptSpec> specs) {
  for (const OptSpec& option : specs) {
    const CLI::Option* opt = sub->get_option("--" + std::string(option.name));
    if (opt->count() > 1) return usage_error(sub, "the argument " + quoted_option(opt) + " cannot be used multiple times");
    if (opt->count() == 0 || option.kind == Kind::Flag) continue;
    const std::string& value = opt->results().front();
    if (option.kind == Kind::Text && !utf8::is_valid(value)) {
      return usage_error(sub, "invalid UTF-8 was detected in the value of " + quoted_option(opt));
    }
    if (option.kind == Kind::Path && value.empty()) {
      return usage_error(sub, "a value is required for " + quoted_option(opt) + " but none was supplied");
    }
    if (option.kind == Kind::Addr && !SocketAddr::parse(value)) {
      return usage_error(sub, "invalid value '" + value + "' for " + quoted_option(opt) +
                                  ": invalid socket address syntax");
    }
  }
  return std::nullopt;
}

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
  return SocketAddr::parse(*text);
}

bool flag_value(const CLI::App* sub, std::string_view name) {
  return sub->get_option("--" + std::string(name))->count() > 0;
}

std::string help_text(const CLI::App* app) { return app->get_formatter()->make_help(app, "", CLI::AppFormatMode::Normal); }

// `help [COMMAND]...` under `parent`: the help of the named subcommand.
std::variant<Cli, CliExit> help_for(const CLI::App* parent, const std::vector<std::string>& names) {
  const CLI::App* target = parent;
  for (const std::string& name : names) {
    const CLI::App* next = nullptr;
    for (const CLI::App* s : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (s->get_name() == name) next = s;
    }
    if (next == nullptr) return usage_error(target, "unrecognized subcommand '" + name + "'");
    target = next;
  }
  return CliExit{0, help_text(target), ""};
}

// CLI11 takes any next argument as an option's value and lets flags take
// "=value"; the command line wants neither. Checks the daemon's and tui's
// options on the raw arguments before CLI11 sees them.
std::optional<CliExit> precheck(const CommandTree& t, const std::vector<std::string>& args) {
  const CLI::App* sub = nullptr;
  std::span<const OptSpec> specs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (sub == nullptr) {
      if (a == "daemon") {
        sub = t.daemon;
        specs = kDaemonOptions;
      } else if (a == "tui") {
        sub = t.tui;
        specs = kTuiOptions;
      } else if (a.empty() || a[0] != '-') {
        return std::nullopt;
      }
      continue;
    }
    if (a == "--") {
      if (i + 1 < args.size()) return usage_error(sub, "unexpected argument '" + args[i + 1] + "' found");
      return std::nullopt;
    }
    if (!a.starts_with("--")) continue;
    const auto eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const auto option = std::find_if(specs.begin(), specs.end(), [&](const OptSpec& o) { return o.name == name; });
    if (option == specs.end()) continue;  // CLI11 reports it
    const CLI::Option* opt = sub->get_option("--" + name);
    if (option->kind == Kind::Flag) {
      if (eq != std::string::npos) {
        return usage_error(sub, "unexpected value '" + a.substr(eq + 1) + "' for '--" + name +
                                    "' found; no more were expected");
      }
      continue;
    }
    if (eq != std::string::npos || i + 1 >= args.size()) continue;
    const std::string& value = args[i + 1];
    if (value.size() > 1 && value[0] == '-') {
      if (value.starts_with("--")) {
        return usage_error(sub, "a value is required for " + quoted_option(opt) + " but none was supplied");
      }
      return usage_error(sub, "unexpected argument '" + value + "' found");
    }
    ++i;  // the value
  }
  return std::nullopt;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  const std::string prog =
      args.empty() ? std::string("moxel") : std::filesystem::path(args.front()).filename().string();
  CommandTree t = build_tree(prog);
  if (auto err = precheck(t, args)) return *err;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // CLI11 reads "--name=" as a missing value; it is an empty one.
    const std::string& a = args[i];
    if (a.starts_with("--") && a.size() > 3 && a.back() == '=' && a.find('=') == a.size() - 1) {
      rest.push_back(a.substr(0, a.size() - 1));
      rest.emplace_back();
    } else {
      rest.push_back(a);
    }
  }
  std::reverse(rest.begin(), rest.end());  // CLI11 takes its arguments back to front
  try {
    t.app->parse(rest);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, help_text(selected(t.app.get())), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, help_text(selected(t.app.get())), ""};
  } catch (const CLI::CallForVersion&) {
    return CliExit{0, "moxel " + std::string(kVersion) + "\n", ""};
  } catch (const CLI::RequiredError& e) {
    // login needs its sub-subcommand: without one its help goes to stderr.
    const CLI::App* sub = selected(t.app.get());
    if (sub == t.login) {
      const auto extras = sub->remaining();
      if (!extras.empty() && !extras.front().starts_with("-")) {
        return usage_error(sub, "unrecognized subcommand '" + extras.front() + "'");
      }
      if (!extras.empty()) return usage_error(sub, "unexpected argument '" + extras.front() + "' found");
      return CliExit{2, "", help_text(sub)};
    }
    return usage_error(sub, e.what());
  } catch (const CLI::ArgumentMismatch& e) {
    const CLI::App* sub = selected(t.app.get());
    const std::string message = e.what();
    const auto colon = message.find(':');
    const CLI::Option* opt = nullptr;
    if (colon != std::string::npos) {
      try {
        opt = sub->get_option(message.substr(0, colon));
      } catch (const CLI::OptionNotFound&) {
      }
    }
    if (opt != nullptr) return usage_error(sub, "a value is required for " + quoted_option(opt) + " but none was supplied");
    return usage_error(sub, message);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return usage_error(selected(t.app.get()), message);
  }

  const CLI::App* sub = selected(t.app.get());
  if (sub == t.help || sub == t.login_help) {
    const auto names = sub->get_option("COMMAND")->results();
    const auto extras = sub->remaining();
    std::vector<std::string> all = names;
    all.insert(all.end(), extras.begin(), extras.end());
    return help_for(sub->get_parent(), all);
  }

  // Anything left over is an argument nobody took.
  const auto extras = sub->remaining();
  if (!extras.empty()) {
    const std::string& first = extras.front();
    const bool positional = first.empty() || first[0] != '-';
    if (positional && !sub->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      return usage_error(sub, "unrecognized subcommand '" + first + "'");
    }
    return usage_error(sub, "unexpected argument '" + first + "' found");
  }

  Cli cli;
  if (sub == t.app.get()) return cli;
  if (sub == t.version) {
    cli.command = VersionArgs{};
  } else if (sub == t.daemon) {
    if (auto err = check_options(sub, kDaemonOptions)) return *err;
    DaemonArgs d;
    d.workspace = path_value(sub, "workspace");
    d.session = text_value(sub, "session");
    if (auto http = addr_value(sub, "http")) d.http = *http;
    d.python = path_value(sub, "python");
    d.model = text_value(sub, "model");
    d.provider = text_value(sub, "provider");
    d.base_url = text_value(sub, "base-url");
    d.autonomy = text_value(sub, "autonomy");
    d.debug = flag_value(sub, "debug");
    cli.command = std::move(d);
  } else if (sub == t.tui) {
    if (auto err = check_options(sub, kTuiOptions)) return *err;
    TuiCliArgs a;
    a.workspace = path_value(sub, "workspace");
    a.addr = addr_value(sub, "addr");
    a.no_color = flag_value(sub, "no-color");
    a.no_spawn = flag_value(sub, "no-spawn");
    a.session = text_value(sub, "session");
    a.python = path_value(sub, "python");
    a.http = addr_value(sub, "http");
    a.model = text_value(sub, "model");
    a.provider = text_value(sub, "provider");
    a.base_url = text_value(sub, "base-url");
    a.autonomy = text_value(sub, "autonomy");
    a.debug = flag_value(sub, "debug");
    cli.command = std::move(a);
  } else if (sub == t.chatgpt) {
    cli.command = LoginArgs{LoginArgs::Command::Chatgpt};
  }
  return cli;
}

namespace {

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int report(const Error& error) {
  write_all(stderr, "Error: " + format_error_report(error) + "\n");
  return 1;
}

}  // namespace

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->status;
  }
  Cli cli = std::get<Cli>(std::move(parsed));
  Result<void> result;
  if (!cli.command || std::holds_alternative<VersionArgs>(*cli.command)) {
    log::init_logging("info");
    write_all(stdout, "moxel " + std::string(kVersion) + "\n");
    return 0;
  }
  if (auto* d = std::get_if<DaemonArgs>(&*cli.command)) {
    result = run_daemon_startup(*d);
  } else if (auto* t = std::get_if<TuiCliArgs>(&*cli.command)) {
    result = run_tui_startup(*t);
  } else if (auto* l = std::get_if<LoginArgs>(&*cli.command)) {
    result = run_login_startup(*l);
  }
  if (!result) return report(result.error());
  return 0;
}

}  // namespace moxel
