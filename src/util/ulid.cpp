/*
 * Builds and checks ULIDs. encode packs a 48-bit time and 80 random bits into one 128-bit value
 * and writes it five bits per character, starting from the last character. generate feeds it the
 * current time and two draws of the per-thread generator, and is_valid checks length, alphabet and
 * the first character.
 */
#include "util/ulid.h"

#include <array>
#include <random>

#include "util/random.h"

namespace moxel::ulid {

std::string encode(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo) {
  // The 128-bit value as two halves: hi holds the top 64 bits.
  const unsigned __int128 value = (static_cast<unsigned __int128>(millis & 0xFFFFFFFFFFFFull) << 80) |
                                  (static_cast<unsigned __int128>(rand_hi) << 64) | rand_lo;
  std::string out(26, '0');
  // 26 characters carry 130 bits, so the first one holds only the top 3 bits (shift 125) and is
  // always 0 to 7.
  for (int i = 25; i >= 0; --i) {
    const auto shift = static_cast<unsigned>((25 - i) * 5);
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<std::size_t>((value >> shift) & 0x1F)];
  }
  return out;
}

std::string generate() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  auto& rng = random::thread_generator();
  const std::uint64_t lo = rng();
  // Only the low 16 bits of the second draw are kept, making 80 random bits together with lo.
  const auto hi = static_cast<std::uint16_t>(rng());
  return encode(millis, hi, lo);
}

bool is_valid(std::string_view text) {
  // Letters sort after '7' in ASCII, so only a first character of 0 to 7 passes; lower-case
  // letters fail the alphabet test.
  if (text.size() != 26 || text[0] > '7') return false;
  for (char c : text) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace moxel::ulid
