/*
 * Computes SHA-256 digests and HMAC-SHA-256 over whole buffers in one call. digest pads the input
 * and hands whole 64-byte blocks to a compressor, which updates an eight-word state in place. The
 * compressor is either the portable compressBlocks or, on x86-64 processors whose CPUID reports
 * the SHA extensions, compressShaNi; chosenCompressor picks between them once. sha256 uses that
 * choice, sha256Portable always uses the portable code, and hmacSha256 builds its inner and outer
 * messages and hashes each with sha256.
 */
#include "crypto/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// The 64 round constants, read one per round by compress and four at a time by compressShaNi.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1..31, as every call here passes, because a shift of a uint32_t by 32 is
// undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Compresses one block: h is the running state of eight words, block points at 64 bytes, and the
// compressed result is added into h.
void compress(uint32_t h[8], const unsigned char* block) {
    uint32_t w[64];
    // The first 16 schedule words are the block's bytes read big-endian, four bytes per word.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               block[4 * i + 3];
    // Each later word mixes the words 2, 7, 15 and 16 places back; unsigned wrap-around gives the
    // arithmetic mod 2^32.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Working copies: each round shifts the eight down one place, and e and a take the new values.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working values are added to the previous state rather than replacing it, which is what
    // chains one block to the next.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// blocks counts 64-byte blocks at data; a count of zero leaves h untouched.
void compressBlocks(uint32_t h[8], const unsigned char* data, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) compress(h, data + 64 * i);
}

#if defined(__x86_64__)
// The same compression with the CPU's SHA extensions, four rounds per pair of
// sha256rnds2, the message schedule by sha256msg1/msg2 (Intel's published
// arrangement: the state is kept as ABEF and CDGH).
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaNi(uint32_t h[8], const unsigned char* data,
                                                                 size_t blocks) {
    // Shuffle mask applied to each 16-byte load so that the lanes hold the block's words in the
    // order compress reads them.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);  // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);     // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);          // CDGH
    // Each block starts from the saved abef and cdgh and adds them back at the end, as compress
    // does with h.
    for (; blocks; --blocks, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
#pragma GCC unroll 16
        // Sixteen steps of four rounds each. w is a ring of four groups of four schedule words,
        // with group g kept in slot g % 4. Groups 0 to 3 are loaded from the block. sha256msg1 at
        // step g starts the group that sha256msg2 at step g + 2 finishes, so the two ranges below
        // stop once group 15 exists.
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g % 4];
            if (g < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
            // Each sha256rnds2 runs two rounds from the low two words of msg; the shuffle below
            // moves the upper two words down for the second call.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g <= 14) {  // the next four words of the schedule
                __m128i& next = w[(g + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Starts at step 1 because at step 0, slot (g + 3) % 4 would be group 3, which is not
            // loaded yet.
            if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], cur);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    // Undoes the ABEF/CDGH arrangement so that h is stored back in its plain word order.
    tmp = _mm_shuffle_epi32(state0, 0x1B);                // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);             // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);          // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);             // ABEF
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

bool cpuHasShaExtensions() {
    unsigned a, b, c, d;
    // Leaf 1 reports SSE4.1 and SSSE3 in ECX, and leaf 7 subleaf 0 reports the SHA extensions in
    // EBX; all three are needed because compressShaNi is compiled for them.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}
#endif

using Compressor = void (*)(uint32_t*, const unsigned char*, size_t);

// Chosen once, from what the CPU offers (on first use, so that no static
// initializer of another file can find it unset).
Compressor chosenCompressor() {
    // A function-local static is initialized exactly once, even when several threads call at
    // first, so the CPUID probe runs a single time.
    static const Compressor chosen =
#if defined(__x86_64__)
        cpuHasShaExtensions() ? compressShaNi :
#endif
                              compressBlocks;
    return chosen;
}

// Whole blocks are compressed straight from the input. The leftover bytes, the 0x80 marker and the
// 64-bit big-endian bit count go into a zeroed tail of one or two blocks.
void digest(Compressor compressor, const unsigned char* data, size_t length, unsigned char out[32]) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    size_t full = length / 64;
    compressor(h, data, full);
    unsigned char tail[128] = {};
    const size_t rest = length - 64 * full;
    // When rest is zero nothing is copied, so an empty input hashes only the padding block.
    if (rest) std::memcpy(tail, data + 64 * full, rest);
    tail[rest] = 0x80;
    // The tail is one block if the leftover bytes, the marker and the eight length bytes fit in
    // 64. For example, 55 leftover bytes give 55 + 9 = 64 and one block, while 56 give 65 and two.
    // The zeros between the marker and the length come from the initializer.
    const size_t tailLen = rest + 9 <= 64 ? 64 : 128;
    // The bit count is taken mod 2^64, the width of the standard's length field.
    const uint64_t bits = uint64_t(length) * 8;
    for (int i = 0; i < 8; ++i) tail[tailLen - 1 - i] = uint8_t(bits >> (8 * i));
    compressor(h, tail, tailLen / 64);
    // The digest is the eight state words written out big-endian.
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = uint8_t(h[i] >> 24);
        out[4 * i + 1] = uint8_t(h[i] >> 16);
        out[4 * i + 2] = uint8_t(h[i] >> 8);
        out[4 * i + 3] = uint8_t(h[i]);
    }
}

}  // namespace

void qevm::sha256(const unsigned char* data, size_t length, unsigned char out[32]) {
    digest(chosenCompressor(), data, length, out);
}

void qevm::sha256Portable(const unsigned char* data, size_t length, unsigned char out[32]) {
    digest(compressBlocks, data, length, out);
}

// True only when the cached choice is not the portable compressor, which happens only on x86-64
// with the extensions.
bool qevm::sha256UsesCpuExtensions() { return chosenCompressor() != compressBlocks; }

void qevm::hmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* const* parts,
                      const size_t* partLengths, int partCount, unsigned char out[32]) {
    // The key is zero-padded to 64 bytes. A key longer than 64 bytes is first hashed to 32 bytes,
    // which leaves the last 32 bytes zero.
    unsigned char k[64] = {};
    if (keyLength > 64)
        sha256(key, keyLength, k);
    else if (keyLength)
        std::memcpy(k, key, keyLength);
    size_t total = 0;
    for (int i = 0; i < partCount; ++i) total += partLengths[i];
    // Inner hash over (K ^ ipad) || message, outer over (K ^ opad) || inner.
    unsigned char small[64 + 256];
    // Messages of up to 256 bytes use the stack buffer; larger ones get a heap buffer of 64 +
    // total bytes, freed right after the inner hash.
    unsigned char* buffer = total <= 256 ? small : new unsigned char[64 + total];
    for (int i = 0; i < 64; ++i) buffer[i] = k[i] ^ 0x36;
    size_t at = 64;
    for (int i = 0; i < partCount; ++i) {
        // A zero-length part skips the copy but is still counted in the total.
        if (partLengths[i]) std::memcpy(buffer + at, parts[i], partLengths[i]);
        at += partLengths[i];
    }
    unsigned char inner[32];
    sha256(buffer, at, inner);
    if (buffer != small) delete[] buffer;
    // The outer message is the 64 padded key bytes followed by the 32-byte inner digest, 96 bytes
    // in all.
    unsigned char outer[96];
    for (int i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
    std::memcpy(outer + 64, inner, 32);
    sha256(outer, 96, out);
}
