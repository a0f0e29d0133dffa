// The operation dispatcher on a real session (with Debian's python3 as the
// kernel where cells run), and the script run beside it.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "async_test_support.h"
#include "daemon/ops.h"
#include "kernel/handle.h"
#include "permissions/gate.h"
#include "permissions/prompt.h"
#include "support/test_session.h"
#include "util/fileio.h"
#include "util/task.h"

namespace moxel::core::ops {
namespace {

namespace net = boost::asio;
namespace proto = transport::proto;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using testing::make_session;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Kernels in these tests run under this interpreter. When it is absent, start_in fails and the
// kernel tests fail with it.
const std::filesystem::path kPython = "/usr/bin/python3";

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)                        \
  if (!(cond)) {                               \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                 \
  }

// The reply as the frames a connection would send, in order; a
// subscription's receiver stays with the reply.
std::vector<std::string> frames(OpReply& reply) {
  std::vector<std::string> out;
  // A reply is either a plain list of events, serialized in order, or a Subscription.
  if (const auto* events = std::get_if<std::vector<proto::Event>>(&reply)) {
    for (const auto& e : *events) out.push_back(proto::serialize(e));
    return out;
  }
  auto& sub = std::get<Subscription>(reply);
  // next() yields an optional of an optional entry. An empty outer value fails the test, and an
  // empty inner one ends the replay. The subscribed frame follows the entries, and then each open
  // question is sent again.
  for (;;) {
    auto entry = sub.replay.next();
    EXPECT_TRUE(entry);
    if (!entry || !*entry) break;
    out.push_back(proto::serialize(proto::event::JournalEntry{std::move(**entry)}));
  }
  out.push_back(proto::serialize(sub.finish()));
  for (const auto& e : sub.open_questions) out.push_back(proto::serialize(e));
  return out;
}
// Lets a temporary reply be passed in. Inside, the named parameter is an lvalue, so the call picks
// the overload above.
std::vector<std::string> frames(OpReply&& reply) { return frames(reply); }

// Parses the op as a connection would. Text that doesn't parse fails the test and yields no
// frames.
net::awaitable<std::vector<std::string>> ask(const SessionHandle& s, std::string_view op_text) {
  auto op = proto::deserialize_op(op_text);
  EXPECT_TRUE(op) << op_text;
  if (!op) co_return std::vector<std::string>{};
  co_return frames(co_await dispatch(s, std::move(*op)));
}

// Replaces the session's journal file with a directory of the same name, so every later append
// fails.
void break_journal(const TempDir& ws) {
  const auto path = ws / ".moxel/sessions" / std::string(testing::kTestSessionId) / "journal.jsonl";
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
}

// The next journal entry of the given type, or none within the limit.
net::awaitable<std::optional<fs::Entry>> next_entry(broadcast::Receiver<Published<fs::Entry>>& rx,
                                                   std::string_view type, Clock::duration limit = 30s) {
  // The deadline is fixed once, so the limit bounds the whole search, not the wait for each entry.
  const auto until = Clock::now() + limit;
  for (;;) {
    auto ready = rx.ready();
    auto sleep = sleep_until(until);
    auto race = std::move(ready) || std::move(sleep);
    // Alternative 1 means the sleep won the race and nothing arrived in time.
    if ((co_await std::move(race)).index() == 1) co_return std::nullopt;
    auto got = rx.try_recv();
    // Only alternative 0 carries a published entry. Other results, and entries of other types, are
    // skipped and the wait goes on.
    if (auto* p = std::get_if<0>(&got); p && p->value.kind.type_name() == type) co_return p->value;
  }
}

net::awaitable<void> wait_idle(const SessionHandle& s) {
  // Polls every 10 ms for at most 1000 rounds, about 10 s. It returns quietly on timeout, so
  // callers check run_busy themselves.
  for (int i = 0; i < 1000 && s->run_busy.busy(); ++i) co_await sleep_for(10ms);
}

// Operations and their whole reply (none for most); kept out of the
// coroutine, whose frame g++ 12 cannot give a braced list.
struct Case {
  std::string_view op;
  // An empty list means the op sends no frame at all.
  std::vector<std::string> reply;
};

std::vector<Case> dispatch_cases() {
  const std::vector<std::string> nothing;
  // The append here is the session's only entry, which the status check after these cases relies
  // on. A lowercase level is accepted. Cancels, and answers to the unknown request R, reply with
  // nothing.
  return {
    {R"({"op":"append","entry":{"type":"user_intent","text":"one"}})", nothing},
    {R"({"op":"subscribe","from":"missing"})",
     {R"({"event":"error","message":"unknown entry id: missing","op":"subscribe"})"}},
    {R"({"op":"cell_run","cell_id":"a\nb","code":"1"})",
     {R"({"event":"error","message":"invalid cell id: line breaks are not allowed","op":"cell_run"})"}},
    {R"({"op":"cell_run","cell_id":"a\rb","code":"1"})",
     {R"({"event":"error","message":"invalid cell id: line breaks are not allowed","op":"cell_run"})"}},
    {R"({"op":"set_autonomy","level":"L4"})",
     {R"({"event":"error","message":"invalid autonomy level: L4","op":"set_autonomy"})"}},
    {R"({"op":"set_autonomy","level":"l2"})", nothing},
    {R"({"op":"agent_run","prompt":"p"})",
     {R"({"event":"error","message":"agent disabled: no provider configured","op":"agent_run"})"}},
    {R"({"op":"agent_cancel"})", nothing},
    {R"({"op":"script_cancel","script_id":"s"})", nothing},
    {R"({"op":"approve_permission","request_id":"R","decision":"deny"})", nothing},
    {R"({"op":"approve_plan","request_id":"R","action":"approve"})", nothing},
    {R"({"op":"edit_plan","request_id":"R","content":"# Plan"})", nothing},
  };
}

std::vector<std::string> just(std::string frame) { return {std::move(frame)}; }

TEST(Dispatch, RepliesWithoutAKernel) {
  TempDir ws;
  testing::run_async_void([&]() -> net::awaitable<void> {
    auto s = make_session(ws, co_await net::this_coro::executor);
    const auto id = s->session_id.text();
    const auto pong = co_await ask(s, R"({"op":"ping"})");
    EXPECT_EQ(pong, just(R"({"event":"pong"})"));
    const auto welcome = co_await ask(s, R"({"op":"hello","client":"t"})");
    CO_ASSERT(welcome.size() == 1u);
    // The welcome carries this test process's own pid, since the session runs inside it.
    EXPECT_EQ(welcome[0], R"({"event":"welcome","session_id":")" + id + R"(","pid":)" +
                              std::to_string(::getpid()) + R"(,"version":"0.0.1"})");

    const auto cases = dispatch_cases();
    for (const auto& c : cases) EXPECT_EQ(co_await ask(s, c.op), c.reply) << c.op;
    // A refused cell id does not take the run slot.
    EXPECT_FALSE(s->run_busy.busy());
    // The edit_plan case for the unknown request R wrote no plan file.
    EXPECT_FALSE(std::filesystem::exists(ws / ".moxel/sessions" / id / "plan.md"));

    const auto status = co_await ask(s, R"({"op":"status"})");
    CO_ASSERT(status.size() == 1u);
    // Zero clients, because the only subscribe op was refused. One entry, from the append case.
    EXPECT_NE(status[0].find(R"("clients":0,"entries_in_session":1})"), std::string::npos) << status[0];
  });
}

TEST(Dispatch, SubscribeReplaysAfterFromAndRemembersWhatItReplayed) {
  TempDir ws;
  testing::run_async_void([&]() -> net::awaitable<void> {
    auto s = make_session(ws, co_await net::this_coro::executor);
    for (const char* text : {"a", "b", "c"}) {
      fs::EntryKind kind = fs::kind::UserIntent{text};
      (void)co_await s->append_entry(std::move(kind));
    }
    const auto entries = s->read_all();
    CO_ASSERT(entries.size() == 3u);
    // With no start id, the replay covers all three entries in journal order.
    auto all = subscribe(s, std::nullopt);
    auto& sub = std::get<Subscription>(all);
    for (const auto& want : entries) {
      auto got = sub.replay.next();
      CO_ASSERT(got && *got);
      EXPECT_EQ(**got, want);
    }
    // After the last entry, next() yields an engaged but empty value.
    auto end = sub.replay.next();
    CO_ASSERT(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(proto::serialize(sub.finish()), R"({"event":"subscribed","replayed":3})");
    // The replay keeps the three replayed ids, and this subscription's receiver counts as one
    // client.
    EXPECT_EQ(sub.replay.take_recent_ids().size(), 3u);
    EXPECT_EQ(s->client_count(), 1u);

    // From the newest id there is nothing left to replay, and the reply echoes that id.
    auto after = subscribe(s, entries[2].id);
    EXPECT_EQ(frames(after), just(R"({"event":"subscribed","from":")" + entries[2].id + R"(","replayed":0})"));
    // A refused subscription holds no receiver.
    auto refused = subscribe(s, "nope");
    // The two are `all` and `after`, both still alive here.
    EXPECT_EQ(s->client_count(), 2u);
  });
}

TEST(Dispatch, FailedAutonomyAppendKeepsTheOldLevel) {
  TempDir ws;
  testing::run_async_void([&]() -> net::awaitable<void> {
    auto s = make_session(ws, co_await net::this_coro::executor);
    // Subscribed before the journal breaks, so any announcement of the new level would be caught.
    auto live = s->subscribe_live();
    break_journal(ws);
    const auto reply = co_await ask(s, R"({"op":"set_autonomy","level":"L3"})");
    CO_ASSERT(reply.size() == 1u);
    // Only the prefix is fixed; the text after it is not checked.
    EXPECT_EQ(reply[0].rfind(R"({"event":"error","message":"set_autonomy failed: )", 0), 0u) << reply[0];
    EXPECT_NE(reply[0].find(R"(,"op":"set_autonomy"})"), std::string::npos);
    // L3 was not applied: the failed append left the level at L2.
    EXPECT_EQ(s->autonomy->get(), config::AutonomyLevel::L2);
    EXPECT_EQ(live.try_recv().index(), 3u);  // nothing announced
  });
}

TEST(Dispatch, OpenQuestionsAreSentAgainOnSubscribeAndAnswersReachTheirWaiter) {
  TempDir ws;
  testing::run_async_void([&]() -> net::awaitable<void> {
    auto s = make_session(ws, co_await net::this_coro::executor);
    // The prompter hands out an id and a receiver for the answer. The emitted PermissionPending is
    // what lists the question as open.
    auto question = s->prompter->request();
    const std::string request_id = question.request_id;
    auto& answer = question.receiver;
    s->emit_live(live::PermissionPending{request_id, "file_delete", "old.csv", "tidy up", false, {}});

    const auto replay = frames(subscribe(s, std::nullopt));
    // The journal is empty, so the replay is the subscribed frame plus the one open question. The
    // false flag and the empty sixth member add no fields to the frame.
    CO_ASSERT(replay.size() == 2u);
    EXPECT_EQ(replay[1], R"({"event":"permission_pending","request_id":")" + request_id +
                             R"(","tool":"file_delete","scope":"old.csv","rationale":"tidy up"})");

    // Named first (see util/task.h).
    const std::string approve =
        R"({"op":"approve_permission","request_id":")" + request_id + R"(","decision":"allow_session"})";
    EXPECT_TRUE((co_await ask(s, approve)).empty());
    // The approve op delivered the choice to the waiting receiver.
    auto choice = co_await answer.recv();
    CO_ASSERT(choice);
    EXPECT_EQ(*choice, fs::PermissionChoice::AllowSession);
    s->emit_live(live::PermissionResolved{request_id, *choice});
    // PermissionResolved closed the question, so only the subscribed frame is left.
    EXPECT_EQ(frames(subscribe(s, std::nullopt)).size(), 1u);
  });
}

// ---- With a kernel ------------------------------------------------------------

template <class Body>
void with_kernel(const TempDir& ws, config::MoxelConfig cfg, Body body) {
  testing::run_async_void([&]() -> net::awaitable<void> {
    // The kernel starts in the workspace directory; a failed start fails the test and skips the
    // body.
    auto kernel = co_await kernel::KernelHandle::start_in(ws.path(), kPython);
    EXPECT_TRUE(kernel) << kernel.error().chain_text();
    if (!kernel) co_return;
    auto s = make_session(ws, co_await net::this_coro::executor, *kernel, std::move(cfg));
    // A CO_ASSERT in the body returns from it normally, so the kernel is still shut down.
    co_await body(s);
    co_await (*kernel)->shutdown();
  });
}

TEST(DispatchCells, RunFreesTheSlotAndAnIdleCancelLeavesTheKernelServing) {
  TempDir ws;
  with_kernel(ws, {}, [](SessionHandle s) -> net::awaitable<void> {
    // Subscribed before any cell runs, so none of the cell's entries can be missed.
    auto rx = s->subscribe();
    EXPECT_TRUE((co_await ask(s, R"({"op":"cell_cancel","cell_id":"nothing"})")).empty());
    co_await sleep_for(100ms);  // the interrupt lands between cells
    // The j delimiter keeps the code's `)"` from ending the raw string. The reply is empty and the
    // result comes as a journal entry, yet the run slot is taken as soon as dispatch returns.
    EXPECT_TRUE((co_await ask(s, R"j({"op":"cell_run","cell_id":"c1","code":"x = 2\nprint(x * 21)"})j")).empty());
    EXPECT_TRUE(s->run_busy.busy());
    auto done = co_await next_entry(rx, "cell_exec");
    CO_ASSERT(done);
    const auto& exec = std::get<fs::kind::CellExec>(done->kind);
    EXPECT_EQ(exec.cell_id, "c1");
    EXPECT_EQ(exec.envelope.status, fs::CellStatus::Ok);
    // x = 2, and 2 * 21 = 42.
    EXPECT_EQ(exec.envelope.stdout_text, "42\n");
    co_await wait_idle(s);
    EXPECT_FALSE(s->run_busy.busy());
  });
}

TEST(DispatchCells, ZeroTimeLimitAbortsAndTheNextCellStillRuns) {
  TempDir ws;
  config::MoxelConfig cfg;
  // A limit of 0 seconds aborts the cell at once.
  cfg.agent.cell_timeout_s = 0;
  with_kernel(ws, cfg, [](SessionHandle s) -> net::awaitable<void> {
    auto rx = s->subscribe();
    std::string id = "slow", language = "python", code = "import time\ntime.sleep(5)";
    // Called on the session directly; the outcome is a variant of a finished or an aborted cell.
    auto first = co_await s->cell_run(std::move(id), std::move(language), std::move(code));
    CO_ASSERT(first);
    EXPECT_TRUE(std::holds_alternative<CellAborted>(*first));
    auto aborted = co_await next_entry(rx, "cell_aborted");
    CO_ASSERT(aborted);
    // The reason names the limit in whole seconds.
    EXPECT_EQ(std::get<fs::kind::CellAborted>(aborted->kind).reason, "timeout after 0s");
  });

  // Under a real limit the same kernel runs cells again once the interrupt is through.
  TempDir ws2;
  config::MoxelConfig limited;
  limited.agent.cell_timeout_s = 1;
  with_kernel(ws2, limited, [](SessionHandle s) -> net::awaitable<void> {
    std::string id = "slow", language = "python", code = "import time\ntime.sleep(30)";
    // The 30 s sleep is cut off at the 1 s limit.
    auto slow = co_await s->cell_run(std::move(id), std::move(language), std::move(code));
    CO_ASSERT(slow);
    CO_ASSERT(std::holds_alternative<CellAborted>(*slow));
    EXPECT_EQ(std::get<CellAborted>(*slow).limit_s, 1u);
    std::string next_id = "next", next_language = "python", next_code = "print('next')";
    // The same kernel, once the interrupt for the aborted cell is through, runs this cell and
    // prints.
    auto next = co_await s->cell_run(std::move(next_id), std::move(next_language), std::move(next_code));
    CO_ASSERT(next);
    auto* finished = std::get_if<CellFinished>(&*next);
    CO_ASSERT(finished);
    EXPECT_EQ(finished->envelope.stdout_text, "next\n");
  });
}

// A kernel that died is not restarted, and every later cell ends at once:
// journalled as aborted with the reason, the client that sent it told, and
// the run slot free for the next.
TEST(DispatchCells, CellsForADeadKernelEndAtOnceWithTheReason) {
  TempDir ws;
  with_kernel(ws, {}, [](SessionHandle s) -> net::awaitable<void> {
    auto rx = s->subscribe();
    ::kill(static_cast<pid_t>(s->kernel->pid()), SIGKILL);
    // SIGKILL cannot be caught. Poll up to 3000 times at 10 ms for the handle to see the kernel
    // gone.
    for (int i = 0; i < 3000 && !s->kernel->gone(); ++i) co_await sleep_for(10ms);
    CO_ASSERT(s->kernel->gone());
    const std::string reason = "kernel is not running (killed by signal 9 (Killed)); restart the daemon";
    // Two rounds: the second shows the kernel stayed dead and that the first round freed the slot.
    for (int n = 0; n < 2; ++n) {
      struct Told {
        std::mutex mutex;  // guards frames
        std::vector<std::string> frames;
      };
      // Shared, so the callback keeps the frames alive wherever it runs. The mutex keeps its
      // pushes apart from the test's reads.
      auto told = std::make_shared<Told>();
      LateReply late = [told](proto::Event e) {
        std::lock_guard lock(told->mutex);
        told->frames.push_back(proto::serialize(e));
      };
      // The op has no cell_id, so the id is taken from the cell_started entry and matched against
      // the abort.
      auto op = proto::deserialize_op(R"({"op":"cell_run","code":"1"})");
      CO_ASSERT(op);
      auto reply = co_await dispatch(s, std::move(*op), std::move(late));
      // Nothing comes back directly; the error reaches the client through the late reply.
      EXPECT_TRUE(frames(reply).empty());
      auto started = co_await next_entry(rx, "cell_started");
      auto aborted = co_await next_entry(rx, "cell_aborted", 10s);
      CO_ASSERT(started && aborted);
      const auto& end = std::get<fs::kind::CellAborted>(aborted->kind);
      EXPECT_EQ(end.cell_id, std::get<fs::kind::CellStarted>(started->kind).cell_id);
      EXPECT_EQ(end.reason, reason);
      co_await wait_idle(s);
      EXPECT_FALSE(s->run_busy.busy());
      // The late frame may arrive after the slot frees, so poll up to 1000 times at 10 ms.
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard lock(told->mutex);
          if (!told->frames.empty()) break;
        }
        co_await sleep_for(10ms);
      }
      std::lock_guard lock(told->mutex);
      EXPECT_EQ(told->frames,
                just(R"({"event":"error","message":")" + reason + R"(","op":"cell_run"})"));
    }
  });
}

