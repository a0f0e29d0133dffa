// The command line's dispatch: the parse into typed records, with the
// checks CLI11 does not make, and the hand-over to the chosen command.

#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "cli_parts.h"
#include "startup.h"
#include "util/error.h"
#include "util/log.h"
#include "util/utf8.h"

namespace moxel {

using namespace cli;

namespace {

// The deepest subcommand that the parse reached.
const CLI::App* selected(const CLI::App* app) {
  // Follows the first parsed subcommand at each level. The no-argument get_subcommands lists only
  // what the parse reached, and the tree allows at most one subcommand per level.
  for (;;) {
    const auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Checks the values of one subcommand's options: repeats, empty paths and
// socket addresses. Returns the error, if any.
std::optional<CliExit> check_options(const CLI::App* sub, std::span<const OptSpec> specs) {
  for (const OptSpec& option : specs) {
    const CLI::Option* opt = sub->get_option("--" + std::string(option.name));
    // Options are registered with the TakeAll policy, so a repeat shows up as a count above one
    // instead of being merged.
    if (opt->count() > 1) return usage_error(sub, "the argument " + quoted_option(opt) + " cannot be used multiple times");
    // A flag carries no value to check, and an absent option has none either.
    if (opt->count() == 0 || option.kind == Kind::Flag) continue;
    const std::string& value = opt->results().front();
    if (option.kind == Kind::Text && !utf8::is_valid(value)) {
      return usage_error(sub, "invalid UTF-8 was detected in the value of " + quoted_option(opt));
    }
    // An empty value comes from "--workspace=" or an empty quoted argument, since parse_cli turns
    // "--name=" into the name followed by an empty argument.
    if (option.kind == Kind::Path && value.empty()) {
      return usage_error(sub, "a value is required for " + quoted_option(opt) + " but none was supplied");
    }
    // addr_value parses the same text again later, so after this check its result holds an
    // address.
    if (option.kind == Kind::Addr && !SocketAddr::parse(value)) {
      return usage_error(sub, "invalid value '" + value + "' for " + quoted_option(opt) +
                                  ": invalid socket address syntax");
    }
  }
  return std::nullopt;
}

// CLI11 takes any next argument as an option's value and lets flags take
// "=value"; the command line wants neither. Checks the daemon's and tui's
// options on the raw arguments before CLI11 sees them.
std::optional<CliExit> precheck(const CommandTree& t, const std::vector<std::string>& args) {
  // The subcommand is unknown until its name appears. Leading dashed arguments such as --help are
  // skipped, and any other word ends the check and leaves the rest to CLI11.
  const CLI::App* sub = nullptr;
  std::span<const OptSpec> specs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (sub == nullptr) {
      if (a == "daemon") {
        sub = t.daemon;
        specs = daemon_options();
      } else if (a == "tui") {
        sub = t.tui;
        specs = tui_options();
      } else if (a.empty() || a[0] != '-') {
        return std::nullopt;
      }
      continue;
    }
    // Neither subcommand takes positionals, so any argument after "--" is reported at once.
    if (a == "--") {
      if (i + 1 < args.size()) return usage_error(sub, "unexpected argument '" + args[i + 1] + "' found");
      return std::nullopt;
    }
    // Short options and stray words are left to CLI11.
    if (!a.starts_with("--")) continue;
    const auto eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const auto option = std::find_if(specs.begin(), specs.end(), [&](const OptSpec& o) { return o.name == name; });
    if (option == specs.end()) continue;  // CLI11 reports it
    const CLI::Option* opt = sub->get_option("--" + name);
    // A flag written as "--debug=yes" would otherwise be accepted by CLI11 with "yes" as its
    // value.
    if (option->kind == Kind::Flag) {
      if (eq != std::string::npos) {
        return usage_error(sub, "unexpected value '" + a.substr(eq + 1) + "' for '--" + name +
                                    "' found; no more were expected");
      }
      continue;
    }
    // An inline "=value" needs no look-ahead. A valued option given as the last argument is left
    // to CLI11.
    if (eq != std::string::npos || i + 1 >= args.size()) continue;
    const std::string& value = args[i + 1];
    // CLI11 would take a dashed next argument as the value. "--model --debug" is reported as a
    // missing value, and "--model -x" as an unexpected argument; a lone "-" passes as a value.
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
  // Help and usage lines name the program as invoked, reduced to its file name: "/usr/bin/moxel"
  // gives "moxel".
  const std::string prog =
      args.empty() ? std::string("moxel") : std::filesystem::path(args.front()).filename().string();
  CommandTree t = build_tree(prog);
  // Runs on the raw arguments, before the rewrite below, so a flag written with "=" still shows
  // its "=" to this check.
  if (auto err = precheck(t, args)) return *err;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // CLI11 reads "--name=" as a missing value; it is an empty one.
    const std::string& a = args[i];
    // Only a single "=" at the very end, after a name of at least one character, is rewritten:
    // "--http=" becomes "--http" and "". "--a=b=" and "--=" pass through as typed.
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
    // Help is printed for the deepest subcommand reached, so "moxel daemon --help" shows the
    // daemon's help, with status 0 on stdout.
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
      // "moxel login foo" names foo as an unknown subcommand, a dashed leftover is an unexpected
      // argument, and login alone prints its help to stderr with status 2.
      if (!extras.empty() && !extras.front().starts_with("-")) {
        return usage_error(sub, "unrecognized subcommand '" + extras.front() + "'");
      }
      if (!extras.empty()) return usage_error(sub, "unexpected argument '" + extras.front() + "' found");
      return CliExit{2, "", help_text(sub)};
    }
    return usage_error(sub, e.what());
  } catch (const CLI::ArgumentMismatch& e) {
    // When the text before the first colon of CLI11's message names an option of this subcommand,
    // the error is reworded the way precheck words a missing value.
    const CLI::App* sub = selected(t.app.get());
    const std::string message = e.what();
    const auto colon = message.find(':');
    const CLI::Option* opt = nullptr;
    if (colon != std::string::npos) {
      try {
        // get_option throws for a name it does not know; CLI11's message is then passed on
        // unchanged.
        opt = sub->get_option(message.substr(0, colon));
      } catch (const CLI::OptionNotFound&) {
      }
    }
    if (opt != nullptr) return usage_error(sub, "a value is required for " + quoted_option(opt) + " but none was supplied");
    return usage_error(sub, message);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    // Lowers the first letter so this line reads like the other "error:" lines.
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return usage_error(selected(t.app.get()), message);
  }

  const CLI::App* sub = selected(t.app.get());
  // For "moxel help daemon" or "moxel login help chatgpt", the names taken by COMMAND and any
  // leftovers are looked up from the help command's parent, so help under login searches login's
  // subcommands.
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
    // A leftover word counts as an unrecognized subcommand only where the command has subcommands
    // to choose from. Otherwise, and for dashed leftovers, it is an unexpected argument.
    const bool positional = first.empty() || first[0] != '-';
    if (positional && !sub->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      return usage_error(sub, "unrecognized subcommand '" + first + "'");
    }
    return usage_error(sub, "unexpected argument '" + first + "' found");
  }

