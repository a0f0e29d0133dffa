// The frame every tool call runs in, through the real tools on a real
// session: decoding and its messages, the plan requirement of the file
// writers, the permission gate, the user's answers and what they leave in
// the journal, the live stream and the permission store.

#include <gtest/gtest.h>

#include "agent/tools/backlog_input.h"
#include "agent/tools/plan_input.h"
#include "agent/tools/frame.h"
#include "agent_tools_support.h"

namespace moxel::agent::tools {
namespace {

using moxel::testing::joined;
using moxel::testing::ToolSession;
using moxel::testing::ToolSessionOptions;
using fs::PermissionChoice;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Builds the exact outcome text a decode failure produces: a bad-input tool_error whose message
// puts "invalid tool input: " before the decoder's own words, so each case below only has to state
// the decoder's detail.
std::string bad_input(std::string_view detail) {
  return moxel::testing::tool_error("bad-input", "invalid tool input: " + std::string(detail));
}

// Each case pairs a tool with a malformed input and the decoder's exact words. The array form is
// positional, so too few elements and too many elements fail with different wording: one element
// asks for "2 elements", while three say "fewer elements". Nested records such as the read range
// report their own struct names.
TEST(ToolFrame, DecodeErrorsReachTheModelWithTheDecodersWords) {
  ToolSession t;
  struct Case {
    std::string tool;
    Json input;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"read", nullptr, "read: invalid type: null, expected struct ReadInput"},
      {"read", Json::object(), "read: missing field `path`"},
      {"read", {{"path", 5}}, "read: invalid type: integer `5`, expected a string"},
      {"read", {{"path", "a"}, {"range", "1-2"}}, "read: invalid type: string \"1-2\", expected struct ReadRangeInput"},
      {"read", {{"path", "a"}, {"range", {{"start", -1}, {"end", 2}}}}, "read: invalid value: integer `-1`, expected u64"},
      {"read", {{"path", "a"}, {"range", {{"start", 1.5}, {"end", 2}}}},
       "read: invalid type: floating point `1.5`, expected u64"},
      {"read", {{"path", "a"}, {"range", {{"start", 1}}}}, "read: missing field `end`"},
      {"read", Json::array({"a"}), "read: invalid length 1, expected struct ReadInput with 2 elements"},
      {"read", Json::array({"a", nullptr, 3}), "read: invalid length 3, expected fewer elements in array"},
      {"read", {{"path", "a"}, {"range", Json::array({5})}},
       "read: invalid length 1, expected struct ReadRangeInput with 2 elements"},
      {"glob", Json::array(), "glob: invalid length 0, expected struct GlobInput with 1 element"},
      {"grep", {{"pattern", "x"}, {"path", 5}}, "grep: invalid type: integer `5`, expected a string"},
      {"file_create", {{"path", "src/a"}, {"content", ""}, {"rationale", ""}, {"require_approval", nullptr}},
       "file_create: invalid type: null, expected a boolean"},
      {"file_edit", {{"path", "src/a"}, {"old_string", "a"}, {"rationale", ""}}, "file_edit: missing field `new_string`"},
      {"file_delete", Json::array({"src/a"}), "file_delete: invalid length 1, expected struct DeleteInput with 3 elements"},
      {"file_move", {{"from", "src/a"}, {"to", "src/b"}}, "file_move: missing field `rationale`"},
      {"cell_run", {{"rationale", "r"}}, "cell_run: missing field `code`"},
      {"script_run", {{"path", "a.py"}, {"rationale", nullptr}}, "script_run: invalid type: null, expected a string"},
      {"script_run", {{"path", "a.py"}, {"rationale", "r"}, {"timeout_s", -5}},
       "script_run: invalid value: integer `-5`, expected u32"},
      {"script_run", {{"path", "a.py"}, {"rationale", "r"}, {"timeout_s", 2.5}},
       "script_run: invalid type: floating point `2.5`, expected u32"},
      {"script_run", {{"path", "a.py"}, {"rationale", "r"}, {"timeout_s", 5000000000ull}},
       "script_run: invalid value: integer `5000000000`, expected u32"},
      {"script_run", {{"path", "a.py"}, {"rationale", "r"}, {"args", "x"}},
       "script_run: invalid type: string \"x\", expected a sequence"},
  };
  // Every case goes through the full tool call, not the decoder alone, so the checks also cover
  // what the frame adds around a failed decode.
  for (const auto& c : cases) {
    const auto out = t.call(c.tool, c.input);
    EXPECT_EQ(out.content, bad_input(c.detail)) << c.tool << " " << c.input.dump();
    // No field could be trusted, so the scope part of the key is "?" and not a path; compare the
    // plan-required keys below, which are built from decoded input.
    EXPECT_EQ(out.key, c.tool + "::?");
    EXPECT_TRUE(out.is_error);
    // A refused decode writes nothing, so there is no journal entry id to return.
    EXPECT_FALSE(out.entry_id);
  }
  // Nothing reached the gate or the journal.
  EXPECT_TRUE(t.entries().empty());
}

// The file tools accept the positional array form and ignore keys they do not know. The plan and
// backlog records reject unknown keys outright.
TEST(ToolFrame, ArraysAndUnknownKeysWhereTheToolAllowsThem) {
  ToolSession t;
  t.give_plan();
  std::filesystem::create_directories(t.root() / "src");
  { std::ofstream(t.root() / "src/a.txt") << "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"; }
  // The array form and an extra key decode like the object form.
  const auto ranged = t.call("read", Json::array({"src/a.txt", Json::array({5, 9})}));
  EXPECT_FALSE(ranged.is_error) << ranged.content;
  // The range joins the path as start-end: the array [5, 9] gives the key suffix "5-9".
  EXPECT_EQ(ranged.key, "read::src/a.txt::5-9");
  const auto extra = t.call("read", {{"path", "src/a.txt"}, {"colour", "blue"}, {"range", nullptr}});
  EXPECT_FALSE(extra.is_error) << extra.content;
  // A null range decodes as no range and leaves an empty last segment, so the key still ends in
  // "::". The unknown "colour" key has no effect on the key.
  EXPECT_EQ(extra.key, "read::src/a.txt::");
  // The array form may leave out the approval flag, which has a default.
  const auto created = t.call("file_create", Json::array({"src/b.txt", "x", "why"}));
  // Path, content and rationale by position are enough, because require_approval takes its default
  // when left out.
  EXPECT_FALSE(created.is_error) << created.content;

  // The plan and backlog records refuse keys they do not know.
  auto plan = decode_input<plan_tool::PlanInput>("plan", {{"op", "create"}, {"colour", "blue"}});
  // decode_input is called directly here. On failure it returns the same outcome that a tool call
  // would hand to the model.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().content,
            bad_input("plan: unknown field `colour`, expected one of `op`, `goal`, `steps`, `from_backlog`, `step_id`, "
                      "`status`, `result`, `refs`, `reason`, `summary`"));
  // The key follows the same "tool::?" rule as decoding through a full call.
  EXPECT_EQ(plan.error().key, "plan::?");
  auto backlog = decode_input<backlog_tool::BacklogInput>("backlog", {{"op", "read"}, {"path", "x"}});
  ASSERT_FALSE(backlog);
  EXPECT_EQ(backlog.error().content,
            bad_input("backlog: unknown field `path`, expected one of `op`, `item`, `source`, `id`, `reason`, "
                      "`open_only`"));
  // The operation as a string or as a one-key object with null.
  auto op_map = decode_input<plan_tool::PlanInput>("plan", {{"op", {{"finish", nullptr}}}});
  // An op given as a one-key map with a null value picks the variant by that key, exactly like the
  // plain string form.
  ASSERT_TRUE(op_map);
  EXPECT_EQ(op_map->op, plan_tool::PlanOp::Finish);
  // A map with two keys is refused, because it cannot name a single variant.
  EXPECT_EQ(decode_input<plan_tool::PlanInput>("plan", {{"op", {{"create", nullptr}, {"update", nullptr}}}})
                .error()
                .content,
            bad_input("plan: invalid value: map, expected map with a single key"));
  EXPECT_EQ(decode_input<plan_tool::PlanInput>("plan", {{"op", "set"}}).error().content,
            bad_input("plan: unknown variant `set`, expected one of `create`, `update`, `finish`"));
  // An integer is neither accepted shape for the op, and the message names both shapes.
  EXPECT_EQ(decode_input<backlog_tool::BacklogInput>("backlog", {{"op", 3}}).error().content,
            bad_input("backlog: invalid type: integer `3`, expected string or map"));
  // A step lacking `method` fails the whole input. The message names only the field, not which
  // step it belongs to.
  EXPECT_EQ(decode_input<plan_tool::PlanInput>("plan", {{"op", "create"}, {"steps", {{{"id", "a"}, {"question", "q"}}}}})
                .error()
                .content,
            bad_input("plan: missing field `method`"));
}

