#pragma once
// A socket address as the command line takes it: a literal IPv4 address and
// port ("a.b.c.d:port") or a bracketed IPv6 address and port
// ("[address]:port"). Host names are never resolved.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moxel {

struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // the first four bytes for IPv4
  std::uint16_t port = 0;

  // Parses the literal forms above; nothing else.
  static std::optional<SocketAddr> parse(std::string_view text);
  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

  // "a.b.c.d:port" or "[address]:port".
  std::string to_string() const;
  // 127.0.0.0/8 or exactly ::1; an IPv4-mapped address does not count.
  bool is_loopback() const;

  bool operator==(const SocketAddr&) const = default;
};

}  // namespace moxel
