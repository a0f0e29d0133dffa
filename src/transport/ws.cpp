#include "transport/ws.h"

namespace moxel::transport::ws {

// Placeholder until the session is served; the connection is closed.
boost::asio::awaitable<Result<void>> serve_upgraded(boost::asio::ip::tcp::socket, core::SessionHandle) {
  co_return Result<void>{};
}

boost::asio::awaitable<void> uds_client_task(boost::asio::local::stream_protocol::socket, core::SessionHandle) {
  co_return;
}

}  // namespace moxel::transport::ws
