#include "tui/event_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <mutex>

#include <fmt/format.h>

#include "transport/proto.h"
#include "tui/client.h"
#include "tui/editor.h"
#include "tui/signals.h"
#include "tui/input.h"
#include "tui/state.h"
#include "tui/terminal.h"
#include "tui/ui.h"
#include "util/child_exit.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/notify.h"

namespace moxel::tui {

namespace net = boost::asio;
namespace proto = transport::proto;
namespace op = transport::proto::op;
using client::Incoming;

namespace {

constexpr std::string_view kTarget = "moxel::tui";
// Daemon messages read ahead of the loop at most.
constexpr std::size_t kFramesAhead = 256;
// How long an editor left behind by a quit gets to end after SIGTERM.
constexpr auto kEditorGrace = std::chrono::seconds(1);

struct Resized {};
struct QuitSignal {};

using LoopInput =
    std::variant<keys::Event, terminal::InputError, terminal::InputEnd, Resized, QuitSignal, Incoming>;

// The one queue the loop waits on: the key reader thread, the frame reader
// and the signal watcher put in, the loop takes out in arrival order.
class Inbox {
 public:
  void push(LoopInput input) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(input));
    }
    changed_.notify_waiters();
  }
  // Waits while kFramesAhead frames are queued; false once closed.
  net::awaitable<bool> push_frame(Incoming frame) {
    bool pushed = false;
    co_await changed_.wait_until([&] {
      std::lock_guard lock(mutex_);
      if (closed_) return true;
      if (frames_ >= kFramesAhead) return false;
      ++frames_;
      queue_.push_back(std::move(frame));
      pushed = true;
      return true;
    });
    if (pushed) changed_.notify_waiters();
    co_return pushed;
  }
  net::awaitable<LoopInput> pop() {
    std::optional<LoopInput> input;
    co_await changed_.wait_until([&] {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return false;
      input.emplace(std::move(queue_.front()));
      queue_.pop_front();
      if (std::holds_alternative<Incoming>(*input)) --frames_;
      return true;
    });
    changed_.notify_waiters();
    co_return std::move(*input);
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_waiters();
  }

 private:
  std::mutex mutex_;  // guards queue_, frames_ and closed_
  std::deque<LoopInput> queue_;
  std::size_t frames_ = 0;
  bool closed_ = false;
  Notify changed_;
};

// A task spawned by the loop that must have ended before the loop returns.
struct Finished {
  std::atomic<bool> done = false;
  Notify notify;
  net::awaitable<void> wait() {
    co_await notify.wait_until([this] { return done.load(); });
  }
  auto handler() {
    return [this](std::exception_ptr) {
      done = true;
      notify.notify_waiters();
    };
  }
};

net::awaitable<void> read_frames(client::Connection& conn, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    Incoming in = co_await conn.read();
    const bool last = in.kind != Incoming::Kind::Text && in.kind != Incoming::Kind::Other;
    if (!co_await inbox->push_frame(std::move(in)) || last) co_return;
  }
}

// The editor runs on a thread of its own, blocking it, while the loop's
// task waits without blocking a thread of the run time.
struct EditorJob {
  std::mutex mutex;  // guards result, crashed, editor and abandoned
  std::optional<Result<ExitStatus>> result;
  bool crashed = false;
  std::shared_ptr<ChildExit> editor;
  bool abandoned = false;
  Notify done;

  static void start(std::shared_ptr<EditorJob> self, std::string command, std::filesystem::path file) {
    std::thread([self = std::move(self), command = std::move(command), file = std::move(file)] {
      std::optional<Result<ExitStatus>> r;
      bool crashed = false;
      try {
        r = editor::run_editor(command, file, [&](std::shared_ptr<ChildExit> editor) {
          std::lock_guard lock(self->mutex);
          if (self->abandoned) editor->signal(SIGTERM);
          self->editor = std::move(editor);
        });
      } catch (...) {
        crashed = true;
      }
      {
        std::lock_guard lock(self->mutex);
        self->result = crashed ? Result<ExitStatus>(fail("editor task failed")) : std::move(*r);
        self->crashed = crashed;
      }
      self->done.notify_waiters();
    }).detach();
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  // The client is leaving while the editor runs: SIGTERM to it, SIGKILL
  // when that has not ended it within a second.
  net::awaitable<void> abandon() {
    std::shared_ptr<ChildExit> running;
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      running = editor;
    }
    if (!running) co_return;  // not started yet: it gets SIGTERM as it starts
    running->signal(SIGTERM);
    if (!co_await running->wait_for(kEditorGrace)) running->signal(SIGKILL);
  }
};

