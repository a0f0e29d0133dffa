/*
 * Wire helpers for the kernel protocol: a command becomes one JSON line, an envelope line is
 * trimmed and decoded, and barrier lines are built from a per-start token. Text after
 * barrier_start, without its line feed, splits back through split_barrier into the cell id and the
 * op that barrier_line wrote.
 */
#include "kernel/protocol.h"

#include <fmt/format.h>

#include "util/random.h"
#include "util/utf8.h"

namespace moxel::kernel {

std::string encode_command_line(const KernelCommand& command) {
  std::string line = codec::encode(command);
  line += '\n';
  return line;
}

std::expected<std::optional<KernelEnvelope>, std::string> decode_envelope_line(std::string_view line) {
  const std::string_view text = utf8::trim(line);
  // A blank or whitespace-only line is not an error: it yields an empty optional rather than a
  // decode failure.
  if (text.empty()) return std::optional<KernelEnvelope>();
  auto decoded = codec::decode_text<KernelEnvelope>(text);
  if (!decoded) return std::unexpected(decoded.error().text());
  return std::optional<KernelEnvelope>(std::move(*decoded));
}

std::string debug_text(const KernelEnvelope& envelope) { return codec::encode(envelope); }

// Splitting at the last colon keeps a cell id that holds colons whole: "a:b:open" gives cell id
// "a:b" and op "open".
std::optional<Barrier> split_barrier(std::string_view rest) {
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Barrier{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

std::optional<BarrierOp> barrier_op(std::string_view op) {
  if (op == "open") return BarrierOp::Open;
  if (op == "close") return BarrierOp::Close;
  return std::nullopt;
}

std::string barrier_line(std::string_view token, std::string_view cell_id, BarrierOp op) {
  return fmt::format("{}{}:{}\n", barrier_start(token), cell_id, op == BarrierOp::Open ? "open" : "close");
}

std::string barrier_start(std::string_view token) { return fmt::format("{}{}:", BARRIER_PREFIX, token); }

std::string new_barrier_token() {
  unsigned char bytes[16];
  random::os_bytes(bytes, sizeof bytes);
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

}  // namespace moxel::kernel
