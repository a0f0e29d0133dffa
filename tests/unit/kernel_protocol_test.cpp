// Kernel commands and envelopes on the wire, and the cell and script result
// records.

#include <gtest/gtest.h>

#include "kernel/protocol.h"
#include "kernel/records.h"
#include "scripts/records.h"

namespace moxel::kernel {
namespace {

using scripts::ScriptEnvelopeRecord;
using scripts::ScriptStatus;

// Each command becomes one compact JSON object ending in a newline, with "cmd" first and then its
// fields in declared order. Newlines and quotes in code are escaped, while non-ASCII text passes
// through unescaped.
TEST(KernelCommand, LinesAreCompactWithKeysInOrder) {
  EXPECT_EQ(encode_command_line(command::Run{"c1", "print(1)"}), "{\"cmd\":\"run\",\"cell_id\":\"c1\",\"code\":\"print(1)\"}\n");
  EXPECT_EQ(encode_command_line(command::Cancel{"c1"}), "{\"cmd\":\"cancel\",\"cell_id\":\"c1\"}\n");
  EXPECT_EQ(encode_command_line(command::Shutdown{}), "{\"cmd\":\"shutdown\"}\n");
  EXPECT_EQ(encode_command_line(command::Run{"c", "a\nb \"q\" é"}),
            "{\"cmd\":\"run\",\"cell_id\":\"c\",\"code\":\"a\\nb \\\"q\\\" é\"}\n");
}

// Decoding gives an error, or success with an optional envelope. Both an error and a blank line
// become nullopt here.
std::optional<KernelEnvelope> read(std::string_view line) {
  auto r = decode_envelope_line(line);
  return r ? *r : std::nullopt;
}

// This returns "(read)" when the line decoded and the error text otherwise. Checking EXPECT_NE
// against "(read)" therefore means the line was rejected.
std::string error_of(std::string_view line) {
  auto r = decode_envelope_line(line);
  return r ? std::string("(read)") : r.error();
}

TEST(KernelEnvelope, ReadsAnySpacingKeyOrderAndExtraKeys) {
  // Leading spaces, a trailing carriage return, newline and spaces, unknown keys and any key order
  // are all accepted.
  auto done = read("  {\"status\": \"ok\", \"extra\": [1], \"duration_ms\": 12, \"cell_id\": \"c1\", \"kind\": \"done\"}\r\n ");
  ASSERT_TRUE(done);
  const auto& d = std::get<envelope::Done>(*done);
  EXPECT_EQ(d.cell_id, "c1");
  EXPECT_EQ(d.status, CellStatus::Ok);
  EXPECT_EQ(d.duration_ms, 12u);
  // A line of only whitespace decodes successfully but carries no envelope.
  EXPECT_TRUE(decode_envelope_line("   ").value() == std::nullopt);
}

TEST(KernelEnvelope, OptionalFieldsDefault) {
  auto display = read("{\"kind\":\"display\",\"cell_id\":\"c\",\"mime\":\"image/png\"}");
  ASSERT_TRUE(display);
  const auto& d = std::get<envelope::Display>(*display);
  // Optional fields that are absent stay empty, and an explicit null counts as absent. The
  // truncated flags default to false.
  EXPECT_FALSE(d.data || d.bytes || d.width || d.height);
  EXPECT_FALSE(d.truncated);

  auto ret = read("{\"kind\":\"return\",\"cell_id\":\"c\",\"result\":{\"type\":\"builtins.int\",\"bytes_estimate\":null},"
                  "\"introspection\":null}");
  ASSERT_TRUE(ret);
  const auto& r = std::get<envelope::Return>(*ret);
  EXPECT_EQ(r.result.type, "builtins.int");
  EXPECT_FALSE(r.result.title || r.result.preview || r.result.bytes_estimate || r.introspection);
  EXPECT_FALSE(r.result.preview_truncated);
}

TEST(KernelEnvelope, RejectedLines) {
  // The position is where the object ends: the closing brace of this 15-character line is column
  // 15.
  EXPECT_EQ(error_of("{\"cell_id\":\"c\"}"), "missing field `kind` at line 1 column 15");
  // An unknown kind is rejected with the list of known kinds, which starts with ready.
  EXPECT_NE(error_of("{\"kind\":\"pause\"}").find("unknown variant `pause`, expected one of `ready`"), std::string::npos);
  EXPECT_NE(error_of("{\"kind\":\"done\",\"cell_id\":\"c\",\"status\":\"ok\"}").find("missing field `duration_ms`"),
            std::string::npos);
  EXPECT_NE(error_of("{\"kind\":\"stdout\",\"cell_id\":\"c\",\"cell_id\":\"d\",\"data\":\"x\"}").find("duplicate field `cell_id`"),
            std::string::npos);
  // A negative duration, a NaN value and text after the object are each rejected.
  EXPECT_NE(error_of("{\"kind\":\"done\",\"cell_id\":\"c\",\"status\":\"ok\",\"duration_ms\":-1}"), "(read)");
  EXPECT_NE(error_of("{\"kind\":\"return\",\"cell_id\":\"c\",\"result\":{\"type\":\"float\"},\"introspection\":"
                     "{\"kind\":\"scalar\",\"value\":NaN}}"),
            "(read)");
  EXPECT_NE(error_of("{\"kind\":\"ready\",\"python\":\"3\",\"platform\":\"linux\"} x"), "(read)");
}

TEST(Barrier, LinesAndSplitting) {
  // A barrier line is the prefix, token, cell id and op joined by colons.
  EXPECT_EQ(barrier_line("t0k", "a:b", BarrierOp::Close), "__MOXEL_BARRIER__:t0k:a:b:close\n");
  const std::string token = new_barrier_token();
  // Each token is 32 lowercase hex characters and differs between calls.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, new_barrier_token());
  // The split happens at the last colon, so a cell id may itself contain colons. A text with no
  // colon does not split.
  auto b = split_barrier("a:b:close");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cell_id, "a:b");
  EXPECT_EQ(b->op, "close");
  EXPECT_FALSE(split_barrier("c1"));
  // Only known ops parse, so "pause" is refused.
  EXPECT_FALSE(barrier_op("pause"));
}

TEST(CellEnvelope, SmallestFormAndDefaults) {
  auto env = codec::decode_text<CellEnvelope>("{\"status\":\"ok\"}");
  ASSERT_TRUE(env);
  // Encoding always writes status, stdout and stderr, even when they were absent.
  EXPECT_EQ(codec::encode(*env), "{\"status\":\"ok\",\"stdout\":\"\",\"stderr\":\"\"}");
  auto quiet = codec::decode_text<CellEnvelope>(
      "{\"displays\":[],\"introspection\":null,\"status\":\"error\",\"result\":{\"preview_truncated\":false,\"type\":\"t\"},"
      "\"unknown\":1}");
  ASSERT_TRUE(quiet);
  // An empty displays list, a null introspection, a false preview_truncated and unknown keys are
  // all left out of the output.
  EXPECT_EQ(codec::encode(*quiet), "{\"status\":\"error\",\"stdout\":\"\",\"stderr\":\"\",\"result\":{\"type\":\"t\"}}");
}

TEST(CellEnvelope, FullResultKeepsDeclaredOrder) {
  auto env = codec::decode_text<CellEnvelope>(
      "{\"status\":\"ok\",\"result\":{\"handle\":\"h\",\"bytes_estimate\":28,\"preview_truncated\":true,\"preview\":\"1\","
      "\"title\":\"int\",\"type\":\"builtins.int\"},\"displays\":[{\"truncated\":true,\"mime\":\"image/png\",\"bytes\":9}]}");
  ASSERT_TRUE(env);
  // Output follows the declared field order, whatever the input order was.
  EXPECT_EQ(codec::encode(*env),
            "{\"status\":\"ok\",\"stdout\":\"\",\"stderr\":\"\",\"result\":{\"type\":\"builtins.int\",\"title\":\"int\","
            "\"preview\":\"1\",\"preview_truncated\":true,\"bytes_estimate\":28,\"handle\":\"h\"},"
            "\"displays\":[{\"mime\":\"image/png\",\"bytes\":9,\"truncated\":true}]}");
}

TEST(CellEnvelope, RejectedRecords) {
  // Status is required, a result needs its type, and a display needs its mime.
  EXPECT_FALSE(codec::decode_text<CellEnvelope>("{\"stdout\":\"\"}"));
  EXPECT_FALSE(codec::decode_text<CellEnvelope>("{\"status\":\"ok\",\"result\":{\"title\":\"x\"}}"));
  EXPECT_FALSE(codec::decode_text<CellEnvelope>("{\"status\":\"ok\",\"displays\":[{\"data\":\"x\"}]}"));
  auto timed_out = codec::decode_text<CellEnvelope>("{\"status\":\"timed_out\"}");
  ASSERT_FALSE(timed_out);
  // timed_out is a script status but not a cell status.
  EXPECT_NE(timed_out.error().message.find("expected one of `ok`, `error`, `aborted`"), std::string::npos);
  EXPECT_TRUE(codec::decode_text<Display>("{\"mime\":\"m\",\"width\":4294967295}"));
  // The width must fit in 32 unsigned bits: 4294967295 is accepted and one more is rejected.
  EXPECT_FALSE(codec::decode_text<Display>("{\"mime\":\"m\",\"width\":4294967296}"));
}

TEST(ScriptEnvelopeRecord, RoundTrips) {
  auto min = codec::decode_text<ScriptEnvelopeRecord>("{\"status\":\"ok\",\"duration_ms\":0}");
  ASSERT_TRUE(min);
  EXPECT_FALSE(min->exit_code);
  // exit_code is left out when it is absent or null.
  EXPECT_EQ(codec::encode(*min), "{\"status\":\"ok\",\"stdout\":\"\",\"stderr\":\"\",\"duration_ms\":0}");

  auto reordered = codec::decode_text<ScriptEnvelopeRecord>(
      "{\"duration_ms\":41,\"stderr\":\"boom\\n\",\"exit_code\":null,\"status\":\"aborted\",\"x\":1}");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(codec::encode(*reordered), "{\"status\":\"aborted\",\"stdout\":\"\",\"stderr\":\"boom\\n\",\"duration_ms\":41}");

  ScriptEnvelopeRecord timed_out{ScriptStatus::TimedOut, 1, "", "", 5};
  // A present exit_code, negative ones included, is written between status and stdout.
  EXPECT_EQ(codec::encode(timed_out), "{\"status\":\"timed_out\",\"exit_code\":1,\"stdout\":\"\",\"stderr\":\"\",\"duration_ms\":5}");
  ScriptEnvelopeRecord negative{ScriptStatus::Error, -2, "", "", 1};
  EXPECT_EQ(codec::encode(negative), "{\"status\":\"error\",\"exit_code\":-2,\"stdout\":\"\",\"stderr\":\"\",\"duration_ms\":1}");
}

TEST(ScriptEnvelopeRecord, RejectedRecords) {
  // Both status and duration_ms are required.
  EXPECT_FALSE(codec::decode_text<ScriptEnvelopeRecord>("{\"duration_ms\":1}"));
  EXPECT_FALSE(codec::decode_text<ScriptEnvelopeRecord>("{\"status\":\"ok\"}"));
  auto cancelled = codec::decode_text<ScriptEnvelopeRecord>("{\"status\":\"cancelled\",\"duration_ms\":1}");
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message.find("expected one of `ok`, `error`, `timed_out`, `aborted`"), std::string::npos);
  // 2147483648 is one more than the largest 32-bit signed value, so it is refused.
  EXPECT_FALSE(codec::decode_text<ScriptEnvelopeRecord>("{\"status\":\"ok\",\"exit_code\":2147483648,\"duration_ms\":1}"));
  // A fractional duration and a repeated status key are each rejected.
  EXPECT_FALSE(codec::decode_text<ScriptEnvelopeRecord>("{\"status\":\"ok\",\"duration_ms\":1.5}"));
  EXPECT_FALSE(codec::decode_text<ScriptEnvelopeRecord>("{\"status\":\"ok\",\"status\":\"ok\",\"duration_ms\":1}"));
}

}  // namespace
}  // namespace moxel::kernel
