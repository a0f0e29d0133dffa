/*
 * Tests Prompter, which opens permission questions, each with a ULID request id and a one-shot
 * receiver, and delivers a PermissionChoice to the matching receiver through resolve. The tests
 * cover distinct ids, pending counts, single delivery, a dropped receiver, a dropped prompter and
 * an answer sent from another thread. The last test pins the JSON texts of PermissionChoice and
 * how fs::ApprovalDecision rejects one of them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "async_test_support.h"
#include "permissions/prompt.h"
#include "util/ulid.h"

namespace moxel::permissions {
namespace {

using testing::run_async;

// Waits on the receiver through run_async; an empty optional means the channel closed without a
// value.
std::optional<PermissionChoice> answer_of(oneshot::Receiver<PermissionChoice>& receiver) {
  return run_async<std::optional<PermissionChoice>>([&]() { return receiver.recv(); });
}

TEST(Prompter, RequestOpensQuestionsWithDistinctIds) {
  Prompter prompter;
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto q = prompter.request();
    EXPECT_TRUE(ulid::is_valid(q.request_id)) << q.request_id;
    ids.insert(q.request_id);
  }
  // A set of 100 ids from 100 requests means no two requests shared an id.
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(prompter.pending(), 100u);
}

TEST(Prompter, ResolveDeliversOnceToTheRightQuestion) {
  Prompter prompter;
  auto first = prompter.request();
  auto second = prompter.request();

  // An id no open question has, and the empty id, are refused and leave both questions open.
  EXPECT_FALSE(prompter.resolve("01ARZ3NDEKTSV4RRFFQ69G5FAV", PermissionChoice::Deny));
  EXPECT_FALSE(prompter.resolve("", PermissionChoice::Deny));
  EXPECT_EQ(prompter.pending(), 2u);

  EXPECT_TRUE(prompter.resolve(second.request_id, PermissionChoice::AllowSession));
  // Resolving removes the question, so a second answer to the same id fails and the first one
  // stands.
  EXPECT_FALSE(prompter.resolve(second.request_id, PermissionChoice::Deny));
  EXPECT_EQ(answer_of(second.receiver), PermissionChoice::AllowSession);
  EXPECT_EQ(prompter.pending(), 1u);

  EXPECT_TRUE(prompter.resolve(first.request_id, PermissionChoice::AllowOnce));
  EXPECT_EQ(answer_of(first.receiver), PermissionChoice::AllowOnce);
  EXPECT_EQ(prompter.pending(), 0u);
}

TEST(Prompter, WaiterThatGaveUpLosesTheAnswer) {
  Prompter prompter;
  std::string id;
  {
    auto q = prompter.request();
    id = q.request_id;
  }  // the receiver is dropped here; the question stays open
  EXPECT_EQ(prompter.pending(), 1u);
  // resolve still removes the question, taking pending from 1 to 0, but returns false because no
  // receiver is left to take the answer.
  EXPECT_FALSE(prompter.resolve(id, PermissionChoice::AllowAlways));
  EXPECT_EQ(prompter.pending(), 0u);
}

TEST(Prompter, DroppingThePrompterClosesOpenQuestions) {
  std::optional<Prompter::Question> q;
  {
    Prompter prompter;
    q.emplace(prompter.request());
  }
  // Destroying the prompter closes the open question's channel, so recv yields nullopt instead of
  // blocking.
  EXPECT_EQ(answer_of(q->receiver), std::nullopt);
}

TEST(Prompter, AnswerArrivesAtAWaitingReceiver) {
  Prompter prompter;
  auto q = prompter.request();
  std::thread answerer([&] {
    // Most likely once the receiver waits; earlier must deliver too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(prompter.resolve(q.request_id, PermissionChoice::Deny));
  });
  // Deny must arrive whether resolve runs before or after recv starts waiting.
  EXPECT_EQ(answer_of(q.receiver), PermissionChoice::Deny);
  answerer.join();
}

TEST(PermissionChoiceText, ReadsExactlyItsOwnTexts) {
  struct Case {
    std::string json;
    std::string out;
  } choices[] = {
      {R"("allow_once")", "0"},
      {R"("allow_session")", "1"},
      {R"("allow_always")", "2"},
      {R"("deny")", "3"},
      {R"("Allow_Once")", "unknown variant `Allow_Once`, expected one of `allow_once`, `allow_session`, "
                          "`allow_always`, `deny` at line 1 column 12"},
      {R"("allow")", "unknown variant `allow`, expected one of `allow_once`, `allow_session`, `allow_always`, "
                     "`deny` at line 1 column 7"},
  };
  for (const auto& c : choices) {
    auto v = codec::decode_text<PermissionChoice>(c.json);
    // Decoded values print as their enum number, which pins the order allow_once 0, allow_session
    // 1, allow_always 2, deny 3; failures print the error text with its position.
    EXPECT_EQ(v ? std::to_string(static_cast<int>(*v)) : v.error().text(), c.out) << c.json;
    if (v) {
      // Each accepted text encodes back to exactly itself.
      EXPECT_EQ(codec::encode(*v), c.json);
    }
  }
  // ApprovalDecision is a separate enum with its own texts, so allow_once is rejected there.
  auto decision = codec::decode_text<fs::ApprovalDecision>(R"("allow_once")");
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().text(),
            "unknown variant `allow_once`, expected one of `allow`, `allow_always`, `deny`, `deny_always` at line 1 "
            "column 12");
}

}  // namespace
}  // namespace moxel::permissions
