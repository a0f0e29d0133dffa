/*
 * Pins JSON encoding and decoding through codec for plans::Plan, PlanStep and PlanWarning and for
 * the backlog types. It checks that keys come in declaration order, that empty optional fields are
 * left out and that unknown keys are ignored. It also pins the exact error texts for missing,
 * duplicate and unknown-variant fields. Round trips check both the encoded text and that decoding
 * it gives back an equal value.
 */
#include <gtest/gtest.h>

#include "backlog/types.h"
#include "plans/types.h"
#include "util/codec.h"

namespace moxel {
namespace {

// Returns the error text, or "decoded" on success, so an unexpected success shows up in the
// failure message.
template <class T>
std::string decode_error(std::string_view text) {
  const auto r = codec::decode_text<T>(text);
  return r ? std::string("decoded") : r.error().text();
}

TEST(PlanJson, EmptyPlan) {
  // goal and steps are written even when empty.
  EXPECT_EQ(codec::encode(plans::Plan{}), R"j({"goal":"","steps":[]})j");
  EXPECT_EQ(codec::decode_text<plans::Plan>(R"j({"goal":"","steps":[]})j").value(), plans::Plan{});
}

TEST(PlanJson, KeysInOrderAndEmptyOnesLeftOut) {
  plans::PlanStep bare;
  bare.id = "a";
  bare.question = "q";
  bare.method = "m";
  // status defaults to planned and risks is written even when empty, while result, refs, reason
  // and both commit fields are left out when empty.
  const std::string bare_json = R"j({"id":"a","status":"planned","question":"q","method":"m","risks":""})j";
  EXPECT_EQ(codec::encode(bare), bare_json);
  EXPECT_EQ(codec::decode_text<plans::PlanStep>(bare_json).value(), bare);

  plans::PlanStep full = bare;
  full.status = plans::StepStatus::InProgress;
  full.risks = "r";
  full.result = "res";
  full.refs = {"01A", "01B"};
  full.reason = "why";
  full.commit_sha = "c1";
  full.sync_commit_sha = "s1";
  plans::Plan plan;
  // The quotes in the goal check string escaping.
  plan.goal = "g \"quoted\"";
  plan.created_at = "t1";
  plan.approved_at = "auto (L3)";
  plan.steps = {full};
  plan.finished = true;
  plan.finish_summary = "done";
  const std::string json =
      R"j({"goal":"g \"quoted\"","created_at":"t1","approved_at":"auto (L3)","steps":[{"id":"a","status":"in_progress",)j"
      R"j("question":"q","method":"m","risks":"r","result":"res","refs":["01A","01B"],"reason":"why","commit_sha":"c1",)j"
      R"j("sync_commit_sha":"s1"}],"finished":true,"finish_summary":"done"})j";
  EXPECT_EQ(codec::encode(plan), json);
  EXPECT_EQ(codec::decode_text<plans::Plan>(json).value(), plan);

  // Unknown keys such as extra are skipped, keys may come in any order, and absent optional fields
  // take their defaults, here finished false.
  const auto lenient = codec::decode_text<plans::Plan>(R"j({"steps":[],"extra":1,"goal":"g"})j");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_FALSE(lenient->finished);
  EXPECT_EQ(lenient->goal, "g");

  EXPECT_EQ(codec::encode(plans::PlanWarning{"step:a", "missing **Method:** field"}),
            R"j({"scope":"step:a","message":"missing **Method:** field"})j");
}

TEST(PlanJson, DecodingErrors) {
  // The text is 12 characters long, so column 12 is the closing brace, where steps is found to be
  // missing.
  EXPECT_EQ(decode_error<plans::Plan>(R"j({"goal":"g"})j"), "missing field `steps` at line 1 column 12");
  EXPECT_EQ(decode_error<plans::Plan>(R"j({"goal":"g","goal":"h","steps":[]})j"),
            "duplicate field `goal` at line 1 column 18");
  // Strict decoding takes only the snake_case status texts, while step_status_from_lenient,
  // checked below, also takes the hyphenated form.
  EXPECT_EQ(decode_error<plans::PlanStep>(R"j({"id":"a","status":"in-progress","question":"q","method":"m","risks":""})j"),
            "unknown variant `in-progress`, expected one of `planned`, `approved`, `in_progress`, `done`, `abandoned` "
            "at line 1 column 32");
  // risks is required when decoding, even though result is optional.
  EXPECT_EQ(decode_error<plans::PlanStep>(R"j({"id":"a","status":"done","question":"q","method":"m"})j"),
            "missing field `risks` at line 1 column 54");
  EXPECT_EQ(decode_error<plans::PlanWarning>(R"j({"scope":"header"})j"), "missing field `message` at line 1 column 18");
  EXPECT_EQ(plans::step_status_from_lenient("in-progress"), plans::StepStatus::InProgress);
}

TEST(BacklogJson, EncodeAndDecode) {
  backlog::Backlog b;
  // Going by the JSON, fields run id, item, source, added, dropped, reason; the empty source,
  // dropped and reason of B1 are left out.
  b.items = {{"B1", "idea", "", "t1", "", ""}, {"B2", "old", "chat", "", "t2", "r"}};
  const std::string json =
      R"j({"items":[{"id":"B1","item":"idea","added":"t1"},{"id":"B2","item":"old","source":"chat","dropped":"t2",)j"
      R"j("reason":"r"}]})j";
  EXPECT_EQ(codec::encode(b), json);
  EXPECT_EQ(codec::decode_text<backlog::Backlog>(json).value(), b);
  EXPECT_EQ(codec::encode(backlog::Backlog{}), R"j({"items":[]})j");
  EXPECT_EQ(codec::encode(backlog::BacklogWarning{"item:?", "m"}), R"j({"scope":"item:?","message":"m"})j");

  // items is required, even though an empty list is still written.
  EXPECT_EQ(decode_error<backlog::Backlog>("{}"), "missing field `items` at line 1 column 2");
  EXPECT_EQ(decode_error<backlog::Backlog>(R"j({"items":[{"id":"B1"}]})j"), "missing field `item` at line 1 column 21");
  EXPECT_EQ(decode_error<backlog::BacklogItem>(R"j({"id":"B1","item":"x","item":"y"})j"),
            "duplicate field `item` at line 1 column 28");
}

}  // namespace
}  // namespace moxel
