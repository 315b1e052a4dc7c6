#pragma once
// secp256k1 field residues as five 52-bit limbs (the top one 48 bits), for
// the variable-time point arithmetic of recovery. The spare bits let sums
// and negations run without carries: a value's "magnitude" m bounds its
// limbs by 2m(2^52 - 1) (2m(2^48 - 1) for the top one), a product or square
// takes operands whose magnitudes multiply to at most 2^16 and gives
// magnitude 1, and only a comparison or an output needs the fully reduced
// form.
#include <cstdint>

namespace qevm::secp52 {

using u128 = unsigned __int128;

constexpr uint64_t kM52 = 0xFFFFFFFFFFFFFULL;
constexpr uint64_t kM48 = 0xFFFFFFFFFFFFULL;
constexpr uint64_t kP0 = 0xFFFFEFFFFFC2FULL;     // p's lowest limb; the others are all ones
constexpr uint64_t kFold256 = 0x1000003D1ULL;    // 2^256 mod p
constexpr uint64_t kFold260 = 0x1000003D10ULL;   // 2^260 mod p

struct Fe52 {
    uint64_t n[5];
};

// From four 64-bit limbs (any value below 2^256).
inline Fe52 fromLimbs(const uint64_t* a) {
    return Fe52{{a[0] & kM52, (a[0] >> 52 | a[1] << 12) & kM52, (a[1] >> 40 | a[2] << 24) & kM52,
                 (a[2] >> 28 | a[3] << 36) & kM52, a[3] >> 16}};
}

// Carries each of the four lower limbs into the next.
inline void carryLimbs(uint64_t& t0, uint64_t& t1, uint64_t& t2, uint64_t& t3, uint64_t& t4) {
    t1 += t0 >> 52;
    t0 &= kM52;
    t2 += t1 >> 52;
    t1 &= kM52;
    t3 += t2 >> 52;
    t2 &= kM52;
    t4 += t3 >> 52;
    t3 &= kM52;
}

// The fully reduced value (magnitude up to 2^10).
inline void normalize(Fe52& r) {
    uint64_t t0 = r.n[0], t1 = r.n[1], t2 = r.n[2], t3 = r.n[3], t4 = r.n[4];
    const uint64_t x = t4 >> 48;
    t4 &= kM48;
    t0 += x * kFold256;
    carryLimbs(t0, t1, t2, t3, t4);
    // Now below 2^256 + a little: subtract p once when the value reached it.
    const uint64_t atLeastP =
        (t4 >> 48) | uint64_t((t4 == kM48) & ((t1 & t2 & t3) == kM52) & (t0 >= kP0));
    t0 += atLeastP * kFold256;
    carryLimbs(t0, t1, t2, t3, t4);
    t4 &= kM48;
    r = Fe52{{t0, t1, t2, t3, t4}};
}

// Four 64-bit limbs of the fully reduced value.
inline void toLimbs(Fe52 a, uint64_t* out) {
    normalize(a);
    out[0] = a.n[0] | a.n[1] << 52;
    out[1] = a.n[1] >> 12 | a.n[2] << 40;
    out[2] = a.n[2] >> 24 | a.n[3] << 28;
    out[3] = a.n[3] >> 36 | a.n[4] << 16;
}

inline bool isZero(Fe52 a) {
    // Folded below 2^256 plus a little, a multiple of p is 0 or p, whose
    // lowest 52 bits are 0 and kP0: most non-zero values end here.
    const uint64_t low = (a.n[0] + (a.n[4] >> 48) * kFold256) & kM52;
    if (low != 0 && low != kP0) return false;
    normalize(a);
    return (a.n[0] | a.n[1] | a.n[2] | a.n[3] | a.n[4]) == 0;
}

// r += a (magnitudes add).
inline void add(Fe52& r, const Fe52& a) {
    for (int i = 0; i < 5; ++i) r.n[i] += a.n[i];
}

// r *= k (magnitude times k).
inline void mulInt(Fe52& r, uint64_t k) {
    for (int i = 0; i < 5; ++i) r.n[i] *= k;
}

// -a for a of magnitude at most m: 2(m + 1)p - a, of magnitude m + 1.
inline Fe52 negate(const Fe52& a, uint64_t m) {
    const uint64_t k = 2 * (m + 1);
    return Fe52{{kP0 * k - a.n[0], kM52 * k - a.n[1], kM52 * k - a.n[2], kM52 * k - a.n[3], kM48 * k - a.n[4]}};
}

// r / 2 (magnitude m to m/2 + 1): p is added first when r is odd, then every
// limb shifts right, taking the low bit of the limb above.
inline void half(Fe52& r) {
    const uint64_t odd = (uint64_t(0) - (r.n[0] & 1)) >> 12;  // 2^52 - 1 when odd
    const uint64_t t0 = r.n[0] + (kP0 & odd), t1 = r.n[1] + odd, t2 = r.n[2] + odd, t3 = r.n[3] + odd,
                   t4 = r.n[4] + (odd >> 4);
    r.n[0] = (t0 >> 1) + ((t1 & 1) << 51);
    r.n[1] = (t1 >> 1) + ((t2 & 1) << 51);
    r.n[2] = (t2 >> 1) + ((t3 & 1) << 51);
    r.n[3] = (t3 >> 1) + ((t4 & 1) << 51);
    r.n[4] = t4 >> 1;
}

// Columns c0..c8 of a product (weights 2^(52k)) to a residue of magnitude 1.
// Column k + 5 folds into column k times 2^260 = 0x1000003D10 (mod p). Two
// accumulators run side by side so that the chain of carries stays short: d
// takes columns 3, 4 (their bits above 2^256 set aside in tx), then 5 to 7,
// each folded into the low accumulator c as it completes; c takes columns 0
// to 4. Where a folded value would pass 128 bits, its low 64 bits fold at
// once and the rest one column up with a factor 2^12.
__attribute__((always_inline)) inline void reduceColumns(Fe52& r, u128 c0, u128 c1, u128 c2, u128 c3, u128 c4,
                                                         u128 c5, u128 c6, u128 c7, u128 c8) {
    u128 d = c3 + u128(uint64_t(c8)) * kFold260;
    c8 >>= 64;
    const uint64_t t3 = uint64_t(d) & kM52;
    d >>= 52;
    d += c4 + u128(uint64_t(c8)) * (kFold260 << 12);
    uint64_t t4 = uint64_t(d) & kM52;
    d >>= 52;
    const uint64_t tx = t4 >> 48;  // bits 256 and up of column 4
    t4 &= kM48;
    d += c5;
    const uint64_t u0 = uint64_t(d) & kM52;
    d >>= 52;
    // u0 * 2^260 + tx * 2^256 = (16 u0 + tx) * 2^256.
    u128 c = c0 + u128((u0 << 4) | tx) * kFold256;
    r.n[0] = uint64_t(c) & kM52;
    c >>= 52;
    c += c1;
    d += c6;
    c += u128(uint64_t(d) & kM52) * kFold260;
    d >>= 52;
    r.n[1] = uint64_t(c) & kM52;
    c >>= 52;
    c += c2;
    d += c7;
    c += u128(uint64_t(d)) * kFold260;
    d >>= 64;
    r.n[2] = uint64_t(c) & kM52;
    c >>= 52;
    c += u128(uint64_t(d)) * (kFold260 << 12) + t3;
    r.n[3] = uint64_t(c) & kM52;
    c >>= 52;
    r.n[4] = uint64_t(c) + t4;
}

__attribute__((always_inline)) inline void mul(Fe52& r, const Fe52& a, const Fe52& b) {
    const uint64_t a0 = a.n[0], a1 = a.n[1], a2 = a.n[2], a3 = a.n[3], a4 = a.n[4];
    const uint64_t b0 = b.n[0], b1 = b.n[1], b2 = b.n[2], b3 = b.n[3], b4 = b.n[4];
    reduceColumns(r, u128(a0) * b0, u128(a0) * b1 + u128(a1) * b0, u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0,
                  u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0,
                  u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0,
                  u128(a1) * b4 + u128(a2) * b3 + u128(a3) * b2 + u128(a4) * b1,
                  u128(a2) * b4 + u128(a3) * b3 + u128(a4) * b2, u128(a3) * b4 + u128(a4) * b3, u128(a4) * b4);
}

// The same with the cross terms doubled once.
__attribute__((always_inline)) inline void sqr(Fe52& r, const Fe52& a) {
    const uint64_t a0 = a.n[0], a1 = a.n[1], a2 = a.n[2], a3 = a.n[3], a4 = a.n[4];
    const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
    reduceColumns(r, u128(a0) * a0, u128(d0) * a1, u128(d0) * a2 + u128(a1) * a1, u128(d0) * a3 + u128(d1) * a2,
                  u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2, u128(d1) * a4 + u128(d2) * a3,
                  u128(d2) * a4 + u128(a3) * a3, u128(d3) * a4, u128(a4) * a4);
}

}  // namespace qevm::secp52
