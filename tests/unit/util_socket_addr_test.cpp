/*
 * Checks that SocketAddr::parse accepts only a numeric IPv4 address or a bracketed IPv6 address,
 * each followed by a port, and that to_string gives the accepted text back unchanged. It also
 * checks that is_loopback holds for 127.x.x.x and ::1.
 */
#include <gtest/gtest.h>

#include "util/socket_addr.h"

namespace moxel {
namespace {

TEST(SocketAddr, ParsesLiteralFormsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> shown;  // nullopt: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1:8765"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"localhost:8765", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"127.000.0.1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto addr = SocketAddr::parse(c.text);
    // A failed ASSERT_EQ ends the test, so *c.shown below is only read when a value was expected.
    ASSERT_EQ(addr.has_value(), c.shown.has_value()) << c.text;
    if (addr) {
      EXPECT_EQ(addr->to_string(), *c.shown);
    }
  }
}

TEST(SocketAddr, Loopback) {
  EXPECT_TRUE(SocketAddr::parse("127.0.0.2:9000")->is_loopback());
  EXPECT_TRUE(SocketAddr::parse("[::1]:0")->is_loopback());
  EXPECT_FALSE(SocketAddr::parse("0.0.0.0:8765")->is_loopback());
  // An IPv4-mapped IPv6 address is not counted as loopback, even when it maps 127.0.0.1.
  EXPECT_FALSE(SocketAddr::parse("[::ffff:127.0.0.1]:8765")->is_loopback());
  EXPECT_FALSE(SocketAddr::parse("[::]:1")->is_loopback());
}

}  // namespace
}  // namespace moxel