// ---- The plan requirement ---------------------------------------------------

TEST(ToolFrame, FileWritersNeedAPlanBeforeAnyGateOrPrompt) {
  // At L2 with approval asked, a prompt would come if the plan check did not
  // come first; the call must end at once without one.
  ToolSession t(moxel::testing::at_l2());
  // Unlike a decode failure, a plan-required refusal carries the full key built from the decoded
  // input. For file_edit this includes old_string: "file_edit::src/a::x".
  struct Case {
    std::string tool;
    Json input;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"file_create", {{"path", "src/a"}, {"content", "x"}, {"rationale", "r"}, {"require_approval", true}},
       "file_create::src/a"},
      {"file_edit",
       {{"path", "src/a"}, {"old_string", "x"}, {"new_string", "x"}, {"rationale", "r"}, {"require_approval", true}},
       "file_edit::src/a::x"},
      {"file_delete", {{"path", "src/a"}, {"rationale", "r"}}, "file_delete::src/a"},
      {"file_move", {{"from", "src/a"}, {"to", "src/b"}, {"rationale", "r"}, {"require_approval", true}},
       "file_move::src/a::src/b"},
  };
  // Each writer is refused with a message that names the calling tool and says how to create a
  // plan.
  for (const auto& c : cases) {
    const auto out = t.call(c.tool, c.input);
    EXPECT_EQ(out.content, "<tool_error type=\"plan-required\" message=\"a plan is required first: call "
                           "plan(op='create', goal, steps[]) before " +
                               c.tool + "\"/>");
    EXPECT_EQ(out.key, c.key);
  }
  // An empty journal, an empty live stream and zero pending prompts together show that the plan
  // check runs before the permission gate.
  EXPECT_TRUE(t.entries().empty());
  EXPECT_TRUE(t.drain_live().empty());
  EXPECT_EQ(t.session()->prompter->pending(), 0u);
}

