#pragma once
// The kernel protocol: how the daemon talks to the Python kernel runner.
//
// Three channels of the child, all UTF-8 lines ending in "\n":
//   standard input   daemon -> kernel   one compact JSON KernelCommand a line
//   descriptor 3     kernel -> daemon   one JSON KernelEnvelope a line
//   descriptors 1, 2 kernel -> daemon   the cells' own output, framed by
//                                       barrier lines
// Output on descriptors 1 and 2 carries no cell id, so around each cell the
// kernel writes "__MOXEL_BARRIER__:<token>:<cell id>:open" and "...:close" on
// both streams; the daemon attributes the lines between them to that cell and
// delivers the cell's `done` only after both close barriers were read. The
// token is random, chosen by the daemon for each kernel start and handed
// over in MOXEL_BARRIER_TOKEN, so that no output a cell prints is ever taken
// for a barrier.
//
// One cell run, as the kernel writes it: `started` (fd 3); open barriers
// (fd 1, then fd 2); the cell's output, and on fd 3 its displays, then
// `return` or `error`; close barriers; `done`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kernel/records.h"
#include "util/codec.h"

namespace moxel::kernel {

inline constexpr std::string_view BARRIER_PREFIX = "__MOXEL_BARRIER__:";

// ---- Commands (daemon to kernel), tagged by "cmd" -------------------------

namespace command {

struct Run {
  std::string cell_id;
  std::string code;
  static constexpr std::string_view kTag = "run", kTypeName = "struct variant KernelCommand::Run";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Run::cell_id, codec::required),
                                                  codec::field("code", &Run::code, codec::required));
};

struct Cancel {
  std::string cell_id;
  static constexpr std::string_view kTag = "cancel", kTypeName = "struct variant KernelCommand::Cancel";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Cancel::cell_id, codec::required));
};

struct Shutdown {
  static constexpr std::string_view kTag = "shutdown", kTypeName = "unit variant KernelCommand::Shutdown";
  static constexpr auto kFields = std::make_tuple();
};

}  // namespace command

using KernelCommand = std::variant<command::Run, command::Cancel, command::Shutdown>;

// ---- Envelopes (kernel to daemon), tagged by "kind" -----------------------

// The summary of a cell's last value inside a `return` envelope.
struct ResultPayload {
  std::string type;
  std::optional<std::string> title;
  std::optional<std::string> preview;
  bool preview_truncated = false;
  std::optional<std::uint64_t> bytes_estimate;
  static constexpr std::string_view kTypeName = "struct ResultPayload";
  static constexpr auto kFields = std::make_tuple(
      codec::field("type", &ResultPayload::type, codec::required),
      codec::field("title", &ResultPayload::title, codec::optional),
      codec::field("preview", &ResultPayload::preview, codec::optional),
      codec::field("preview_truncated", &ResultPayload::preview_truncated, codec::omit_false),
      codec::field("bytes_estimate", &ResultPayload::bytes_estimate, codec::optional));
};

namespace envelope {

struct Ready {
  std::string python;
  std::string platform;
  static constexpr std::string_view kTag = "ready", kTypeName = "struct variant KernelEnvelope::Ready";
  static constexpr auto kFields = std::make_tuple(codec::field("python", &Ready::python, codec::required),
                                                  codec::field("platform", &Ready::platform, codec::required));
};

struct Started {
  std::string cell_id;
  static constexpr std::string_view kTag = "started", kTypeName = "struct variant KernelEnvelope::Started";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Started::cell_id, codec::required));
};

struct Stdout {
  std::string cell_id;
  std::string data;
  static constexpr std::string_view kTag = "stdout", kTypeName = "struct variant KernelEnvelope::Stdout";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Stdout::cell_id, codec::required),
                                                  codec::field("data", &Stdout::data, codec::required));
};

struct Stderr {
  std::string cell_id;
  std::string data;
  static constexpr std::string_view kTag = "stderr", kTypeName = "struct variant KernelEnvelope::Stderr";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Stderr::cell_id, codec::required),
                                                  codec::field("data", &Stderr::data, codec::required));
};

