/*
 * Tests the server-sent-events helpers and the HTTP status helpers that the providers share.
 * sse_data takes one block and joins its data lines. Framer accumulates pushed chunks and hands
 * out complete blocks split at blank lines. The http functions cut error bodies, name statuses and
 * classify them as transient or permanent, in a stream variant and a validation variant.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/provider/http.h"
#include "agent/provider/sse.h"

namespace moxel::agent::provider {
namespace {

TEST(SseData, JoinsDataLinesAndSkipsTheRest) {
  struct Case {
    std::string block;
    std::optional<std::string> data;
  };
  // The field name must be exactly data at the very start of a line. All spaces or tabs right
  // after the colon are stripped, but trailing whitespace stays. Several data lines join with \n
  // and a CR before LF is removed. A block without any data line gives nullopt, while an empty
  // data line gives an empty string.
  const Case cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"event: x\ndata: one", "one"},
      {"data:   spaced\t", "spaced\t"},
      {"data:\ttabbed", "tabbed"},
      {"data: a\ndata: b", "a\nb"},
      {"data: a\r\ndata: b\r\n", "a\nb"},
      {"data:", ""},
      {"data:\ndata:", ""},
      {": a comment\n: another", std::nullopt},
      {"event: ping", std::nullopt},
      {"id: 7\nretry: 10", std::nullopt},
      {"Data: no", std::nullopt},
      {" data: indented", std::nullopt},
      {"data: a\n\n", "a"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sse::sse_data(c.block), c.data) << c.block;
  }
}

// Feeds the chunks in order and drains every complete block after each push, as a streaming reader
// would.
std::vector<std::string> frame_all(const std::vector<std::string>& chunks) {
  sse::Framer framer;
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    framer.push(c);
    while (auto b = framer.next_block()) out.push_back(*b);
  }
  return out;
}

TEST(SseFramer, BlocksSplitAtBlankLinesWhateverTheChunks) {
  const std::vector<std::string> want = {"data: a", "data: b"};
  EXPECT_EQ(frame_all({"data: a\n\ndata: b\n\n"}), want);
  EXPECT_EQ(frame_all({"data: a\n", "\ndata: b\n\n"}), want);
  EXPECT_EQ(frame_all({"data: a\r\n\r\ndata: b\r\n\r\n"}), (std::vector<std::string>{"data: a", "data: b"}));
  // A CRLF blank line split across chunks, even between \r and \n, is still found once the rest
  // arrives.
  EXPECT_EQ(frame_all({"data: a\r\n\r", "\ndata: b\r", "\n\r\n"}), (std::vector<std::string>{"data: a", "data: b"}));
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char c : std::string("data: a\n\ndata: b\n\n")) bytes.emplace_back(1, c);
  EXPECT_EQ(frame_all(bytes), want);
  bytes.clear();
  for (char c : std::string("data: a\r\n\r\ndata: b\r\n\r\n")) bytes.emplace_back(1, c);
  EXPECT_EQ(frame_all(bytes), want);
  // A "\n\n" anywhere in what has arrived wins over an earlier "\r\n\r\n".
  EXPECT_EQ(frame_all({"data: a\r\n\r", "\ndata: b\n\n"}), std::vector<std::string>{"data: a\r\n\r\ndata: b"});
  // The last block, without its blank line, never comes out.
  EXPECT_EQ(frame_all({"data: a\n\ndata: b\n"}), std::vector<std::string>{"data: a"});
  // The separator sits at position 0 here, so an empty block comes out rather than being skipped.
  EXPECT_EQ(frame_all({"\n\n"}), std::vector<std::string>{""});
}

// The limit is 512 bytes, and a body already at the limit is kept whole.
TEST(HttpClassify, BodiesAreCutAtACharacterBoundary) {
  EXPECT_EQ(http::cut_body(std::string(600, 'x')).size(), 512u);
  EXPECT_EQ(http::cut_body(std::string(512, 'x')).size(), 512u);
  // n filler bytes, then `rest` (built by appending: g++ 12 warns falsely
  // about `std::string(n, c) + "..."`).
  auto body = [](std::size_t n, std::string_view rest) {
    std::string s(n, 'x');
    s.append(rest);
    return s;
  };
  // "é" is two bytes; one starting at byte 511 does not fit.
  EXPECT_EQ(http::cut_body(body(511, "étail")), body(511, ""));
  EXPECT_EQ(http::cut_body(body(510, "étail")), body(510, "é"));
  // A four-byte character across the limit.
  EXPECT_EQ(http::cut_body(body(509, "😀tail")), body(509, ""));
}

TEST(HttpClassify, StatusTextHasTheReasonPhrase) {
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  // A code without a known reason phrase gets a placeholder instead of failing.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

// On the stream path 429, 500 and 599 are transient. 400 and 600 are permanent, and the body in
// the message is cut to 512 bytes.
TEST(HttpClassify, StreamStatuses) {
  auto e = http::classify_status(429, "slow down");
  EXPECT_TRUE(e.is_transient());
  EXPECT_EQ(e.display(), "transient provider error: HTTP 429 Too Many Requests: slow down");
  EXPECT_TRUE(http::classify_status(500, "").is_transient());
  EXPECT_TRUE(http::classify_status(599, "").is_transient());
  e = http::classify_status(400, std::string(600, 'b'));
  EXPECT_TRUE(e.is_permanent());
  EXPECT_EQ(e.message(), "HTTP 400 Bad Request: " + std::string(512, 'b'));
  EXPECT_TRUE(http::classify_status(600, "").is_permanent());
}

TEST(HttpClassify, ValidationStatuses) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool transient;
    std::string message;
  };
  // 401 and 403 read as a key problem. 404, or a 400 whose body contains lower-case model, reads
  // as a model problem. Other permanent codes read as a validation failure, while 429 and 5xx keep
  // the plain message and stay transient.
  const Case cases[] = {
      {401, "nope", false, "invalid or unauthorized API key (HTTP 401 Unauthorized): nope"},
      {403, "", false, "invalid or unauthorized API key (HTTP 403 Forbidden): "},
      {404, "x", false, "unknown or unsupported model id (HTTP 404 Not Found): x"},
      {400, "bad model name", false, "unknown or unsupported model id (HTTP 400 Bad Request): bad model name"},
      {400, "bad Model name", false, "validation failed (HTTP 400 Bad Request): bad Model name"},
      {418, "tea", false, "validation failed (HTTP 418 I'm a teapot): tea"},
      {429, "later", true, "HTTP 429 Too Many Requests: later"},
      {503, "down", true, "HTTP 503 Service Unavailable: down"},
      {599, "odd", true, "HTTP 599 <unknown status code>: odd"},
      {600, "odder", false, "validation failed (HTTP 600 <unknown status code>): odder"},
  };
  for (const auto& c : cases) {
    const auto e = http::classify_validate_status(c.status, c.body);
    EXPECT_EQ(e.is_transient(), c.transient) << c.status;
    EXPECT_EQ(e.is_permanent(), !c.transient) << c.status;
    EXPECT_EQ(e.message(), c.message);
  }
  // "model" only past the cut does not count.
  std::string past_cut(512, 'x');
  past_cut.append("model");
  // The search looks only at the body after the cut, so the 512 x's push the word out and the
  // generic message results.
  const auto e = http::classify_validate_status(400, past_cut);
  EXPECT_EQ(e.message(), "validation failed (HTTP 400 Bad Request): " + std::string(512, 'x'));
}

}  // namespace
}  // namespace moxel::agent::provider
