#include "fs/entry.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel::fs {
namespace {

// Decodes a journal line and writes it again; returns the error text on failure.
std::string line_round_trip(const std::string& line) {
  auto e = decode_entry_text(line);
  // Errors get an "ERR" prefix, so each case compares a single string whichever way decoding goes.
  if (!e) return "ERR " + e.error().text();
  return encode_entry(*e);
}

// Decodes a kind from buffered content (the client path).
std::string kind_from_buffer(const std::string& text) {
  auto tree = json::parse(text);
  // "PARSE" marks a json syntax failure, keeping it apart from a kind error, which gets "ERR".
  if (!tree) return "PARSE " + tree.error().text();
  auto k = decode_kind_value(*tree);
  if (!k) return "ERR " + k.error().text();
  std::string out;
  k->serialize(out);
  return out;
}

// kHead is 70 characters, so a kind wrapped by line starts at column 71, and the text-path columns
// below count from there.
const std::string kHead = R"({"id":"01J00000000000000000000000","ts":"2025-03-04T05:06:07Z","kind":)";

std::string line(const std::string& kind) { return kHead + kind + "}"; }

TEST(EntryEncoding, KeysInOrderAndExactEscapes) {
  Entry e{"01J00000000000000000000000", "2025-03-04T05:06:07.5Z",
          kind::AgentText{"a\nb\t\"q\" \x01 / caf\xC3\xA9 \xF0\x9F\x98\x80 \\ \x7F"}};
  EXPECT_EQ(encode_entry(e),
            R"({"id":"01J00000000000000000000000","ts":"2025-03-04T05:06:07.5Z","kind":{"type":"agent_text","text":"a\nb\t\"q\" \u0001 / caf)"
            "\xC3\xA9 \xF0\x9F\x98\x80 \\\\ \x7F\"}}");
}

TEST(EntryEncoding, PresenceClasses) {
  struct Case {
    const char* name;
    EntryKind kind;
    const char* json;
  } cases[] = {
      {"args always written as null", kind::ToolCall{"t", nullptr, std::nullopt},
       R"({"type":"tool_call","tool":"t","args":null})"},
      {"line counts always written", kind::FileEdited{"p", 1, 2, "S", 0, 0, std::nullopt},
       R"({"type":"file_edited","path":"p","bytes_before":1,"bytes_after":2,"snapshot_step":"S","lines_added":0,"lines_removed":0})"},
      {"empty refs left out", kind::PlanUpdated{"S1", "planned", "done", "r", {}, std::nullopt},
       R"({"type":"plan_updated","step_id":"S1","from":"planned","to":"done","result":"r"})"},
      {"false and empty omitted", kind::Grep{"x", std::nullopt, 3, false}, R"({"type":"grep","pattern":"x","matches":3})"},
      {"doom key omitted when empty", kind::DoomLoop{"t", 5, ""}, R"({"type":"doom_loop","tool":"t","repeats":5})"},
      {"any JSON sorted by key", kind::ToolCall{"t", nlohmann::json::parse(R"({"b":1,"a":[true,null,1.5]})"), nullptr},
       R"({"type":"tool_call","tool":"t","args":{"a":[true,null,1.5],"b":1},"result":null})"},
  };
  // A nullable args is always written, even as null. result is left out when nullopt but written
  // as null when it holds JSON null, as the last case shows. Line counts are written even at 0,
  // while empty lists, false, empty strings and absent optionals are left out.
  for (const auto& c : cases) {
    std::string out;
    c.kind.serialize(out);
    EXPECT_EQ(out, c.json) << c.name;
  }
}

TEST(EntryEncoding, IntrospectionNullWrittenAsNull) {
  // An optional any-JSON field that holds JSON null is present, and written as null.
  const std::string in = line(
      R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":{"status":"ok","introspection":{"kind":"none"}}})");
  // Decoding fills the envelope's missing stdout and stderr with empty strings, and encoding
  // writes them back.
  EXPECT_EQ(line_round_trip(in), line(R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":{"status":"ok","stdout":"","stderr":"","introspection":{"kind":"none"}}})"));
  // A default CellEnvelope has status ok and empty stdout and stderr, which are written even when
  // empty.
  kind::CellExec k{"c", "python", "1", CellEnvelope{}};
  // Holding JSON null rather than nothing makes the field present, so it is written as null.
  k.envelope.introspection = nlohmann::json(nullptr);
  std::string out;
  EntryKind(k).serialize(out);
  EXPECT_EQ(out,
            R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":{"status":"ok","stdout":"","stderr":"","introspection":null}})");
}

// Each message carries the column where reading stopped. For example, the tag "Agent_text" fills
// columns 79 to 90, after the 70-character head and {"type":. A missing field is reported at the
// closing brace, which is column 91 for the bare agent_text object.
TEST(EntryDecoding, TextPathMessages) {
  std::string all_tags;
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {line(R"({"type":"Agent_text","text":"x"})"),
       "unknown variant `Agent_text`, expected one of `user_intent`, `plan_proposed`, `plan_approved`, `agent_text`, "
       "`agent_reasoning`, `cell_started`, `cell_exec`, `cell_aborted`, `script_started`, `script_exec`, "
       "`script_aborted`, `file_authored`, `skill_loaded`, `approval`, `doom_loop`, `tool_call`, `error`, "
       "`agent_turn`, `permission_request`, `permission_decision`, `autonomy_changed`, `file_read`, `glob`, `grep`, "
       "`file_created`, `file_edited`, `file_deleted`, `file_moved`, `plan_created`, `plan_updated`, "
       "`plan_finished`, `backlog_added`, `backlog_dropped`, `backlog_read`, `git_commit`, `git_commit_failed`, "
       "`turn_budget_reset`, `turn_budget_exhausted` at line 1 column 90"},
      {line(R"({"type":"agent_text","type":"agent_text","text":"x"})"), "duplicate field `type` at line 1 column 97"},
      {line(R"({"type":3,"text":"x"})"), "invalid type: integer `3`, expected variant identifier at line 1 column 79"},
      {line(R"({"text":"x"})"), "missing field `type` at line 1 column 82"},
      {line(R"({"type":"agent_text"})"), "missing field `text` at line 1 column 91"},
      {line(R"([])"), "missing field `type` at line 1 column 72"},
      {line(R"("x")"), "invalid type: string \"x\", expected internally tagged enum EntryKind at line 1 column 73"},
      {R"({"id":"a","kind":{"type":"user_intent","text":"x"}})", "missing field `ts` at line 1 column 51"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"(["a","b"])", "invalid length 2, expected struct Entry with 3 elements at line 1 column 9"},
      {R"(["a","b",["user_intent","x"],1])", "trailing characters at line 1 column 30"},
      {R"(["a","b",["user_intent","x"],])", "trailing comma at line 1 column 30"},
      {R"(5)", "invalid type: integer `5`, expected struct Entry at line 1 column 1"},
      {line(R"({"type":"file_edited","path":"p","bytes_before":1,"bytes_after":2,"snapshot_step":"S","lines_added":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 181"},
      {line(R"({"type":"glob","pattern":"*","matches":1.5})"), "invalid type: floating point `1.5`, expected usize at line 1 column 113"},
      {line(R"({"type":"glob","pattern":"*","matches":5.0})"), "invalid type: floating point `5.0`, expected usize at line 1 column 113"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id":"a" "ts":"b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a",} )", "trailing comma at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
  };
  // On this path a numeric tag such as 3 is refused, and an unknown tag lists all 38 tags.
  // 4294967296 is one past the u32 maximum, and an integral float such as 5.0 is still refused
  // where an integer is expected.
  for (const auto& c : cases) EXPECT_EQ(line_round_trip(c.in), "ERR " + c.err) << c.in;
}

// Each case is decoded and encoded again, so the right-hand side is the normal form: declared key
// order, defaults filled in, and absent optionals and unknown keys dropped.
TEST(EntryDecoding, ShapesThatDecode) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // The tag may come last; unknown keys are dropped.
      {line(R"({"text":"hi","note":[1,{"deep":null}],"type":"agent_text"})"), line(R"({"type":"agent_text","text":"hi"})")},
      // An extra top-level key is ignored.
      {kHead + R"({"type":"agent_text","text":"x"},"extra":{"a":[]}})", line(R"({"type":"agent_text","text":"x"})")},
      // Array forms of the entry and of the kind.
      {R"(["i","t",["agent_text","hi"]])", R"({"id":"i","ts":"t","kind":{"type":"agent_text","text":"hi"}})"},
      {line(R"(["grep","p",null,3])"), line(R"({"type":"grep","pattern":"p","matches":3})")},
      {line(R"(["file_read","p",null,null,10,10])"), line(R"({"type":"file_read","path":"p","total_lines":10,"returned_lines":10})")},
      // Missing line counts read as 0 and are written back.
      {line(R"({"type":"file_edited","path":"p","bytes_before":1,"bytes_after":2,"snapshot_step":"S"})"),
       line(R"({"type":"file_edited","path":"p","bytes_before":1,"bytes_after":2,"snapshot_step":"S","lines_added":0,"lines_removed":0})")},
      // Optional null reads as absent.
      {line(R"({"type":"grep","pattern":"p","path":null,"matches":0})"), line(R"({"type":"grep","pattern":"p","matches":0})")},
      {line(R"({"type":"file_read","path":"p","range_start":3,"total_lines":1,"returned_lines":1})"),
       line(R"({"type":"file_read","path":"p","range_start":3,"total_lines":1,"returned_lines":1})")},
      // A proposed step's tag may be its index on the journal path too.
      {line(R"({"type":"plan_proposed","steps":[{"text":"n","kind":3}]})"),
       line(R"({"type":"plan_proposed","steps":[{"kind":"note","text":"n"}]})")},
      {line(R"({"type":"file_created","path":"a","bytes_written":4294967296,"snapshot_step":"S"})"),
       line(R"({"type":"file_created","path":"a","bytes_written":4294967296,"snapshot_step":"S","lines_added":0})")},
  };
  // In the array forms, fields follow the tag in declared order, and a null in a place leaves that
  // optional absent. bytes_written takes 4294967296, so it is wider than the u32 line counts.
  for (const auto& c : cases) EXPECT_EQ(line_round_trip(c.in), c.out) << c.in;
}