// require_active_plan returns an outcome when it refuses and nothing when the call may go on.
TEST(ToolFrame, OnlyTheStepsOfThePlanCount) {
  ToolSession t;
  auto& s = *t.session();
  // No plan.md, then a goal without steps.
  EXPECT_TRUE(require_active_plan(s, "file_edit", "k"));
  plans::Plan goal_only;
  goal_only.goal = "g";
  ASSERT_TRUE(s.plan_store->save(goal_only));
  // A goal with zero steps is still refused, because the check counts steps.
  EXPECT_TRUE(require_active_plan(s, "file_edit", "k"));
  // A finished plan that still has steps passes.
  plans::Plan finished = goal_only;
  finished.steps.push_back(moxel::testing::step("s1"));
  finished.finished = true;
  ASSERT_TRUE(s.plan_store->save(finished));
  // The finished flag does not block writers: one step is enough to pass.
  EXPECT_FALSE(require_active_plan(s, "file_edit", "k"));
}

TEST(ToolFrame, UnreadablePlanCountsAsNoPlan) {
  ToolSession t;
  auto& s = *t.session();
  // plan.md as a directory cannot be read.
  std::filesystem::create_directories(s.plan_store->path());
  (void)s.plan_store->load();
  // The refusal carries whatever key the caller passes in, unchanged.
  const auto out = require_active_plan(s, "file_move", "key");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->key, "key");
  EXPECT_NE(out->content.find("plan-required"), std::string::npos);
}

