/*
 * Parses and prints "host:port" socket addresses, keeping the address bytes in network order
 * inside `ip`. IPv4 uses the first four bytes, and IPv6 uses all sixteen with `v6` set. Bracketed
 * text is read as IPv6 and anything else as IPv4.
 */
#include "util/socket_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace moxel {

namespace {

// Accepts one to five decimal digits, so `value` cannot overflow; "65536" passes the length check
// but fails the range test, and signs, spaces and the empty string are refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr addr;
  addr.ip[0] = a;
  addr.ip[1] = b;
  addr.ip[2] = c;
  addr.ip[3] = d;
  addr.port = port;
  return addr;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr addr;
  std::string host;
  std::string_view port_text;
  // The bracketed form must be "[addr]:port", with ':' directly after ']'; "[::1]" alone or
  // "[::1]x80" gives nothing.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    addr.v6 = true;
    // A zone suffix such as "%eth0" is refused rather than passed to inet_pton.
    if (host.find('%') != std::string::npos) return std::nullopt;
    in6_addr raw{};
    if (inet_pton(AF_INET6, host.c_str(), &raw) != 1) return std::nullopt;
    std::memcpy(addr.ip.data(), &raw, 16);
  } else {
    // Splits at the last colon, so unbracketed IPv6 text such as "::1:80" leaves "::1" as the
    // host, which the IPv4 parse then refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr raw{};
    // inet_pton takes only the dotted-quad form and refuses leading zeros.
    if (inet_pton(AF_INET, host.c_str(), &raw) != 1) return std::nullopt;
    std::memcpy(addr.ip.data(), &raw, 4);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  addr.port = *port;
  return addr;
}

std::string SocketAddr::to_string() const {
  // INET6_ADDRSTRLEN is large enough for either family's text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

bool SocketAddr::is_loopback() const {
  // Every 127.x.y.z address counts for IPv4, but for IPv6 only ::1 does.
  if (!v6) return ip[0] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

}  // namespace moxel