// A cell whose end entry cannot be journalled (here: too long a line, its
// code near the limit and a picture on top) still ends: journalled as
// aborted with the reason, the client that sent it told, the slot free.
TEST(DispatchCells, ACellWhoseResultCannotBeJournalledEndsAsAborted) {
  TempDir ws;
  with_kernel(ws, {}, [](SessionHandle s) -> net::awaitable<void> {
    auto rx = s->subscribe();
    // 62 << 20 bytes of 'c' (65,011,712) in a trailing comment, plus a 3,000,000-byte PNG repr,
    // make the cell_exec entry too long to journal.
    const std::string code = "class P:\n    def _repr_png_(self):\n        return b'x' * 3_000_000\nP()\n#" +
                             std::string(std::size_t{62} << 20, 'c');
    auto told = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    LateReply late = [told](proto::Event e) {
      std::lock_guard lock(told->first);
      told->second.push_back(proto::serialize(e));
    };
    proto::Op op = proto::op::CellRun{std::string("big"), "python", code};
    auto reply = co_await dispatch(s, std::move(op), std::move(late));
    EXPECT_TRUE(frames(reply).empty());
    // A 60 s limit, since the large code has to reach the kernel and run first.
    auto aborted = co_await next_entry(rx, "cell_aborted", 60s);
    CO_ASSERT(aborted);
    const auto& end = std::get<fs::kind::CellAborted>(aborted->kind);
    EXPECT_EQ(end.cell_id, "big");
    // Only the prefix is checked; the size that follows depends on the entry.
    EXPECT_TRUE(end.reason.starts_with("result could not be journalled: entry of ")) << end.reason;
    co_await wait_idle(s);
    EXPECT_FALSE(s->run_busy.busy());
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(told->first);
        if (!told->second.empty()) break;
      }
      co_await sleep_for(10ms);
    }
    std::lock_guard lock(told->first);
    // Exactly one late frame arrives: the journal error for cell_exec.
    CO_ASSERT(told->second.size() == 1u);
    EXPECT_TRUE(told->second[0].starts_with(R"({"event":"error","message":"journal cell_exec: entry of )"))
        << told->second[0];
  });
}