// ---- Prompts ----------------------------------------------------------------

// A file in the workspace that the session has read.
void read_file(ToolSession& t, const std::string& rel, const std::string& text = "x\n") {
  // The parent directories are created first, so nested paths like src/a.py can be written.
  std::filesystem::create_directories((t.root() / rel).parent_path());
  std::ofstream(t.root() / rel) << text;
  // Reading through the tool marks the file as read for the session. Without that step, the
  // writers end with not-read-first. The ASSERT leaves only this helper on failure, not the
  // calling test.
  ASSERT_FALSE(t.call("read", {{"path", rel}}).is_error);
}

// The rationale "tidy" is checked later in both the question and the journal's request record.
Json delete_input(const std::string& path) { return {{"path", path}, {"rationale", "tidy"}}; }

TEST(ToolPrompt, DenyIsJournalledAndPublishedInOrder) {
  ToolSession t(moxel::testing::at_l2());
  t.give_plan();
  read_file(t, "src/a.py");
  (void)t.drain_live();
  // start_call runs the tool in the background, so the test can answer the prompt while the call
  // waits on it.
  auto pending = t.start_call("file_delete", delete_input("src/a.py"));
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tool, "file_delete");
  EXPECT_EQ(q->scope, "src/a.py");
  EXPECT_EQ(q->rationale, "tidy");
  // A file question is not a plan approval, so both plan fields stay empty.
  EXPECT_FALSE(q->plan);
  EXPECT_FALSE(q->plan_markdown);
  t.answer(q->request_id, PermissionChoice::Deny);
  auto out = pending.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, R"(<tool_error type="permission-denied" message="permission denied: user denied"/>)");
  EXPECT_EQ(out->key, "file_delete::src/a.py");
  // A denied delete leaves the file in place.
  EXPECT_TRUE(std::filesystem::exists(t.root() / "src/a.py"));

  // The journal keeps the order read, request, decision, with no file_deleted entry after a
  // denial.
  EXPECT_EQ(joined(t.entry_types()), "file_read,permission_request,permission_decision");
  const auto requests = t.entries_of<fs::kind::PermissionRequest>();
  // The request record holds the question id, tool, scope and rationale.
  EXPECT_EQ(requests[0], (fs::kind::PermissionRequest{q->request_id, "file_delete", "src/a.py", "tidy"}));
  const auto decisions = t.entries_of<fs::kind::PermissionDecision>();
  // "user" marks a decision made by the person answering; the gate-failure test below records
  // "auto" instead.
  EXPECT_EQ(decisions[0],
            (fs::kind::PermissionDecision{q->request_id, "file_delete", "src/a.py", PermissionChoice::Deny, "user"}));
  // Exactly two live events must follow the prompt: the pending question, then its resolution with
  // the same id and choice.
  const auto live = t.all_live();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<core::live::PermissionPending>(live[0]));
  EXPECT_EQ(std::get<core::live::PermissionResolved>(live[1]),
            (core::live::PermissionResolved{q->request_id, PermissionChoice::Deny}));
  // The question is closed for clients that come later.
  EXPECT_TRUE(t.session()->questions.list().empty());
}

TEST(ToolPrompt, AllowOnceActsAndAsksAgainNextTime) {
  ToolSession t(moxel::testing::at_l2());
  t.give_plan();
  read_file(t, "src/a.py");
  auto pending = t.start_call("file_delete", delete_input("src/a.py"));
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  t.answer(q->request_id, PermissionChoice::AllowOnce);
  auto out = pending.get();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_error) << out->content;
  EXPECT_FALSE(std::filesystem::exists(t.root() / "src/a.py"));
  // The deletion is journalled after the decision that allowed it.
  EXPECT_EQ(joined(t.entry_types()), "file_read,permission_request,permission_decision,file_deleted");
  // The outcome's entry id points at the deletion entry, which is the last one in the journal.
  EXPECT_EQ(out->entry_id, t.entries().back().id);
  // Allow-once stores no rule in the permission store.
  EXPECT_TRUE(t.session()->permissions->rules().empty());

  // The delete removed the file, so it is recreated and read again before the second call.
  read_file(t, "src/a.py");
  auto again = t.start_call("file_delete", delete_input("src/a.py"));
  auto q2 = t.wait_question();
  ASSERT_TRUE(q2);
  t.answer(q2->request_id, PermissionChoice::Deny);
  // The earlier one-time grant does not carry over: a second question comes, and denying it fails
  // the call.
  EXPECT_TRUE(again.get()->is_error);
}

