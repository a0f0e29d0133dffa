// Client protocol frames: exact encodings, the decoder's accepted shapes and
// error texts (with a position only for faults in the text itself), and a
// round trip of every operation and event.

#include <gtest/gtest.h>

#include "record_filler.h"
#include "transport/proto.h"

namespace moxel::transport::proto {
namespace {

// The decoded frame written back, or "ERR " and the error text.
std::string op_outcome(std::string_view text) {
  // Decodes the text, then either writes the frame back through `serialize` or prefixes the
  // error's text with "ERR ". Each test can then compare one string for both success and failure.
  auto op = deserialize_op(text);
  return op ? serialize(*op) : "ERR " + op.error().text();
}
// Does for events what `op_outcome` does for operations, through `deserialize_event`.
std::string event_outcome(std::string_view text) {
  auto event = deserialize_event(text);
  return event ? serialize(*event) : "ERR " + event.error().text();
}

// One decoding case. `in` is the raw frame text. `out` is either the exact re-encoding expected or
// the expected error text; the test loops add the "ERR " prefix themselves.
struct Case {
  std::string in;
  std::string out;
};

// Lists every operation tag in the order the decoder names them in an unknown-variant error. A tag
// added to `Op` must be added here at its place, or every unknown-`op` case fails.
const std::string kAllOps =
    "one of `hello`, `subscribe`, `append`, `ping`, `status`, `cell_run`, `cell_cancel`, `script_cancel`, "
    "`agent_run`, `agent_cancel`, `approve_permission`, `approve_plan`, `edit_plan`, `set_autonomy`";
// Lists every event tag in the order given in the unknown-variant error for `event`. The
// live-event tags sit among them, from `cell_stdout` to `lagged`.
const std::string kAllEvents =
    "one of `welcome`, `journal_entry`, `subscribed`, `pong`, `status`, `error`, `cell_stdout`, `cell_stderr`, "
    "`script_stdout`, `script_stderr`, `agent_token`, `agent_provider_request`, `agent_provider_response`, "
    "`permission_pending`, `permission_resolved`, `autonomy_changed`, `plan_updated`, `backlog_updated`, "
    "`agent_provider_status`, `agent_turn_budget_reset`, `agent_turn_budget_exhausted`, `lagged`";
// The permission choices, shared by the `approve_permission` operation and the
// `permission_resolved` event, since both decode the same choice type.
const std::string kChoices = "one of `allow_once`, `allow_session`, `allow_always`, `deny`";

// Output is compact with no spaces, and the tag key comes first. Fields follow in declaration
// order, not in the order they were set.
TEST(OpEncoding, CompactTagFirstFieldsInOrder) {
  EXPECT_EQ(serialize(Op(op::Subscribe{})), R"({"op":"subscribe"})");
  EXPECT_EQ(serialize(Op(op::Hello{"tui"})), R"({"op":"hello","client":"tui"})");
  op::CellRun run;
  run.code = "1+1";
  // `language` falls back to "python" when left unset. The unset optional `cell_id` is left out
  // entirely rather than written as null.
  EXPECT_EQ(serialize(Op(run)), R"({"op":"cell_run","language":"python","code":"1+1"})");
  EXPECT_EQ(serialize(Op(op::ApprovePlan{"R", PlanAction::Deny})),
            R"({"op":"approve_plan","request_id":"R","action":"deny"})");
  EXPECT_EQ(serialize(Op(op::ApprovePermission{"R", fs::PermissionChoice::AllowSession})),
            R"({"op":"approve_permission","request_id":"R","decision":"allow_session"})");
  EXPECT_EQ(serialize(Op(op::Append{fs::kind::UserIntent{"hi"}})),
            R"({"op":"append","entry":{"type":"user_intent","text":"hi"}})");
  // An operation with no fields encodes as its tag alone.
  EXPECT_EQ(serialize(Op(op::AgentCancel{})), R"({"op":"agent_cancel"})");
  // Only quote, backslash and control bytes are escaped; other text is raw.
  EXPECT_EQ(serialize(Op(op::AgentRun{"a\"\\\n\x01\x1f é€"})),
            "{\"op\":\"agent_run\",\"prompt\":\"a\\\"\\\\\\n\\u0001\\u001f é€\"}");
  // `name()` gives the wire tag without serializing the whole frame.
  EXPECT_EQ(Op(op::EditPlan{}).name(), "edit_plan");
  // An empty `code` is still written, so empty strings are not treated as absent; only unset
  // optionals are dropped.
  EXPECT_EQ(Op(op::CellRun{}).serialize(), R"({"op":"cell_run","language":"python","code":""})");
}

// Every output here is the canonical encoding. For example, the `cell_run` case with keys in the
// order language, cell_id, code comes back as cell_id, language, code.
TEST(OpDecoding, ShapesThatDecode) {
  const Case cases[] = {
      // The tag may stand anywhere; unknown keys of any type are ignored.
      {R"({"x":1,"op":"ping"})", R"({"op":"ping"})"},
      {R"({"op":"status","extra":{"deep":[1,2,null]}})", R"({"op":"status"})"},
      {" \t\r\n{\"op\" : \"agent_cancel\"}\n ", R"({"op":"agent_cancel"})"},
      {R"({"op":"hello","client":null})", R"({"op":"hello"})"},
      {R"({"op":"hello"})", R"({"op":"hello"})"},
      {R"({"op":"subscribe","from":null})", R"({"op":"subscribe"})"},
      {R"({"code":"1+1","op":"cell_run"})", R"({"op":"cell_run","language":"python","code":"1+1"})"},
      {R"({"op":"cell_run","language":"R","cell_id":"c","code":""})",
       R"({"op":"cell_run","cell_id":"c","language":"R","code":""})"},
      // Keys are matched exactly: `Code` is not `code`.
      {R"({"op":"agent_run","Prompt":1,"prompt":"p"})", R"({"op":"agent_run","prompt":"p"})"},
      {R"({"op":"script_cancel"})", R"({"op":"script_cancel"})"},
      // Array forms.
      {R"(["ping"])", R"({"op":"ping"})"},
      {R"(["cell_run",null,"python","x"])", R"({"op":"cell_run","language":"python","code":"x"})"},
      {R"(["approve_plan","R","approve"])", R"({"op":"approve_plan","request_id":"R","action":"approve"})"},
      {R"(["hello"])", R"({"op":"hello"})"},
      // A choice may be a one-key map with a null value.
      {R"({"op":"approve_permission","request_id":"R","decision":{"allow_always":null}})",
       R"({"op":"approve_permission","request_id":"R","decision":"allow_always"})"},
      {R"({"op":"approve_plan","request_id":"R","action":{"deny":null}})",
       R"({"op":"approve_plan","request_id":"R","action":"deny"})"},
      // The appended entry comes from the tree, so its tag may be an index.
      {R"({"op":"append","entry":{"text":"hi","type":0}})", R"({"op":"append","entry":{"type":"user_intent","text":"hi"}})"},
      {R"({"op":"append","entry":["agent_text","t"]})", R"({"op":"append","entry":{"type":"agent_text","text":"t"}})"},
  };
  // Streaming the input into the failure message shows which frame failed, since the loop has no
  // per-case name.
  for (const auto& c : cases) EXPECT_EQ(op_outcome(c.in), c.out) << c.in;
}

// The column points at the last character read when the fault was found. In `{"op":"nope"}` that
// is column 12, the closing quote of "nope", because `{` is column 1, `"op"` spans 2–5, `:` is 6
// and `"nope"` spans 7–12.
TEST(OpDecoding, FaultsInTheTextCarryAPosition) {
  const Case cases[] = {
      {R"({"op":"nope"})", "unknown variant `nope`, expected " + kAllOps + " at line 1 column 12"},
      {R"({"op":"Ping"})", "unknown variant `Ping`, expected " + kAllOps + " at line 1 column 12"},
      {R"({})", "missing field `op` at line 1 column 2"},
      {R"({"code":"x"})", "missing field `op` at line 1 column 12"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 17"},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier at line 1 column 2"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Op at line 1 column 6"},
      {R"(null)", "invalid type: null, expected internally tagged enum Op at line 1 column 4"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum Op at line 1 column 3"},
      {R"({"op":"ping"} x)", "trailing characters at line 1 column 15"},
      {"{\"op\":\"ping\"}\n{}", "trailing characters at line 2 column 1"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
      {R"({"op":"ping")", "EOF while parsing an object at line 1 column 12"},
  };
  // Every case here must fail, so each expected text gets the same "ERR " prefix that `op_outcome`
  // adds.
  for (const auto& c : cases) EXPECT_EQ(op_outcome(c.in), "ERR " + c.out) << c.in;
}

// These frames are well formed JSON but carry bad or missing member values. Their errors have no
// "at line … column …" suffix.
TEST(OpDecoding, FaultsInTheFieldsCarryNoPosition) {
  const Case cases[] = {
      {R"({"op":"cell_run"})", "missing field `code`"},
      {R"({"op":"cell_run","code":"1+1","language":null})", "invalid type: null, expected a string"},
      {R"({"op":"cell_run","code":"a","code":"b"})", "duplicate field `code`"},
      // A repeat is reported before its value is looked at, even after null.
      {R"({"op":"hello","client":null,"client":5})", "duplicate field `client`"},
      // The first bad member decides, before a missing field further on.
      {R"({"op":"cell_run","cell_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"op":"approve_permission"})", "missing field `request_id`"},
      {R"({"op":"agent_run","prompt":["p"]})", "invalid type: sequence, expected a string"},
      {R"({"op":"cell_cancel","cell_id":null})", "invalid type: null, expected a string"},
      {R"({"op":"approve_plan","request_id":"R","action":"maybe"})",
       "unknown variant `maybe`, expected `approve` or `deny`"},
      {R"({"op":"approve_permission","request_id":"R","decision":"never"})",
       "unknown variant `never`, expected " + kChoices},
      {R"({"op":"approve_permission","request_id":"R","decision":{"deny":null,"allow_once":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":"approve_permission","request_id":"R","decision":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":"approve_plan","request_id":"R","action":true})",
       "invalid type: boolean `true`, expected string or map"},
      // Array forms: too short names the first unreached required field.
      {R"(["cell_run"])", "invalid length 2, expected struct variant Op::CellRun with 3 elements"},
      {R"(["agent_run"])", "invalid length 0, expected struct variant Op::AgentRun with 1 element"},
      {R"(["approve_plan","R"])", "invalid length 1, expected struct variant Op::ApprovePlan with 2 elements"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["agent_run","p","q"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["cell_run",null,"python","x",1,2])", "invalid length 5, expected 3 elements in sequence"},
      // The appended entry's own errors pass through unchanged.
      {R"({"op":"append","entry":{"type":"user_intent"}})", "missing field `text`"},
      {R"({"op":"append","entry":{"type":38}})", "invalid value: integer `38`, expected variant index 0 <= i < 38"},
      {R"({"op":"append"})", "missing field `entry`"},
      {R"({"op":"append","entry":"user_intent"})",
       "invalid type: string \"user_intent\", expected internally tagged enum EntryKind"},
  };
  // Same loop as above, for faults found after the tag was read.
  for (const auto& c : cases) EXPECT_EQ(op_outcome(c.in), "ERR " + c.out) << c.in;
}

// The recursion limit also applies inside unknown keys that the decoder skips, so an ignored value
// can still reject a frame.
TEST(OpDecoding, NestingLimitIs127Levels) {
  // The frame's object is level 1; `x` is an unknown key, skipped whole.
  auto frame = [](int levels) {
    // Builds the prefix `{"op":"ping","x":`, which is 17 characters, followed by levels−1 brackets
    // opening and levels−1 closing. The outer object makes the total nesting equal to `levels`.
    return R"({"op":"ping","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // At 127 levels the whole nested value is skipped and only the tag survives.
  EXPECT_EQ(op_outcome(frame(127)), R"({"op":"ping"})");
  // At 128 levels, the 127th `[` opens the 128th level. It sits at column 17 + 127 = 144, which is
  // where the error is reported.
  EXPECT_EQ(op_outcome(frame(128)), "ERR recursion limit exceeded at line 1 column 144");
}

// Checks that decoded strings keep every byte, including an empty id and an escaped NUL, and that
// defaults appear when fields are absent.
TEST(OpDecoding, TextsAreTakenWhole) {
  auto op = deserialize_op(R"({"op":"edit_plan","request_id":"","content":"# Goal\n\n  é\u0000"})");
  ASSERT_TRUE(op) << op.error().text();
  const auto& edit = std::get<op::EditPlan>(*op);
  EXPECT_EQ(edit.request_id, "");
  // The length 13 is given explicitly because the literal holds a NUL. It counts "# Goal" (6) +
  // two newlines (2) + two spaces (2) + "é" as two UTF-8 bytes (2) + the NUL (1).
  EXPECT_EQ(edit.content, std::string("# Goal\n\n  é\0", 13));
  // `Op::deserialize` is checked to accept the same text as the free function `deserialize_op`.
  auto run = Op::deserialize(R"({"op":"cell_run","code":"x"})");
  ASSERT_TRUE(run);
  // A missing `language` decodes to `default_language()`, the same value the encoder writes back
  // as "python".
  EXPECT_EQ(std::get<op::CellRun>(*run).language, default_language());
  // A missing `cell_id` leaves the optional empty.
  EXPECT_FALSE(std::get<op::CellRun>(*run).cell_id);
  // `debug_name` gives the capitalised form, which differs from the wire spelling
  // "approve"/"deny".
  EXPECT_EQ(debug_name(PlanAction::Approve), "Approve");
  EXPECT_EQ(debug_name(PlanAction::Deny), "Deny");
}

// ---- Events ----------------------------------------------------------------

plans::Plan small_plan() {
  // One step with all text fields set and `status` left at its default. That default encodes as
  // "planned" in the expected outputs below.
  plans::PlanStep step;
  step.id = "s1";
  step.question = "q";
  step.method = "m";
  step.risks = "r";
  plans::Plan plan;
  plan.goal = "g";
  plan.steps.push_back(step);
  return plan;
}

// Optional members are left out when unset, empty lists and false flags are left out, and the rest
// appear in declaration order.
TEST(EventEncoding, OmissionRulesAndFieldOrder) {
  event::Welcome welcome;
  welcome.session_id = "S";
  welcome.pid = 42;
  welcome.version = "0.0.1";
  // With no plan, backlog or warnings set, `welcome` carries only its four required fields.
  EXPECT_EQ(serialize(Event(welcome)), R"({"event":"welcome","session_id":"S","pid":42,"version":"0.0.1"})");
  backlog::BacklogItem item;
  item.id = "B1";
  item.item = "i";
  // `full` copies `welcome` and then changes `pid`. Its plan, warnings and backlog must appear
  // after `version` in the order shown.
  event::Welcome full = welcome;
  full.pid = 1;
  full.plan = small_plan();
  full.plan_warnings = {{"header", "w"}};
  full.backlog = backlog::Backlog{{item}};
  full.backlog_warnings = {{"item:?", "no id"}};
  EXPECT_EQ(serialize(Event(full)),
            R"({"event":"welcome","session_id":"S","pid":1,"version":"0.0.1",)"
            R"("plan":{"goal":"g","steps":[{"id":"s1","status":"planned","question":"q","method":"m","risks":"r"}]},)"
            R"("plan_warnings":[{"scope":"header","message":"w"}],"backlog":{"items":[{"id":"B1","item":"i"}]},)"
            R"("backlog_warnings":[{"scope":"item:?","message":"no id"}]})");

  // The aggregate order is request_id, tool, scope, rationale, plan, plan_markdown. With rationale
  // and plan_markdown unset and plan false, only the first three are written.
  event::PermissionPending pending{"R", "file_edit", "src/**", std::nullopt, false, std::nullopt};
  EXPECT_EQ(serialize(Event(pending)), R"({"event":"permission_pending","request_id":"R","tool":"file_edit","scope":"src/**"})");
  pending.plan = true;
  pending.plan_markdown = "# P";
  EXPECT_EQ(serialize(Event(pending)),
            R"({"event":"permission_pending","request_id":"R","tool":"file_edit","scope":"src/**","plan":true,"plan_markdown":"# P"})");
  // `rationale` is set last but appears before `plan`, because output order follows the fields and
  // not the order of assignment.
  pending.rationale = "why";
  EXPECT_EQ(serialize(Event(pending)),
            R"({"event":"permission_pending","request_id":"R","tool":"file_edit","scope":"src/**","rationale":"why","plan":true,"plan_markdown":"# P"})");

  event::AgentProviderResponse response;
  response.turn = 1;
  response.attempt = 2;
  response.duration_ms = 30;
  response.text = "hi";
  // The keys of the JSON value come out sorted: `name`, `id` is written as `id`, `name`.
  response.tool_uses = nlohmann::json::parse(R"([{"name":"x","id":"1"}])");
  EXPECT_EQ(serialize(Event(response)),
            R"({"event":"agent_provider_response","turn":1,"attempt":2,"duration_ms":30,"text":"hi","tool_uses":[{"id":"1","name":"x"}]})");
  // `input_tokens` and `error` are optional and are written only once set, after `tool_uses`.
  response.input_tokens = 5;
  response.error = "e";
  EXPECT_EQ(serialize(Event(response)),
            R"({"event":"agent_provider_response","turn":1,"attempt":2,"duration_ms":30,"text":"hi","tool_uses":[{"id":"1","name":"x"}],"input_tokens":5,"error":"e"})");

  // `messages` keys are sorted on output ("b","a" becomes "a","b"). A null `tools` is still
  // written as `null`, because JSON-valued fields are held whole and never omitted.
  EXPECT_EQ(serialize(Event(event::AgentProviderRequest{1, 1, "m", "sys", nlohmann::json::parse(R"({"b":1,"a":[null]})"),
                                                        nullptr})),
            R"({"event":"agent_provider_request","turn":1,"attempt":1,"model":"m","system":"sys","messages":{"a":[null],"b":1},"tools":null})");
  EXPECT_EQ(serialize(Event(event::PlanUpdated{small_plan(), {}})),
            R"({"event":"plan_updated","plan":{"goal":"g","steps":[{"id":"s1","status":"planned","question":"q","method":"m","risks":"r"}]}})");
  EXPECT_EQ(serialize(Event(event::JournalEntry{{"I", "T", fs::kind::UserIntent{"x"}}})),
            R"({"event":"journal_entry","entry":{"id":"I","ts":"T","kind":{"type":"user_intent","text":"x"}}})");
  // `replayed` is written even when it is 0. A missing `autonomy` and a false `agent_running` are
  // both left out.
  EXPECT_EQ(serialize(Event(event::Subscribed{std::nullopt, 0, std::nullopt, false})),
            R"({"event":"subscribed","replayed":0})");
  // What the journal cannot tell, written only when it is not the default.
  EXPECT_EQ(serialize(Event(event::Subscribed{std::nullopt, 2, std::string("L3"), true})),
            R"({"event":"subscribed","replayed":2,"autonomy":"L3","agent_running":true})");
  // All five status fields are required and written in declaration order.
  EXPECT_EQ(serialize(Event(event::Status{7, "S", 1, 2, 3})),
            R"({"event":"status","pid":7,"session_id":"S","uptime_ms":1,"clients":2,"entries_in_session":3})");
  // The unset second field of `Error` is dropped, so the frame holds only `message`.
  EXPECT_EQ(serialize(Event(event::Error{"invalid op: x", std::nullopt})), R"({"event":"error","message":"invalid op: x"})");
  EXPECT_EQ(serialize(Event(event::PermissionResolved{"R", fs::PermissionChoice::Deny})),
            R"({"event":"permission_resolved","request_id":"R","decision":"deny"})");
  EXPECT_EQ(serialize(Event(event::AgentProviderStatus{true, false, "m", "down"})),
            R"({"event":"agent_provider_status","configured":true,"ok":false,"model":"m","error":"down"})");
  EXPECT_EQ(serialize(Event(event::Lagged{"live", 12})), R"({"event":"lagged","stream":"live","skipped":12})");
  EXPECT_EQ(serialize(Event(event::Pong{})), R"({"event":"pong"})");
  // `name()` works on a default-constructed event and gives its tag.
  EXPECT_EQ(Event(event::Lagged{}).name(), "lagged");
}

// Shows which input shapes the event decoder accepts and their canonical re-encodings, including
// unsigned limits and the JSON values kept whole.
TEST(EventDecoding, ShapesThatDecode) {
  const Case cases[] = {
      {R"({"event":"pong"})", R"({"event":"pong"})"},
      {R"({"x":0,"event":"pong"})", R"({"event":"pong"})"},
      {R"(["pong"])", R"({"event":"pong"})"},
      {R"({"event":"error","message":"m","op":null})", R"({"event":"error","message":"m"})"},
      {R"(["lagged","journal",3])", R"({"event":"lagged","stream":"journal","skipped":3})"},
      {R"({"event":"status","pid":4294967295,"session_id":"s","uptime_ms":18446744073709551615,"clients":0,"entries_in_session":0})",
       R"({"event":"status","pid":4294967295,"session_id":"s","uptime_ms":18446744073709551615,"clients":0,"entries_in_session":0})"},
      // Missing lists are empty, a missing flag is false, null optionals are absent.
      {R"({"event":"welcome","session_id":"S","pid":1,"version":"v","plan":null,"backlog":null})",
       R"({"event":"welcome","session_id":"S","pid":1,"version":"v"})"},
      {R"({"event":"permission_pending","request_id":"R","tool":"t","scope":"s","rationale":null,"plan_markdown":null})",
       R"({"event":"permission_pending","request_id":"R","tool":"t","scope":"s"})"},
      {R"({"event":"plan_updated","plan":{"goal":"g","steps":[]},"warnings":[]})",
       R"({"event":"plan_updated","plan":{"goal":"g","steps":[]}})"},
      // JSON values are held whole, null included, objects with sorted keys.
      {R"({"event":"agent_provider_request","turn":1,"attempt":1,"model":"m","system":"","messages":null,"tools":{"z":{"b":2,"a":1},"y":[]}})",
       R"({"event":"agent_provider_request","turn":1,"attempt":1,"model":"m","system":"","messages":null,"tools":{"y":[],"z":{"a":1,"b":2}}})"},
      {R"({"event":"permission_resolved","request_id":"R","decision":{"allow_once":null}})",
       R"({"event":"permission_resolved","request_id":"R","decision":"allow_once"})"},
      // The entry comes from the tree: its kind's tag may be an index.
      {R"({"event":"journal_entry","entry":{"kind":{"type":2,"plan_id":"P"},"ts":"T","id":"I"}})",
       R"({"event":"journal_entry","entry":{"id":"I","ts":"T","kind":{"type":"plan_approved","plan_id":"P"}}})"},
  };
  // Each event case must re-encode to exactly `out`.
  for (const auto& c : cases) EXPECT_EQ(event_outcome(c.in), c.out) << c.in;
}

// Faults come in two kinds: faults in the text itself, which carry a position, and member faults
// such as negative or too large integers for u32/u64 fields, which carry none.
TEST(EventDecoding, Faults) {
  const Case cases[] = {
      {R"({"event":"hi"})", "unknown variant `hi`, expected " + kAllEvents + " at line 1 column 13"},
      {R"({"message":"m"})", "missing field `event` at line 1 column 15"},
      {R"({"event":"pong","event":"pong"})", "duplicate field `event` at line 1 column 23"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Event at line 1 column 4"},
      {R"({"event":"pong"}])", "trailing characters at line 1 column 17"},
      {R"({"event":"error"})", "missing field `message`"},
      {R"({"event":"status","pid":-1,"session_id":"s","uptime_ms":0,"clients":0,"entries_in_session":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"event":"status","pid":4294967296,"session_id":"s","uptime_ms":0,"clients":0,"entries_in_session":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"event":"subscribed","replayed":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"event":"subscribed","replayed":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"event":"subscribed","replayed":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"event":"lagged","stream":"live","skipped":1,"skipped":2})", "duplicate field `skipped`"},
      {R"(["status",1])", "invalid length 1, expected struct variant Event::Status with 5 elements"},
      {R"(["cell_stdout","c"])", "invalid length 1, expected struct variant Event::CellStdout with 2 elements"},
      {R"(["pong",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"event":"welcome","session_id":"S","pid":1,"version":"v","plan_warnings":null})",
       "invalid type: null, expected a sequence"},
      {R"({"event":"permission_pending","request_id":"R","tool":"t","scope":"s","plan":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"event":"permission_resolved","request_id":"R","decision":"maybe"})",
       "unknown variant `maybe`, expected " + kChoices},
      {R"({"event":"plan_updated","plan":{"steps":[]}})", "missing field `goal`"},
      {R"({"event":"journal_entry","entry":{"id":"I","kind":{"type":"user_intent","text":"x"}}})", "missing field `ts`"},
      {R"({"event":"journal_entry","entry":{"id":"I","ts":"T","kind":{"type":"x"}}})",
       "unknown variant `x`, expected one of `user_intent`, `plan_proposed`, `plan_approved`, `agent_text`, "
       "`agent_reasoning`, `cell_started`, `cell_exec`, `cell_aborted`, `script_started`, `script_exec`, "
       "`script_aborted`, `file_authored`, `skill_loaded`, `approval`, `doom_loop`, `tool_call`, `error`, "
       "`agent_turn`, `permission_request`, `permission_decision`, `autonomy_changed`, `file_read`, `glob`, `grep`, "
       "`file_created`, `file_edited`, `file_deleted`, `file_moved`, `plan_created`, `plan_updated`, "
       "`plan_finished`, `backlog_added`, `backlog_dropped`, `backlog_read`, `git_commit`, `git_commit_failed`, "
       "`turn_budget_reset`, `turn_budget_exhausted`"},
  };
  // Every case is expected to fail, so each expected text is prefixed with "ERR ".
  for (const auto& c : cases) EXPECT_EQ(event_outcome(c.in), "ERR " + c.out) << c.in;
}

// Each alternative of `core::LiveEvent` must map to the `Event` alternative holding the same
// value, and the live alternatives must form a contiguous run.
TEST(LiveEvents, EachBecomesTheEventSixPlaces) {
  // A fixed seed, so every run fills the same values.
  testing::Filler filler(7);
  // Goes over every alternative index, so a live event added later is covered without editing this
  // test.
  for (std::size_t j = 0; j < std::variant_size_v<core::LiveEvent>; ++j) {
    core::LiveEvent live;
    filler.fill_alternative(live, j);
    // The reference value is built by handing the alternative straight to the `Event` constructor,
    // and `to_event` must agree with it.
    const auto expected = std::visit([](const auto& e) { return Event(e); }, live);
    const Event event = to_event(std::move(live));
    // The live events must sit in `Event` starting at `kFirstLiveEvent` and in the same order. For
    // example, live index j = 0 must land at `kFirstLiveEvent`.
    EXPECT_EQ(event.index(), kFirstLiveEvent + j);
    // When the events differ, the encoding is printed because `Event` has no stream output here.
    EXPECT_TRUE(event == expected) << serialize(event);
  }
  // A newline inside the chunk is written as the escape `\n`.
  EXPECT_EQ(serialize(to_event(core::live::CellStdout{"c", "out\n"})),
            R"({"event":"cell_stdout","cell_id":"c","chunk":"out\n"})");
}

// ---- Round trips -------------------------------------------------------------

template <class T, class Decode>
void round_trip_every_variant(Decode decode, std::uint64_t seed) {
  // One filler serves every alternative and every round, so a given seed makes the whole run
  // repeatable.
  testing::Filler filler(seed);
  // `T::Base` is the underlying variant type. Its `variant_size_v` is the number of operations or
  // events to cover.
  for (std::size_t index = 0; index < std::variant_size_v<typename T::Base>; ++index) {
    // Each alternative is filled 40 times to exercise many shapes of optional and nested fields.
    for (int round = 0; round < 40; ++round) {
      T value;
      filler.fill_alternative(value, index);
      // The text is produced by the same encoder that the frame tests check byte for byte.
      const std::string text = serialize(value);
      auto back = decode(text);
      // `ASSERT` leaves this helper on failure, so `back` is never dereferenced when decoding
      // failed. The message shows both the text and the decoder's error.
      ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().text();
      // Decoding must pick the same alternative. This catches two tags that decode to the wrong
      // variant.
      EXPECT_EQ(back->index(), index);
      // Decoding must restore every field, including defaults and absent optionals.
      EXPECT_TRUE(*back == value) << text;
      // Re-encoding must give the identical bytes, so encoding is deterministic and nothing
      // written is lost on decode.
      EXPECT_EQ(serialize(*back), text);
    }
  }
}

// Every operation is round-tripped with its own fixed seed.
TEST(ProtoRoundTrip, EveryOpRandomised) { round_trip_every_variant<Op>(deserialize_op, 20250601); }

// The event round trip uses a seed different from the operation test, so the two fill different
// values.
TEST(ProtoRoundTrip, EveryEventRandomised) { round_trip_every_variant<Event>(deserialize_event, 20250602); }

}  // namespace
}  // namespace moxel::transport::proto
