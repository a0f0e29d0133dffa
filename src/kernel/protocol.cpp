#include "kernel/protocol.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace moxel::kernel {

#ifdef MOXEL_HAVE_CODEC

std::string encode_command_line(const KernelCommand& command) {
  std::string line = codec::encode(command);
  line += '\n';
  return line;
}

std::expected<std::optional<KernelEnvelope>, std::string> decode_envelope_line(std::string_view line) {
  const std::string_view text = utf8::trim(line);
  if (text.empty()) return std::optional<KernelEnvelope>();
  auto decoded = codec::decode_text<KernelEnvelope>(text);
  if (!decoded) return std::unexpected(decoded.error().text());
  return std::optional<KernelEnvelope>(std::move(*decoded));
}

std::string debug_text(const KernelEnvelope& envelope) { return codec::encode(envelope); }

#else

// Stand-in until the shared record codec is available.
std::string encode_command_line(const KernelCommand& command) {
  nlohmann::ordered_json j;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Run>) {
          j["cmd"] = "run";
          j["cell_id"] = c.cell_id;
          j["code"] = c.code;
        } else if constexpr (std::is_same_v<C, command::Cancel>) {
          j["cmd"] = "cancel";
          j["cell_id"] = c.cell_id;
        } else {
          j["cmd"] = "shutdown";
        }
      },
      command);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<std::optional<KernelEnvelope>, std::string> decode_envelope_line(std::string_view line) {
  const std::string_view text = utf8::trim(line);
  if (text.empty()) return std::optional<KernelEnvelope>();
  try {
    auto j = nlohmann::json::parse(text);
    const std::string kind = j.at("kind").get<std::string>();
    auto s = [&](const char* k) { return j.at(k).get<std::string>(); };
    auto os = [&](const char* k) -> std::optional<std::string> {
      if (!j.contains(k) || j[k].is_null()) return std::nullopt;
      return j[k].get<std::string>();
    };
    auto ou = [&](const char* k) -> std::optional<std::uint64_t> {
      if (!j.contains(k) || j[k].is_null()) return std::nullopt;
      return j[k].get<std::uint64_t>();
    };
    if (kind == "ready") return KernelEnvelope(envelope::Ready{s("python"), s("platform")});
    if (kind == "started") return KernelEnvelope(envelope::Started{s("cell_id")});
    if (kind == "stdout") return KernelEnvelope(envelope::Stdout{s("cell_id"), s("data")});
    if (kind == "stderr") return KernelEnvelope(envelope::Stderr{s("cell_id"), s("data")});
    if (kind == "error") return KernelEnvelope(envelope::Error{s("cell_id"), s("data")});
    if (kind == "diagnostic") return KernelEnvelope(envelope::Diagnostic{s("message")});
    if (kind == "done") {
      const std::string st = s("status");
      CellStatus status = st == "ok" ? CellStatus::Ok : st == "error" ? CellStatus::Error : CellStatus::Aborted;
      return KernelEnvelope(envelope::Done{s("cell_id"), status, j.at("duration_ms").get<std::uint64_t>()});
    }
    if (kind == "display") {
      envelope::Display d{s("cell_id"), s("mime"), os("data"), ou("bytes"), std::nullopt, std::nullopt, false};
      if (auto w = ou("width")) d.width = static_cast<std::uint32_t>(*w);
      if (auto h = ou("height")) d.height = static_cast<std::uint32_t>(*h);
      d.truncated = j.value("truncated", false);
      return KernelEnvelope(d);
    }
    if (kind == "return") {
      const auto& r = j.at("result");
      ResultPayload p;
      p.ty = r.at("type").get<std::string>();
      if (r.contains("title") && !r["title"].is_null()) p.title = r["title"].get<std::string>();
      if (r.contains("preview") && !r["preview"].is_null()) p.preview = r["preview"].get<std::string>();
      p.preview_truncated = r.value("preview_truncated", false);
      if (r.contains("bytes_estimate") && !r["bytes_estimate"].is_null()) {
        p.bytes_estimate = r["bytes_estimate"].get<std::uint64_t>();
      }
      envelope::Return ret{s("cell_id"), p, std::nullopt};
      if (j.contains("introspection") && !j["introspection"].is_null()) ret.introspection = j["introspection"];
      return KernelEnvelope(ret);
    }
    return std::unexpected("unknown variant `" + kind + "`");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string debug_text(const KernelEnvelope& envelope) {
  return std::visit([](const auto& e) { return std::string(typeid(e).name()); }, envelope);
}

#endif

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

std::string barrier_line(std::string_view cell_id, BarrierOp op) {
  return fmt::format("{}{}:{}\n", BARRIER_PREFIX, cell_id, op == BarrierOp::Open ? "open" : "close");
}

}  // namespace moxel::kernel