struct Return {
  std::string cell_id;
  ResultPayload result;
  std::optional<nlohmann::json> introspection;
  static constexpr std::string_view kTag = "return", kTypeName = "struct variant KernelEnvelope::Return";
  static constexpr auto kFields =
      std::make_tuple(codec::field("cell_id", &Return::cell_id, codec::required),
                      codec::field("result", &Return::result, codec::required),
                      codec::field("introspection", &Return::introspection, codec::optional));
};

struct Display {
  std::string cell_id;
  std::string mime;
  std::optional<std::string> data;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool truncated = false;
  static constexpr std::string_view kTag = "display", kTypeName = "struct variant KernelEnvelope::Display";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Display::cell_id, codec::required),
                                                  codec::field("mime", &Display::mime, codec::required),
                                                  codec::field("data", &Display::data, codec::optional),
                                                  codec::field("bytes", &Display::bytes, codec::optional),
                                                  codec::field("width", &Display::width, codec::optional),
                                                  codec::field("height", &Display::height, codec::optional),
                                                  codec::field("truncated", &Display::truncated, codec::omit_false));
};

struct Error {
  std::string cell_id;
  std::string data;
  static constexpr std::string_view kTag = "error", kTypeName = "struct variant KernelEnvelope::Error";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Error::cell_id, codec::required),
                                                  codec::field("data", &Error::data, codec::required));
};

struct Done {
  std::string cell_id;
  CellStatus status = CellStatus::Ok;
  std::uint64_t duration_ms = 0;
  static constexpr std::string_view kTag = "done", kTypeName = "struct variant KernelEnvelope::Done";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &Done::cell_id, codec::required),
                                                  codec::field("status", &Done::status, codec::required),
                                                  codec::field("duration_ms", &Done::duration_ms, codec::required));
};

struct Diagnostic {
  std::string message;
  static constexpr std::string_view kTag = "diagnostic", kTypeName = "struct variant KernelEnvelope::Diagnostic";
  static constexpr auto kFields = std::make_tuple(codec::field("message", &Diagnostic::message, codec::required));
};

}  // namespace envelope

using KernelEnvelope = std::variant<envelope::Ready, envelope::Started, envelope::Stdout, envelope::Stderr,
                                    envelope::Return, envelope::Display, envelope::Error, envelope::Done,
                                    envelope::Diagnostic>;

// ---- Wire forms -----------------------------------------------------------

// One command as its line, "\n" included.
std::string encode_command_line(const KernelCommand& command);
// One envelope line (without its "\n"), white space around it ignored; the
// error is the decoder's message. An empty line gives no envelope.
std::expected<std::optional<KernelEnvelope>, std::string> decode_envelope_line(std::string_view line);
// A short text of an envelope for debug logs.
std::string debug_text(const KernelEnvelope& envelope);

// A barrier line's text after the prefix and token, split at its last colon.
enum class BarrierOp { Open, Close };
struct Barrier {
  std::string cell_id;
  std::string op;  // as written; see barrier_op
};
std::optional<Barrier> split_barrier(std::string_view rest);
std::optional<BarrierOp> barrier_op(std::string_view op);
std::string barrier_line(std::string_view token, std::string_view cell_id, BarrierOp op);
// What a barrier line of this token begins with: the prefix, the token, ":".
std::string barrier_start(std::string_view token);
// A new token: 32 lowercase hexadecimal digits from the OS's random source.
std::string new_barrier_token();

}  // namespace moxel::kernel

template <>
struct moxel::codec::TaggedTraits<moxel::kernel::KernelCommand> {
  static constexpr std::string_view kTagKey = "cmd", kTypeName = "internally tagged enum KernelCommand";
};
template <>
struct moxel::codec::TaggedTraits<moxel::kernel::KernelEnvelope> {
  static constexpr std::string_view kTagKey = "kind", kTypeName = "internally tagged enum KernelEnvelope";
};
