// The WebSocket session of one connection.
//
// One connection is two coroutines on one strand: a reader that takes the
// client's frames one at a time into an inbox, and the session loop, which
// answers frames (some later: a cell that could not run or be recorded) and
// forwards the session's journal entries and live events.
// Items waiting on the two broadcasts go out in the order they were
// published; a client frame waiting behind a flood is read at least every
// kFramesBetweenReads forwarded items, so a cancel or a ping is never stuck
// behind a cell's output.

#include "transport/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>

#include "core/session.h"
#include "transport/op_reply.h"
#include "transport/proto.h"
#include "util/log.h"
#include "util/log_asio.h"
#include "util/notify.h"

namespace moxel::transport::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace proto = transport::proto;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "moxel::transport";
constexpr std::size_t kMaxMessage = 64u << 20;
// Forwarded items after which a waiting client frame is read first.
constexpr int kFramesBetweenReads = 32;

// How much of a replay goes out in one write.
constexpr std::size_t kReplayBatchBytes = 512 * 1024;

using Socket = net::generic::stream_protocol::socket;

// One unmasked, final text frame of the server (RFC 6455, section 5.2).
void append_text_frame(std::string& out, std::string_view payload) {
  const std::uint64_t n = payload.size();
  out.push_back(static_cast<char>(0x81));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

// The connection's byte stream as the WebSocket layer sees it. For a TCP
// connection our HTTP server has already written the 101 reply; the
// WebSocket layer still writes its own during its accept, and that one is
// dropped here.
class ConnStream {
 public:
  using executor_type = Socket::executor_type;

  explicit ConnStream(Socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  void drop_handshake_reply() { dropping_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!dropping_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    // Swallowed up to the end of the reply's head.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::const_buffer b = *it;
      const auto* p = static_cast<const char*>(b.data());
      for (std::size_t i = 0; i < b.size(); ++i) {
        tail_ = (tail_ << 8) | static_cast<unsigned char>(p[i]);
        if (tail_ == 0x0D0A0D0A) dropping_ = false;
      }
    }
    const std::size_t n = net::buffer_size(buffers);
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::size_t size) {
          net::post(socket_.get_executor(), [handler = std::move(handler), size]() mutable {
            std::move(handler)(boost::system::error_code{}, size);
          });
        },
        token, n);
  }

 private:
  Socket socket_;
  bool dropping_ = false;
  std::uint32_t tail_ = 0;
};

template <class Handler>
void async_teardown(beast::role_type role, ConnStream& s, Handler&& handler) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

void beast_close_socket(ConnStream& s) {
  boost::system::error_code ignored;
  s.socket().close(ignored);
}

using WsStream = websocket::stream<ConnStream>;

// One frame from the client, or how reading ended.
struct Incoming {
  enum class Kind { Text, Binary, Closed, Eof, Error } kind;
  std::string data;  // the frame, or the error text
};

// The reader's one-item hand-over to the session loop. The reader reads the
// next frame only once the session has handled the last one: while a reply
// is written no read is under way, so nothing but the reply is written.
class Inbox {
 public:
  void put(Incoming item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      item_ = std::move(item);
    }
    changed_.notify_waiters();
  }
  // The session is over: the reader must not wait for it any longer.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      item_.reset();
    }
    changed_.notify_waiters();
  }
  // Takes the item; the reader waits until `handled`.
  std::optional<Incoming> take() {
    std::lock_guard lock(mutex_);
    std::optional<Incoming> item;
    item.swap(item_);
    if (item) handling_ = true;
    return item;
  }
  void handled() {
    {
      std::lock_guard lock(mutex_);
      handling_ = false;
    }
    changed_.notify_waiters();
  }
  bool has_item() const {
    std::lock_guard lock(mutex_);
    return item_.has_value();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits until an item is there; a closed inbox ends the wait.
  net::awaitable<void> wait_item() {
    co_await changed_.wait_until([this] {
      std::lock_guard lock(mutex_);
      return closed_ || item_;
    });
  }
  // Waits until the last item was taken and handled; a closed inbox ends
  // the wait.
  net::awaitable<void> wait_handled() {
    co_await changed_.wait_until([this] {
      std::lock_guard lock(mutex_);
      return closed_ || (!item_ && !handling_);
    });
  }

 private:
  mutable std::mutex mutex_;  // guards item_, handling_ and closed_
  std::optional<Incoming> item_;
  bool handling_ = false;
  bool closed_ = false;
  Notify changed_;
};