TEST(EntryDecoding, DepthLimit) {
  auto nested = [](int levels) {
    // The entry is level 1 and the kind level 2; the rest is inside args.
    std::string args;
    for (int i = 0; i < levels - 2; ++i) args += "[";
    for (int i = 0; i < levels - 2; ++i) args += "]";
    return line(R"({"type":"tool_call","tool":"t","args":)" + args + "}");
  };
  // At 127 the args hold 125 nested arrays, making 127 levels in all, which decodes. One level
  // more hits the recursion limit.
  EXPECT_EQ(line_round_trip(nested(127)).substr(0, 2), "{\"");
  EXPECT_EQ(line_round_trip(nested(128)).substr(0, 28), "ERR recursion limit exceeded");
}

// The buffered path takes a numeric tag as the variant's index in the tag list order, so 3 is
// agent_text. With 38 variants the valid indices run from 0 to 37, so 38 is out of range, and a
// negative number is refused as an identifier.
TEST(KindDecoding, BufferedPath) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"type":3,"text":"x"})", R"({"type":"agent_text","text":"x"})"},
      {R"({"type":38,"text":"x"})", "ERR invalid value: integer `38`, expected variant index 0 <= i < 38"},
      {R"({"type":-1,"text":"x"})", "ERR invalid type: integer `-1`, expected variant identifier"},
      {R"(["agent_text","hi","x"])", "ERR invalid length 2, expected 1 element in sequence"},
      {R"(["user_intent"])", "ERR invalid length 0, expected struct variant EntryKind::UserIntent with 1 element"},
      {R"(["grep","p"])", "ERR invalid length 2, expected struct variant EntryKind::Grep with 4 elements"},
      {R"(["agent_turn","m"])", "ERR invalid length 3, expected struct variant EntryKind::AgentTurn with 7 elements"},
      {R"(["file_read","p"])", "ERR invalid length 3, expected struct variant EntryKind::FileRead with 6 elements"},
      {R"(["agent_turn","m",null,null,1200])", R"({"type":"agent_turn","model":"m","duration_ms":1200})"},
      {R"({"type":"agent_turn","Model":"m","model":"n","duration_ms":1,"input_tokens":null})",
       R"({"type":"agent_turn","model":"n","duration_ms":1})"},
      {R"({"type":"agent_turn"})", "ERR missing field `model`"},
      {R"({"type":"glob","pattern":"*","matches":3,"matches":"x"})", "ERR duplicate field `matches`"},
      {R"({"type":"glob","pattern":"*","matches":-3})", "ERR invalid value: integer `-3`, expected usize"},
      {R"({"type":"glob","pattern":"*","matches":3.0})", "ERR invalid type: floating point `3.0`, expected usize"},
      {R"({"type":"glob","pattern":"*","matches":1,"truncated":1})", "ERR invalid type: integer `1`, expected a boolean"},
      {R"({"type":"glob","pattern":"*","matches":1,"truncated":null})", "ERR invalid type: null, expected a boolean"},
      {R"({"type":"agent_turn","model":"m","duration_ms":1,"input_tokens":4294967296})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"agent_turn","model":"m","duration_ms":1,"input_tokens":4294967295})",
       R"({"type":"agent_turn","model":"m","input_tokens":4294967295,"duration_ms":1})"},
      {R"({"type":"file_created","path":"a","bytes_written":3,"snapshot_step":"S","lines_added":null})",
       "ERR invalid type: null, expected u32"},
      {R"({"type":"doom_loop","tool":"t","repeats":3,"key":null})", "ERR invalid type: null, expected a string"},
      {R"({"type":"user_intent","text":null})", "ERR invalid type: null, expected a string"},
      {R"({"type":"tool_call","tool":"t","result":null})", R"({"type":"tool_call","tool":"t","args":null})"},
      {R"({"type":"script_started","script_id":"s","path":"p","args":["a",1]})",
       "ERR invalid type: integer `1`, expected a string"},
      {R"({"type":"script_started","script_id":"s","path":"p","args":"a"})",
       "ERR invalid type: string \"a\", expected a sequence"},
      {R"({"type":"git_commit_failed","kind":"step","step_id":"S1","reason":"r","details":""})",
       R"({"type":"git_commit_failed","kind":"step","step_id":"S1","reason":"r"})"},
      {R"({"type":"git_commit_failed","kind":"step","step_id":"S1","reason":"r","details":null})",
       "ERR invalid type: null, expected a string"},
      {R"(5)", "ERR invalid type: integer `5`, expected internally tagged enum EntryKind"},
  };
  // Messages on this path carry no position. Optional fields read null as absent (input_tokens,
  // result), while defaulted ones such as lines_added, key, details and truncated refuse null.
  // Keys are matched by exact case, so Model is dropped as unknown. Output follows declared order,
  // which puts input_tokens before duration_ms, and 4294967295 fits as the u32 maximum.
  for (const auto& c : cases) EXPECT_EQ(kind_from_buffer(c.in), c.out) << c.in;
}