// ---- Script runs --------------------------------------------------------------
// Each on one thread, as the daemon runs a script run on a strand: the `||`
// races inside it are not safe across threads without one.

std::string write_script(const TempDir& ws, const std::string& name, const std::string& code) {
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // run. Returns the script's full path.
  std::ofstream(ws / name) << code;
  return (ws / name).string();
}

TEST(ScriptRun, LeftoverProcessHoldingTheOutputDoesNotHoldTheRunPastItsLimit) {
  TempDir ws;
  // The script starts a 30 s sleep that inherits its stdout, then prints and exits at once.
  const auto script = write_script(ws, "leave.py",
                                   "import subprocess\n"
                                   "subprocess.Popen(['sleep', '30'])\n"
                                   "print('bye', flush=True)\n");
  // The 1 passed at the end runs this on one thread.
  testing::run_async_void([&]() -> net::awaitable<void> {
    auto s = make_session(ws, co_await net::this_coro::executor);
    const auto start = Clock::now();
    std::filesystem::path to_run = script;
    std::string recorded = "leave.py";
    std::vector<std::string> args;
    // 2 s is the run's limit, and the leftover sleep holds the output open far past it.
    auto ran = co_await s->script_run(std::move(to_run), std::move(recorded), std::move(args), 2s);
    const auto took = Clock::now() - start;
    CO_ASSERT(ran);
    auto* finished = std::get_if<ScriptFinished>(&*ran);
    CO_ASSERT(finished);
    EXPECT_EQ(finished->record.status, fs::ScriptStatus::Ok);
    EXPECT_EQ(finished->record.stdout_text, "bye\n");
    // At least 1 s shows the run did not end the moment the script exited; under 25 s shows it did
    // not wait out the sleep.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 25s);  // not the 30 s of the process left behind
    co_await sleep_for(10ms);
    // After a short pause, no script is recorded as current.
    const auto left_running = co_await s->current_script.get();
    EXPECT_FALSE(left_running);
  }, 1);
}

