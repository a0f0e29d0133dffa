#include "daemon/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "agent/provider/provider.h"
#include "agent/system_prompt.h"
#include "core/session.h"
#include "daemon/ops.h"
#include "daemon/uds_listen.h"
#include "fs/token.h"
#include "git/repo.h"
#include "kernel/handle.h"
#include "permissions/gate.h"
#include "permissions/store.h"
#include "transport/http.h"
#include "transport/ws.h"
#include "util/log.h"
#include "util/log_asio.h"
#include "util/notify.h"
#include "util/task.h"
#include "util/utf8.h"

namespace moxel::core {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using uds = net::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "moxel::core";
// After an accept error (out of descriptors, say) the listener rests this
// long, so a persistent error neither spins nor floods the log.
constexpr auto kAcceptErrorPause = 100ms;
// How long a shutdown waits for running cells to journal their end.
constexpr auto kShutdownCellGrace = 2000ms;
// How long it waits, once a running script's stop sequence is through, for
// the script's run to journal its end (its output gets a grace first).
constexpr auto kShutdownScriptGrace = 3000ms;

std::string path_text(const std::filesystem::path& p) { return utf8::decode_lossy(p.native()); }

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

tcp::endpoint endpoint_of(const SocketAddr& a) {
  if (a.v6) {
    net::ip::address_v6::bytes_type bytes;
    std::copy(a.ip.begin(), a.ip.end(), bytes.begin());
    return {net::ip::address_v6(bytes), a.port};
  }
  return {net::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
}

Error system_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Opens a listener on `addr`; `ec` says why there is none.
std::shared_ptr<tcp::acceptor> listen_tcp(const net::any_io_executor& ex, const SocketAddr& addr,
                                          boost::system::error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  const auto ep = endpoint_of(addr);
  acceptor->open(ep.protocol(), ec);
  // A restarted daemon must be able to take its port back while connections
  // of the last one linger in TIME_WAIT; a live listener still refuses it.
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  return ec ? nullptr : acceptor;
}

// Binds `addr`; when its port is taken, the first free one of the
// `spare_ports` ports after it. A failure names the address asked for.
Result<std::shared_ptr<tcp::acceptor>> bind_tcp(const net::any_io_executor& ex, const SocketAddr& addr,
                                                std::uint16_t spare_ports) {
  boost::system::error_code ec;
  if (auto acceptor = listen_tcp(ex, addr, ec)) return acceptor;
  SocketAddr next = addr;
  const bool taken = ec == net::error::address_in_use;
  for (std::uint16_t tried = 0; taken && tried < spare_ports && next.port < 65535; ++tried) {
    ++next.port;
    boost::system::error_code next_ec;
    if (auto acceptor = listen_tcp(ex, next, next_ec)) {
      log::event(log::Level::Info, kTarget, "HTTP port taken; bound the next free one",
                 {{"wanted", addr.to_string()}, {"addr", next.to_string()}});
      return acceptor;
    }
    if (next_ec != net::error::address_in_use) break;
  }
  return fail(system_error(ec).context(fmt::format("bind TCP {}", addr.to_string())));
}

// A connection's way to the dispatcher, bound to the daemon's session.
transport::Dispatch dispatcher(SessionHandle session) {
  return [session = std::move(session)](transport::proto::Op op, transport::LateReply late) {
    return ops::dispatch(session, std::move(op), std::move(late));
  };
}

log::Span client_span(std::uint64_t id, std::string_view transport, std::optional<std::string> peer = {}) {
  if (peer) return log::Span("client", {{"id", std::to_string(id)}, {"transport", std::string(transport)}, {"peer", *peer}});
  return log::Span("client", {{"id", std::to_string(id)}, {"transport", std::string(transport)}});
}

// Each accepted connection gets a strand of its own on the pool, not the
// listeners' strand, so that clients run in parallel while each one's steps
// (and the `||` races inside them, which Asio supports only on a strand)
// never run on two threads at once.
net::awaitable<void> accept_uds(std::shared_ptr<uds::acceptor> acceptor, net::any_io_executor pool,
                                SessionHandle session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(net::make_strand(pool), net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      log::event(log::Level::Error, kTarget, "uds accept failed", {{"error", ec.message()}});
      co_await sleep_for(kAcceptErrorPause);
      continue;
    }
    const auto id = session->next_client_id.fetch_add(1, std::memory_order_relaxed);
    auto ex = log::with_span(socket.get_executor(), client_span(id, "uds"));
    net::co_spawn(ex, transport::ws::uds_client_task(std::move(socket), session, dispatcher(session)), net::detached);
  }
}

net::awaitable<void> accept_tcp(std::shared_ptr<tcp::acceptor> acceptor, net::any_io_executor pool,
                                SessionHandle session, std::string token) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(net::make_strand(pool), net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      log::event(log::Level::Error, kTarget, "tcp accept failed", {{"error", ec.message()}});
      co_await sleep_for(kAcceptErrorPause);
      continue;
    }
    const auto id = session->next_client_id.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    auto ex = log::with_span(socket.get_executor(),
                             client_span(id, "tcp", peer_ec ? std::string("?") : endpoint_text(peer)));
    net::co_spawn(ex, transport::tcp::tcp_client_task(std::move(socket), session, token, dispatcher(session)),
                  net::detached);
  }
}

