// SipHash-2-4: the library's one byte hash, under a fixed built-in key or an
// explicit one.
#include "hash.h"

#include <bit>
#include <cstring>

namespace {

// The library's key. Hashes are stored by hosts inside cache blobs, so this
// value must never change; it is a constant, not a secret.
constexpr uint64_t fixed_k0 = UINT64_C(0x5d1c3a7f0b96e248);
constexpr uint64_t fixed_k1 = UINT64_C(0xa4e70f2c9b1853d6);

constexpr uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

constexpr uint64_t bswap64(uint64_t x)
{
    x = ((x & UINT64_C(0x00ff00ff00ff00ff)) << 8) | ((x >> 8) & UINT64_C(0x00ff00ff00ff00ff));
    x = ((x & UINT64_C(0x0000ffff0000ffff)) << 16) | ((x >> 16) & UINT64_C(0x0000ffff0000ffff));
    return (x << 32) | (x >> 32);
}

// Little-endian 64-bit word at any alignment.
inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big)
        v = bswap64(v);
    return v;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;

    inline void round()
    {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }

    inline void compress(uint64_t m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

inline uint64_t siphash24(uint64_t k0, uint64_t k1, const uint8_t *in, size_t len)
{
    sip_state s = {
        k0 ^ UINT64_C(0x736f6d6570736575),
        k1 ^ UINT64_C(0x646f72616e646f6d),
        k0 ^ UINT64_C(0x6c7967656e657261),
        k1 ^ UINT64_C(0x7465646279746573),
    };

    const uint8_t *end = in + (len & ~(size_t) 7);
    for (; in != end; in += 8)
        s.compress(load_le64(in));

    // The last block: the 0..7 remaining bytes low, the length's low byte on top.
    uint64_t b = (uint64_t) len << 56;
    switch (len & 7) {
    case 7: b |= (uint64_t) in[6] << 48; [[fallthrough]];
    case 6: b |= (uint64_t) in[5] << 40; [[fallthrough]];
    case 5: b |= (uint64_t) in[4] << 32; [[fallthrough]];
    case 4: b |= (uint64_t) in[3] << 24; [[fallthrough]];
    case 3: b |= (uint64_t) in[2] << 16; [[fallthrough]];
    case 2: b |= (uint64_t) in[1] << 8; [[fallthrough]];
    case 1: b |= (uint64_t) in[0]; break;
    case 0: break;
    }
    s.compress(b);

    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The fast hash's constants: the fractional bits of sqrt(3), sqrt(5), the
// golden ratio and sqrt(7), all odd, with well-spread bits.
constexpr uint64_t fast_p0 = UINT64_C(0xbb67ae8584caa73b);
constexpr uint64_t fast_p1 = UINT64_C(0x3c6ef372fe94f82b);
constexpr uint64_t fast_p2 = UINT64_C(0x9e3779b97f4a7c15);
constexpr uint64_t fast_p3 = UINT64_C(0xa54ff53a5f1d36f1);

// The 128-bit product folded to 64 bits.
inline uint64_t fold_mul(uint64_t a, uint64_t b)
{
    const unsigned __int128 r = (unsigned __int128) a * b;
    return (uint64_t) r ^ (uint64_t) (r >> 64);
}

// One 16-byte word into a lane. The lane is also carried through an odd
// multiplication, so a product of 0 never erases what came before.
inline uint64_t fast_step(uint64_t lane, uint64_t w0, uint64_t w1)
{
    return fold_mul(w0 ^ lane ^ fast_p0, w1 ^ fast_p1) + lane * fast_p2;
}

// The remaining 0 to 8 bytes as a little-endian word.
inline uint64_t load_tail(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= (uint64_t) p[i] << (8 * i);
    return v;
}

} // namespace

uint64_t qv_hash_fast(const void *data, size_t len, uint64_t seed)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t n = len;
    uint64_t a = seed ^ fast_p3, b = seed + fast_p0, c = seed ^ fast_p1, e = seed + fast_p2;
    for (; n >= 64; n -= 64, p += 64) {
        a = fast_step(a, load_le64(p), load_le64(p + 8));
        b = fast_step(b, load_le64(p + 16), load_le64(p + 24));
        c = fast_step(c, load_le64(p + 32), load_le64(p + 40));
        e = fast_step(e, load_le64(p + 48), load_le64(p + 56));
    }
    for (; n >= 16; n -= 16, p += 16)
        a = fast_step(a, load_le64(p), load_le64(p + 8));
    uint64_t w0 = 0, w1 = 0;
    if (n > 8) {
        w0 = load_le64(p);
        w1 = load_tail(p + 8, n - 8);
    } else {
        w0 = load_tail(p, n);
    }
    a = fast_step(a, w0, w1);

    // Lanes and length together, then full avalanche.
    uint64_t h = fast_step(a, b, rotl(c, 23));
    h = fast_step(h, e, (uint64_t) len);
    h ^= h >> 32;
    h *= fast_p2;
    h ^= h >> 29;
    return h;
}

uint64_t qv_hash_bytes(const void *data, size_t len)
{
    return siphash24(fixed_k0, fixed_k1, static_cast<const uint8_t *>(data), len);
}

uint64_t qv_siphash24(const uint8_t key[16], const void *data, size_t len)
{
    return siphash24(load_le64(key), load_le64(key + 8), static_cast<const uint8_t *>(data), len);
}
