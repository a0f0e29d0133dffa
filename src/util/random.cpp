/*
 * Fills buffers from OpenSSL's RAND_bytes and keeps one Mersenne Twister per thread, seeded from
 * 32 such bytes.
 */
#include "util/random.h"

#include <openssl/rand.h>

#include <array>
#include <system_error>

namespace moxel::random {

void os_bytes(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "random bytes");
  }
}

std::mt19937_64& thread_generator() {
  // Runs once per thread, on that thread's first call; if os_bytes throws, the exception reaches
  // the caller.
  thread_local std::mt19937_64 gen = [] {
    std::array<std::uint32_t, 8> seed_words{};
    os_bytes(seed_words.data(), sizeof seed_words);
    std::seed_seq seq(seed_words.begin(), seed_words.end());
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace moxel::random