live::AgentProviderStatus provider_status(bool configured, bool ok, std::string model,
                                          std::optional<std::string> error) {
  return live::AgentProviderStatus{configured, ok, std::move(model), std::move(error)};
}

// The shutdown signal, awaited in a task of its own on the run's strand.
struct ShutdownWatch {
  bool started = false;  // the signal has been awaited (its handler is in place)
  bool done = false;
  Notify fired;
};

net::awaitable<void> watch_shutdown(net::awaitable<void> signal, std::shared_ptr<ShutdownWatch> watch) {
  watch->started = true;
  // Runs on up to its first wait without yielding the strand.
  co_await std::move(signal);
  watch->done = true;
  watch->fired.notify_waiters();
}

// Steps 1 to 15 of the run; on a strand, so that the listeners are only
// ever touched by one thread.
net::awaitable<Result<void>> run_on_strand(RunInputs in, net::awaitable<void> shutdown, net::any_io_executor pool) {
  auto ex = co_await net::this_coro::executor;
  const auto& root = in.paths.root;

  if (in.config->git_integration.value_or(true)) {
    if (auto ensured = git::GitRepo(root).ensure(); !ensured) {
      co_return fail(ensured.error().context("ensure workspace git repo"));
    }
    log::event(log::Level::Info, kTarget, "git repo ready", {{"root", path_text(root)}});
  } else {
    log::event(log::Level::Info, kTarget, "git integration disabled in config; skipping ensure_repo()");
  }

  log::event(log::Level::Info, kTarget, "starting python kernel", {{"python", path_text(in.python)}});
  // The kernel's tasks run on the pool, not on the listeners' strand.
  auto kernel = co_await net::co_spawn(net::make_strand(pool), kernel::KernelHandle::start_in(root, in.python), net::use_awaitable);
  if (!kernel) co_return fail(kernel.error().context("start kernel"));
  log::event(log::Level::Info, kTarget, "python kernel ready", {{"pid", std::to_string((*kernel)->pid())}});

  if (in.provider) {
    log::event(log::Level::Info, kTarget, "agent provider configured", {{"model", in.provider->model()}});
  } else {
    log::event(log::Level::Info, kTarget, "agent disabled (no provider)");
  }

  auto store = permissions::PermissionStore::load(root);
  if (!store) co_return fail(store.error().context("load permissions"));

  auto autonomy = std::make_shared<permissions::AutonomyCell>(in.autonomy);
  log::event(log::Level::Info, kTarget, "autonomy initialized",
             {{"level", std::string(config::autonomy_text(in.autonomy))}});

  auto session = Session::create(SessionInputs{pool, in.paths, in.session_id, *kernel, in.python, in.provider,
                                               std::move(*store),
                                               autonomy, in.config, agent::load_system_prompt(*in.config)});
  if (!session) co_return fail(session.error());
  const SessionHandle s = std::move(*session);

  s->emit_live(provider_status(in.provider_configured, in.provider_configured, in.model, std::nullopt));
  if (auto provider = s->provider()) {
    net::co_spawn(net::make_strand(pool), run_provider_validation(s, provider, in.model), net::detached);
  }

  auto uds_acceptor = bind_uds(ex, in.sock);
  if (!uds_acceptor) co_return fail(uds_acceptor.error());
  // The workspace's secret for TCP clients, in place before the port opens;
  // kept from the last start, so that an open page reconnects with it.
  auto kept = fs::keep_access_token(in.paths);
  if (!kept) {
    (*uds_acceptor)->close();
    co_return fail(kept.error().context("write access token"));
  }
  if (kept->replaced) {
    log::event(log::Level::Warn, kTarget, "stored access token not used; a new one replaces it",
               {{"path", path_text(fs::token_path(in.paths))}, {"reason", *kept->replaced}});
  }
  const std::string token = std::move(kept->token);
  auto tcp_acceptor = bind_tcp(ex, in.http, in.http_spare_ports);
  if (!tcp_acceptor) {
    (*uds_acceptor)->close();
    co_return fail(tcp_acceptor.error());
  }
  boost::system::error_code local_ec;
  const auto local = (*tcp_acceptor)->local_endpoint(local_ec);
  if (local_ec) co_return fail(system_error(local_ec).context("read TCP local addr"));

  // The shutdown signal is first waited on before the daemon says it
  // listens: its SIGINT handler is installed then, so a SIGINT sent once the
  // ready line is out always shuts down cleanly.
  auto watch = std::make_shared<ShutdownWatch>();
  net::co_spawn(ex, watch_shutdown(std::move(shutdown), watch), net::detached);
  while (!watch->started) co_await net::post(ex, net::use_awaitable);

  log::event(log::Level::Info, kTarget, "daemon listening (UDS)",
             {{"sock", path_text(in.sock)}, {"session", in.session_id.text()}});
  const auto addr = endpoint_text(local);
  // The address to open carries the token: the page passes it on.
  log::event(log::Level::Info, kTarget,
             fmt::format("daemon listening (HTTP/WS) — open http://{}/?token={}", addr, token), {{"addr", addr}});

  net::co_spawn(ex, accept_uds(*uds_acceptor, pool, s), net::detached);
  net::co_spawn(ex, accept_tcp(*tcp_acceptor, pool, s, token), net::detached);

  co_await watch->fired.wait_until([&] { return watch->done; });

  log::event(log::Level::Info, kTarget, "shutdown signal received");
  boost::system::error_code ignored;
  (*uds_acceptor)->close(ignored);
  (*tcp_acceptor)->close(ignored);
  std::filesystem::remove(in.sock, ignored);
  // Cells still running journal their end before the kernel goes; a script
  // still running is stopped, group and all, and journals its end too.
  co_await s->abort_runs_for_shutdown(kShutdownCellGrace);
  co_await s->stop_scripts_for_shutdown(kShutdownScriptGrace);
  co_await (*kernel)->shutdown();
  co_return Result<void>{};
}

}  // namespace

