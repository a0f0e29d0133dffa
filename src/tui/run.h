#pragma once
// The terminal client: finds the workspace's daemon or starts one, connects,
// runs the client loop, and stops a daemon it started when it leaves.

#include <boost/asio/awaitable.hpp>

#include "tui/args.h"
#include "util/error.h"

namespace moxel::tui {

boost::asio::awaitable<Result<void>> run(TuiCliArgs args);

}  // namespace moxel::tui