TEST(NestedRecords, EnumerationsAndTaggedOutcomes) {
  // A nested enum such as kind accepts a plain string or a single-key map whose value is null. An
  // outcome is an object tagged by result or a positional array, and a numeric result picks by
  // index, so 1 is clean.
  const std::string gc = R"({"type":"git_commit","step_id":"S1",)";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {gc + R"("kind":"Sync","outcome":{"result":"clean"}})", "ERR unknown variant `Sync`, expected `sync` or `step`"},
      {gc + R"("kind":{"step":null},"outcome":{"result":"clean","sha":1}})",
       R"({"type":"git_commit","kind":"step","step_id":"S1","outcome":{"result":"clean"}})"},
      {gc + R"("kind":{},"outcome":{"result":"clean"}})", "ERR invalid value: map, expected map with a single key"},
      {gc + R"("kind":{"step":1},"outcome":{"result":"clean"}})", "ERR invalid type: integer `1`, expected unit"},
      {gc + R"("kind":null,"outcome":{"result":"clean"}})", "ERR invalid type: null, expected string or map"},
      {gc + R"("kind":"sync","outcome":["committed","abc","ab","msg"]})",
       R"({"type":"git_commit","kind":"sync","step_id":"S1","outcome":{"result":"committed","sha":"abc","short_sha":"ab","message":"msg"}})"},
      {gc + R"("kind":"sync","outcome":["clean",1]})", "ERR invalid length 1, expected 0 elements in sequence"},
      {gc + R"("kind":"sync","outcome":{"result":"committed","sha":"a","short_sha":"b"}})", "ERR missing field `message`"},
      {gc + R"("kind":"sync","outcome":{"result":1}})",
       R"({"type":"git_commit","kind":"sync","step_id":"S1","outcome":{"result":"clean"}})"},
      {gc + R"("kind":"sync","outcome":{"result":"nope"}})", "ERR unknown variant `nope`, expected `committed` or `clean`"},
      {gc + R"("kind":"sync","outcome":null})", "ERR invalid type: null, expected internally tagged enum GitCommitOutcome"},
      {R"({"type":"approval","permission":"p","pattern":"x","decision":"ask"})",
       "ERR unknown variant `ask`, expected one of `allow`, `allow_always`, `deny`, `deny_always`"},
      {R"({"type":"permission_decision","request_id":"","tool":"t","scope":"*","decision":"Deny","actor":"user"})",
       "ERR unknown variant `Deny`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`"},
      {R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":{"status":"timed_out"}})",
       "ERR unknown variant `timed_out`, expected one of `ok`, `error`, `aborted`"},
      {R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":{"status":{"error":null}}})",
       R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":{"status":"error","stdout":"","stderr":""}})"},
      {R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":["ok"]})",
       R"({"type":"cell_exec","cell_id":"c","language":"python","code":"1","envelope":{"status":"ok","stdout":"","stderr":""}})"},
      {R"({"type":"script_exec","script_id":"s","path":"p","envelope":["ok",null,"","",5]})",
       R"({"type":"script_exec","script_id":"s","path":"p","envelope":{"status":"ok","stdout":"","stderr":"","duration_ms":5}})"},
      {R"({"type":"plan_proposed","steps":[{"text":"n","kind":"note"},[2,"ls",{"b":2,"a":1}],{"kind":0,"code":"x"}]})",
       R"({"type":"plan_proposed","steps":[{"kind":"note","text":"n"},{"kind":"tool_call","tool":"ls","args":{"a":1,"b":2}},{"kind":"cell","code":"x"}]})"},
      {R"({"type":"plan_proposed","steps":[{"kind":"file_author"}]})", "ERR missing field `path`"},
  };
  // Unknown keys in a tagged record, such as sha beside clean, are dropped. A status may be a
  // single-key map, and envelopes and plan steps may be positional arrays, with step tags 0, 2 and
  // 3 reading as cell, tool_call and note.
  for (const auto& c : cases) EXPECT_EQ(kind_from_buffer(c.in), c.out) << c.in;
}