TEST(ToolPrompt, AllowForTheSessionCoversTheSamePairOnly) {
  ToolSession t(moxel::testing::at_l2());
  t.give_plan();
  read_file(t, "src/a.py");
  auto pending = t.start_call("file_delete", delete_input("src/a.py"));
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  t.answer(q->request_id, PermissionChoice::AllowSession);
  ASSERT_FALSE(pending.get()->is_error);
  // The journal keeps which grant the user chose.
  EXPECT_EQ(t.entries_of<fs::kind::PermissionDecision>()[0].decision, PermissionChoice::AllowSession);
  // A session grant is not written to the store's rules; only allow-always is, as the next test
  // shows.
  EXPECT_TRUE(t.session()->permissions->rules().empty());

  // Same path again, even with approval asked: no question.
  read_file(t, "src/a.py");
  // require_approval is true here, yet the session grant for this exact tool and path still covers
  // the call.
  auto second = t.call("file_delete", {{"path", "src/a.py"}, {"rationale", "r"}, {"require_approval", true}});
  EXPECT_FALSE(second.is_error) << second.content;
  // Only the first call's request is in the journal, so no second question was asked.
  EXPECT_EQ(t.entries_of<fs::kind::PermissionRequest>().size(), 1u);
}

TEST(ToolPrompt, AllowAlwaysPersistsAcrossARestartForTheExactScope) {
  // Both sessions share this root, so the second one sees what the first one stored.
  moxel::testing::TempDir root;
  {
    ToolSession t(moxel::testing::at_l2(), root.path());
    t.give_plan();
    read_file(t, "src/a.py");
    auto pending = t.start_call("file_delete", delete_input("src/a.py"));
    auto q = t.wait_question();
    ASSERT_TRUE(q);
    t.answer(q->request_id, PermissionChoice::AllowAlways);
    ASSERT_FALSE(pending.get()->is_error);
    // Allow-always stores a single rule holding the exact tool and scope text.
    const auto rules = t.session()->permissions->rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].tool, "file_delete");
    EXPECT_EQ(rules[0].scope, "src/a.py");
  }
  // A fresh session on the same root reads the stored rule back from disk.
  ToolSession t(moxel::testing::at_l2(), root.path());
  t.give_plan();
  read_file(t, "src/a.py");
  const auto allowed = t.call("file_delete", delete_input("src/a.py"));
  EXPECT_FALSE(allowed.is_error) << allowed.content;
  // No request was journalled, so the stored rule answered without asking.
  EXPECT_TRUE(t.entries_of<fs::kind::PermissionRequest>().empty());

  // The same file written another way is another scope, and is asked about.
  read_file(t, "src/a.py");
  // Scopes are compared as written: "./src/a.py" does not match the stored "src/a.py", so the user
  // is asked.
  auto other = t.start_call("file_delete", delete_input("./src/a.py"));
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->scope, "./src/a.py");
  t.answer(q->request_id, PermissionChoice::Deny);
  // The denial key uses the scope exactly as the model wrote it.
  EXPECT_EQ(other.get()->key, "file_delete::./src/a.py");
}

