#pragma once
// The client loop: between connecting and leaving it introduces itself to
// the daemon, subscribes to the journal from its start, takes over the
// terminal, and then serves key presses, size changes and daemon messages
// one at a time, repainting after each; it also runs the plan edit in an
// external editor.

#include <boost/asio/awaitable.hpp>

#include "util/error.h"

namespace moxel::tui {

namespace client {
class Connection;
}

boost::asio::awaitable<Result<void>> run_event_loop(client::Connection& conn, bool no_color);

}  // namespace moxel::tui
