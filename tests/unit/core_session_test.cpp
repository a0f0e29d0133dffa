// The session hub: journal appends and their broadcast, the remembered
// provider status, the open questions, and what construction reads from
// disk.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/system_prompt.h"
#include "async_test_support.h"
#include "core/session.h"
#include "support/test_session.h"
#include "util/fileio.h"

namespace moxel::core {
namespace {

namespace net = boost::asio;
using testing::make_session;
using testing::run_async;
using testing::TempDir;

std::filesystem::path session_dir(const TempDir& ws) {
  return ws / ".moxel/sessions" / std::string(testing::kTestSessionId);
}

// Empty when the journal cannot be read.
std::string journal_text(const TempDir& ws) { return read_whole_file(session_dir(ws) / "journal.jsonl").value_or(""); }

// Runs the append to completion and returns its result.
Result<fs::Entry> append(const SessionHandle& s, std::string text) {
  return run_async<Result<fs::Entry>>([&]() -> net::awaitable<Result<fs::Entry>> {
    fs::EntryKind kind = fs::kind::UserIntent{text};
    co_return co_await s->append_entry(std::move(kind));
  });
}

// A provider status event; only ok and the model vary between calls.
LiveEvent status(bool ok, std::string model) { return live::AgentProviderStatus{true, ok, std::move(model), {}}; }

TEST(Session, AppendWithNoReceiverStillWritesTheLine) {
  TempDir ws;
  net::io_context ctx;
  auto s = make_session(ws, ctx.get_executor());
  EXPECT_EQ(s->client_count(), 0u);
  auto entry = append(s, "hello");
  ASSERT_TRUE(entry) << entry.error().chain_text();
  // The journal holds exactly the encoded entry and one newline, though no client listens.
  EXPECT_EQ(journal_text(ws), fs::encode_entry(*entry) + "\n");
  EXPECT_EQ(s->read_all(), std::vector<fs::Entry>{*entry});
}

TEST(Session, ReceiversSeeOnlyWhatIsPublishedAfterThemInPublicationOrder) {
  TempDir ws;
  net::io_context ctx;
  auto s = make_session(ws, ctx.get_executor());
  auto first = append(s, "before");
  auto journal = s->subscribe();
  auto live = s->subscribe_live();
  // There are two receivers, but the count is 1.
  EXPECT_EQ(s->client_count(), 1u);
  s->emit_live(live::CellStdout{"c", "out"});
  auto second = append(s, "after");
  ASSERT_TRUE(first && second);

  auto entry = journal.try_recv();
  ASSERT_EQ(entry.index(), 0u);
  // Only the entry appended after subscribing arrives.
  EXPECT_EQ(std::get<0>(entry).value, *second);
  EXPECT_EQ(journal.try_recv().index(), 3u);  // empty: the earlier entry is not delivered
  auto out = live.try_recv();
  ASSERT_EQ(out.index(), 0u);
  // One counter orders both channels: the output went out before the entry.
  EXPECT_LT(std::get<0>(out).seq, std::get<0>(entry).seq);
}

TEST(Session, ProviderStatusIsRememberedWithoutListenersAndTheLastOneWins) {
  TempDir ws;
  net::io_context ctx;
  auto s = make_session(ws, ctx.get_executor());
  EXPECT_FALSE(s->current_provider_status());
  s->emit_live(status(true, "first"));
  EXPECT_EQ(s->current_provider_status(), status(true, "first"));
  // The status was kept with no live receiver at all. A CellStdout between two statuses leaves it
  // unchanged.
  s->emit_live(live::CellStdout{"c", "x"});
  s->emit_live(status(false, "second"));
  EXPECT_EQ(s->current_provider_status(), status(false, "second"));
}

TEST(Session, OpenQuestionsFollowTheirEventsAndShowTheEditedPlan) {
  TempDir ws;
  net::io_context ctx;
  auto s = make_session(ws, ctx.get_executor());
  const live::PermissionPending deletion{"R1", "file_delete", "a.txt", "cleanup", false, {}};
  const live::PermissionPending plan{"R2", "plan.create", "plan", {}, true, "# Plan\n"};
  s->emit_live(deletion);
  s->emit_live(plan);
  // hold_plan stores the plan's markdown so edit_pending_plan can replace it; the listed question
  // then shows the edited text.
  s->questions.hold_plan("R2", "# Plan\n");
  ASSERT_TRUE(s->edit_pending_plan("R2", "# Plan\n\n## Status\n- Goal: edited\n\n## Steps\n"));
  auto open = s->questions.list();
  // Questions are listed in the order their events were emitted.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], deletion);
  EXPECT_EQ(open[1].plan_markdown, "# Plan\n\n## Status\n- Goal: edited\n\n## Steps\n");

  // PermissionResolved removes its question, and close removes the plan's.
  s->emit_live(live::PermissionResolved{"R1", fs::PermissionChoice::Deny});
  open = s->questions.list();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].request_id, "R2");
  s->questions.close("R2");
  EXPECT_TRUE(s->questions.list().empty());
}

