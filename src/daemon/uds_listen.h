#pragma once
// The daemon's Unix-domain listener.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <memory>

#include "util/error.h"

namespace moxel::core {

// Listens at `sock`, a socket file of its user's alone (0700). Fails with
// "bind UDS {path}".
Result<std::shared_ptr<boost::asio::local::stream_protocol::acceptor>> bind_uds(
    const boost::asio::any_io_executor& ex, const std::filesystem::path& sock);

}  // namespace moxel::core
