/*
 * Compile-time checks pin the sizes of the operation and event variants and require the live
 * events to sit inside Event in the same order. The functions then pass through to the shared
 * codec for tags, encoding and decoding.
 */
#include "transport/proto.h"

namespace moxel::transport::proto {

static_assert(std::variant_size_v<Op::Base> == 14);
static_assert(std::variant_size_v<Event::Base> == 22);
// 6 leading events, 15 live events and the trailing Lagged give 22.
static_assert(kFirstLiveEvent + std::variant_size_v<core::LiveEvent> + 1 == std::variant_size_v<Event::Base>);
// Live event j and event 6 + j are one type, so forwarding keeps every field.
static_assert([]<std::size_t... J>(std::index_sequence<J...>) {
  return (std::is_same_v<std::variant_alternative_t<J, core::LiveEvent>,
                         std::variant_alternative_t<kFirstLiveEvent + J, Event::Base>> &&
          ...);
}(std::make_index_sequence<std::variant_size_v<core::LiveEvent>>{}));

// Any value other than Approve reads as "Deny".
std::string_view debug_name(PlanAction action) { return action == PlanAction::Approve ? "Approve" : "Deny"; }

std::string_view Op::name() const { return codec::ValueCodec<Op>::tag_of(*this); }
std::string_view Event::name() const { return codec::ValueCodec<Event>::tag_of(*this); }

namespace {
template <class T>
std::string encode_frame(const T& v) {
  std::string out;
  out.reserve(128);
  codec::encode_into(out, v);
  return out;
}
}  // namespace

std::string serialize(const Op& op) { return encode_frame(op); }
std::string serialize(const Event& event) { return encode_frame(event); }
void serialize_into(std::string& out, const Event& event) { codec::encode_into(out, event); }

std::expected<Op, json::DecodeError> deserialize_op(std::string_view text) { return codec::decode_text<Op>(text); }
std::expected<Event, json::DecodeError> deserialize_event(std::string_view text) {
  return codec::decode_text<Event>(text);
}

Event to_event(core::LiveEvent live) {
  // Each live alternative is moved into Event's converting constructor, which picks the identical
  // type that the assertion above guarantees.
  return std::visit([](auto&& e) { return Event(std::move(e)); }, std::move(live));
}

}  // namespace moxel::transport::proto
