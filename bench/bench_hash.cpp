// Throughput of the library's byte hash beside a reading of the same
// algorithm that takes the input one byte at a time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hash.h"

namespace {

// Needs b between 1 and 63, because a b of 0 would shift by the full 64 bits, which is undefined.
constexpr uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

// SipHash-2-4 that gathers every message word byte by byte.
uint64_t siphash24_bytewise(const uint8_t key[16], const uint8_t *in, size_t len)
{
    // The key is read as two little-endian words, so key[0] lands in the lowest byte of k0 and
    // key[8] in the lowest byte of k1.
    uint64_t k0 = 0, k1 = 0;
    for (int i = 0; i < 8; i++) {
        k0 |= (uint64_t) key[i] << (8 * i);
        k1 |= (uint64_t) key[8 + i] << (8 * i);
    }
    uint64_t v0 = k0 ^ UINT64_C(0x736f6d6570736575);
    uint64_t v1 = k1 ^ UINT64_C(0x646f72616e646f6d);
    uint64_t v2 = k0 ^ UINT64_C(0x6c7967656e657261);
    uint64_t v3 = k1 ^ UINT64_C(0x7465646279746573);

    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // The two rounds here are the 2 of SipHash-2-4; the four after the last word are the 4.
    auto compress = [&](uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    };

    uint64_t m = 0;
    for (size_t i = 0; i < len; i++) {
        // i & 7 is the byte's place in its word: byte 10 goes to bits 16 to 23 of the second word.
        m |= (uint64_t) in[i] << (8 * (i & 7));
        if ((i & 7) == 7) {
            compress(m);
            m = 0;
        }
    }
    // m holds the 0 to 7 leftover bytes, so its top byte is free for the length modulo 256: 300
    // leaves 0x2c. This word is compressed even for empty input.
    compress(m | (uint64_t) len << 56);

    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

const uint8_t bench_key[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

std::vector<uint8_t> make_input(size_t len)
{
    std::vector<uint8_t> buf(len);
    for (size_t i = 0; i < len; i++)
        buf[i] = (uint8_t) (i * 131 + 7);
    return buf;
}

void BM_hash_library(benchmark::State &state)
{
    std::vector<uint8_t> buf = make_input((size_t) state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_hash_bytes(buf.data(), buf.size()));
    state.SetBytesProcessed((int64_t) state.iterations() * state.range(0));
}

void BM_hash_bytewise(benchmark::State &state)
{
    std::vector<uint8_t> buf = make_input((size_t) state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(siphash24_bytewise(bench_key, buf.data(), buf.size()));
    state.SetBytesProcessed((int64_t) state.iterations() * state.range(0));
}

// Begins without an arrow because each use supplies it.
#define HASH_SIZES Arg(16)->Arg(256)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_hash_library)->HASH_SIZES;
BENCHMARK(BM_hash_bytewise)->HASH_SIZES;

// The reference must compute the same function, or the comparison means nothing.
[[maybe_unused]] const bool reference_checked = [] {
    std::vector<uint8_t> buf = make_input(300);
    // Lengths 0 to 299 cover each possible tail and the wrap of the length byte at 256. This runs
    // during static initialisation, so a mismatch aborts before main.
    for (size_t len = 0; len < buf.size(); len++) {
        if (siphash24_bytewise(bench_key, buf.data(), len) != qv_siphash24(bench_key, buf.data(), len)) {
            fprintf(stderr, "byte-wise reference differs at length %zu\n", len);
            abort();
        }
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
