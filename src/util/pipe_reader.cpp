/*
 * Adopts a child's pipe end as a non-blocking Asio stream and reads it, either handing each raw
 * read to a handler or splitting the bytes into lines. In line mode, one wake-up reads through
 * Asio and then drains the descriptor directly until it would block or until 32 KiB have been
 * read. A line split across reads builds up in one pending buffer, which is flushed at the end of
 * the pipe.
 */
#include "util/pipe_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace moxel {

namespace net = boost::asio;

namespace {

// Size of the single buffer reused for every read, so no chunk handed on is larger than this.
constexpr std::size_t kReadBuffer = 8192;
// The most read in one go before the lines are handed on: fewer wake-ups
// down the line, and still live events of a modest size.
constexpr std::size_t kDrainLimit = 32 * 1024;

}  // namespace

Result<std::unique_ptr<PipeStream>> adopt_pipe(const net::any_io_executor& ex, UniqueFd fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // The direct ::read calls in read_lines rely on O_NONBLOCK: without it, draining an empty pipe
  // would block the run-time thread.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(std::strerror(errno));
  boost::system::error_code ec;
  auto stream = std::make_unique<PipeStream>(ex);
  stream->assign(fd.get(), ec);
  if (ec) return fail(ec.message());
  // Ownership passes to the stream only once assign has succeeded; on any earlier failure the
  // descriptor stays with `fd`.
  fd.release();
  return stream;
}

net::awaitable<boost::system::error_code> read_chunks(PipeStream& pipe, ChunkHandler on_chunk) {
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto read = co_await pipe.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    const auto ec = std::get<0>(read);
    if (ec) co_return ec;
    co_await on_chunk(std::string_view(buf.data(), std::get<1>(read)));
  }
}

net::awaitable<boost::system::error_code> read_lines(PipeStream& pipe, std::size_t keep, LineHandler on_line,
                                                     ReadHandler after_read) {
  std::vector<char> buf(kReadBuffer);
  std::string pending;
  // Feeds one chunk into `pending`: each complete line is handed on and cleared, while a trailing
  // piece without "\n" stays in `pending` for the next chunk.
  auto lines = [&](std::string_view chunk) -> net::awaitable<void> {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const auto piece = chunk.substr(0, nl);
      // Appends only up to `keep` bytes in total, so with keep = 4 the line "abcdef" reaches
      // on_line as "abcd"; once `pending` is full, the rest of the line is skipped until its "\n".
      if (pending.size() < keep) pending.append(piece.substr(0, std::min(piece.size(), keep - pending.size())));
      if (nl == std::string_view::npos) break;
      co_await on_line(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  };
  for (;;) {
    auto read = co_await pipe.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    auto ec = std::get<0>(read);
    std::size_t total = std::get<1>(read);
    if (!ec) {
      const std::string_view first(buf.data(), total);
      co_await lines(first);
      // What is already waiting in the pipe counts as the same read: one
      // wake-up then carries up to kDrainLimit, not 8 KiB.
      while (total < kDrainLimit) {
        // Reads straight from the descriptor; EAGAIN or EWOULDBLOCK means the pipe is drained,
        // which ends the loop without an error.
        const ssize_t n = ::read(pipe.native_handle(), buf.data(), buf.size());
        if (n > 0) {
          const std::string_view more(buf.data(), static_cast<std::size_t>(n));
          co_await lines(more);
          total += static_cast<std::size_t>(n);
        } else if (n == 0) {
          ec = net::error::eof;
          break;
        } else if (errno != EINTR) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = boost::system::error_code(errno, boost::system::system_category());
          }
          break;
        }
      }
      // Skipped when nothing was read, so a handler never sees a zero size except after the final
      // line.
      if (after_read && total > 0) co_await after_read(total);
    }
    if (ec) {
      // A last line without "\n" is delivered only at eof; on any other error, or on cancellation,
      // its bytes are dropped.
      if (!pending.empty() && ec == net::error::eof) {
        co_await on_line(pending);
        if (after_read) co_await after_read(0);
      }
      co_return ec;
    }
  }
}

}  // namespace moxel
