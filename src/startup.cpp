#include "startup.h"

#include <cstdlib>
#include <filesystem>

#include "agent/provider/chatgpt_auth.h"
#include "config/config.h"
#include "daemon/run.h"
#include "fs/lock.h"
#include "fs/session.h"
#include "kernel/find_python.h"
#include "provider_setup.h"
#include "runtime.h"
#include "tui/run.h"
#include "tui/signals.h"
#include "util/child_process.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel {

namespace {

constexpr std::string_view kTarget = "moxel";
// One daemon per workspace: without --http, a second workspace's daemon
// takes one of the ports after the default one, as notebook servers do.
constexpr std::uint16_t kDefaultHttpSparePorts = 50;

// A path as log text: invalid UTF-8 shown as replacement characters.
std::string path_text(const std::filesystem::path& p) { return utf8::decode_lossy(p.native()); }

// Shape check only: at least four '-' and no path separators.
bool session_id_shape_ok(std::string_view id) {
  std::size_t dashes = 0;
  for (char c : id) {
    if (c == '/' || c == '\\') return false;
    if (c == '-') ++dashes;
  }
  return dashes > 3;
}

// The daemon's top-level task: the session core's run.
boost::asio::awaitable<Result<void>> run_daemon(core::RunInputs inputs) {
  co_return co_await core::run(std::move(inputs), core::shutdown_signal());
}

}  // namespace

Result<void> run_daemon_startup(const DaemonArgs& args) {
  log::init_logging(args.debug ? "debug" : "info");
  // Writes to a kernel, script or client that has gone must fail with EPIPE,
  // not end the daemon.
  ignore_sigpipe();

  // Absolute before anything derives a path from it: the kernel and scripts
  // run in the root, and clients take the socket path from the lock.
  std::filesystem::path root;
  {
    std::error_code ec;
    // An empty --workspace has always meant the current directory.
    const bool given = args.workspace && !args.workspace->empty();
    root = given ? std::filesystem::absolute(*args.workspace, ec) : std::filesystem::current_path(ec);
    if (ec) return fail(os_error("get current dir", ec));
  }
  log::event(log::Level::Info, kTarget, "bootstrapping workspace", {{"workspace", path_text(root)}});
  const fs::WorkspacePaths paths{root};
  if (auto r = fs::bootstrap(paths); !r) return fail(r.error());

  std::optional<fs::SessionId> session;
  if (args.session) {
    if (!session_id_shape_ok(*args.session)) {
      return fail("invalid --session id (expected YYYY-MM-DD-HHMMSS-<slug>)");
    }
    session.emplace(*args.session);
    if (auto ec = make_private_dirs(paths.session_dir(session->text()))) {
      return fail(os_error(fmt::format("create session dir for {}", *session), ec));
    }
  } else {
    auto made = fs::start_new_session(paths);
    if (!made) return fail(made.error());
    session = std::move(*made);
  }
  log::event(log::Level::Info, kTarget, "session ready", {{"session", session->text()}});

  auto sock = fs::acquire(paths, session->text());
  if (!sock) return fail(sock.error().context("acquire daemon lock"));
  log::event(log::Level::Info, kTarget, "lock acquired", {{"sock", path_text(*sock)}});

  // From here on a failure leaves the lock behind; the next start finds it
  // stale once this process is gone.
  auto runtime = Runtime::multi_threaded();
  if (!runtime) return fail(runtime.error());

  auto python = kernel::find_python(args.python);
  if (!python) return fail(python.error().context("locate python interpreter"));
  log::event(log::Level::Info, kTarget, "python interpreter", {{"python", path_text(*python)}});

  auto loaded = config::MoxelConfig::load();
  config::MoxelConfig cfg = loaded ? std::move(*loaded) : config::load_config_or_default(loaded.error());

  auto provider = build_provider(args.provider, args.model, args.base_url, cfg);
  if (!provider) return fail(provider.error());

  const std::string autonomy_text = config::resolve_autonomy(args.autonomy, cfg);
  const auto autonomy = config::parse_autonomy_level(autonomy_text);
  if (!autonomy) return fail(fmt::format("invalid autonomy `{}` (expected L2 or L3)", autonomy_text));

  auto shared_config = std::make_shared<const config::MoxelConfig>(std::move(cfg));

  if (!args.http.is_loopback()) {
    return fail(fmt::format("--http must bind to a loopback address (127.0.0.1 or ::1); got {}",
                            args.http.to_string()));
  }

  Result<void> result = (*runtime)->block_on(run_daemon(core::RunInputs{
      paths, *session, *sock, *python, std::move(provider->model), provider->configured, args.http,
      args.http_given ? std::uint16_t{0} : kDefaultHttpSparePorts, std::move(shared_config),
      std::move(provider->provider), *autonomy}));

  if (auto removed = fs::release(paths); !removed) {
    log::event(log::Level::Error, kTarget, "remove lock failed", {{"error", removed.error().message()}});
  }
  log::event(log::Level::Info, kTarget, "daemon stopped");
  (*runtime)->shutdown();
  return result;
}

Result<void> run_tui_startup(const TuiCliArgs& args) {
  // First of all: a hang-up or SIGTERM from here on ends the client as a
  // quit does, whatever it is doing.
  if (auto installed = tui::signals::install(); !installed) return fail(installed.error());
  if (std::getenv("MOXEL_LOG") != nullptr) log::init_logging("warn");
  // A write to a daemon that has gone must fail, not end the client with the
  // terminal still in raw mode.
  ignore_sigpipe();
  auto runtime = Runtime::multi_threaded();
  if (!runtime) return fail(runtime.error());
  Result<void> result = (*runtime)->block_on(tui::run(args));
  (*runtime)->shutdown();
  return result;
}

Result<void> run_login_startup(const LoginArgs&) {
  log::init_logging("info");
  auto runtime = Runtime::current_thread();
  if (!runtime) return fail(runtime.error());
  auto loaded = config::MoxelConfig::load();
  const config::MoxelConfig cfg = loaded ? std::move(*loaded) : config::MoxelConfig{};
  std::string auth_base_url = config::resolve_chatgpt_auth_base_url(std::nullopt, cfg);
  return (*runtime)->block_on(agent::provider::chatgpt_auth::run_login_flow(std::move(auth_base_url)));
}

}  // namespace moxel
