/*
 * Tests the render module, which turns journal entries and file-tool replies into XML-like text.
 * The escape tests compare attribute and text escaping against a byte-by-byte reference. The
 * elision tests pin how elide_middle keeps the first and last 20 lines of long output and puts a
 * marker counting the cut lines and bytes in place of the rest. A table of cases gives the exact
 * rendered string for each entry kind and checks that no kind of the variant is missing. The reply
 * tests cover render_read, render_glob and render_grep, and the helpers rendered and
 * numbered_lines build the inputs and outputs these tests share.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "files/glob.h"
#include "files/grep.h"
#include "files/read.h"
#include "agent/render/render.h"

namespace moxel::fs {
namespace {

using render::elide_middle;
using render::write_entry;

// Wraps a kind in an Entry with the fixed id "E1", so expected strings can hard-code id="E1". The
// timestamp never appears in any expected output. Kinds that carry their own id, such as cells and
// scripts, show that id instead.
std::string rendered(EntryKind k) {
  std::string out;
  write_entry(out, Entry{"E1", "2026-01-01T00:00:00Z", std::move(k)});
  return out;
}

// `n` lines "0\n", "1\n", ... (the last without its line feed when asked).
std::string numbered_lines(int from, int to, bool final_lf = true) {
  std::string s;
  // For example, numbered_lines(0, 3) gives "0\n1\n2\n".
  for (int i = from; i < to; ++i) s += std::to_string(i) + "\n";
  // The empty check keeps pop_back off an empty string when from >= to. With final_lf false,
  // "0\n1\n2\n" becomes "0\n1\n2".
  if (!final_lf && !s.empty()) s.pop_back();
  return s;
}

// The attribute form escapes the double quote and the text form keeps it. Neither form touches the
// single quote.
TEST(FsRenderEscape, AttributeAndTextDifferOnlyInTheQuote) {
  EXPECT_EQ(render::xml_escape_attr("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(render::xml_escape_text("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  // Not idempotent: an entity is escaped again.
  EXPECT_EQ(render::xml_escape_text("&amp;"), "&amp;amp;");
  // UTF-8 bytes above 0x7F pass through unchanged.
  EXPECT_EQ(render::xml_escape_attr("caf\xC3\xA9"), "caf\xC3\xA9");
}

// Long texts take a word-at-a-time path: specials at every offset within a
// word, next to non-ASCII bytes, must still be found.
TEST(FsRenderEscape, LongTextsMatchTheByteByByteRule) {
  // The reference rule: the four specials are replaced one byte at a time, with the quote replaced
  // only when quote is true.
  const auto naive = [](std::string_view s, bool quote) {
    std::string out;
    for (char c : s) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else if (c == '"' && quote)
        out += "&quot;";
      else
        out += c;
    }
    return out;
  };
  const std::string specials = "&<>\"";
  // Offsets 0..23 put the special early in the string, with a two-byte UTF-8 sequence nine bytes
  // later. At offset 23 that sequence sits at 32 and 33, so it never overwrites the second special
  // at index 39, which checks the tail.
  for (std::size_t at = 0; at < 24; ++at) {
    for (char special : specials) {
      std::string s(40, 'x');
      s[at] = special;
      s[at + 9] = '\xC3';
      s[at + 10] = '\xA9';
      s[39] = special;
      // Streaming at and special names the placement that failed.
      EXPECT_EQ(render::xml_escape_attr(s), naive(s, true)) << at << special;
      EXPECT_EQ(render::xml_escape_text(s), naive(s, false)) << at << special;
    }
  }
  // A long run with no specials must come back byte for byte.
  const std::string plain(1000, 'a');
  EXPECT_EQ(render::xml_escape_attr(plain), plain);
}

// Forty lines is the most that stays whole. Empty input and a single unterminated line also come
// back unchanged.
TEST(FsRenderElide, FortyLinesStayWhole) {
  const std::string forty = numbered_lines(0, 40);
  EXPECT_EQ(elide_middle(forty), forty);
  EXPECT_EQ(elide_middle(""), "");
  EXPECT_EQ(elide_middle("no line feed"), "no line feed");
  // 40 pieces, the last without a line feed.
  EXPECT_EQ(elide_middle(numbered_lines(0, 40, false)), numbered_lines(0, 40, false));
}

TEST(FsRenderElide, FortyOneOneCharLinesLoseTheMiddleOne) {
  std::string s;
  for (int i = 0; i < 41; ++i) s += std::string(1, static_cast<char>('A' + i)) + "\n";
  std::string want;
  for (int i = 0; i < 20; ++i) want += std::string(1, static_cast<char>('A' + i)) + "\n";
  // The marker is framed by U+2026 ellipses and ends with its own line feed.
  want += "[\u2026 1 lines / 2 bytes elided \u2026]\n";
  for (int i = 21; i < 41; ++i) want += std::string(1, static_cast<char>('A' + i)) + "\n";
  EXPECT_EQ(elide_middle(s), want);
}

// The cut line "20\n" is 3 bytes. The kept tail still ends in "40" with no line feed, so elision
// adds none.
TEST(FsRenderElide, LastLineWithoutLineFeedKeepsItsForm) {
  const std::string s = numbered_lines(0, 41, false);
  const std::string want =
      numbered_lines(0, 20) + "[\u2026 1 lines / 3 bytes elided \u2026]\n" + numbered_lines(21, 41, false);
  EXPECT_EQ(elide_middle(s), want);
}

TEST(FsRenderElide, CountsLinesAndBytesOfTheCutPart) {
  // 100 lines: 60 cut, lines 20..79; "20\n".."79\n" are 3 bytes each.
  const std::string want =
      numbered_lines(0, 20) + "[\u2026 60 lines / 180 bytes elided \u2026]\n" + numbered_lines(80, 100);
  EXPECT_EQ(elide_middle(numbered_lines(0, 100)), want);
  // Empty lines count as lines.
  const std::string blank(45, '\n');
  // Forty-five line feeds give 20 kept, 5 cut and 20 kept. Each cut empty line counts as one line
  // and one byte.
  EXPECT_EQ(elide_middle(blank),
            std::string(20, '\n') + "[\u2026 5 lines / 5 bytes elided \u2026]\n" + std::string(20, '\n'));
}

// One table row: the name goes to SCOPED_TRACE, the kind is rendered, and want is the exact
// expected text.
struct Case {
  const char* name;
  EntryKind kind;
  std::string want;
};

// Fills every optional field so that cell_exec_full shows each child element. In the expected
// output, the envelope's status Error renders as status="error".
CellEnvelope full_envelope() {
  CellEnvelope env;
  env.status = CellStatus::Error;
  env.stdout_text = "out\n";
  env.stderr_text = "err<";
  env.duration_ms = 12;
  // Of these values, 99 does not appear in the expected output. The text "4&2" becomes the result
  // body and the others become attributes.
  env.result = ResultValue{"int", "T", "4&2", true, 99, "h1"};
  // The "kind" member becomes the introspection attribute and is left out of the JSON body. The
  // remaining keys are written sorted: {"a":[1],"rows":3}.
  env.introspection = nlohmann::json{{"kind", "frame"}, {"rows", 3}, {"a", {1}}};
  // The display's "AAAA" value is not written. Only mime, bytes, width, height and truncated
  // appear as attributes. The second display's empty optionals and false flag leave only mime.
  env.displays = {Display{"image/png", "AAAA", 10, 3, 4, true},
                  Display{"image/svg+xml", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}};
  return env;
}

std::vector<Case> cases() {
  using namespace kind;
  std::vector<Case> c;
  // Body text is framed by line feeds, so the input's trailing line feed produces a blank line
  // before the close tag. Quotes stay raw in text.
  c.push_back({"user_intent", UserIntent{"a & <b> \"q\"\n"},
               "<user_intent id=\"E1\">\na &amp; &lt;b&gt; \"q\"\n\n</user_intent>\n"});
  // Each step renders as a <step> with its kind. A FileAuthor with no body gives an empty element.
  // Tool-call JSON is dumped with sorted keys and then text-escaped.
  c.push_back({"plan_proposed",
               PlanProposed{{plan_step::Cell{"x<1"}, plan_step::FileAuthor{"a\"b", "r&"},
                             plan_step::FileAuthor{"p", std::nullopt},
                             plan_step::ToolCall{"t", nlohmann::json{{"b", 1}, {"a", "<x>"}}}, plan_step::Note{"n"}}},
               "<plan id=\"E1\" status=\"proposed\">\n"
               "  <step kind=\"cell\">x&lt;1</step>\n"
               "  <step kind=\"file_author\" path=\"a&quot;b\">r&amp;</step>\n"
               "  <step kind=\"file_author\" path=\"p\"></step>\n"
               "  <step kind=\"tool_call\" tool=\"t\">{\"a\":\"&lt;x&gt;\",\"b\":1}</step>\n"
               "  <step kind=\"note\">n</step>\n"
               "</plan>\n"});
  // A plan with no steps still gets separate open and close lines.
  c.push_back({"plan_proposed_empty", PlanProposed{}, "<plan id=\"E1\" status=\"proposed\">\n</plan>\n"});
  c.push_back({"plan_approved", PlanApproved{"P&1"}, "<plan_approved id=\"E1\" plan_id=\"P&amp;1\"/>\n"});
  c.push_back({"agent_text", AgentText{"hi"}, "<agent_text id=\"E1\">\nhi\n</agent_text>\n"});
  c.push_back({"agent_reasoning", AgentReasoning{"hm"}, "<agent_reasoning id=\"E1\">\nhm\n</agent_reasoning>\n"});
  // Cell elements use the cell's own id, not the entry id.
  c.push_back({"cell_started", CellStarted{"c1", "python", "print(1<2)"},
               "<cell id=\"c1\" language=\"python\" status=\"started\">\n  <code>print(1&lt;2)</code>\n</cell>\n"});
  // A default-constructed envelope renders status "ok" and no children beyond the code.
  c.push_back({"cell_exec_bare", CellExec{"c1", "python", "x", CellEnvelope{}},
               "<cell id=\"c1\" language=\"python\" status=\"ok\">\n  <code>x</code>\n</cell>\n"});
  c.push_back({"cell_exec_full", CellExec{"c1", "python", "x", full_envelope()},
               "<cell id=\"c1\" language=\"python\" status=\"error\" duration_ms=\"12\">\n"
               "  <code>x</code>\n"
               "  <stdout>out\n</stdout>\n"
               "  <stderr>err&lt;</stderr>\n"
               "  <result type=\"int\" title=\"T\" handle=\"h1\" truncated=\"true\">4&amp;2</result>\n"
               "  <introspection kind=\"frame\">{\"a\":[1],\"rows\":3}</introspection>\n"
               "  <display mime=\"image/png\" bytes=\"10\" width=\"3\" height=\"4\" truncated=\"true\"/>\n"
               "  <display mime=\"image/svg+xml\"/>\n"
               "</cell>\n"});
  {
    CellEnvelope env;
    env.status = CellStatus::Aborted;
    // A result with only a type gives an empty body and one attribute. A false truncated flag is
    // left out.
    env.result = ResultValue{"NoneType", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt};
    // Introspection that is not an object gets kind="unknown" and is dumped whole.
    env.introspection = nlohmann::json::array({1, "<"});
    c.push_back({"cell_exec_aborted", CellExec{"c\"2", "python", "", env},
                 "<cell id=\"c&quot;2\" language=\"python\" status=\"aborted\">\n"
                 "  <code></code>\n"
                 "  <result type=\"NoneType\"></result>\n"
                 "  <introspection kind=\"unknown\">[1,\"&lt;\"]</introspection>\n"
                 "</cell>\n"});
    // A numeric "kind" also yields "unknown", yet the key is still dropped from the body. The
    // result is reset so no result element appears.
    env.introspection = nlohmann::json{{"kind", 7}, {"v", 1}};
    env.result.reset();
    c.push_back({"cell_exec_kind_not_text", CellExec{"c", "python", "", env},
                 "<cell id=\"c\" language=\"python\" status=\"aborted\">\n"
                 "  <code></code>\n"
                 "  <introspection kind=\"unknown\">{\"v\":1}</introspection>\n"
                 "</cell>\n"});
  }
  c.push_back({"cell_aborted", CellAborted{"c1", "killed"},
               "<cell id=\"c1\" status=\"aborted\">\n  <reason>killed</reason>\n</cell>\n"});
  // script_started always writes args, even as args="". script_exec_bare below leaves args out
  // when it is empty.
  c.push_back({"script_started_no_args", ScriptStarted{"s1", "a.py", {}},
               "<script id=\"s1\" path=\"a.py\" args=\"\" status=\"started\"/>\n"});
  // Arguments are joined with single spaces and not quoted, so "b c" cannot be told apart from two
  // arguments.
  c.push_back({"script_started_args", ScriptStarted{"s1", "a.py", {"-n", "b c"}},
               "<script id=\"s1\" path=\"a.py\" args=\"-n b c\" status=\"started\"/>\n"});
  // An empty stream produces no element. A null exit code (see script_exec_bare) leaves exit_code
  // out.
  c.push_back({"script_exec_full", ScriptExec{"s1", "a.py", {"x"}, {ScriptStatus::TimedOut, -9, "o", "", 5}},
               "<script_exec id=\"s1\" path=\"a.py\" status=\"timed_out\" duration_ms=\"5\" args=\"x\" "
               "exit_code=\"-9\">\n  <stdout>o</stdout>\n</script_exec>\n"});
  c.push_back({"script_exec_bare", ScriptExec{"s1", "a.py", {}, {ScriptStatus::Ok, std::nullopt, "", "e", 0}},
               "<script_exec id=\"s1\" path=\"a.py\" status=\"ok\" duration_ms=\"0\">\n  <stderr>e</stderr>\n"
               "</script_exec>\n"});
  c.push_back({"script_aborted", ScriptAborted{"s1", "stop"},
               "<script id=\"s1\" status=\"aborted\">\n  <reason>stop</reason>\n</script>\n"});
  // The diff sits between line feeds inside <diff>, and an absent rationale is left out.
  c.push_back({"file_authored", FileAuthored{"f.py", "-a\n+b", "why"},
               "<file_authored id=\"E1\" path=\"f.py\">\n  <rationale>why</rationale>\n  <diff>\n-a\n+b\n  </diff>\n"
               "</file_authored>\n"});
  // An empty diff still gets its framing line feeds.
  c.push_back({"file_authored_empty_diff", FileAuthored{"f.py", "", std::nullopt},
               "<file_authored id=\"E1\" path=\"f.py\">\n  <diff>\n\n  </diff>\n</file_authored>\n"});
  // skill_loaded carries no id attribute.
  c.push_back({"skill_loaded", SkillLoaded{"pandas"}, "<skill_loaded name=\"pandas\"/>\n"});
  c.push_back({"approval", Approval{"cell", "*", ApprovalDecision::DenyAlways},
               "<approval id=\"E1\" permission=\"cell\" pattern=\"*\" decision=\"deny_always\"/>\n"});
  c.push_back({"doom_loop", DoomLoop{"glob", 5, "glob::*::empty"},
               "<doom_loop tool=\"glob\" repeats=\"5\" key=\"glob::*::empty\"/>\n"});
  // An empty key leaves the key attribute out.
  c.push_back({"doom_loop_no_key", DoomLoop{"glob", 4, ""}, "<doom_loop tool=\"glob\" repeats=\"4\"/>\n"});
  // Null arguments are written as the JSON text null.
  c.push_back({"tool_call_null", ToolCall{"t", nullptr, std::nullopt},
               "<tool_call id=\"E1\" tool=\"t\">\n  <args>null</args>\n</tool_call>\n"});
  c.push_back({"tool_call_result",
               ToolCall{"t", nlohmann::json{{"z", 1}, {"a", "<"}}, nlohmann::json{{"content", "x"}}},
               "<tool_call id=\"E1\" tool=\"t\">\n  <args>{\"a\":\"&lt;\",\"z\":1}</args>\n"
               "  <result>{\"content\":\"x\"}</result>\n</tool_call>\n"});
  // An absent source still writes source="".
  c.push_back({"error_no_source", Error{"boom", std::nullopt}, "<error id=\"E1\" source=\"\">\nboom\n</error>\n"});
  c.push_back({"error_source", Error{"x", "agent"}, "<error id=\"E1\" source=\"agent\">\nx\n</error>\n"});
  // Attribute order is fixed by the renderer, not by field order: duration_ms comes before the
  // token counts.
  c.push_back({"agent_turn_full", AgentTurn{"m", 1, 2, 7, "end_turn", 3, 4},
               "<agent_turn id=\"E1\" model=\"m\" duration_ms=\"7\" input_tokens=\"1\" output_tokens=\"2\" "
               "stop_reason=\"end_turn\" tool_calls=\"3\" tool_errors=\"4\"/>\n"});
  c.push_back({"agent_turn_bare",
               AgentTurn{"m", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt},
               "<agent_turn id=\"E1\" model=\"m\" duration_ms=\"0\"/>\n"});
  c.push_back({"permission_request", PermissionRequest{"r1", "cell_run", "cell", "to see"},
               "<permission_request id=\"E1\" request_id=\"r1\" tool=\"cell_run\" scope=\"cell\">\n"
               "  <rationale>to see</rationale>\n</permission_request>\n"});
  c.push_back({"permission_request_bare", PermissionRequest{"r1", "t", "s", std::nullopt},
               "<permission_request id=\"E1\" request_id=\"r1\" tool=\"t\" scope=\"s\">\n</permission_request>\n"});
  c.push_back({"permission_decision", PermissionDecision{"r1", "t", "s", PermissionChoice::AllowSession, "user"},
               "<permission_decision id=\"E1\" request_id=\"r1\" tool=\"t\" scope=\"s\" decision=\"allow_session\" "
               "actor=\"user\"/>\n"});
  c.push_back(
      {"autonomy_changed", AutonomyChanged{"L1", "L2"}, "<autonomy_changed id=\"E1\" from=\"L1\" to=\"L2\"/>\n"});
  // The range attributes appear here because both ends are set. file_read_half_range shows that a
  // single end is not enough.
  c.push_back(
      {"file_read_range", FileRead{"a<b>.txt", 3, 9, 100, 7, true},
       "<file_read id=\"E1\" path=\"a&lt;b&gt;.txt\" total_lines=\"100\" returned_lines=\"7\" range_start=\"3\" "
       "range_end=\"9\" truncated=\"true\"/>\n"});
  c.push_back({"file_read_half_range", FileRead{"a", 3, std::nullopt, 10, 10, false},
               "<file_read id=\"E1\" path=\"a\" total_lines=\"10\" returned_lines=\"10\"/>\n"});
  c.push_back({"glob", Glob{"**/*.py", 0, false}, "<glob id=\"E1\" pattern=\"**/*.py\" matches=\"0\"/>\n"});
  // The grep path attribute follows matches.
  c.push_back({"grep", Grep{"a\"b", "src", 2, true},
               "<grep id=\"E1\" pattern=\"a&quot;b\" matches=\"2\" path=\"src\" truncated=\"true\"/>\n"});
  // An absent rationale still leaves the open and close tags on separate lines.
  c.push_back(
      {"file_created", FileCreated{"a", 10, "s1", 2, std::nullopt},
       "<file_created id=\"E1\" path=\"a\" bytes=\"10\" lines_added=\"2\" snapshot=\"s1\">\n</file_created>\n"});
  c.push_back({"file_edited", FileEdited{"a", 10, 12, "s2", 3, 1, "fix"},
               "<file_edited id=\"E1\" path=\"a\" bytes_before=\"10\" bytes_after=\"12\" lines_added=\"3\" "
               "lines_removed=\"1\" snapshot=\"s2\">\n  <rationale>fix</rationale>\n</file_edited>\n"});
  c.push_back(
      {"file_deleted", FileDeleted{"a", 10, "s3", 4, std::nullopt},
       "<file_deleted id=\"E1\" path=\"a\" bytes=\"10\" lines_removed=\"4\" snapshot=\"s3\">\n</file_deleted>\n"});
  c.push_back({"file_moved", FileMoved{"a", "b", 5, "s4", "s5", "tidy"},
               "<file_moved id=\"E1\" from=\"a\" to=\"b\" bytes=\"5\" snapshot=\"s4\" dest_snapshot=\"s5\">\n"
               "  <rationale>tidy</rationale>\n</file_moved>\n"});
  // The second value is the step count and the third is the version, as the expected attributes
  // show.
  c.push_back({"plan_created", PlanCreated{"g<", 3, 2, true},
               "<plan_created id=\"E1\" version=\"2\" steps=\"3\" replaced=\"true\">\n  <goal>g&lt;</goal>\n"
               "</plan_created>\n"});
  c.push_back({"plan_created_fresh", PlanCreated{"g", 1, 1, false},
               "<plan_created id=\"E1\" version=\"1\" steps=\"1\">\n  <goal>g</goal>\n</plan_created>\n"});
  // Refs are joined with a bare comma. Commit files further down use ", ".
  c.push_back({"plan_updated_full", PlanUpdated{"s1", "planned", "done", "r", {"a", "b"}, "x"},
               "<plan_updated id=\"E1\" step=\"s1\" from=\"planned\" to=\"done\">\n  <result>r</result>\n"
               "  <refs>a,b</refs>\n  <reason>x</reason>\n</plan_updated>\n"});
  c.push_back({"plan_updated_bare", PlanUpdated{"s1", "planned", "approved", std::nullopt, {}, std::nullopt},
               "<plan_updated id=\"E1\" step=\"s1\" from=\"planned\" to=\"approved\">\n</plan_updated>\n"});
  c.push_back({"plan_finished", PlanFinished{"done"},
               "<plan_finished id=\"E1\">\n  <summary>done</summary>\n</plan_finished>\n"});
  // An absent source writes source="", as with error_no_source.
  c.push_back({"backlog_added", BacklogAdded{"b1", "i", std::nullopt},
               "<backlog_added id=\"E1\" item_id=\"b1\" source=\"\">\n  <item>i</item>\n</backlog_added>\n"});
  c.push_back({"backlog_dropped", BacklogDropped{"b1", "dup"},
               "<backlog_dropped id=\"E1\" item_id=\"b1\">\n  <reason>dup</reason>\n</backlog_dropped>\n"});
  c.push_back({"backlog_read", BacklogRead{2, 1}, "<backlog_read id=\"E1\" open=\"2\" dropped=\"1\"/>\n"});
  c.push_back({"git_commit_clean", GitCommit{CommitKind::Sync, "s1", commit_outcome::Clean{}},
               "<git_commit id=\"E1\" kind=\"sync\" step=\"s1\" outcome=\"clean\"/>\n"});
  // The sha attribute takes the second, short value of Committed. The first value does not appear.
  c.push_back(
      {"git_commit_committed",
       GitCommit{CommitKind::Step, "s1", commit_outcome::Committed{"abc1234ffff", "abc1234", "m", {"a.py", "b.py"}}},
       "<git_commit id=\"E1\" kind=\"step\" step=\"s1\" outcome=\"committed\" sha=\"abc1234\">\n"
       "  <message>m</message>\n  <files>a.py, b.py</files>\n</git_commit>\n"});
  // An empty file list leaves out the <files> element.
  c.push_back({"git_commit_no_files", GitCommit{CommitKind::Step, "s1", commit_outcome::Committed{"f", "s", "m", {}}},
               "<git_commit id=\"E1\" kind=\"step\" step=\"s1\" outcome=\"committed\" sha=\"s\">\n"
               "  <message>m</message>\n</git_commit>\n"});
  c.push_back({"git_commit_failed", GitCommitFailed{CommitKind::Sync, "s1", "hook", "exit 1"},
               "<git_commit_failed id=\"E1\" kind=\"sync\" step=\"s1\">\n  <reason>hook</reason>\n"
               "  <details>exit 1</details>\n</git_commit_failed>\n"});
  // Empty details leave out the <details> element.
  c.push_back(
      {"git_commit_failed_bare", GitCommitFailed{CommitKind::Step, "s1", "r", ""},
       "<git_commit_failed id=\"E1\" kind=\"step\" step=\"s1\">\n  <reason>r</reason>\n</git_commit_failed>\n"});
  c.push_back({"turn_budget_reset", TurnBudgetReset{64, 2},
               "<turn_budget_reset id=\"E1\" iterations_used=\"64\" resets_remaining=\"2\"/>\n"});
  c.push_back({"turn_budget_exhausted", TurnBudgetExhausted{256, 3},
               "<turn_budget_exhausted id=\"E1\" total_iterations=\"256\" resets_used=\"3\"/>\n"});
  return c;
}

