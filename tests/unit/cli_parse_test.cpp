/*
 * Tests parse_cli, which returns either a parsed Cli, whose command is empty when no subcommand is
 * given, or a CliExit holding an exit status and the stdout and stderr text. The helpers put a
 * full program path in front of the arguments. The tests cover daemon defaults and values, the tui
 * options, the fixed shape of usage errors, and version and help output.
 */
#include <gtest/gtest.h>

#include "cli.h"

namespace moxel {
namespace {

// The full path as argv[0] lets the usage-line test check that only the base name is shown.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/moxel");
  return parse_cli(args);
}

// On a parsed Cli it records a failure and returns an empty CliExit, so the caller's checks fail
// instead of throwing.
CliExit exit_of(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<CliExit>(r));
  return std::holds_alternative<CliExit>(r) ? std::get<CliExit>(r) : CliExit{};
}

// If parsing ended in a CliExit, the message is logged first and std::get then throws.
DaemonArgs daemon_of(std::vector<std::string> args) {
  args.insert(args.begin(), "daemon");
  auto r = parse(std::move(args));
  if (auto* e = std::get_if<CliExit>(&r)) ADD_FAILURE() << e->err;
  return std::get<DaemonArgs>(*std::get<Cli>(r).command);
}

TEST(CliParse, NoSubcommandYieldsNone) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_FALSE(std::get<Cli>(r).command.has_value());
}

TEST(CliParse, DaemonDefaultsAndValues) {
  auto d = daemon_of({});
  EXPECT_EQ(d.http.to_string(), "127.0.0.1:8765");
  EXPECT_FALSE(d.workspace || d.session || d.python || d.model || d.provider || d.base_url || d.autonomy);
  EXPECT_FALSE(d.debug);
  EXPECT_FALSE(d.http_given);
  // The default address given by hand is given: it may not move.
  EXPECT_TRUE(daemon_of({"--http", "127.0.0.1:8765"}).http_given);

  // Both --opt value and --opt=value forms are read. An empty value parses for --session and
  // --autonomy, while an empty --workspace is a usage error.
  d = daemon_of({"--workspace", "ws", "--session=", "--http", "[::1]:9000", "--python=/p", "--model", "m",
                 "--provider", "openai", "--base-url", "u", "--autonomy", "", "--debug"});
  EXPECT_EQ(d.workspace, std::filesystem::path("ws"));
  EXPECT_EQ(d.session, "");  // empty text parses; the start-up refuses it
  EXPECT_EQ(d.http.to_string(), "[::1]:9000");
  EXPECT_TRUE(d.http_given);
  EXPECT_EQ(d.python, std::filesystem::path("/p"));
  EXPECT_EQ(d.model, "m");
  EXPECT_EQ(d.provider, "openai");
  EXPECT_EQ(d.base_url, "u");
  EXPECT_EQ(d.autonomy, "");
  EXPECT_TRUE(d.debug);
  // With the = form, or as the value after --session, text starting with a dash is taken as a
  // value.
  EXPECT_EQ(daemon_of({"--model=-x", "--session", "-"}).model, "-x");
  // Path values may hold bytes that are not UTF-8.
  EXPECT_EQ(daemon_of({"--workspace", "w\xff"}).workspace, std::filesystem::path("w\xff"));
}

// Unlike daemon, tui leaves http unset when it is not given.
TEST(CliParse, TuiHttpHasNoDefault) {
  auto r = parse({"tui", "--no-color", "--addr", "127.0.0.1:1"});
  auto& t = std::get<TuiCliArgs>(*std::get<Cli>(r).command);
  EXPECT_FALSE(t.http.has_value());
  EXPECT_TRUE(t.no_color);
  EXPECT_FALSE(t.no_spawn);
  EXPECT_EQ(t.addr->to_string(), "127.0.0.1:1");
}

// Every usage error exits with status 2 and writes nothing to stdout; stderr starts with error:,
// holds the usage line and ends with the help hint. A flag given twice is refused, an option
// directly followed by another flag counts as missing its value, and text after -- is an
// unexpected argument.
TEST(CliParse, UsageErrorsExitTwoOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string_view needle;
  };
  const Case cases[] = {
      {{"daemon", "--http", "localhost:8765"}, "invalid socket address syntax"},
      {{"daemon", "--workspace", ""}, "--workspace <WORKSPACE>"},
      {{"daemon", "--workspace"}, "--workspace <WORKSPACE>"},
      {{"daemon", "--debug", "--debug"}, "cannot be used multiple times"},
      {{"daemon", "--model", "a", "--model=b"}, "cannot be used multiple times"},
      {{"daemon", "-V"}, "'-V'"},
      {{"frobnicate"}, "'frobnicate'"},
      {{"tui", "--http", "1.2.3.4"}, "invalid socket address syntax"},
      {{"login", "nope"}, "'nope'"},
      {{"daemon", "--workspace", "--debug"}, "'--workspace <WORKSPACE>'"},
      {{"daemon", "--debug=true"}, "unexpected value 'true'"},
      {{"daemon", "--", "x"}, "'x'"},
      {{"tui", "--model", "-x"}, "'-x'"},
      {{"daemon", "--model", "caf\xe9"}, "invalid UTF-8"},  // text values must be UTF-8; paths need not be
  };
  for (const auto& c : cases) {
    const CliExit e = exit_of(c.args);
    EXPECT_EQ(e.status, 2) << c.args.front();
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find(c.needle), std::string::npos) << e.err;
    EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
    EXPECT_TRUE(e.err.ends_with("\n\nFor more information, try '--help'.\n")) << e.err;
    EXPECT_NE(e.err.find("\nUsage: moxel"), std::string::npos) << e.err;
  }
}

// The help subcommand prints the same text as --help. Plain login with no subcommand prints its
// help to stderr instead, with status 2.
TEST(CliParse, VersionFlagAndHelp) {
  EXPECT_EQ(exit_of({"-V"}).out, "moxel 0.0.1\n");
  EXPECT_EQ(exit_of({"--version"}).status, 0);
  const CliExit chatgpt = exit_of({"login", "chatgpt", "--help"});
  EXPECT_EQ(chatgpt.status, 0);
  EXPECT_TRUE(chatgpt.out.starts_with("OAuth against your ChatGPT/Codex subscription."));
  EXPECT_EQ(exit_of({"help", "daemon"}).out, exit_of({"daemon", "--help"}).out);
  EXPECT_EQ(exit_of({"help", "login", "chatgpt"}).out, chatgpt.out);
  const CliExit login = exit_of({"login"});
  EXPECT_EQ(login.status, 2);
  EXPECT_EQ(login.out, "");
  EXPECT_EQ(login.err, exit_of({"login", "--help"}).out);
}

TEST(CliParse, UsageLineUsesProgramBaseName) {
  EXPECT_NE(exit_of({"daemon", "-h"}).out.find("\nUsage: moxel daemon [OPTIONS]\n"), std::string::npos);
  EXPECT_NE(exit_of({"login", "-h"}).out.find("\nUsage: moxel login <COMMAND>\n"), std::string::npos);
}

}  // namespace
}  // namespace moxel