TEST(ScriptRun, ScriptWhoseStartCannotBeJournalledIsStopped) {
  TempDir ws;
  const auto pid_file = ws / "pid";
  // The script writes its pid under a temporary name and renames it, so a pid file that exists is
  // whole.
  const auto script = write_script(ws, "stay.py",
                                   "import os, time\n"
                                   "open('pid.tmp', 'w').write(str(os.getpid()))\n"
                                   "os.rename('pid.tmp', 'pid')\n"
                                   "time.sleep(30)\n");
  testing::run_async_void([&]() -> net::awaitable<void> {
    auto s = make_session(ws, co_await net::this_coro::executor);
    // Broken before the run, so the script's start entry cannot be journalled.
    break_journal(ws);
    std::filesystem::path to_run = script;
    std::string recorded = "stay.py";
    std::vector<std::string> args;
    auto ran = co_await s->script_run(std::move(to_run), std::move(recorded), std::move(args), 60s);
    EXPECT_FALSE(ran);
    // Whether or not it got as far as writing its pid, it is not running now.
    for (int i = 0; i < 100 && !std::filesystem::exists(pid_file); ++i) co_await sleep_for(20ms);
    // If the pid was written, poll kill(pid, 0) up to 250 times at 20 ms until it fails, which
    // means no such process remains.
    if (std::filesystem::exists(pid_file)) {
      const pid_t pid = std::stoi(read_whole_file(pid_file).value_or("0"));
      bool gone = false;
      for (int i = 0; i < 250 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) co_await sleep_for(20ms);
      }
      EXPECT_TRUE(gone) << "script " << pid << " still runs";
    }
    const auto left_running = co_await s->current_script.get();
    EXPECT_FALSE(left_running);
  }, 1);
}