net::awaitable<void> shutdown_signal() {
  net::signal_set signals(co_await net::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) {
    log::event(log::Level::Error, kTarget, "failed to install ctrl_c handler", {{"error", ec.message()}});
    co_return;
  }
  co_await signals.async_wait(net::as_tuple(net::use_awaitable));
}

// Large buffers (a client's frame of up to 64 MiB, a reply, an output batch)
// live briefly. glibc raises its mmap threshold after the first such buffer
// is freed and from then on keeps freed ones in its per-thread arenas, so a
// few big frames would leave the daemon that much bigger for good; a fixed
// threshold hands them back to the system.
static void return_large_buffers_to_the_system() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

net::awaitable<Result<void>> run(RunInputs inputs, net::awaitable<void> shutdown) {
  return_large_buffers_to_the_system();
  auto pool = co_await net::this_coro::executor;
  auto strand = net::make_strand(pool);
  co_return co_await net::co_spawn(strand, run_on_strand(std::move(inputs), std::move(shutdown), pool),
                                   net::use_awaitable);
}

net::awaitable<void> run_provider_validation(SessionHandle session, std::shared_ptr<agent::Provider> provider,
                                             std::string model) {
  auto validated = co_await provider->validate();
  if (validated) {
    log::event(log::Level::Info, kTarget, "agent provider validated", {{"model", model}});
    session->emit_live(provider_status(true, true, std::move(model), std::nullopt));
    co_return;
  }
  const auto& error = validated.error();
  if (error.is_permanent()) {
    log::event(log::Level::Error, kTarget, "agent provider validation failed; disabling agent",
               {{"error", error.message()}});
    session->disable_provider();
    session->emit_live(provider_status(true, false, std::move(model), error.message()));
    co_return;
  }
  log::event(log::Level::Warn, kTarget, "agent provider probe inconclusive; keeping provider configured",
             {{"error", error.display()}});
  session->emit_live(provider_status(true, false, std::move(model), error.display()));
}

}  // namespace moxel::core
