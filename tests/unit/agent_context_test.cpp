/*
 * Checks how a session journal of fs::Entry records, plus recorded ToolExchange pairs, becomes the
 * user/assistant Message list sent to a model. Small helpers build entries with a fixed timestamp,
 * role-tagged messages and exchanges, and each test compares a whole Message vector with
 * EXPECT_EQ. `conversation` chains the stages: dedupe_unchanged_reads rewrites exchange contents
 * in place, build_messages maps entries and exchanges to messages, the env block and plan are
 * injected, and ensure_user_first and ensure_user_last pad the ends. The last test runs that chain
 * twice on one journal and expects the same list both times.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/context.h"
#include "agent/render/render.h"
#include "plans/render.h"

namespace moxel::agent::context {
namespace {

using block::Text;
using block::ToolResult;
using block::ToolUse;
using nlohmann::json;

// Every entry gets the same fixed timestamp, so two entries built from the same id and kind are
// equal and render to the same text.
fs::Entry entry(std::string id, fs::EntryKind k) {
  return fs::Entry{std::move(id), "2026-01-01T00:00:00Z", std::move(k)};
}

// Wrap a block list in a Message of the given role, so expectations can be written as literal
// vectors.
Message user(std::vector<ContentBlock> blocks) { return Message{Role::User, std::move(blocks)}; }
Message assistant(std::vector<ContentBlock> blocks) { return Message{Role::Assistant, std::move(blocks)}; }

// Renders through fs::render::write_entry, so expected Text and ToolResult contents follow that
// writer's format instead of hard-coding it.
std::string render(const fs::Entry& e) {
  std::string out;
  fs::render::write_entry(out, e);
  return out;
}

// is_error defaults to false. Dedupe lets only successful exchanges supersede or be superseded, so
// tests pass true just where a failure matters.
ToolExchange exchange(std::string entry_id, std::string tool_use_id, std::string name, json input, std::string content,
                      bool is_error = false) {
  return ToolExchange{std::move(entry_id), std::move(tool_use_id), std::move(name),
                      std::move(input),    std::move(content),     is_error};
}

// The whole per-call pipeline, as the agent run applies it.
std::vector<Message> conversation(const std::vector<fs::Entry>& entries, std::vector<ToolExchange>& exchanges,
                                  std::string_view env, const plans::Plan& plan,
                                  const std::vector<plans::PlanWarning>& warnings) {
  // Runs first because it rewrites exchange contents in place, and build_messages copies those
  // contents into ToolResult blocks; run later, the superseded markers would never reach the
  // messages.
  dedupe_unchanged_reads(exchanges);
  auto messages = build_messages(entries, exchanges);
  // The env goes in front of the first user text and the plan after the last user content. The two
  // ensure_ calls run last so they see these insertions: a plan placed after a trailing assistant
  // message already makes the list end with a user message, so no "continue" is added.
  messages = inject_env_block(std::move(messages), env);
  messages = inject_plan(std::move(messages), plan, warnings);
  run::ensure_user_first(messages);
  run::ensure_user_last(messages);
  return messages;
}

// Alternating user intents and agent texts map one entry to one message with a single Text block.
// An empty journal with no exchanges gives no messages at all.
TEST(AgentContextBuild, PromptsAndTextsAlternate) {
  const std::vector<fs::Entry> j{entry("1", fs::kind::UserIntent{"a"}), entry("2", fs::kind::AgentText{"b"}),
                                 entry("3", fs::kind::UserIntent{"c"})};
  EXPECT_EQ(build_messages(j, {}),
            (std::vector<Message>{user({Text{"a"}}), assistant({Text{"b"}}), user({Text{"c"}})}));
  EXPECT_TRUE(build_messages({}, {}).empty());
}

// Adjacent user-side items merge into one user message (the raw prompt, then the rendered error).
// Adjacent assistant items each open their own assistant message. The CellStarted and AgentTurn
// entries add nothing to the list.
TEST(AgentContextBuild, UserSideItemsShareAMessageAssistantItemsDoNot) {
  const auto err = entry("e", fs::kind::Error{"x", "agent"});
  const std::vector<fs::Entry> j{
      entry("1", fs::kind::UserIntent{"a<"}),  // prompts are not escaped
      err,
      entry("2", fs::kind::CellStarted{"c", "python", "1"}),
      entry("3", fs::kind::AgentTurn{"m", std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}),
      entry("4", fs::kind::AgentReasoning{"think"}),
      entry("5", fs::kind::AgentText{"say"}),
  };
  EXPECT_EQ(build_messages(j, {}), (std::vector<Message>{user({Text{"a<"}, Text{render(err)}}),
                                                         assistant({Text{"think"}}), assistant({Text{"say"}})}));
}

// Each CellExec becomes a synthetic pair: an assistant cell_run ToolUse whose input holds the
// code, then a user ToolResult holding the rendered entry. The error flag is set for Error and
// Aborted status and clear for a default envelope.
TEST(AgentContextBuild, CellRunsAreToolPairsWithTheirStatus) {
  fs::CellEnvelope ok;
  fs::CellEnvelope failed;
  failed.status = fs::CellStatus::Error;
  fs::CellEnvelope aborted;
  aborted.status = fs::CellStatus::Aborted;
  const auto c1 = entry("1", fs::kind::CellExec{"A1", "python", "x = 1", ok});
  const auto c2 = entry("2", fs::kind::CellExec{"A2", "python", "1/0", failed});
  const auto c3 = entry("3", fs::kind::CellExec{"A3", "python", "sleep()", aborted});
  EXPECT_EQ(build_messages({c1, c2, c3}, {}),
            (std::vector<Message>{
                assistant({ToolUse{"toolu_cell_A1", "cell_run", json{{"code", "x = 1"}}}}),
                user({ToolResult{"toolu_cell_A1", render(c1), false}}),
                assistant({ToolUse{"toolu_cell_A2", "cell_run", json{{"code", "1/0"}}}}),
                user({ToolResult{"toolu_cell_A2", render(c2), true}}),
                assistant({ToolUse{"toolu_cell_A3", "cell_run", json{{"code", "sleep()"}}}}),
                user({ToolResult{"toolu_cell_A3", render(c3), true}}),
            }));
}

// The id is "toolu_cell_" plus the cell id, with every character other than letters, digits, '-'
// and '_' replaced by '_'. For example, "a.b c/d:e" has four such characters and gives
// "a_b_c_d_e". An empty cell id still yields the bare prefix.
TEST(AgentContextBuild, CellToolUseIdKeepsOnlyCharactersServicesAccept) {
  EXPECT_EQ(cell_tool_use_id("01J9ZC4K2M3N4P5Q6R7S8T9V0W"), "toolu_cell_01J9ZC4K2M3N4P5Q6R7S8T9V0W");
  EXPECT_EQ(cell_tool_use_id("my-cell_2"), "toolu_cell_my-cell_2");
  EXPECT_EQ(cell_tool_use_id("a.b c/d:e"), "toolu_cell_a_b_c_d_e");
  EXPECT_EQ(cell_tool_use_id("caf\xC3\xA9!"), "toolu_cell_caf__");  // one "_" per character
  EXPECT_EQ(cell_tool_use_id("\xFF\xFEx"), "toolu_cell___x");       // one per stray byte
  EXPECT_EQ(cell_tool_use_id(""), "toolu_cell_");
  // build_messages uses the same cleaned id for both halves, so "cell 1" appears as
  // "toolu_cell_cell_1" in the ToolUse and in the ToolResult that answers it.
  const auto c = entry("1", fs::kind::CellExec{"cell 1", "python", "", fs::CellEnvelope{}});
  const auto messages = build_messages({c}, {});
  EXPECT_EQ(std::get<ToolUse>(messages[0].content[0]).id, "toolu_cell_cell_1");
  EXPECT_EQ(std::get<ToolResult>(messages[1].content[0]).tool_use_id, "toolu_cell_cell_1");
}

// Only the FileCreated entry becomes a pair here. The Glob has no record, and the ScriptExec and
// ToolCall entries become plain Text even though records exist for them. The pair's name and input
// come from the exchange, and of the two records for entry F the later one is used.
TEST(AgentContextBuild, RunToolEntriesBecomePairsOnlyWithARecord) {
  const auto created = entry("F", fs::kind::FileCreated{"a.py", 3, "s1", 1, std::nullopt});
  const auto unrecorded = entry("G", fs::kind::Glob{"*", 2, false});
  const auto script = entry("S", fs::kind::ScriptExec{"s", "a.py", {}, {fs::ScriptStatus::Ok, 0, "", "", 1}});
  const auto call = entry("T", fs::kind::ToolCall{"frobnicate", json::object(), json{{"error", "x"}}});
  std::vector<ToolExchange> xs{
      exchange("F", "tu_old", "file_create", json{{"path", "a.py"}}, "old"),
      exchange("F", "tu_F", "file_create", json{{"path", "a.py"}}, "made", false),  // the later record wins
      exchange("S", "tu_S", "script_run", json{{"path", "a.py"}}, "ran"),
      exchange("T", "tu_T", "frobnicate", json::object(), "bad", true),
  };
  // The ToolResult and the three Text blocks are all user-side and adjacent, so they share one
  // user message.
  EXPECT_EQ(
      build_messages({created, unrecorded, script, call}, xs),
      (std::vector<Message>{
          assistant({ToolUse{"tu_F", "file_create", json{{"path", "a.py"}}}}),
          user({ToolResult{"tu_F", "made", false}, Text{render(unrecorded)}, Text{render(script)}, Text{render(call)}}),
      }));
}

// For each kind listed, one entry with a matching record becomes exactly that record's ToolUse and
// ToolResult. The name "t" and input {"a":1} show that both come from the record, not from the
// entry's kind. SCOPED_TRACE names the kind when a case fails.
TEST(AgentContextBuild, EveryToolKindWithARecordIsAPair) {
  const std::vector<fs::EntryKind> kinds{
      fs::kind::FileRead{"a", std::nullopt, std::nullopt, 1, 1, false},
      fs::kind::Glob{"*", 1, false},
      fs::kind::Grep{"x", std::nullopt, 1, false},
      fs::kind::FileCreated{"a", 1, "s", 1, std::nullopt},
      fs::kind::FileEdited{"a", 1, 2, "s", 1, 1, std::nullopt},
      fs::kind::FileDeleted{"a", 1, "s", 1, std::nullopt},
      fs::kind::FileMoved{"a", "b", 1, "s", "t", std::nullopt},
      fs::kind::PlanCreated{"g", 1, 1, false},
      fs::kind::PlanUpdated{"s", "planned", "done", std::nullopt, {}, std::nullopt},
      fs::kind::PlanFinished{"ok"},
      fs::kind::BacklogAdded{"b", "i", std::nullopt},
      fs::kind::BacklogDropped{"b", "r"},
      fs::kind::BacklogRead{1, 0},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type_name());
    const auto e = entry("E", k);
    const auto messages = build_messages({e}, {exchange("E", "tu", "t", json{{"a", 1}}, "reply")});
    EXPECT_EQ(messages, (std::vector<Message>{assistant({ToolUse{"tu", "t", json{{"a", 1}}}}),
                                              user({ToolResult{"tu", "reply", false}})}));
  }
}

// Keys exist only for read, glob and grep, spelled exactly, so "Read" and file_edit get none. read
// needs a string path and appends the dump of "range": nothing when absent, "null" when it is
// null. glob needs a string pattern. grep's path part is empty when missing or not a string, so a
// numeric path keys the same as no path.
TEST(AgentContextDedupe, KeysNameWhatWasLookedAt) {
  struct KeyCase {
    const char* name;
    json input;
    std::optional<std::string> want;
  };
  const std::vector<KeyCase> cases{
      {"read", json{{"path", "a.csv"}}, "read::a.csv::"},
      {"read", json{{"path", "a"}, {"range", {{"start", 1}, {"end", 5}}}}, "read::a::{\"end\":5,\"start\":1}"},
      {"read", json{{"path", "a"}, {"range", nullptr}}, "read::a::null"},
      {"read", json{{"path", 3}}, std::nullopt},
      {"read", json::array({"a"}), std::nullopt},
      {"glob", json{{"pattern", "**/*.py"}}, "glob::**/*.py"},
      {"glob", json{{"pat", "x"}}, std::nullopt},
      {"grep", json{{"pattern", "def"}, {"path", "src"}}, "grep::def::src"},
      {"grep", json{{"pattern", "def"}, {"path", 1}}, "grep::def::"},
      {"grep", json{{"pattern", "def"}}, "grep::def::"},
      {"Read", json{{"path", "a"}}, std::nullopt},
      {"file_edit", json{{"path", "a"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input.dump());
    EXPECT_EQ(dedupe_key(exchange("e", "t", c.name, c.input, "")), c.want);
  }
}

// For each key, every earlier successful exchange is replaced by a marker naming the latest
// successful tool_use_id and the key. Trace: tu1 and tu4 share "read::a::", so tu1 points at tu4,
// and tu5 is ignored as a failure. tu2's range gives it its own key, and tu3 yields to tu6. The
// two greps key as "x::src" and "x::", so both stay.
TEST(AgentContextDedupe, LaterSuccessfulCallSupersedesEarlierOnes) {
  std::vector<ToolExchange> xs{
      exchange("1", "tu1", "read", json{{"path", "a"}}, "first"),
      exchange("2", "tu2", "read", json{{"path", "a"}, {"range", {{"start", 1}}}}, "ranged"),
      exchange("3", "tu3", "glob", json{{"pattern", "*"}}, "g1"),
      exchange("4", "tu4", "read", json{{"path", "a"}}, "second"),
      exchange("5", "tu5", "read", json{{"path", "a"}}, "failed", true),  // a later failure changes nothing
      exchange("6", "tu6", "glob", json{{"pattern", "*"}}, "g2"),
      exchange("7", "tu7", "grep", json{{"pattern", "x"}, {"path", "src"}}, "in src"),
      exchange("8", "tu8", "grep", json{{"pattern", "x"}}, "everywhere"),
      exchange("9", "tu9", "file_edit", json{{"path", "a"}}, "edited"),
  };
  dedupe_unchanged_reads(xs);
  std::vector<std::string> contents;
  for (const auto& x : xs) contents.push_back(x.content);
  EXPECT_EQ(contents, (std::vector<std::string>{
                          "<read_superseded by=\"tu4\" key=\"read::a::\"/>",
                          "ranged",
                          "<glob_superseded by=\"tu6\" key=\"glob::*\"/>",
                          "second",
                          "failed",
                          "g2",
                          "in src",
                          "everywhere",
                          "edited",
                      }));
  // Running it again gives the same text.
  const auto once = xs;
  // Superseded exchanges already hold the marker a second pass would write, and the survivors are
  // unchanged, so repeating the call on every model call is stable.
  dedupe_unchanged_reads(xs);
  EXPECT_EQ(xs, once);
}

// A failed call keeps its content even when a later success shares its key. A key seen only once
// rewrites nothing.
TEST(AgentContextDedupe, FailedCallsAreNeverSuperseded) {
  std::vector<ToolExchange> xs{exchange("1", "tu1", "read", json{{"path", "a"}}, "err", true),
                               exchange("2", "tu2", "read", json{{"path", "a"}}, "ok")};
  dedupe_unchanged_reads(xs);
  EXPECT_EQ(xs[0].content, "err");
  EXPECT_EQ(xs[1].content, "ok");
  std::vector<ToolExchange> one{exchange("1", "tu1", "read", json{{"path", "a"}}, "x")};
  dedupe_unchanged_reads(one);
  EXPECT_EQ(one[0].content, "x");
}

// The env text plus a blank line is prefixed to the first Text of the first user message; other
// blocks and messages stay as they are. An empty env string changes nothing, and with no user
// message the env is dropped rather than opening a new message.
TEST(AgentContextEnv, GoesInFrontOfTheFirstUserText) {
  const std::vector<Message> m{assistant({Text{"a"}}), user({Text{"p"}, Text{"q"}}), user({Text{"r"}})};
  EXPECT_EQ(inject_env_block(m, "<env>"),
            (std::vector<Message>{assistant({Text{"a"}}), user({Text{"<env>\n\np"}, Text{"q"}}), user({Text{"r"}})}));
  EXPECT_EQ(inject_env_block(m, ""), m);
  const std::vector<Message> only_assistant{assistant({Text{"a"}})};
  EXPECT_EQ(inject_env_block(only_assistant, "<env>"), only_assistant);
}

// Leading ToolResults are skipped and the env joins the first Text after them. With no Text at
// all, a new Text "E\n\n" is appended to that message, keeping the same separator.
TEST(AgentContextEnv, FollowsLeadingToolResults) {
  const std::vector<Message> results_only{user({ToolResult{"t1", "r1", false}, ToolResult{"t2", "r2", true}})};
  EXPECT_EQ(inject_env_block(results_only, "E"),
            (std::vector<Message>{user({ToolResult{"t1", "r1", false}, ToolResult{"t2", "r2", true}, Text{"E\n\n"}})}));
  const std::vector<Message> then_text{user({ToolResult{"t1", "r1", false}, Text{"p"}})};
  EXPECT_EQ(inject_env_block(then_text, "E"),
            (std::vector<Message>{user({ToolResult{"t1", "r1", false}, Text{"E\n\np"}})}));
}

// A one-step plan with a goal; the step's status and other fields keep their defaults.
plans::Plan sample_plan() {
  plans::Plan plan;
  plan.goal = "Find the drop";
  plans::PlanStep step;
  step.id = "load";
  step.question = "Does it load?";
  step.method = "read it";
  plan.steps.push_back(step);
  return plan;
}

// The block wraps the rendered plan document in current_plan tags. The ASSERT confirms the
// document ends in a newline, so the closing tag starts its own line. Warnings add a plan_warnings
// element after one more newline, with one "- where: message" line each, in the given order.
TEST(AgentContextPlan, BlockHoldsThePlanDocumentAndWarnings) {
  const auto plan = sample_plan();
  const std::string doc = plans::render::render(plan);
  ASSERT_EQ(doc.back(), '\n');
  EXPECT_EQ(render_plan_block(plan, {}), "<current_plan>\n" + doc + "</current_plan>");
  EXPECT_EQ(render_plan_block(plan, {{"header", "no goal line"}, {"step:load", "bad status"}}),
            "<current_plan>\n" + doc +
                "</current_plan>\n<plan_warnings>\n- header: no goal line\n- step:load: bad status\n</plan_warnings>");
}

// A default Plan with no warnings leaves the list unchanged. Otherwise the block is appended as a
// Text to a final user message.
TEST(AgentContextPlan, AddedAsLastUserContentUnlessEmpty) {
  const std::vector<Message> ends_user{assistant({Text{"a"}}), user({Text{"p"}})};
  const plans::Plan none;
  EXPECT_EQ(inject_plan(ends_user, none, {}), ends_user);

  const auto plan = sample_plan();
  EXPECT_EQ(inject_plan(ends_user, plan, {}),
            (std::vector<Message>{assistant({Text{"a"}}), user({Text{"p"}, Text{render_plan_block(plan, {})}})}));

  // Warnings alone still bring the whole block.
  const std::vector<plans::PlanWarning> warnings{{"header", "unreadable"}};
  const std::string block = render_plan_block(none, warnings);
  EXPECT_EQ(block, "<current_plan>\n" + plans::render::render(none) +
                       "</current_plan>\n<plan_warnings>\n- header: unreadable\n</plan_warnings>");
  // With no messages at all, the block opens a single user message.
  EXPECT_EQ(inject_plan({}, none, warnings), (std::vector<Message>{user({Text{block}})}));

  // After the assistant the plan opens a new user message, so no "continue".
  std::vector<Message> ends_assistant{user({Text{"p"}}), assistant({Text{"a"}})};
  ends_assistant = inject_plan(std::move(ends_assistant), plan, {});
  // ensure_user_last finds a user message at the end and adds nothing.
  run::ensure_user_last(ends_assistant);
  EXPECT_EQ(ends_assistant, (std::vector<Message>{user({Text{"p"}}), assistant({Text{"a"}}),
                                                  user({Text{render_plan_block(plan, {})}})}));
}

// Both calls leave an empty list empty, and leave a list that already starts and ends with a user
// message unchanged. An assistant-only list gets the fixed resume note in front and "continue" at
// the end.
TEST(AgentContextEnds, ResumedInFrontContinueAtTheEnd) {
  std::vector<Message> empty;
  run::ensure_user_first(empty);
  run::ensure_user_last(empty);
  EXPECT_TRUE(empty.empty());

  std::vector<Message> m{assistant({Text{"a"}})};
  run::ensure_user_first(m);
  run::ensure_user_last(m);
  EXPECT_EQ(m, (std::vector<Message>{
                   user({Text{"(session resumed; earlier cells were run directly by the user)"}}),
                   assistant({Text{"a"}}),
                   user({Text{"continue"}}),
               }));
  std::vector<Message> fine{user({Text{"p"}})};
  run::ensure_user_first(fine);
  run::ensure_user_last(fine);
  EXPECT_EQ(fine, (std::vector<Message>{user({Text{"p"}})}));
}

// A client's cell, then a prompt and the run's reads: the full list a model
// call is given.
TEST(AgentContextReconstruction, ClientCellThenPrompt) {
  // The stdout holds forty-one lines, "0\n" through "40\n". The expected reply keeps 20 lines
  // before and 20 after and elides one: kept_head runs 0 to 19 and kept_tail 21 to 40, so only
  // "20\n", three bytes, is dropped.
  std::string stdout_text;
  for (int i = 0; i < 41; ++i) stdout_text += std::to_string(i) + "\n";
  fs::CellEnvelope env;
  env.stdout_text = stdout_text;
  env.duration_ms = 4;
  const std::string code = "for i in range(41): print(i)";
  // CellStarted produces no message and CellExec becomes the cell_run pair, so the list would open
  // with an assistant message. ensure_user_first therefore adds the resume note at the head of
  // want.
  const std::vector<fs::Entry> journal{
      entry("01", fs::kind::CellStarted{"cell.1", "python", code}),
      entry("02", fs::kind::CellExec{"cell.1", "python", code, env}),
      entry("03", fs::kind::UserIntent{"what is in a.csv?"}),
      entry("04", fs::kind::FileRead{"a.csv", std::nullopt, std::nullopt, 3, 3, false}),
      entry("05", fs::kind::AgentText{"Reading it again."}),
      entry("06", fs::kind::FileRead{"a.csv", std::nullopt, std::nullopt, 3, 3, false}),
  };
  // Both reads key as "read::a.csv::", so the first read's content becomes a marker pointing at
  // toolu_r2, while the second keeps its text.
  std::vector<ToolExchange> xs{
      exchange("04", "toolu_r1", "read", json{{"path", "a.csv"}}, "<read path=\"a.csv\">old</read>\n"),
      exchange("06", "toolu_r2", "read", json{{"path", "a.csv"}}, "<read path=\"a.csv\">new</read>\n"),
  };
  const std::string env_text = "<env>\n  Workspace root: /w\n</env>";
  const auto plan = sample_plan();

  std::string kept_head, kept_tail;
  for (int i = 0; i < 20; ++i) kept_head += std::to_string(i) + "\n";
  for (int i = 21; i < 41; ++i) kept_tail += std::to_string(i) + "\n";
  const std::string cell_reply =
      "<cell id=\"cell.1\" language=\"python\" status=\"ok\" duration_ms=\"4\">\n"
      "  <code>for i in range(41): print(i)</code>\n"
      "  <stdout>" +
      kept_head + "[\u2026 1 lines / 3 bytes elided \u2026]\n" + kept_tail +
      "</stdout>\n"
      "</cell>\n";
  // The env lands in front of the prompt, after the cell's ToolResult, because the prompt merges
  // into that user message. The plan block joins the last user message, which ends the list, so no
  // "continue" is added.
  const std::vector<Message> want{
      user({Text{"(session resumed; earlier cells were run directly by the user)"}}),
      assistant({ToolUse{"toolu_cell_cell_1", "cell_run", json{{"code", code}}}}),
      user({ToolResult{"toolu_cell_cell_1", cell_reply, false}, Text{env_text + "\n\nwhat is in a.csv?"}}),
      assistant({ToolUse{"toolu_r1", "read", json{{"path", "a.csv"}}}}),
      user({ToolResult{"toolu_r1", "<read_superseded by=\"toolu_r2\" key=\"read::a.csv::\"/>", false}}),
      assistant({Text{"Reading it again."}}),
      assistant({ToolUse{"toolu_r2", "read", json{{"path", "a.csv"}}}}),
      user({ToolResult{"toolu_r2", "<read path=\"a.csv\">new</read>\n", false},
            Text{"<current_plan>\n" + plans::render::render(plan) + "</current_plan>"}}),
  };
  // conversation dedupes xs in place, so the second call works on already-rewritten exchanges and
  // must still give the same list.
  EXPECT_EQ(conversation(journal, xs, env_text, plan, {}), want);
  // The next call rebuilds the same list from the same journal.
  EXPECT_EQ(conversation(journal, xs, env_text, plan, {}), want);
}

}  // namespace
}  // namespace moxel::agent::context