TEST(Session, ReadAllSkipsAnUnreadableLine) {
  TempDir ws;
  net::io_context ctx;
  auto s = make_session(ws, ctx.get_executor());
  auto before = append(s, "before");
  // Appends a line that is not an entry, between two real ones.
  std::ofstream(session_dir(ws) / "journal.jsonl", std::ios::app) << "{not an entry}\n";
  auto after = append(s, "after");
  ASSERT_TRUE(before && after);
  // Both real entries come back in order, with the bad line between them dropped.
  EXPECT_EQ(s->read_all(), (std::vector<fs::Entry>{*before, *after}));
}

TEST(Session, FailedAppendIsReturnedAndNotBroadcast) {
  TempDir ws;
  net::io_context ctx;
  auto s = make_session(ws, ctx.get_executor());
  auto journal = s->subscribe();
  std::filesystem::remove(session_dir(ws) / "journal.jsonl");
  // A directory in the journal file's place makes the append fail.
  std::filesystem::create_directory(session_dir(ws) / "journal.jsonl");
  EXPECT_FALSE(append(s, "lost"));
  // Index 3 is the empty result: the failed entry was not broadcast.
  EXPECT_EQ(journal.try_recv().index(), 3u);
}

TEST(Session, PlanVersionStartsAfterAPlanOnDisk) {
  const struct {
    const char* name;
    std::optional<std::string> plan;
    std::uint64_t version;
  } cases[] = {
      {"no plan", std::nullopt, 0},
      {"empty file", "", 0},
      {"goal only", "# Plan\n\n## Status\n- Goal: g\n\n## Steps\n", 1},
      {"steps only", "# Plan\n\n## Steps\n### S1 \u2014 planned\n**Question:** q\n**Method:** m\n", 1},
  };
  // Each case gets a fresh workspace. A plan file with content starts the version at 1; no file,
  // or an empty one, starts it at 0.
  for (const auto& c : cases) {
    TempDir ws;
    // Written before the session is made, since construction reads it.
    if (c.plan) ws.write(".moxel/sessions/" + std::string(testing::kTestSessionId) + "/plan.md", *c.plan);
    net::io_context ctx;
    auto s = make_session(ws, ctx.get_executor());
    EXPECT_EQ(s->plan_version.load(), c.version) << c.name;
  }
}

TEST(Session, SystemPromptFromTheConfiguredFileElseEmbedded) {
  TempDir ws;
  net::io_context ctx;
  config::MoxelConfig missing;
  missing.system_prompt_path = (ws / "nowhere.md").string();
  // A configured prompt file that does not exist falls back to the embedded prompt.
  EXPECT_EQ(*make_session(ws, ctx.get_executor(), {}, missing)->system_prompt, agent::default_system_prompt());

  TempDir other;
  config::MoxelConfig custom;
  custom.system_prompt_path = other.write("prompt.md", "Be brief.\n\n").string();
  // An existing file is used byte for byte, trailing blank line included.
  EXPECT_EQ(*make_session(other, ctx.get_executor(), {}, custom)->system_prompt, "Be brief.\n\n");
}

}  // namespace
}  // namespace moxel::core