class Loop {
 public:
  Loop(client::Connection& conn, bool no_color, std::shared_ptr<Inbox> inbox)
      : conn_(conn), no_color_(no_color), inbox_(std::move(inbox)) {}

  // A quit signal, told by the signal watch: besides its turn in the inbox
  // it ends the wait for an editor.
  void quit_signal() {
    quit_signalled_ = true;
    quit_seen_.notify_waiters();
    inbox_->push(QuitSignal{});
  }

  // After the start: serves until the user quits or a source ends.
  net::awaitable<Result<void>> serve(terminal::Terminal& term) {
    term_ = &term;
    app_.autonomy = "L2";
    paint();
    if (auto started = start_keys(); !started) app_.status_message = "input error: " + started.error().message();
    for (;;) {
      if (app_.quit) break;
      if (app_.pending_edit) {
        PlanEditRequest edit = std::move(*app_.pending_edit);
        app_.pending_edit.reset();
        co_await edit_plan(std::move(edit));
        continue;
      }
      LoopInput input = co_await inbox_->pop();
      auto step = co_await handle(std::move(input));
      if (!step) {
        keys_.stop();
        co_return fail(step.error());
      }
      if (!*step) break;
    }
    keys_.stop();
    co_return Result<void>{};
  }

 private:
  Result<void> start_keys() {
    auto inbox = inbox_;
    return keys_.start([inbox](terminal::KeyReader::Event e) {
      std::visit([&](auto& v) { inbox->push(LoopInput(std::move(v))); }, e);
    });
  }

  void paint() { (void)term_->paint(app_); }