// Answers to this connection's operations that come after their dispatch
// returned (see LateReply); filled from any thread.
class LateReplies {
 public:
  void put(proto::Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_waiters();
  }
  std::optional<proto::Event> take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    proto::Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  Notify& changed() { return changed_; }

 private:
  std::mutex mutex_;  // guards events_
  std::deque<proto::Event> events_;
  Notify changed_;
};

struct Connection {
  explicit Connection(Socket socket) : ws(ConnStream(std::move(socket))) {}
  WsStream ws;
  Inbox inbox;
};

net::awaitable<void> read_frames(std::shared_ptr<Connection> conn) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == websocket::error::closed) {
        conn->inbox.put({Incoming::Kind::Closed, {}});
      } else if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        conn->inbox.put({Incoming::Kind::Eof, {}});
      } else {
        conn->inbox.put({Incoming::Kind::Error, ec.message()});
      }
      co_return;
    }
    const auto kind = conn->ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
    conn->inbox.put({kind, beast::buffers_to_string(buffer.data())});
    co_await conn->inbox.wait_handled();
    if (conn->inbox.closed()) co_return;
  }
}

// Why a send failed; the session ends either way.
struct SendFailed {
  Error error;
};

net::awaitable<Result<void>> send_event(WsStream& ws, const proto::Event& event) {
  const std::string text = proto::serialize(event);
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
  if (ec) co_return fail(Error(ec.message()).context("ws send"));
  co_return Result<void>{};
}

// Events are built as named locals before they are sent (see util/task.h).
class ClientSession {
 public:
  ClientSession(std::shared_ptr<Connection> conn, core::SessionHandle session, Dispatch dispatch)
      : conn_(std::move(conn)),
        session_(std::move(session)),
        dispatch_(std::move(dispatch)),
        live_(session_->subscribe_live()),
        late_(std::make_shared<LateReplies>()) {}

  net::awaitable<Result<void>> run() {
    log::event(log::Level::Info, kTarget, "connected");
    if (auto status = session_->current_provider_status()) {
      const proto::Event first = proto::to_event(std::move(*status));
      if (!co_await send_event(conn_->ws, first)) co_return Result<void>{};
    }
    for (;;) {
      auto step = co_await next();
      if (!step) co_return fail(step.error());
      if (!*step) break;
    }
    log::event(log::Level::Info, kTarget, "disconnected");
    co_return Result<void>{};
  }

 private:
  using JournalItem = broadcast::Received<core::Published<fs::Entry>>;
  using LiveItem = broadcast::Received<core::Published<core::LiveEvent>>;

  // One step of the loop: true to go on, false to end quietly, an error when
  // a reply could not be sent.
  net::awaitable<Result<bool>> next() {
    const auto late_ticket = late_->changed().prepare();
    if (auto e = late_->take()) co_return co_await reply(*e);
    fill();
    const bool frame_waiting = conn_->inbox.has_item();
    if (frame_waiting && (forwarded_ >= kFramesBetweenReads || (!held_journal_ && !held_live_))) {
      forwarded_ = 0;
      auto handled = co_await handle_frame(*conn_->inbox.take());
      conn_->inbox.handled();
      co_return handled;
    }
    if (held_journal_ || held_live_) {
      ++forwarded_;
      co_return co_await forward_next();
    }
    auto frame = conn_->inbox.wait_item();
    auto live = live_.ready();
    auto late = late_->changed().wait(late_ticket);
    if (journal_) {
      auto journal = journal_->ready();
      auto race = std::move(frame) || std::move(live) || std::move(journal) || std::move(late);
      co_await std::move(race);
    } else {
      auto race = std::move(frame) || std::move(live) || std::move(late);
      co_await std::move(race);
    }
    co_return true;
  }

