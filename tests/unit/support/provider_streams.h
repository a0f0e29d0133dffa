/*
 * Turns a provider's streamed events into small JSON arrays and runs one stream call to
 * completion, so tests can compare what a provider did with the expectations the fake service
 * publishes for each stream shape. check_every_shape walks those shapes, builds a provider for
 * each shape's URL, streams once and checks both the events and the outcome: an exact error, an
 * error whose message has a given prefix, or success.
 */
#pragma once
// Running a provider's stream in a test and comparing its events with the
// expectations of the fake service's stream shapes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent/provider/provider.h"
#include "../async_test_support.h"
#include "fake_service.h"

namespace moxel::testing {

// Each event becomes an array led by its kind, for example ["token", "hi"], or ["usage", 3, null,
// "end_turn"] when the output count is missing; anything that is neither a token nor a tool use is
// read as usage.
inline nlohmann::json event_json(const agent::StreamEvent& ev) {
  using namespace agent;
  if (const auto* t = std::get_if<stream_event::Token>(&ev)) return {"token", t->text};
  if (const auto* u = std::get_if<ToolUse>(&ev)) return {"tool", u->id, u->name, u->input};
  const auto& usage = std::get<stream_event::Usage>(ev);
  nlohmann::json in = usage.input_tokens ? nlohmann::json(*usage.input_tokens) : nlohmann::json(nullptr);
  nlohmann::json out = usage.output_tokens ? nlohmann::json(*usage.output_tokens) : nlohmann::json(nullptr);
  return {"usage", in, out, usage.stop_reason};
}

struct Streamed {
  // Starts as an empty array, so a stream that sends no events compares equal to an expected []
  // rather than to null.
  nlohmann::json events = nlohmann::json::array();
  agent::ProviderResult<> result;
};

inline Streamed stream_once(const agent::Provider& provider, std::string system = "",
                            std::vector<agent::Message> messages = {}, std::vector<agent::ToolSpec> tools = {}) {
  return run_async<Streamed>([&]() -> boost::asio::awaitable<Streamed> {
    auto [tx, rx] = mpsc::channel<agent::StreamEvent>(64);
    Streamed out;
    out.result = co_await provider.stream(system, messages, tools, std::move(tx));
    while (auto ev = co_await rx.recv()) out.events.push_back(event_json(*ev));
    co_return out;
  });
}

inline std::string kind_of(const agent::ProviderError& e) {
  // An error that is neither transient nor permanent is reported as cancelled.
  return e.is_transient() ? "transient" : e.is_permanent() ? "permanent" : "cancelled";
}

// Streams every shape the fake serves through the provider `make` builds
// for that shape's base URL.
template <class Make>
void check_every_shape(const FakeService& fake, Make make) {
  const auto shapes = fake.shapes();
  ASSERT_FALSE(shapes.empty());
  for (const auto& [name, shape] : shapes.items()) {
    const auto& expect = shape["expect"];
    if (expect.contains("hold")) continue;
    SCOPED_TRACE(name);
    const auto got = stream_once(*make(fake.shape_url(name)));
    EXPECT_EQ(got.events, expect["events"]);
    if (expect.contains("error")) {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(kind_of(got.result.error()), expect["error"][0]);
      EXPECT_EQ(got.result.error().message(), expect["error"][1]);
    } else if (expect.contains("error_prefix")) {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(kind_of(got.result.error()), expect["error_prefix"][0]);
      const std::string prefix = expect["error_prefix"][1];
      EXPECT_TRUE(got.result.error().message().starts_with(prefix))
          << got.result.error().message();
    } else {
      // gtest builds the streamed message only when the check fails, so error() is read only when
      // there is no value.
      EXPECT_TRUE(got.result.has_value()) << got.result.error().display();
    }
  }
}

}  // namespace moxel::testing
