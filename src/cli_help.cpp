// The help formatter: help laid out with fixed bytes (about, usage,
// commands, options with aligned help texts, the after-help text), and the
// usage errors that end with the command's usage line.

#include "cli_parts.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace moxel::cli {

namespace {

constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";

// "moxel daemon": the program name and the subcommand names down to `app`.
std::string command_path(const CLI::App* app) {
  // Walks up to the root, prepending each ancestor's name; the root's name is the prog handed to
  // build_tree.
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

bool is_help_option(const CLI::Option* opt) { return opt->check_lname("help"); }
bool is_version_option(const CLI::Option* opt) { return opt->check_lname("version"); }

// "--workspace <WORKSPACE>", or "--debug" for a flag.
std::string option_text(const CLI::Option* opt) {
  // Uses the first long name only. The value name comes from type_name, which add_options sets
  // only for options that take a value, so flags get no placeholder.
  std::string text = "--" + opt->get_lnames().front();
  if (!opt->get_type_name().empty()) text += " <" + opt->get_type_name() + ">";
  return text;
}

std::vector<const CLI::App*> visible_subcommands(const CLI::App* app) {
  // The accept-all filter returns every subcommand, not only the parsed ones that the no-argument
  // call gives.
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
    // Positionals, such as the help command's COMMAND, are not listed among the options.
    if (!opt->nonpositional()) continue;
    if (is_help_option(opt)) {
      help = opt;
    } else if (is_version_option(opt)) {
      version = opt;
    } else {
      out.push_back(opt);
    }
  }
  // Help and version go last, whatever their registration order.
  if (help != nullptr) out.push_back(help);
  if (version != nullptr) out.push_back(version);
  return out;
}

// Usage line of a command: its path and what may follow it.
std::string usage_line(const CLI::App* app) {
  std::string line = "Usage: " + command_path(app);
  // A help subcommand's usage shows only its repeatable COMMAND argument.
  if (app->get_name() == "help" && app->get_parent() != nullptr) return line + " [COMMAND]...";
  const auto options = listed_options(app);
  // Help and version alone do not earn the [OPTIONS] placeholder.
  const bool has_options = std::any_of(options.begin(), options.end(), [](const CLI::Option* o) {
    return !is_help_option(o) && !is_version_option(o);
  });
  if (has_options) line += " [OPTIONS]";
  // "<COMMAND>" where a subcommand is required, as under login; "[COMMAND]" at the top, where it
  // is optional.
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
      // The width starts at 2, and each description starts two blanks past the longest name: with
      // "version" longest, "tui" gets six blanks.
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
      // Help texts align two blanks past the longest option text. A line without a short name gets
      // four blanks in place of "-h, " so that long names stay in one column.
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
        // Only options given a default string in add_options show one; the daemon's http is the
        // only such option.
        if (!o->get_default_str().empty()) line += " [default: " + o->get_default_str() + "]";
        out += line + "\n";
      }
    }

    // Only the top-level help carries the after-help text.
    if (app->get_parent() == nullptr && !app->get_footer().empty()) out += "\n" + app->get_footer() + "\n";
    return out;
  }
};

}  // namespace

std::shared_ptr<CLI::FormatterBase> make_help_formatter() { return std::make_shared<HelpFormatter>(); }

CliExit usage_error(const CLI::App* app, const std::string& message) {
  // Status 2, with everything on stderr: the message, a blank line, the usage line, another blank
  // line, and the hint to try --help.
  return CliExit{2, "", "error: " + message + "\n\n" + usage_line(app) + "\n\n" + std::string(kMoreInfo)};
}

std::string quoted_option(const CLI::Option* opt) { return "'" + option_text(opt) + "'"; }

// build_tree installs HelpFormatter on the root before adding subcommands, and CLI11 copies the
// parent's formatter into each new subcommand.
std::string help_text(const CLI::App* app) { return app->get_formatter()->make_help(app, "", CLI::AppFormatMode::Normal); }

std::variant<Cli, CliExit> help_for(const CLI::App* parent, const std::vector<std::string>& names) {
  const CLI::App* target = parent;
  // Walks down one level per name: "moxel help login chatgpt" reaches chatgpt. The first unknown
  // name gives a usage error for the level where the lookup failed.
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

}  // namespace moxel::cli