  // Takes what is waiting on each broadcast into its hold.
  void fill() {
    if (journal_ && !held_journal_) {
      for (;;) {
        auto got = journal_->try_recv();
        if (std::holds_alternative<broadcast::Empty>(got)) break;
        if (auto* p = std::get_if<core::Published<fs::Entry>>(&got)) {
          // Already in this client's replay: never delivered twice.
          if (!replayed_ids_.empty() && replayed_ids_.erase(p->value.id) > 0) continue;
          held_journal_ = JournalItem(std::in_place_index<0>, std::move(*p));
        } else if (auto* lag = std::get_if<broadcast::Lagged>(&got)) {
          held_journal_ = JournalItem(*lag);
        } else {
          held_journal_ = JournalItem(broadcast::Closed{});
        }
        break;
      }
    }
    if (!held_live_) {
      auto got = live_.try_recv();
      if (auto* p = std::get_if<core::Published<core::LiveEvent>>(&got)) {
        held_live_ = LiveItem(std::in_place_index<0>, std::move(*p));
      } else if (auto* lag = std::get_if<broadcast::Lagged>(&got)) {
        held_live_ = LiveItem(*lag);
      } else if (std::holds_alternative<broadcast::Closed>(got)) {
        held_live_ = LiveItem(broadcast::Closed{});
      }
    }
  }

  template <class Item>
  static std::uint64_t order(const std::optional<Item>& item) {
    if (!item) return UINT64_MAX;
    if (item->index() != 0) return 0;  // lag and close notices go first
    return std::get<0>(*item).seq;
  }

