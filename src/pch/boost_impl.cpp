// Asio's and Beast's own compiled code, built here once. Every other file
// sees only their declarations (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION), instead of compiling the reactor, the
// scheduler and the WebSocket handshake again in each unit that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