TEST(ToolPrompt, AnAnsweredQuestionClosesEvenWhenTheGrantCannotBeStored) {
  ToolSession t(moxel::testing::at_l2());
  t.give_plan();
  read_file(t, "src/a.py");
  // A directory where the store's file goes: the rename over it fails.
  std::filesystem::create_directories(t.root() / ".moxel/daemon/permissions.json/x");
  auto pending = t.start_call("file_delete", delete_input("src/a.py"));
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  t.answer(q->request_id, PermissionChoice::AllowAlways);
  auto out = pending.get();
  // Either no outcome or an error outcome is accepted. The call must not succeed, and the file
  // must survive.
  EXPECT_FALSE(out && !out->is_error);
  EXPECT_TRUE(std::filesystem::exists(t.root() / "src/a.py"));
  // Clients are told it is settled, and later ones are not asked again.
  bool resolved = false;
  // A resolution event must reach the live stream even though the grant was lost.
  for (const auto& e : t.all_live()) resolved |= std::holds_alternative<core::live::PermissionResolved>(e);
  EXPECT_TRUE(resolved);
  EXPECT_TRUE(t.session()->questions.list().empty());
}

// Whether the call asked the user: a question is denied at once and counted.
struct Asked {
  // Set when at least one permission question appeared while the call ran.
  bool asked = false;
  // Stays default-constructed if the call produced no outcome.
  ToolOutcome outcome;
};
// Polls every 5 ms. It returns once the call's future is ready, and otherwise denies each pending
// question it drains from the live stream. Since every question is denied, no grant builds up
// between cases.
Asked call_noting_question(ToolSession& t, std::string_view tool, Json input) {
  auto pending = t.start_call(tool, std::move(input));
  Asked result;
  for (;;) {
    if (pending.wait_for(5ms) == std::future_status::ready) {
      auto got = pending.get();
      if (got) result.outcome = *got;
      return result;
    }
    for (auto& e : t.drain_live()) {
      if (auto* q = std::get_if<core::live::PermissionPending>(&e)) {
        result.asked = true;
        t.answer(q->request_id, PermissionChoice::Deny);
      }
    }
  }
}

TEST(ToolPrompt, AutonomyMatrix) {
  ToolSession t;
  t.give_plan();
  std::filesystem::create_directories(t.root() / "src");
  std::ofstream(t.root() / "src/job.py") << "print(1)\n";
  std::ofstream(t.root() / "src/a.py") << "x\n";
  // The runs find the slot taken and the writers the file unread, so that
  // every allowed call ends without side effects.
  auto busy = t.session()->run_busy.take();
  // Reading the table: an unapproved delete asks at L2 but not at L3. Edits and runs ask only when
  // approval is requested, and then they ask at both levels.
  struct Case {
    std::string tool;
    Json input;
    bool asks_at_l2;
    bool asks_at_l3;
  };
  const Json del = delete_input("src/a.py");
  const Json edit = {{"path", "src/a.py"}, {"old_string", "x"}, {"new_string", "y"}, {"rationale", "r"}};
  const Json cell = {{"code", "1"}};
  const Json script = {{"path", "src/job.py"}, {"rationale", "r"}};
  // Takes a copy, so the shared inputs stay free of the flag for the cases that go without it.
  auto with_approval = [](Json j) {
    j["require_approval"] = true;
    return j;
  };
  const std::vector<Case> cases = {
      {"file_delete", del, true, false},
      {"file_delete", with_approval(del), true, true},
      {"file_edit", edit, false, false},
      {"file_edit", with_approval(edit), true, true},
      {"cell_run", cell, false, false},
      {"cell_run", with_approval(cell), true, true},
      {"script_run", script, false, false},
      {"script_run", with_approval(script), true, true},
  };
  for (const auto& c : cases) {
    // The level changes on one session in place, so every case meets both levels with the same
    // plan and files.
    for (auto level : {config::AutonomyLevel::L2, config::AutonomyLevel::L3}) {
      t.set_autonomy(level);
      const auto got = call_noting_question(t, c.tool, c.input);
      const bool expected = level == config::AutonomyLevel::L2 ? c.asks_at_l2 : c.asks_at_l3;
      EXPECT_EQ(got.asked, expected) << c.tool << " " << c.input.dump() << " at " << config::autonomy_text(level);
      if (got.asked) {
        // A question was denied, so the outcome must carry the user's denial.
        EXPECT_NE(got.outcome.content.find("user denied"), std::string::npos);
      } else {
        // No question means the call got past the gate and stopped at the unread-file check or the
        // taken run slot.
        EXPECT_TRUE(got.outcome.content.find("not-read-first") != std::string::npos ||
                    got.outcome.content.find("kernel-busy") != std::string::npos)
            << got.outcome.content;
      }
    }
  }
  // The run slot is given back only after every case has run.
  busy.release();
}

