// Every kind, filled with random values through its own field table, encodes,
// decodes and encodes again to the same bytes.
#include <gtest/gtest.h>

#include <random>

#include "fs/entry.h"

namespace moxel::fs {
namespace {

class Filler {
 public:
  explicit Filler(std::uint64_t seed) : rng_(seed) {}

  template <class T>
  void fill(T& v) {
    if constexpr (std::same_as<T, std::string>) {
      v = text();
    } else if constexpr (std::same_as<T, bool>) {
      v = coin();
    } else if constexpr (std::integral<T>) {
      switch (rng_() % 3) {
        case 0: v = 0; break;
        case 1: v = std::numeric_limits<T>::max(); break;
        default: v = static_cast<T>(rng_());
      }
    } else if constexpr (std::same_as<T, nlohmann::json>) {
      v = any(2);
    } else if constexpr (codec::Enum<T>) {
      v = static_cast<T>(rng_() % codec::EnumTraits<T>::kTexts.size());
    } else if constexpr (requires { v.has_value(); v.reset(); }) {
      if (coin()) {
        v.emplace();
        fill(*v);
        // A present JSON null is written as null but reads back as absent.
        if constexpr (std::same_as<typename T::value_type, nlohmann::json>) {
          if (v->is_null()) v.reset();
        }
      } else {
        v.reset();
      }
    } else if constexpr (requires { v.push_back(typename T::value_type{}); }) {
      v.resize(rng_() % 3);
      for (auto& e : v) fill(e);
    } else if constexpr (codec::Tagged<T>) {
      fill_alternative(v, rng_() % std::variant_size_v<codec::variant_of_t<T>>);
    } else {
      codec::for_each_field<T>([&](auto, const auto& f) { fill(v.*(f.member)); });
    }
  }

  template <class T>
  void fill_alternative(T& v, std::size_t index) {
    using V = codec::variant_of_t<T>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (void)fill(v.template emplace<I>()) : void()), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }

 private:
  bool coin() { return rng_() % 2 == 0; }

  std::string text() {
    static const char* pieces[] = {"a", "Z", " ", "\n", "\t", "\"", "\\", "/", "\x01", "\x1f", "\x7f",
                                   "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "{", "]", ":", ","};
    std::string s;
    const auto n = rng_() % 12;
    for (std::size_t i = 0; i < n; ++i) s += pieces[rng_() % std::size(pieces)];
    return s;
  }

  nlohmann::json any(int depth) {
    switch (rng_() % (depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return static_cast<std::uint64_t>(rng_());
      case 3: return -static_cast<std::int64_t>(rng_() % 1000000) - 1;
      case 4: return static_cast<double>(rng_() % 100000) / 64.0 + 0.5;
      case 5: return text();
      case 6: {
        nlohmann::json a = nlohmann::json::array();
        for (auto n = rng_() % 3; n > 0; --n) a.push_back(any(depth - 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (auto n = rng_() % 3; n > 0; --n) o[text()] = any(depth - 1);
        return o;
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(EntryRoundTrip, EveryKindRandomised) {
  Filler filler(20250304);
  for (std::size_t index = 0; index < kEntryKindCount; ++index) {
    for (int round = 0; round < 40; ++round) {
      Entry e{"01J00000000000000000000000", "2025-03-04T05:06:07.123Z", {}};
      filler.fill_alternative(e.kind, index);
      const std::string first = encode_entry(e);
      auto back = decode_entry_text(first);
      ASSERT_TRUE(back.has_value()) << first << "\n" << back.error().text();
      EXPECT_EQ(encode_entry(*back), first);
      EXPECT_EQ(back->kind.index(), index);
      // The client path decodes the same bytes to the same entry.
      auto tree = json::parse(first);
      ASSERT_TRUE(tree.has_value());
      auto buffered = decode_entry_value(*tree);
      ASSERT_TRUE(buffered.has_value()) << buffered.error().text();
      EXPECT_EQ(encode_entry(*buffered), first);
    }
  }
}

}  // namespace
}  // namespace moxel::fs