TEST(FsRenderEntry, EveryKindRendersItsElement) {
  // Collects variant indices, so the count check below fails if any alternative has no row.
  std::set<std::size_t> kinds_seen;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    kinds_seen.insert(c.kind.index());
    EXPECT_EQ(rendered(c.kind), c.want);
  }
  EXPECT_EQ(kinds_seen.size(), kEntryKindCount);  // the table misses no kind
}

// write_entry appends to what the string holds and never clears it.
TEST(FsRenderEntry, AppendsToWhatIsThere) {
  std::string out = "before\n";
  write_entry(out, Entry{"X", "t", kind::AgentText{"a"}});
  write_entry(out, Entry{"Y", "t", kind::SkillLoaded{"s"}});
  EXPECT_EQ(out, "before\n<agent_text id=\"X\">\na\n</agent_text>\n<skill_loaded name=\"s\"/>\n");
}

TEST(FsRenderEntry, LongOutputIsCutBeforeEscaping) {
  std::string out;
  // Each "<\n" line is 2 raw bytes but 5 once escaped. The marker's "2 bytes" shows the cut
  // happens on the raw text.
  for (int i = 0; i < 41; ++i) out += "<\n";
  CellEnvelope env;
  env.stdout_text = out;
  env.stderr_text = numbered_lines(0, 41);
  std::string want_out;
  for (int i = 0; i < 20; ++i) want_out += "&lt;\n";
  want_out = want_out + "[\u2026 1 lines / 2 bytes elided \u2026]\n" + want_out;
  EXPECT_EQ(rendered(kind::CellExec{"c", "python", "", env}),
            "<cell id=\"c\" language=\"python\" status=\"ok\">\n  <code></code>\n  <stdout>" + want_out +
                "</stdout>\n  <stderr>" + numbered_lines(0, 20) + "[\u2026 1 lines / 3 bytes elided \u2026]\n" +
                numbered_lines(21, 41) + "</stderr>\n</cell>\n");
  // Scripts are cut the same way.
  ScriptEnvelopeRecord senv{ScriptStatus::Error, 1, numbered_lines(0, 41), "", 3};
  // Script stdout is cut by the same 20 + 20 rule.
  EXPECT_EQ(rendered(kind::ScriptExec{"s", "a.py", {}, senv}),
            "<script_exec id=\"s\" path=\"a.py\" status=\"error\" duration_ms=\"3\" exit_code=\"1\">\n  <stdout>" +
                numbered_lines(0, 20) + "[\u2026 1 lines / 3 bytes elided \u2026]\n" + numbered_lines(21, 41) +
                "</stdout>\n</script_exec>\n");
}

