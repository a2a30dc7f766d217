// The library's one byte hash (SipHash-2-4 under a fixed key) and the step
// that folds further values into a running hash.
#pragma once

#include <cstddef>
#include <cstdint>

// SipHash-2-4 of the bytes under the library's fixed key. Never allocates;
// a length of 0 reads nothing.
uint64_t qv_hash_bytes(const void *data, size_t len);

// SipHash-2-4 under an explicit 128-bit key (16 bytes, little-endian k0, k1).
uint64_t qv_siphash24(const uint8_t key[16], const void *data, size_t len);

// A fast 64-bit hash for lookups inside one process (pass signatures): a
// multiply-and-fold over 16-byte words in four lanes, chained through `seed`.
// Every byte and the length count. Never allocates. Its values are not keyed
// like qv_hash_bytes and are never stored between runs.
uint64_t qv_hash_fast(const void *data, size_t len, uint64_t seed);

// h ^= x + 0x9e3779b9 + (h << 6) + (h >> 2), returns the new h.
constexpr uint64_t qv_hash_combine(uint64_t h, uint64_t x)
{
    return h ^ (x + UINT64_C(0x9e3779b9) + (h << 6) + (h >> 2));
}
