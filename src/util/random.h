#pragma once
// Random bytes from the operating system, and a per-thread generator seeded
// from them for identifiers that need no secrecy of their own.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace moxel::random {

// Fills `out` with `n` bytes from the OS; throws std::system_error on failure.
void os_bytes(void* out, std::size_t n);
// A 64-bit generator for this thread, seeded from os_bytes once.
std::mt19937_64& thread_generator();

}  // namespace moxel::random