TEST(ToolPrompt, AGateFailureIsAnAutomaticDenialWithoutAQuestion) {
  ToolSession t;
  auto got = t.run<Result<Permission>>([&]() -> boost::asio::awaitable<Result<Permission>> {
    // Named first: g++ 12 double-destroys temporaries built in co_await.
    permissions::GateRequest request{"shell", "ls", "r", std::nullopt, false, false};
    core::SessionHandle session = t.session();
    co_return co_await authorize(std::move(session), std::move(request));
  });
  ASSERT_TRUE(got);
  // A gate failure still returns a Permission, just one that is not allowed.
  EXPECT_FALSE(got->allowed);
  // denied() turns the refusal into an outcome under the key it is given, and the message carries
  // the gate's reason.
  EXPECT_EQ(denied(*got, "k").content,
            R"(<tool_error type="permission-denied" message="permission denied: unknown tool: shell"/>)");
  // Only a decision is journalled. There was no question, so there is no request entry.
  EXPECT_EQ(joined(t.entry_types()), "permission_decision");
  EXPECT_EQ(t.entries_of<fs::kind::PermissionDecision>()[0],
            (fs::kind::PermissionDecision{"", "shell", "ls", PermissionChoice::Deny, "auto"}));
  // Nothing is published live, so no client ever sees a question.
  EXPECT_TRUE(t.drain_live().empty());
}

TEST(ToolPrompt, APlanApprovalHoldsItsTextWhileItWaitsAndHandsBackTheEditedText) {
  ToolSession t(moxel::testing::at_l2());
  auto pending = t.start<Result<Permission>>([&]() -> boost::asio::awaitable<Result<Permission>> {
    // Unlike the shell request above, this one carries plan markdown and sets its last flag, and
    // it comes out as a plan question.
    permissions::GateRequest request{"plan.create", "goal", "Goal: goal", "# Plan\n", false, true};
    core::SessionHandle session = t.session();
    co_return co_await authorize(std::move(session), std::move(request));
  });
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->plan);
  EXPECT_EQ(q->plan_markdown, "# Plan\n");
  // While the question is open, the session holds the plan text under its request id.
  EXPECT_EQ(t.session()->questions.held_plan(q->request_id), "# Plan\n");
  // An edit replaces the held text before the answer arrives.
  EXPECT_TRUE(t.session()->edit_pending_plan(q->request_id, "# Edited\n"));
  t.answer(q->request_id, PermissionChoice::AllowOnce);
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->allowed);
  // The allowed permission hands back the edited text, not the text that was submitted.
  EXPECT_EQ(got->plan_markdown, "# Edited\n");
  // Answering the question releases the held text.
  EXPECT_FALSE(t.session()->questions.held_plan(q->request_id));
}

TEST(ToolPrompt, DenialKeysLeaveOutWhatTheGrantDoesNotCover) {
  ToolSession t(moxel::testing::at_l2());
  t.give_plan();
  // The file was never read and does not exist, yet a question still comes, so the gate runs
  // before the unread-file check.
  auto pending = t.start_call("file_edit", {{"path", "src/a.py"},
                                            {"old_string", "old"},
                                            {"new_string", "new"},
                                            {"rationale", "r"},
                                            {"require_approval", true}});
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  t.answer(q->request_id, PermissionChoice::Deny);
  // The denial key stops at the path and leaves out old_string, which the plan-required key above
  // includes.
  EXPECT_EQ(pending.get()->key, "file_edit::src/a.py");
}

}  // namespace
}  // namespace moxel::agent::tools
