#include "daemon/uds_listen.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "util/fileio.h"
#include "util/utf8.h"

namespace moxel::core {

namespace net = boost::asio;
using uds = net::local::stream_protocol;

namespace {

// macOS's limit on a Unix socket path, which we keep everywhere.
constexpr std::size_t kMaxSocketPath = 103;

}  // namespace

Result<std::shared_ptr<uds::acceptor>> bind_uds(const net::any_io_executor& ex, const std::filesystem::path& sock) {
  const std::string& native = sock.native();
  const auto context = fmt::format("bind UDS {}", utf8::decode_lossy(native));
  if (native.size() > kMaxSocketPath) return fail(Error("socket path too long").context(context));
  if (native.find('\0') != std::string::npos) return fail(Error("socket path holds a NUL byte").context(context));
  // Bound under a name of its own and linked into place once it listens:
  // clients connect as soon as they see the file, and one that did so
  // between the bind and the listen was refused. A path with no room for the
  // longer name is bound in place. The directory is private and the lock
  // ours, so a staging file left by a crash is ours to remove.
  const std::string staging = native + ".new";
  const bool staged = staging.size() <= kMaxSocketPath;
  const std::string& bound = staged ? staging : native;
  if (staged) ::unlink(staging.c_str());
  auto acceptor = std::make_shared<uds::acceptor>(ex);
  boost::system::error_code ec;
  const uds::endpoint ep(bound);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->bind(ep, ec);
  // The socket is its user's alone (0700) whatever the umask made of it; its
  // directory is private too, so the moment before this is no opening.
  const auto os_failed = [&] { ec.assign(errno, boost::system::system_category()); };
  if (!ec && ::chmod(bound.c_str(), kPrivateDirMode) != 0) os_failed();
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  // A link, not a rename: like the bind, it takes no name that is in use.
  if (!ec && staged && ::link(staging.c_str(), native.c_str()) != 0) {
    if (errno == EEXIST) errno = EADDRINUSE;
    os_failed();
  }
  if (staged) ::unlink(staging.c_str());
  if (ec) return fail(Error(ec.message()).context(context));
  return acceptor;
}

}  // namespace moxel::core