  // One input: true to go on, false to leave, an error to leave with it.
  net::awaitable<Result<bool>> handle(LoopInput input) {
    if (auto* ev = std::get_if<keys::Event>(&input)) {
      if (const auto* pasted = std::get_if<keys::Paste>(ev)) {
        input::paste(app_, pasted->text);
        paint();
        co_return true;
      }
      const auto* key = std::get_if<keys::Key>(ev);
      if (!key) co_return true;  // focus and mouse: ignored, no paint
      auto action = input::dispatch(app_, *key);
      co_await perform(std::move(action));
      paint();
      co_return true;
    }
    if (auto* err = std::get_if<terminal::InputError>(&input)) {
      app_.status_message = "input error: " + err->message;
      paint();
      co_return true;
    }
    if (std::holds_alternative<terminal::InputEnd>(input)) co_return false;
    if (std::holds_alternative<QuitSignal>(input)) co_return false;
    if (std::holds_alternative<Resized>(input)) {
      paint();
      co_return true;
    }
    auto& frame = std::get<Incoming>(input);
    switch (frame.kind) {
      case Incoming::Kind::Text: {
        auto event = proto::Event::deserialize(frame.data);
        if (!event) {
          app_.status_message = "bad event: " + event.error().text();
        } else {
          const auto follow = apply_event(app_, std::move(*event));
          if (follow.resubscribe) {
            const proto::Op again = op::Subscribe{follow.resubscribe_from};
            (void)co_await client::send_op(conn_, again);
          }
        }
        paint();
        co_return true;
      }
      case Incoming::Kind::Other: co_return true;
      case Incoming::Kind::Closed: co_return false;
      case Incoming::Kind::Eof: {
        app_.status_message = "disconnected";
        paint();
        net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(800));
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        co_return false;
      }
      case Incoming::Kind::Error: co_return fail(Error(frame.data).context("ws read"));
    }
    co_return true;
  }

  // Sends one operation; true when it went out. Callers pass a named Op
  // (see util/task.h).
  net::awaitable<bool> send(const proto::Op& op) {
    auto sent = co_await client::send_op(conn_, op);
    if (!sent) log::event(log::Level::Debug, kTarget, "send failed", {{"error", sent.error().chain_text()}});
    co_return sent.has_value();
  }

  net::awaitable<void> perform(input::TuiAction action) {
    namespace a = input::action;
    if (std::holds_alternative<a::Quit>(action)) {
      app_.quit = true;
    } else if (auto* p = std::get_if<a::Prompt>(&action)) {
      const proto::Op run = op::AgentRun{std::move(p->text)};
      if (co_await send(run)) {
        app_.agent_prompt_pending = true;
        app_.update_agent_busy();
        app_.status_message.reset();
      }
    } else if (auto* c = std::get_if<a::RunCell>(&action)) {
      proto::op::CellRun cell;
      cell.code = std::move(c->code);
      const proto::Op run = std::move(cell);
      if (co_await send(run)) {
        app_.cell_busy = true;
        app_.status_message.reset();
      }
      app_.composer.mode = ComposerMode::Ask;
    } else if (std::holds_alternative<a::Cancel>(action)) {
      const proto::Op cancel = op::AgentCancel{};
      if (!co_await send(cancel)) app_.status_message = "failed to send cancel (daemon unreachable?)";
      const auto cells = app_.running_cells;
      for (const auto& id : cells) {
        const proto::Op cancel_cell = op::CellCancel{id};
        (void)co_await send(cancel_cell);
      }
    } else if (std::holds_alternative<a::ToggleAutonomy>(action)) {
      const proto::Op set = op::SetAutonomy{app_.autonomy == "L3" ? "L2" : "L3"};
      (void)co_await send(set);
    } else if (auto* s = std::get_if<a::SetAutonomy>(&action)) {
      const proto::Op set = op::SetAutonomy{std::move(s->level)};
      (void)co_await send(set);
    } else if (auto* d = std::get_if<a::Decide>(&action)) {
      const proto::Op decide = op::ApprovePermission{std::move(d->request_id), d->choice};
      if (!co_await send(decide)) app_.status_message = "failed to send decision (daemon unreachable?)";
    } else if (auto* ap = std::get_if<a::ApprovePlan>(&action)) {
      const proto::Op approve = op::ApprovePlan{std::move(ap->request_id), proto::PlanAction::Approve};
      if (!co_await send(approve)) app_.status_message = "failed to send plan approval (daemon unreachable?)";
    } else if (auto* dp = std::get_if<a::DenyPlan>(&action)) {
      const proto::Op deny = op::ApprovePlan{std::move(dp->request_id), proto::PlanAction::Deny};
      if (!co_await send(deny)) app_.status_message = "failed to send plan denial (daemon unreachable?)";
    } else if (auto* e = std::get_if<a::EditPlan>(&action)) {
      app_.pending_edit = PlanEditRequest{std::move(e->request_id), std::move(e->markdown)};
    } else if (std::holds_alternative<a::RequestStatus>(action)) {
      const proto::Op status = op::Status{};
      (void)co_await send(status);
    } else if (std::holds_alternative<a::ShowBacklog>(action)) {
      if (!app_.backlog) {
        app_.status_message = "no backlog";
      } else {
        std::size_t open = 0;
        for (const auto& item : app_.backlog->items) open += item.is_open() ? 1 : 0;
        app_.status_message = fmt::format("backlog: {} open", open);
      }
    } else if (std::holds_alternative<a::ShowHelp>(action)) {
      app_.status_message = std::string(ui::kHelpLine);
    }
  }

  // The editor flow: the terminal and the keys are the editor's until it
  // exits; daemon messages wait.
  net::awaitable<void> edit_plan(PlanEditRequest edit) {
    keys_.stop();
    const std::string command = editor::editor_command();
    auto outcome = co_await run_editor_flow(command, edit);
    if (app_.quit) co_return;
    if (!outcome) {
      app_.status_message = "editor failed: " + outcome.error().message();
    } else if (!*outcome) {
      app_.status_message = "plan unchanged";
    } else {
      const proto::Op edited = op::EditPlan{edit.request_id, std::move(**outcome)};
      (void)co_await send(edited);
      app_.status_message = "plan edited — review then approve";
    }
    if (auto started = start_keys(); !started) app_.status_message = "input error: " + started.error().message();
    paint();
  }

  // The edited text when it changed, nothing when unchanged, or the error.
  net::awaitable<Result<std::optional<std::string>>> run_editor_flow(const std::string& command,
                                                                     const PlanEditRequest& edit) {
    auto file = editor::create_plan_file(edit.markdown);
    if (!file) co_return fail(file.error());
    if (term_->raw()) {
      (void)terminal::restore_terminal();
      term_->set_raw(false);
    }
    signals::set_editing(true);
    auto job = std::make_shared<EditorJob>();
    EditorJob::start(job, command, *file);
    for (;;) {
      const auto job_ticket = job->done.prepare();
      const auto quit_ticket = quit_seen_.prepare();
      if (job->finished() || quit_signalled_) break;
      co_await Notify::wait_either(job->done, job_ticket, quit_seen_, quit_ticket);
    }
    signals::set_editing(false);
    if (!job->finished()) {
      // Leaving: the editor must not outlive the client on its terminal.
      co_await job->abandon();
      app_.quit = true;
      std::error_code ignored;
      std::filesystem::remove(*file, ignored);
      co_return fail("client quit while the editor ran");
    }
    const bool crashed = job->crashed;
    Result<ExitStatus> ran = std::move(*job->result);
    if (auto again = terminal::Terminal::enter(no_color_)) *term_ = std::move(*again);

    std::error_code ignored;
    Result<std::optional<std::string>> result = std::optional<std::string>();
    if (crashed) {
      result = fail(Error("editor task ended abnormally").context("join editor task"));
    } else if (!ran) {
      result = fail(ran.error().context("spawn editor"));
    } else if (!ran->success()) {
      result = fail(fmt::format("editor exited with status {}", editor::describe_status(*ran)));
    } else if (auto text = read_whole_file(*file); !text) {
      result = fail(Error(std::string(std::strerror(text.error()))).context("read edited plan"));
    } else if (*text != edit.markdown) {
      result = std::optional<std::string>(std::move(*text));
    }
    std::filesystem::remove(*file, ignored);
    co_return result;
  }

  client::Connection& conn_;
  bool no_color_;
  std::shared_ptr<Inbox> inbox_;
  bool quit_signalled_ = false;
  Notify quit_seen_;
  terminal::Terminal* term_ = nullptr;
  terminal::KeyReader keys_;
  App app_;
};

}  // namespace