TEST(NestedRecords, FaultInKindBodyPointsPastKindOnTextPath) {
  const std::string in = line(R"({"type":"git_commit","kind":"Sync","step_id":"S1","outcome":{"result":"clean"}})");
  // The kind object fills columns 71 to 149. "Sync" sits at columns 99 to 104, but the fault is
  // reported at 149, the end of the buffered kind.
  EXPECT_EQ(line_round_trip(in), "ERR unknown variant `Sync`, expected `sync` or `step` at line 1 column 149");
}

TEST(KindDecoding, WholeTextTaggedBodyCarriesNoPosition) {
  // A tagged record that is the whole text: faults met while reading the text
  // (tag, syntax) have a position, faults in the body read afterwards do not.
  auto err = [](std::string_view text) {
    // Decodes a whole EntryKind straight from text, with no Entry around it.
    auto k = codec::decode_text<EntryKind>(text);
    return k ? std::string("ok") : k.error().text();
  };
  EXPECT_EQ(err(R"({"type":"user_intent"})"), "missing field `text`");
  EXPECT_EQ(err(R"({"type":"user_intent","text":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(err(R"(["grep","p"])"), "invalid length 2, expected struct variant EntryKind::Grep with 4 elements");
  // Column 12 is the closing brace, where reading found no type key.
  EXPECT_EQ(err(R"({"text":"x"})"), "missing field `type` at line 1 column 12");
  // Column 9 is the digit 3, met while reading the tag.
  EXPECT_EQ(err(R"({"type":3})"), "invalid type: integer `3`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(err(R"({"type":"user_intent","text":"x"} x)"), "trailing characters at line 1 column 35");
}

TEST(EntryMake, StampsIdAndTime) {
  auto e = Entry::make(kind::UserIntent{"hi"});
  ASSERT_TRUE(e.has_value());
  // The id is 26 characters, the same length as the fixed id in kHead.
  EXPECT_EQ(e->id.size(), 26u);
  // A trailing Z marks the time as UTC in ISO 8601.
  EXPECT_EQ(e->ts.back(), 'Z');
  // type_name gives the tag that encoding writes under "type".
  EXPECT_EQ(e->kind.type_name(), "user_intent");
}

}  // namespace
}  // namespace moxel::fs