TEST(ScriptRun, CancelReturnsAtOnceWhileTheStopSequenceRuns) {
  TempDir ws;
  // Ignores the polite signals, so the stop sequence takes its full seconds.
  const auto script = write_script(ws, "stubborn.py",
                                   "import signal, time\n"
                                   "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                                   "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                   "print('ready', flush=True)\n"
                                   "time.sleep(60)\n");
  testing::run_async_void([&]() -> net::awaitable<void> {
    auto s = make_session(ws, co_await net::this_coro::executor);
    auto live = s->subscribe_live();
    // Shared with the spawned task, which fills it in; the test reads it only after join_for.
    auto outcome = std::make_shared<std::optional<Result<ScriptOutcome>>>();
    // The coroutine lambda captures nothing. Its arguments are copied into the coroutine frame,
    // while captures would live in the lambda object, which is a temporary here.
    auto body = [](SessionHandle s, std::string script,
                   std::shared_ptr<std::optional<Result<ScriptOutcome>>> out) -> net::awaitable<void> {
      std::filesystem::path to_run = script;
      std::string recorded = "stubborn.py";
      std::vector<std::string> args;
      *out = co_await s->script_run(std::move(to_run), std::move(recorded), std::move(args), 60s);
    };
    // Runs the script concurrently, so this coroutine can send ops while it runs.
    auto run = TaskHandle::spawn(co_await net::this_coro::executor, "script", body(s, script, outcome));
    // Wait for the script's first output: it is running and its signals are set.
    for (bool ready = false; !ready;) {
      auto got = co_await live.recv();
      if (auto* p = std::get_if<0>(&got)) ready = std::holds_alternative<live::ScriptStdout>(p->value);
    }
    EXPECT_TRUE((co_await ask(s, R"({"op":"script_cancel","script_id":"any"})")).empty());
    // The reply came before the script was gone: this connection can go on meanwhile.
    EXPECT_FALSE(run.finished());
    const auto pong = co_await ask(s, R"({"op":"ping"})");
    EXPECT_EQ(pong, just(R"({"event":"pong"})"));
    // The ignored signals make the stop sequence run its full course, well within 30 s.
    EXPECT_TRUE(co_await run.join_for(30s));
    CO_ASSERT(*outcome && **outcome);
    auto* finished = std::get_if<ScriptFinished>(&***outcome);
    CO_ASSERT(finished);
    // The cancel ends the run as Aborted, and the output printed before it is kept.
    EXPECT_EQ(finished->record.status, fs::ScriptStatus::Aborted);
    EXPECT_EQ(finished->record.stdout_text, "ready\n");
  }, 1);
}

}  // namespace
}  // namespace moxel::core::ops
