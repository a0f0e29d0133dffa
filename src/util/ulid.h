#pragma once
// ULIDs: 48 bits of milliseconds since the Unix epoch followed by 80 random
// bits, written as 26 characters of Crockford's base32 in upper case. The
// random bits come from a per-thread generator seeded by the OS.

#include <chrono>
#include <cstdint>
#include <string>

namespace moxel::ulid {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A new identifier for the current time.
std::string generate();
// The identifier for the given time and 80 random bits (hi: top 16 bits).
std::string encode(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo);
// True when `text` is 26 characters of the alphabet with a first digit 0-7.
bool is_valid(std::string_view text);

}  // namespace moxel::ulid