net::awaitable<Result<void>> run_event_loop(client::Connection& conn, bool no_color) {
  const proto::Op hello = op::Hello{std::string("tui")};
  if (auto sent = co_await client::send_op(conn, hello); !sent) co_return fail(sent.error());
  const proto::Op subscribe = op::Subscribe{};
  if (auto sent = co_await client::send_op(conn, subscribe); !sent) co_return fail(sent.error());

  // A quit signal while the client started: it leaves as a quit does,
  // without taking the terminal it would give back at once.
  if (signals::quit_signal() != 0) {
    (void)co_await conn.close();
    co_return Result<void>{};
  }

  auto entered = terminal::Terminal::enter(no_color);
  if (!entered) co_return fail(entered.error().context("enter terminal"));
  terminal::Terminal term = std::move(*entered);

  const auto executor = co_await net::this_coro::executor;
  auto inbox = std::make_shared<Inbox>();
  Finished reader_done;
  net::co_spawn(executor, read_frames(conn, inbox), reader_done.handler());
  Loop loop(conn, no_color, inbox);
  auto watch = signals::SignalWatch::start(executor, {[&loop] { loop.quit_signal(); },
                                                      [inbox] { inbox->push(Resized{}); }});

  Result<void> result = co_await loop.serve(term);

  // Ending. Each wait here ends by itself, whether or not the terminal and
  // the daemon are still there: the close handshake has a time limit of its
  // own, the reader ends with the socket, and the watch ends when stopped.
  if (auto closed = co_await conn.close(); !closed) {
    log::event(log::Level::Debug, kTarget, "ws close failed", {{"error", closed.error().chain_text()}});
  }
  if (term.raw()) {
    (void)terminal::restore_terminal();
    term.set_raw(false);
  }
  // The helpers end before what they use goes away.
  inbox->close();
  conn.shut();
  watch->stop();
  co_await reader_done.wait();
  (void)co_await watch->ended(std::chrono::steady_clock::now() + std::chrono::hours(24));
  co_return result;
}

}  // namespace moxel::tui
