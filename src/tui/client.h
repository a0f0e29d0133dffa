#pragma once
// The client's WebSocket connection to a daemon, over the daemon's Unix
// socket ("ws://localhost/") or over TCP ("ws://{addr}/ws?token={token}"). Each text
// frame carries one JSON operation out or one JSON event in. Every call
// must be made on the executor the connection was opened on; one read and
// one write may be outstanding at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "tui/spawn.h"
#include "util/error.h"

namespace moxel::transport::proto {
struct Op;
}

namespace moxel::tui::client {

// One message read from the daemon, or how reading ended.
struct Incoming {
  enum class Kind { Text, Other, Closed, Eof, Error } kind = Kind::Eof;
  std::string data;  // the text, or the error's description
};

class Connection {
 public:
  // Connects and performs the WebSocket handshake, with the contexts
  // "connect uds {}" / "connect tcp {} — is `moxel daemon` running?",
  // "build ws request" and "ws handshake (uds)" / "ws handshake (tcp)".
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(boost::asio::any_io_executor executor,
                                                                         const spawn::DaemonEndpoint& endpoint);
  ~Connection();

  // One text frame; fails with the context "ws send".
  boost::asio::awaitable<Result<void>> send_text_frame(std::string text);
  boost::asio::awaitable<Incoming> read();
  // A close message without payload, and the daemon's answer awaited for a
  // second at most; fails with the context "ws close".
  boost::asio::awaitable<Result<void>> close();
  // Ends the connection at once: an outstanding read completes.
  void shut();

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Encodes the operation and sends it as one text frame.
boost::asio::awaitable<Result<void>> send_op(Connection& conn, const transport::proto::Op& op);

}  // namespace moxel::tui::client
