/*
 * Computes RIPEMD-160 over a whole buffer and BLAKE2b's compression function F for any round
 * count. ripemd160 feeds each full 64-byte block to ripemdBlock, then pads the remainder into one
 * or two more blocks. ripemdBlock runs the left and right lines through five ripemdRound calls
 * over the same sixteen message words and folds both lines into the chaining state.
 * blake2bCompress builds the sixteen-word working vector from h, the IV, the counters and the
 * final flag, then hands it to mixRounds in chunks so that an optional pace callback can run
 * between them. Calls share only the constant tables.
 */
#include "crypto/hashes_more.h"

#include <cstring>

namespace qevm {

namespace {

// n always comes from the shift tables (5 to 15) or is 10, so neither shift reaches 32.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// RIPEMD-160's five boolean functions, by round.
template <int Round>
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) {
    // Round only ever takes the values 0 to 4: the left line calls f<Round> and the right line f<4
    // - Round>, so the right line uses the functions in reverse order.
    if constexpr (Round == 0) return x ^ y ^ z;
    if constexpr (Round == 1) return (x & y) | (~x & z);
    if constexpr (Round == 2) return (x | ~y) ^ z;
    if constexpr (Round == 3) return (x & z) | (y & ~z);
    if constexpr (Round == 4) return x ^ (y | ~z);
}

constexpr uint32_t kLeftK[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t kRightK[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};
// For step j = 16 * Round + i, the R tables pick which message word is added and the S tables give
// the rotation, one pair per line.
constexpr uint8_t kLeftR[80] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                                10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                                2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                                14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t kRightR[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
                                 0,  13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
                                 11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
                                 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t kLeftS[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kRightS[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                                 12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                                 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                                 12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

// Sixteen steps of both lines; unrolled, so that the word indices and
// rotations come out as constants.
template <int Round>
[[gnu::always_inline]] inline void ripemdRound(uint32_t (&l)[5], uint32_t (&r)[5], const uint32_t (&x)[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const int j = 16 * Round + i;
        // A, f of B, C and D, the message word and the round constant are summed, rotated, and E
        // is added. This becomes the new B, while the others shift down one place and C is rotated
        // by 10 on its way to D.
        uint32_t t = rol(l[0] + f<Round>(l[1], l[2], l[3]) + x[kLeftR[j]] + kLeftK[Round], kLeftS[j]) + l[4];
        l[0] = l[4], l[4] = l[3], l[3] = rol(l[2], 10), l[2] = l[1], l[1] = t;
        t = rol(r[0] + f<4 - Round>(r[1], r[2], r[3]) + x[kRightR[j]] + kRightK[Round], kRightS[j]) + r[4];
        r[0] = r[4], r[4] = r[3], r[3] = rol(r[2], 10), r[2] = r[1], r[1] = t;
    }
}

void ripemdBlock(uint32_t h[5], const unsigned char* block) {
    uint32_t x[16];
    // Message words are read little-endian byte by byte, whatever the host's byte order.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t l[5] = {h[0], h[1], h[2], h[3], h[4]}, r[5] = {h[0], h[1], h[2], h[3], h[4]};
    ripemdRound<0>(l, r, x);
    ripemdRound<1>(l, r, x);
    ripemdRound<2>(l, r, x);
    ripemdRound<3>(l, r, x);
    ripemdRound<4>(l, r, x);
    // The old h[0] is still needed for the new h[4], so the new h[0] waits in t until last.
    const uint32_t t = h[1] + l[2] + r[3];
    h[1] = h[2] + l[3] + r[4];
    h[2] = h[3] + l[4] + r[0];
    h[3] = h[4] + l[0] + r[1];
    h[4] = h[0] + l[1] + r[2];
    h[0] = t;
}

}  // namespace

void ripemd160(const unsigned char* data, size_t length, unsigned char out[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    size_t i = 0;
    // Whole blocks are hashed straight from the input; only the remainder (under 64 bytes) is
    // copied.
    for (; i + 64 <= length; i += 64) ripemdBlock(h, data + i);
    // Zero-initialised and two blocks long, so the padding's zero bytes need no writes and a split
    // padding fits.
    unsigned char tail[128] = {};
    const size_t rest = length - i;
    if (rest) std::memcpy(tail, data + i, rest);
    tail[rest] = 0x80;
    // 0x80 plus the 8-byte length needs 9 bytes after the data. With length 55, rest is 55 and 55
    // + 9 = 64 fits one block, with the length at bytes 56 to 63. With length 60, 69 > 64, so two
    // blocks are used, with the length at bytes 120 to 127.
    const size_t blocks = rest + 9 > 64 ? 2 : 1;
    const uint64_t bits = uint64_t(length) * 8;
    // The bit count is stored little-endian and wraps modulo 2^64 for inputs of 2^61 bytes or
    // more.
    for (int b = 0; b < 8; ++b) tail[64 * blocks - 8 + b] = uint8_t(bits >> (8 * b));
    for (size_t b = 0; b < blocks; ++b) ripemdBlock(h, tail + 64 * b);
    for (int w = 0; w < 5; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = uint8_t(h[w] >> (8 * b));
}

namespace {
constexpr uint64_t kBlake2bIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

inline uint64_t ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// BLAKE2b's G. All four rotation amounts are non-zero, so neither shift in ror reaches 64.
inline void mix(uint64_t v[16], int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = ror(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = ror(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = ror(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = ror(v[b] ^ v[c], 63);
}
}  // namespace

namespace {
// One round with its message schedule known at compile time, so that the
// state stays in registers.
template <int R>
[[gnu::always_inline]] inline void blakeRound(uint64_t v[16], const uint64_t m[16]) {
    constexpr const uint8_t* s = kSigma[R];
    // The first four calls mix the columns of the 4x4 state and the last four its diagonals. The
    // schedule s assigns two message words to each call.
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}
using RoundFn = void (*)(uint64_t*, const uint64_t*);
// One instantiation per schedule, so that the leftover rounds still run with compile-time word
// indices.
constexpr RoundFn kRounds[10] = {blakeRound<0>, blakeRound<1>, blakeRound<2>, blakeRound<3>, blakeRound<4>,
                                 blakeRound<5>, blakeRound<6>, blakeRound<7>, blakeRound<8>, blakeRound<9>};

// n rounds of F's mixing over `state`, from the first of the ten message
// schedules. The rounds work on a local copy: one the compiler knows apart
// from m keeps in registers, and runs half again as fast.
void mixRounds(uint64_t state[16], const uint64_t m[16], uint32_t n) {
    uint64_t v[16];
    std::memcpy(v, state, sizeof v);
    uint32_t r = 0;
    // Round number r uses schedule r mod 10. r only grows while at least 10 rounds remain, so n -
    // r never wraps, and the leftover loop always starts at schedule 0. For example, with n = 12,
    // one unrolled pass is followed by kRounds[0] and kRounds[1].
    for (; n - r >= 10; r += 10) {  // whole schedules, unrolled
        blakeRound<0>(v, m);
        blakeRound<1>(v, m);
        blakeRound<2>(v, m);
        blakeRound<3>(v, m);
        blakeRound<4>(v, m);
        blakeRound<5>(v, m);
        blakeRound<6>(v, m);
        blakeRound<7>(v, m);
        blakeRound<8>(v, m);
        blakeRound<9>(v, m);
    }
    for (uint32_t i = 0; i < n - r && i < 10; ++i) kRounds[i](v, m);  // fewer than 10 left
    std::memcpy(state, v, sizeof v);
}
}  // namespace

void blake2bCompress(uint32_t rounds, uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last,
                     void (*pace)()) {
    uint64_t v[16];
    // The low half comes from h and the high half from the IV. The offset counters are mixed into
    // words 12 and 13.
    for (int i = 0; i < 8; ++i) v[i] = h[i], v[i + 8] = kBlake2bIv[i];
    v[12] ^= t[0];
    v[13] ^= t[1];
    if (last) v[14] = ~v[14];
    // The caller is asked between runs of whole schedules, outside the mixing
    // loop, which keeps the loop as it is without a caller.
    constexpr uint32_t kBetweenPaces = 10 * 65536;
    // Each chunk is a multiple of 10 rounds, so the next mixRounds call correctly restarts at
    // schedule 0. The strict comparison leaves at least one round-chunk for the final call. For
    // rounds = 2^32 - 1, there are 6553 paced chunks of 655,360, and the remaining 393,215 rounds
    // run last with no pace after them.
    uint32_t done = 0;
    if (pace)
        for (; rounds - done > kBetweenPaces; done += kBetweenPaces) {
            mixRounds(v, m, kBetweenPaces);
            pace();
        }
    mixRounds(v, m, rounds - done);
    // Both halves of v are folded into the chaining state.
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace qevm
