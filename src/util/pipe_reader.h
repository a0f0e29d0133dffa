#pragma once
// Reading a child's pipes on the run time: the one reader that the kernel
// and the script runner share.
//
// A pipe end is adopted as a non-blocking stream descriptor, then read
// either chunk by chunk (each read as it came) or line by line. Both readers
// return the error that ended them: eof when the writer closed its end,
// operation_aborted when the read was cancelled.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace moxel {

using PipeStream = boost::asio::posix::stream_descriptor;

// Makes the descriptor non-blocking and hands it to the run time.
Result<std::unique_ptr<PipeStream>> adopt_pipe(const boost::asio::any_io_executor& ex, UniqueFd fd);

// Calls on_chunk with the bytes of each read (at most 8 KiB) until the pipe
// ends; the next read waits until on_chunk is done, so a handler that waits
// holds the writer back once the pipe is full.
// (Callers pass the handler as a named local: see util/task.h.)
using ChunkHandler = std::function<boost::asio::awaitable<void>(std::string_view)>;
boost::asio::awaitable<boost::system::error_code> read_chunks(PipeStream& pipe, ChunkHandler on_chunk);

// Calls on_line with each line (without "\n") until the pipe ends. Lines are
// kept to at most `keep` bytes; the rest of a longer line is skipped. A last
// line without "\n" is still delivered at the end of the pipe. Each wake-up
// reads what the pipe holds, 8 KiB at a time up to 32 KiB; `after_read`,
// when set, is called once the complete lines of those reads have been
// handled, with their size (0 after the last line): the place to pass on
// what those lines gathered, and progress for those who wait on the
// stream's silence.
// (Callers pass the handlers as named locals: see util/task.h.)
using LineHandler = std::function<boost::asio::awaitable<void>(std::string_view)>;
using ReadHandler = std::function<boost::asio::awaitable<void>(std::size_t)>;
boost::asio::awaitable<boost::system::error_code> read_lines(PipeStream& pipe, std::size_t keep, LineHandler on_line,
                                                             ReadHandler after_read = {});

}  // namespace moxel
