// The session's guarded parts, each on its own: run admission, the agent
// slot, the current script and the open questions with their plans.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "async_test_support.h"
#include "core/agent_slot.h"
#include "core/open_questions.h"
#include "core/run_slot.h"
#include "core/script_slot.h"
#include "util/task.h"

namespace moxel::core {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;
using testing::run_async_void;

// ---- Run admission ------------------------------------------------------------

TEST(RunFlag, OneHolderAtATimeWhateverReleasesIt) {
  // Each way a holder can end frees the flag for the next taker.
  struct Case {
    const char* how;
    std::function<void(RunSlot&)> end;
  };
  const std::vector<Case> cases = {
      {"release", [](RunSlot& s) { s.release(); }},
      {"release twice", [](RunSlot& s) { s.release(); s.release(); }},
      {"destroyed", [](RunSlot& s) { RunSlot gone = std::move(s); }},
      {"moved into a task that ends", [](RunSlot& s) { [](RunSlot owned) { (void)owned; }(std::move(s)); }},
      {"assigned over", [](RunSlot& s) { s = RunSlot(); }},
  };
  for (const auto& c : cases) {
    RunFlag flag;
    EXPECT_FALSE(flag.busy()) << c.how;
    RunSlot first = flag.take();
    EXPECT_TRUE(first.held()) << c.how;
    EXPECT_TRUE(flag.busy()) << c.how;
    RunSlot refused = flag.take();
    EXPECT_FALSE(refused) << c.how;
    refused.release();  // an empty slot frees nothing
    EXPECT_TRUE(flag.busy()) << c.how;
    c.end(first);
    EXPECT_FALSE(first.held()) << c.how;
    EXPECT_FALSE(flag.busy()) << c.how;
    EXPECT_TRUE(flag.take()) << c.how;
  }
}

TEST(RunFlag, AMovedSlotStillHoldsTheFlag) {
  RunFlag flag;
  RunSlot a = flag.take();
  RunSlot b = std::move(a);
  EXPECT_FALSE(a.held());
  a.release();
  EXPECT_TRUE(flag.busy());
  b.release();
  EXPECT_FALSE(flag.busy());
}

TEST(RunFlag, RacingTakersGetOneSlot) {
  for (int round = 0; round < 50; ++round) {
    RunFlag flag;
    std::atomic<int> winners{0};
    std::vector<RunSlot> slots(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        slots[i] = flag.take();
        if (slots[i]) winners.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
  }
}

// ---- Agent slot -------------------------------------------------------------------

TEST(AgentSlot, StartCancelFinish) {
  run_async_void([]() -> net::awaitable<void> {
    AgentSlot slot;
    auto first = std::make_shared<Notify>();
    auto second = std::make_shared<Notify>();
    const auto first_ticket = first->prepare();
    const auto second_ticket = second->prepare();

    // Nothing in flight: a cancel does nothing.
    co_await slot.cancel();
    EXPECT_FALSE(slot.in_flight());
    auto signal = co_await slot.cancel_signal();
    EXPECT_FALSE(signal);

    bool started = co_await slot.start(first);
    EXPECT_TRUE(started);
    EXPECT_TRUE(slot.in_flight());
    // A second run is refused and leaves the first one's signal in place.
    started = co_await slot.start(second);
    EXPECT_FALSE(started);
    signal = co_await slot.cancel_signal();
    EXPECT_EQ(signal, first);

    co_await slot.cancel();
    EXPECT_TRUE(first->notified_since(first_ticket));
    EXPECT_FALSE(second->notified_since(second_ticket));

    co_await slot.finish();
    EXPECT_FALSE(slot.in_flight());
    signal = co_await slot.cancel_signal();
    EXPECT_FALSE(signal);
    // A finished run is no longer reached by a cancel.
    const auto after = first->prepare();
    co_await slot.cancel();
    EXPECT_FALSE(first->notified_since(after));

    started = co_await slot.start(second);
    EXPECT_TRUE(started);
    signal = co_await slot.cancel_signal();
    EXPECT_EQ(signal, second);
  });
}

// ---- Current script -------------------------------------------------------------

// The slot only holds and compares handles, so a stand-in pointer that is
// never used as a script will do.
std::shared_ptr<scripts::ScriptHandle> stand_in_script() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<scripts::ScriptHandle>(owner, reinterpret_cast<scripts::ScriptHandle*>(owner.get()));
}

TEST(ScriptSlot, SetClearAndTheWaitForAScriptToGo) {
  run_async_void([]() -> net::awaitable<void> {
    ScriptSlot slot;
    const auto script = stand_in_script();
    const auto other = stand_in_script();
    auto held = co_await slot.get();
    EXPECT_FALSE(held);
    co_await slot.set(script);
    held = co_await slot.get();
    EXPECT_EQ(held, script);

    // Another script there, or none: the wait is over at once.
    const auto far = std::chrono::steady_clock::now() + 60s;
    co_await slot.wait_gone(other, far);
    // Never cleared: the wait ends at its limit.
    co_await slot.wait_gone(script, std::chrono::steady_clock::now() + 50ms);
    held = co_await slot.get();
    EXPECT_EQ(held, script);

    // Cleared by the run while waiting: the wait ends well before its limit.
    const auto executor = co_await net::this_coro::executor;
    auto clear_later = [&slot]() -> net::awaitable<void> {
      co_await sleep_for(50ms);
      co_await slot.clear();
    };
    auto clearer = TaskHandle::spawn(executor, "clear", clear_later());
    const auto start = std::chrono::steady_clock::now();
    co_await slot.wait_gone(script, far);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    held = co_await slot.get();
    EXPECT_FALSE(held);
    co_await clearer.join();
  }, 1);
}

// ---- Open questions -----------------------------------------------------------------

TEST(OpenQuestions, QuestionsAndTheirPlans) {
  OpenQuestions q;
  const live::PermissionPending deletion{"R1", "file_delete", "a.txt", "cleanup", false, {}};
  const live::PermissionPending plan{"R2", "plan.create", "plan", {}, true, "# Plan\n"};
  q.open(plan);
  q.open(deletion);
  q.hold_plan("R2", "# Plan\n");

  struct Edit {
    std::string id;
    bool held;
  };
  for (const auto& e : std::vector<Edit>{{"R2", true}, {"R1", false}, {"R9", false}}) {
    EXPECT_EQ(q.edit_plan(e.id, "# Edited\n"), e.held) << e.id;
  }
  auto open = q.list();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], deletion);  // in request-id order
  EXPECT_EQ(open[1].request_id, "R2");
  EXPECT_EQ(open[1].plan_markdown, "# Edited\n");

  EXPECT_EQ(q.take_plan("R2"), "# Edited\n");
  EXPECT_FALSE(q.take_plan("R2"));
  EXPECT_FALSE(q.edit_plan("R2", "# Late\n"));
  // Taking the plan leaves the question open, as the question itself showed it.
  open = q.list();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1], plan);

  q.close("R1");
  q.close("R1");
  ASSERT_EQ(q.list().size(), 1u);
  q.close("R2");
  EXPECT_TRUE(q.list().empty());
}

}  // namespace
}  // namespace moxel::core