  Cli cli;
  // No subcommand yields a Cli without a command, which run_main treats like version.
  if (sub == t.app.get()) return cli;
  if (sub == t.version) {
    cli.command = VersionArgs{};
  } else if (sub == t.daemon) {
    // Repeats, empty paths, bad UTF-8 and bad addresses are checked only here, once CLI11 has
    // collected the values.
    if (auto err = check_options(sub, daemon_options())) return *err;
    DaemonArgs d;
    d.workspace = path_value(sub, "workspace");
    d.session = text_value(sub, "session");
    // Records that the address came from the command line rather than from the default in
    // DaemonArgs.
    if (auto http = addr_value(sub, "http")) {
      d.http = *http;
      d.http_given = true;
    }
    d.python = path_value(sub, "python");
    d.model = text_value(sub, "model");
    d.provider = text_value(sub, "provider");
    d.base_url = text_value(sub, "base-url");
    d.autonomy = text_value(sub, "autonomy");
    d.debug = flag_value(sub, "debug");
    cli.command = std::move(d);
  } else if (sub == t.tui) {
    if (auto err = check_options(sub, tui_options())) return *err;
    TuiCliArgs a;
    a.workspace = path_value(sub, "workspace");
    // Unlike the daemon's http, the tui's addresses have no default and stay unset when absent.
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

// Flushes after each write so the text is out before the next stream is written or the process
// returns.
void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A failed startup always gives status 1; usage errors give 2 through CliExit instead.
int report(const Error& error) {
  write_all(stderr, "Error: " + format_error_report(error) + "\n");
  return 1;
}

}  // namespace

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    // Both streams are written even when empty; writing zero bytes writes nothing.
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->status;
  }
  Cli cli = std::get<Cli>(std::move(parsed));
  Result<void> result;
  // Without a subcommand the version is printed just as "moxel version" prints it, after logging
  // is set up at the info level.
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
  // Only a failed startup is reported; a successful one returns 0.
  if (!result) return report(result.error());
  return 0;
}

}  // namespace moxel