  // Sends the held item published first. A failed forward ends the session
  // quietly.
  net::awaitable<Result<bool>> forward_next() {
    if (order(held_journal_) <= order(held_live_)) {
      JournalItem item = std::move(*held_journal_);
      held_journal_.reset();
      if (auto* p = std::get_if<0>(&item)) {
        const proto::Event e = proto::event::JournalEntry{std::move(p->value)};
        co_return co_await forward(e);
      }
      if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
        log::event(log::Level::Warn, kTarget, "client lagged on broadcast", {{"skipped", std::to_string(lag->skipped)}});
        const proto::Event e = proto::event::Lagged{"journal", lag->skipped};
        co_return co_await forward(e);
      }
      co_return false;
    }
    LiveItem item = std::move(*held_live_);
    held_live_.reset();
    if (auto* p = std::get_if<0>(&item)) {
      const proto::Event e = proto::to_event(std::move(p->value));
      co_return co_await forward(e);
    }
    if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
      log::event(log::Level::Warn, kTarget, "client lagged on live events", {{"skipped", std::to_string(lag->skipped)}});
      const proto::Event e = proto::event::Lagged{"live", lag->skipped};
      co_return co_await forward(e);
    }
    co_return false;
  }

  net::awaitable<Result<bool>> forward(const proto::Event& event) {
    co_return static_cast<bool>(co_await send_event(conn_->ws, event));
  }

  net::awaitable<Result<bool>> reply(const proto::Event& event) {
    auto sent = co_await send_event(conn_->ws, event);
    if (!sent) co_return fail(sent.error());
    co_return true;
  }

  // A replay can be the whole journal. It is read from the file as it is
  // sent, a batch of frames at a time, so a replay holds a few batches
  // whatever the journal's size. Its frames are written many to a write (one
  // write each would cost a round through the scheduler per entry), and the
  // next batch is read and encoded while the last one is written. They are
  // written on the socket itself, which is safe here because the WebSocket
  // layer writes nothing of its own while no read is under way (the reader
  // waits for this reply) and no write of ours is. Fails when a write
  // fails; a journal that cannot be read on ends the replay early, with the
  // read's error as its value.
  net::awaitable<Result<std::optional<Error>>> send_replay(Replay& replay) {
    ReplayEncoder encoder(replay);
    std::string sending, encoded;
    sending.reserve(kReplayBatchBytes + 64 * 1024);
    encoded.reserve(kReplayBatchBytes + 64 * 1024);
    encoder.next_batch(encoded);
    while (!encoded.empty()) {
      sending.swap(encoded);
      auto write = write_all(conn_->ws.next_layer().socket(), sending);
      // On another thread of the pool: the write's own steps keep this strand.
      auto encode = net::co_spawn(session_->pool, encode_next(encoder, encoded), net::use_awaitable);
      auto both = std::move(write) && std::move(encode);
      auto [ec, encoded_bytes] = co_await std::move(both);
      if (ec) co_return fail(Error(ec.message()).context("ws send"));
    }
    co_return encoder.read_error();
  }

  // The frames of a replay, a batch at a time, into buffers that are reused.
  class ReplayEncoder {
   public:
    explicit ReplayEncoder(Replay& replay) : replay_(replay) {}
    void next_batch(std::string& batch) {
      batch.clear();
      while (!failed_ && batch.size() < kReplayBatchBytes) {
        auto entry = replay_.next();
        if (!entry) {
          failed_ = std::move(entry.error());
          break;
        }
        if (!*entry) break;
        payload_.clear();
        const proto::Event e = proto::event::JournalEntry{std::move(**entry)};
        proto::serialize_into(payload_, e);
        append_text_frame(batch, payload_);
      }
      // A long entry's room is not kept for the rest of the replay.
      if (payload_.capacity() > kReplayBatchBytes) std::string().swap(payload_);
    }
    const std::optional<Error>& read_error() const { return failed_; }

   private:
    Replay& replay_;
    std::string payload_;
    std::optional<Error> failed_;
  };

  static net::awaitable<std::size_t> encode_next(ReplayEncoder& encoder, std::string& out) {
    encoder.next_batch(out);
    co_return out.size();
  }

  static net::awaitable<boost::system::error_code> write_all(Socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes), net::as_tuple(net::use_awaitable));
    co_return ec;
  }

  net::awaitable<Result<bool>> handle_frame(Incoming frame) {
    switch (frame.kind) {
      case Incoming::Kind::Closed:
        log::event(log::Level::Debug, kTarget, "close frame received");
        co_return false;
      case Incoming::Kind::Eof:
        co_return false;
      case Incoming::Kind::Error:
        log::event(log::Level::Warn, kTarget, "read error", {{"error", frame.data}});
        co_return false;
      case Incoming::Kind::Binary:
      {
        const proto::Event e = proto::event::Error{"binary frames are not supported", std::nullopt};
        co_return co_await reply(e);
      }
      case Incoming::Kind::Text:
        break;
    }
    auto op = proto::deserialize_op(frame.data);
    if (!op) {
      log::event(log::Level::Warn, kTarget, "bad op", {{"error", op.error().text()}, {"payload", frame.data}});
      const proto::Event e = proto::event::Error{"invalid op: " + op.error().text(), std::nullopt};
      co_return co_await reply(e);
    }
    LateReply later = [box = std::weak_ptr<LateReplies>(late_)](proto::Event e) {
      if (auto live = box.lock()) live->put(std::move(e));
    };
    auto answer = co_await dispatch_(std::move(*op), std::move(later));
    if (auto* events = std::get_if<std::vector<proto::Event>>(&answer)) {
      for (const auto& e : *events) {
        auto sent = co_await reply(e);
        if (!sent) co_return sent;
      }
      co_return true;
    }
    auto& sub = std::get<Subscription>(answer);
    auto replayed = co_await send_replay(sub.replay);
    if (!replayed) co_return fail(replayed.error());
    if (*replayed) {
      // The journal failed part-way: this subscription fails, an earlier one
      // goes on.
      const proto::Event e = Subscription::replay_failed(**replayed);
      co_return co_await reply(e);
    }
    const proto::Event subscribed = sub.finish();
    if (auto sent = co_await reply(subscribed); !sent) co_return sent;
    journal_.emplace(std::move(sub.receiver));
    held_journal_.reset();
    replayed_ids_ = sub.replay.take_recent_ids();
    for (auto& q : sub.open_questions) {
      if (auto sent = co_await reply(q); !sent) co_return sent;
    }
    co_return true;
  }

  std::shared_ptr<Connection> conn_;
  core::SessionHandle session_;
  Dispatch dispatch_;
  broadcast::Receiver<core::Published<core::LiveEvent>> live_;
  std::shared_ptr<LateReplies> late_;
  std::optional<broadcast::Receiver<core::Published<fs::Entry>>> journal_;
  std::unordered_set<std::string> replayed_ids_;
  std::optional<JournalItem> held_journal_;
  std::optional<LiveItem> held_live_;
  int forwarded_ = 0;
};

