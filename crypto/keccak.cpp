/*
 * Implements Keccak-f[1600] and a byte-oriented sponge on it, with thin wrappers that fix the
 * rate, domain byte and largest output of each hash. Each call zeroes a local 25-lane state,
 * absorbs whole rate-sized blocks, pads and absorbs the remainder, then squeezes output one rate
 * at a time. No mutable state outlives a call. The padding is Keccak's own for Keccak-256 (domain
 * 0x01), while the SHA-3 and SHAKE functions add their FIPS 202 domain bits (0x06, 0x1F).
 */
#include "crypto/keccak.h"

#include <cstring>

namespace {

// One constant per round, xored into lane (0,0) at the end of that round.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Only called with offsets 1 to 63. Lane (0,0), whose offset is 0, skips rotl, since a shift by 64
// would be undefined.
inline uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Keccak-f[1600] with the 25 lanes in locals (generated, one round written
// out). Built twice: for x86-64 and for processors with BMI, whose and-not
// instruction shortens chi; the loader picks the one the processor runs.
// ThreadSanitizer builds keep one: the loader's pick runs before the
// sanitizer's runtime is up, and instrumented code crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("default", "bmi")))
#endif
static void keccakF1600(uint64_t* s) {
    // aXY holds lane x + 5y of s; for example, s[7] is a21.
    uint64_t a00 = s[0];
    uint64_t a10 = s[1];
    uint64_t a20 = s[2];
    uint64_t a30 = s[3];
    uint64_t a40 = s[4];
    uint64_t a01 = s[5];
    uint64_t a11 = s[6];
    uint64_t a21 = s[7];
    uint64_t a31 = s[8];
    uint64_t a41 = s[9];
    uint64_t a02 = s[10];
    uint64_t a12 = s[11];
    uint64_t a22 = s[12];
    uint64_t a32 = s[13];
    uint64_t a42 = s[14];
    uint64_t a03 = s[15];
    uint64_t a13 = s[16];
    uint64_t a23 = s[17];
    uint64_t a33 = s[18];
    uint64_t a43 = s[19];
    uint64_t a04 = s[20];
    uint64_t a14 = s[21];
    uint64_t a24 = s[22];
    uint64_t a34 = s[23];
    uint64_t a44 = s[24];
    // Two rounds per iteration let the compiler keep the lanes in registers.
#pragma GCC unroll 2
    for (int round = 0; round < 24; ++round) {
        // Theta: c holds the parity of each column, and d_x = c_(x-1) ^ rotl(c_(x+1), 1) is xored
        // into every lane of column x.
        const uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
        const uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
        const uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
        const uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
        const uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
        const uint64_t d0 = c4 ^ rotl(c1, 1);
        const uint64_t d1 = c0 ^ rotl(c2, 1);
        const uint64_t d2 = c1 ^ rotl(c3, 1);
        const uint64_t d3 = c2 ^ rotl(c4, 1);
        const uint64_t d4 = c3 ^ rotl(c0, 1);
        // Rho and pi: each lane, with its d applied, is rotated by its fixed offset and moved to a
        // new position. All 25 b values must exist before chi overwrites any a.
        const uint64_t b00 = (a00 ^ d0);
        const uint64_t b01 = rotl(a30 ^ d3, 28);
        const uint64_t b02 = rotl(a10 ^ d1, 1);
        const uint64_t b03 = rotl(a40 ^ d4, 27);
        const uint64_t b04 = rotl(a20 ^ d2, 62);
        const uint64_t b10 = rotl(a11 ^ d1, 44);
        const uint64_t b11 = rotl(a41 ^ d4, 20);
        const uint64_t b12 = rotl(a21 ^ d2, 6);
        const uint64_t b13 = rotl(a01 ^ d0, 36);
        const uint64_t b14 = rotl(a31 ^ d3, 55);
        const uint64_t b20 = rotl(a22 ^ d2, 43);
        const uint64_t b21 = rotl(a02 ^ d0, 3);
        const uint64_t b22 = rotl(a32 ^ d3, 25);
        const uint64_t b23 = rotl(a12 ^ d1, 10);
        const uint64_t b24 = rotl(a42 ^ d4, 39);
        const uint64_t b30 = rotl(a33 ^ d3, 21);
        const uint64_t b31 = rotl(a13 ^ d1, 45);
        const uint64_t b32 = rotl(a43 ^ d4, 8);
        const uint64_t b33 = rotl(a23 ^ d2, 15);
        const uint64_t b34 = rotl(a03 ^ d0, 41);
        const uint64_t b40 = rotl(a44 ^ d4, 14);
        const uint64_t b41 = rotl(a24 ^ d2, 61);
        const uint64_t b42 = rotl(a04 ^ d0, 18);
        const uint64_t b43 = rotl(a34 ^ d3, 56);
        const uint64_t b44 = rotl(a14 ^ d1, 2);
        // Chi: each lane of a row is xored with the and-not of the next two lanes in the same row.
        a00 = b00 ^ (~b10 & b20);
        a10 = b10 ^ (~b20 & b30);
        a20 = b20 ^ (~b30 & b40);
        a30 = b30 ^ (~b40 & b00);
        a40 = b40 ^ (~b00 & b10);
        a01 = b01 ^ (~b11 & b21);
        a11 = b11 ^ (~b21 & b31);
        a21 = b21 ^ (~b31 & b41);
        a31 = b31 ^ (~b41 & b01);
        a41 = b41 ^ (~b01 & b11);
        a02 = b02 ^ (~b12 & b22);
        a12 = b12 ^ (~b22 & b32);
        a22 = b22 ^ (~b32 & b42);
        a32 = b32 ^ (~b42 & b02);
        a42 = b42 ^ (~b02 & b12);
        a03 = b03 ^ (~b13 & b23);
        a13 = b13 ^ (~b23 & b33);
        a23 = b23 ^ (~b33 & b43);
        a33 = b33 ^ (~b43 & b03);
        a43 = b43 ^ (~b03 & b13);
        a04 = b04 ^ (~b14 & b24);
        a14 = b14 ^ (~b24 & b34);
        a24 = b24 ^ (~b34 & b44);
        a34 = b34 ^ (~b44 & b04);
        a44 = b44 ^ (~b04 & b14);
        a00 ^= kRoundConstants[round];
    }
    // Written back with the same lane mapping used when loading.
    s[0] = a00;
    s[1] = a10;
    s[2] = a20;
    s[3] = a30;
    s[4] = a40;
    s[5] = a01;
    s[6] = a11;
    s[7] = a21;
    s[8] = a31;
    s[9] = a41;
    s[10] = a02;
    s[11] = a12;
    s[12] = a22;
    s[13] = a32;
    s[14] = a42;
    s[15] = a03;
    s[16] = a13;
    s[17] = a23;
    s[18] = a33;
    s[19] = a43;
    s[20] = a04;
    s[21] = a14;
    s[22] = a24;
    s[23] = a34;
    s[24] = a44;
}

// The sponge for one rate and domain byte; the state is little-endian lanes,
// addressed as bytes for absorbing and squeezing.
int sponge(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen, size_t rate,
           unsigned char domain) {
    // The checks come before any write, so a failing call leaves out untouched. A null out fails
    // even when outLen is 0.
    if (!out || (!in && inLen)) return -1;
    uint64_t lanes[25] = {};
    unsigned char* state = reinterpret_cast<unsigned char*>(lanes);
    // Every rate passed in this file (72 to 168) is a multiple of 8, so rateLanes whole lanes
    // cover a block exactly.
    const size_t rateLanes = rate / 8;
    while (inLen >= rate) {
        for (size_t i = 0; i < rateLanes; ++i) {
            uint64_t v;
            // memcpy loads a lane from input of any alignment.
            std::memcpy(&v, in + 8 * i, 8);
            lanes[i] ^= v;
        }
        keccakF1600(lanes);
        in += rate;
        inLen -= rate;
    }
    // After the loop, inLen < rate. The domain byte goes just past the data and 0x80 goes at the
    // block's last byte. With inLen = rate - 1, both land on one byte, giving 0x81 for Keccak-256.
    // An empty input puts the domain byte at byte 0.
    state[inLen] ^= domain;
    state[rate - 1] ^= 0x80;
    // The remaining data is xored after the padding. The positions differ except for that shared
    // byte, and xor order does not matter.
    for (size_t i = 0; i < inLen; ++i) state[i] ^= in[i];
    keccakF1600(lanes);
    // An output that is an exact multiple of the rate costs one extra permutation and a zero-byte
    // copy. A shorter output is a prefix of the longer one.
    while (outLen >= rate) {
        std::memcpy(out, state, rate);
        keccakF1600(lanes);
        out += rate;
        outLen -= rate;
    }
    std::memcpy(out, state, outLen);
    return 0;
}

}  // namespace

// The three rate-136 functions share this routine.
int keccak_sponge(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen, unsigned char domain);
int keccak_sponge(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen, unsigned char domain) {
    return sponge(out, outLen, in, inLen, 136, domain);
}

int keccack_256(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen) {
    if (outLen > 32) return -1;
    return keccak_sponge(out, outLen, in, inLen, 0x01);
}
int sha3_224(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen) {
    // For SHA-3, the rate is 200 - 2 × digest bytes. Here that is 200 - 2 × 28 = 144, and likewise
    // 136, 104 and 72 for 32, 48 and 64 bytes.
    return outLen > 28 ? -1 : sponge(out, outLen, in, inLen, 144, 0x06);
}
int sha3_256(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen) {
    if (outLen > 32) return -1;
    return keccak_sponge(out, outLen, in, inLen, 0x06);
}
int sha3_384(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen) {
    return outLen > 48 ? -1 : sponge(out, outLen, in, inLen, 104, 0x06);
}
int sha3_512(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen) {
    return outLen > 64 ? -1 : sponge(out, outLen, in, inLen, 72, 0x06);
}
int shake128(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen) {
    // SHAKE has no output cap: any outLen squeezes as many blocks as it needs.
    return sponge(out, outLen, in, inLen, 168, 0x1F);
}
int shake256(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen) {
    return keccak_sponge(out, outLen, in, inLen, 0x1F);
}
