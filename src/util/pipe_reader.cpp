#include "util/pipe_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace moxel {

namespace net = boost::asio;

namespace {

constexpr std::size_t kReadBuffer = 8192;

}  // namespace

Result<std::unique_ptr<PipeStream>> adopt_pipe(const net::any_io_executor& ex, UniqueFd fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(std::strerror(errno));
  boost::system::error_code ec;
  auto stream = std::make_unique<PipeStream>(ex);
  stream->assign(fd.get(), ec);
  if (ec) return fail(ec.message());
  fd.release();
  return stream;
}

net::awaitable<boost::system::error_code> read_chunks(PipeStream& pipe, ChunkHandler on_chunk) {
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto read = co_await pipe.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    const auto ec = std::get<0>(read);
    if (ec) co_return ec;
    on_chunk(std::string_view(buf.data(), std::get<1>(read)));
  }
}

net::awaitable<boost::system::error_code> read_lines(PipeStream& pipe, std::size_t keep, LineHandler on_line,
                                                     std::function<void(std::size_t)> on_bytes) {
  std::vector<char> buf(kReadBuffer);
  std::string pending;
  for (;;) {
    auto read = co_await pipe.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    const auto ec = std::get<0>(read);
    const auto n = std::get<1>(read);
    if (ec) {
      if (!pending.empty() && ec == net::error::eof) co_await on_line(pending);
      co_return ec;
    }
    if (on_bytes) on_bytes(n);
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const auto piece = chunk.substr(0, nl);
      if (pending.size() < keep) pending.append(piece.substr(0, std::min(piece.size(), keep - pending.size())));
      if (nl == std::string_view::npos) break;
      co_await on_line(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
}

}  // namespace moxel