// Runs the session on a strand of its own: the reader and the session loop
// share the WebSocket, which allows one read and one write at a time but
// must not be touched from two threads at once.
net::awaitable<Result<void>> serve(Socket socket, core::SessionHandle session, Dispatch dispatch, bool handshake_done) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  conn->ws.read_message_max(kMaxMessage);
  // Each event goes out as one frame: cut into 4 KiB fragments (the
  // default) a flood of output costs a write, and a wake-up of the client,
  // per fragment.
  conn->ws.auto_fragment(false);
  if (handshake_done) {
    // The 101 is written: let the WebSocket layer accept a request of its
    // own making and drop the reply it writes for it.
    http::request<http::string_body> req{http::verb::get, "/ws", 11};
    req.set(http::field::host, "localhost");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    conn->ws.next_layer().drop_handshake_reply();
    auto [ec] = co_await conn->ws.async_accept(req, net::as_tuple(net::use_awaitable));
    if (ec) co_return fail(Error(ec.message()).context("take over upgraded connection"));
  } else {
    auto [ec] = co_await conn->ws.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
      log::event(log::Level::Warn, kTarget, "ws handshake failed", {{"error", ec.message()}});
      co_return Result<void>{};
    }
  }
  net::co_spawn(co_await net::this_coro::executor, read_frames(conn), net::detached);
  ClientSession s(conn, std::move(session), std::move(dispatch));
  auto result = co_await s.run();
  // Ends the reader, which holds the connection until it has stopped.
  conn->inbox.close();
  boost::system::error_code ignored;
  conn->ws.next_layer().socket().shutdown(Socket::shutdown_both, ignored);
  conn->ws.next_layer().socket().close(ignored);
  co_return result;
}

// Moves a connected socket of any protocol onto a strand (inside the
// caller's logging span) as a generic stream socket.
template <class Protocol>
net::awaitable<Result<void>> serve_on_strand(net::basic_stream_socket<Protocol> socket, core::SessionHandle session,
                                             Dispatch dispatch, bool handshake_done) {
  auto strand = log::with_span(net::make_strand(socket.get_executor()), log::current_span());
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) co_return fail(Error(ec.message()).context("connection gone before its session started"));
  Socket generic(strand, net::generic::stream_protocol(protocol.family(), protocol.protocol()), socket.release());
  co_return co_await net::co_spawn(
      strand, serve(std::move(generic), std::move(session), std::move(dispatch), handshake_done), net::use_awaitable);
}

}  // namespace

net::awaitable<Result<void>> serve_upgraded(net::ip::tcp::socket socket, core::SessionHandle session,
                                            Dispatch dispatch) {
  co_return co_await serve_on_strand(std::move(socket), std::move(session), std::move(dispatch), true);
}

net::awaitable<void> uds_client_task(net::local::stream_protocol::socket socket, core::SessionHandle session,
                                     Dispatch dispatch) {
  auto result = co_await serve_on_strand(std::move(socket), std::move(session), std::move(dispatch), false);
  if (!result) {
    log::event(log::Level::Warn, kTarget, "client task ended with error", {{"error", result.error().message()}});
  }
}

}  // namespace moxel::transport::ws