TEST(FsRenderReply, Read) {
  // Content missing a final line feed gets one before </read>. The truncated attribute is left out
  // when false.
  files::ReadOutcome r{"a&b.txt", "x < y\nz", 2, 2, false};
  EXPECT_EQ(render::render_read(r),
            "<read path=\"a&amp;b.txt\" total_lines=\"2\" returned_lines=\"2\">\nx &lt; y\nz\n</read>\n");
  r.content = "x\n";
  r.truncated = true;
  // Content already ending with a line feed gets no second one.
  EXPECT_EQ(render::render_read(r),
            "<read path=\"a&amp;b.txt\" total_lines=\"2\" returned_lines=\"2\" truncated=\"true\">\nx\n</read>\n");
  files::ReadOutcome empty{"e", "", 0, 0, false};
  // Empty content still gets a line feed, giving a blank line between the tags.
  EXPECT_EQ(render::render_read(empty), "<read path=\"e\" total_lines=\"0\" returned_lines=\"0\">\n\n</read>\n");
}

TEST(FsRenderReply, Glob) {
  // Each path becomes its own text-escaped <path> line, and the matches count equals the list
  // size.
  EXPECT_EQ(render::render_glob({"*.py", {}, false}), "<glob pattern=\"*.py\" matches=\"0\">\n</glob>\n");
  EXPECT_EQ(render::render_glob({"**/*", {"a.py", "d/<b>.py"}, true}),
            "<glob pattern=\"**/*\" matches=\"2\" truncated=\"true\">\n  <path>a.py</path>\n"
            "  <path>d/&lt;b&gt;.py</path>\n</glob>\n");
}

TEST(FsRenderReply, Grep) {
  // In the match body the quote stays raw, but it is escaped in the path and pattern attributes.
  // An empty line text gives an empty <match>.
  files::GrepOutcome g{"x\"y", {{"a\".py", 3, "x\"y <z>"}, {"b.py", 10, ""}}, false};
  EXPECT_EQ(render::render_grep(g),
            "<grep pattern=\"x&quot;y\" matches=\"2\">\n"
            "  <match path=\"a&quot;.py\" line=\"3\">x\"y &lt;z&gt;</match>\n"
            "  <match path=\"b.py\" line=\"10\"></match>\n"
            "</grep>\n");
  // The count is matches="0" for an empty list, and the truncated attribute appears only when the
  // flag is true.
  EXPECT_EQ(render::render_grep({"q", {}, true}), "<grep pattern=\"q\" matches=\"0\" truncated=\"true\">\n</grep>\n");
}

}  // namespace
}  // namespace moxel::fs
