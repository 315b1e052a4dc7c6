#include "foundation/bigint_kernels.h"

#include <cmath>
#include <cstring>
#include <vector>

using u128 = unsigned __int128;

namespace {

// Divides the 128-bit value hi:lo by d; requires hi < d.
inline uint64_t div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& r) {
#if defined(__x86_64__)
    uint64_t q;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
    return q;
#else
    u128 n = (u128(hi) << 64) | lo;
    r = uint64_t(n % d);
    return uint64_t(n / d);
#endif
}

// Reciprocal of a normalised divisor (top bit set):
// floor((2^128 - 1) / d) - 2^64 (Moller and Granlund, "Improved division by
// invariant integers", 2011).
inline uint64_t reciprocal2by1(uint64_t d) {
    uint64_t r;
    return div128(~d, ~uint64_t(0), d, r);
}

// Reciprocal of the normalised two-limb divisor d1:d0 for div3by2
// (Moller and Granlund, algorithm 6).
inline uint64_t reciprocal3by2(uint64_t d1, uint64_t d0) {
    uint64_t v = reciprocal2by1(d1);
    uint64_t p = d1 * v + d0;
    if (p < d0) {
        --v;
        if (p >= d1) {
            --v;
            p -= d1;
        }
        p -= d1;
    }
    const u128 t = u128(v) * d0;
    const uint64_t t1 = uint64_t(t >> 64), t0 = uint64_t(t);
    p += t1;
    if (p < t1) {
        --v;
        if (p > d1 || (p == d1 && t0 >= d0)) --v;
    }
    return v;
}

// u2:u1:u0 divided by the normalised d = d1:d0, u2:u1 < d, by the
// reciprocal of reciprocal3by2 (algorithm 5): the exact quotient limb and
// the remainder, with no hardware division and no correction loop.
inline uint64_t div3by2(uint64_t u2, uint64_t u1, uint64_t u0, u128 d, uint64_t v, u128& rem) {
    const uint64_t d1 = uint64_t(d >> 64), d0 = uint64_t(d);
    const u128 q = u128(v) * u2 + ((u128(u2) << 64) | u1);
    uint64_t q1 = uint64_t(q >> 64);
    const uint64_t q0 = uint64_t(q);
    const uint64_t r1 = u1 - q1 * d1;
    u128 r = ((u128(r1) << 64) | u0) - u128(d0) * q1 - d;
    ++q1;
    // Taken about half the time: a mask instead of a branch.
    const uint64_t back = -uint64_t(uint64_t(r >> 64) >= q0);
    q1 += back;
    r += d & ((u128(back) << 64) | back);
    if (__builtin_expect(r >= d, 0)) {
        ++q1;
        r -= d;
    }
    rem = r;
    return q1;
}

inline int topLimb(const uint64_t* x, int n) {
    while (n > 0 && x[n - 1] == 0) --n;
    return n;  // number of significant limbs
}

// out[0..n) = x << s (0 <= s < 64); returns the bits shifted out of the top.
[[gnu::always_inline]] inline uint64_t shiftLeftLimbs(const uint64_t* x, int n, int s, uint64_t* out) {
    if (!s) {
        std::memcpy(out, x, sizeof(uint64_t) * size_t(n));
        return 0;
    }
    const uint64_t top = x[n - 1] >> (64 - s);
#pragma GCC unroll 8
    for (int i = n - 1; i > 0; --i) out[i] = (x[i] << s) | (x[i - 1] >> (64 - s));
    out[0] = x[0] << s;
    return top;
}

// u[0..n) -= q * v[0..n); returns what is owed above limb n - 1 (the
// product's carry and the borrow).
[[gnu::always_inline]] inline u128 subtractProduct(uint64_t* u, const uint64_t* v, int n, uint64_t q) {
    uint64_t mulCarry = 0, borrow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) {
        const u128 p = u128(q) * v[i] + mulCarry;
        mulCarry = uint64_t(p >> 64);
        const uint64_t pl = uint64_t(p), ui = u[i];
        u[i] = ui - pl - borrow;
        borrow = (ui < pl || (ui - pl) < borrow) ? 1 : 0;
    }
    return u128(mulCarry) + borrow;
}

// u[0..n) += v[0..n); returns the carry out.
[[gnu::always_inline]] inline uint64_t addLimbs(uint64_t* u, const uint64_t* v, int n) {
    uint64_t c = 0;
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) {
        const u128 t = u128(u[i]) + v[i] + c;
        u[i] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
    return c;
}

// The quotient limb when the top two limbs of u[0..dn] equal those of the
// normalised divisor v (dn limbs), where div3by2's estimate would overflow:
// Knuth's algorithm D from qhat = 2^64 - 1, corrected by the next limb, then
// u[0..dn] -= qhat * v, adding v back once when that borrows.
[[gnu::noinline]] uint64_t overflowStep(uint64_t* u, const uint64_t* v, int dn) {
    const uint64_t vTop = v[dn - 1], vNext = v[dn - 2];
    uint64_t qhat = ~uint64_t(0);
    const u128 rh = ((u128(u[dn]) << 64) | u[dn - 1]) - u128(qhat) * vTop;
    bool rhatBig = (rh >> 64) != 0;
    uint64_t rhat = uint64_t(rh);
    while (!rhatBig && u128(qhat) * vNext > ((u128(rhat) << 64) | u[dn - 2])) {
        --qhat;
        const u128 rh = u128(rhat) + vTop;
        rhatBig = (rh >> 64) != 0;
        rhat = uint64_t(rh);
    }
    if (qhat == 0) return 0;
    const u128 owed = subtractProduct(u, v, dn, qhat);
    const bool under = u[dn] < owed;
    u[dn] -= uint64_t(owed);
    if (under) {  // qhat was one too large: add the divisor back
        --qhat;
        u[dn] += addLimbs(u, v, dn);
    }
    return qhat;
}

// One quotient limb of Knuth's algorithm D over the normalised divisor v
// (dn >= 2 limbs), from the top three limbs of u[0..dn] and the top two of
// v by div3by2 (r3 from reciprocal3by2): exact but for a rare one too many,
// so the multiply-subtract covers only the limbs below those two and at
// most one add-back follows. Returns the limb.
[[gnu::always_inline]] inline uint64_t divisionStep3by2(uint64_t* u, const uint64_t* v, int dn, uint64_t r3) {
    const uint64_t u2 = u[dn], u1 = u[dn - 1], d1 = v[dn - 1], d0 = v[dn - 2];
    // u2:u1 equal to d1:d0 would overflow the estimate (rare).
    if (__builtin_expect(u2 == d1 && u1 == d0, 0)) return overflowStep(u, v, dn);
    const u128 d = (u128(d1) << 64) | d0;
    u128 rhat;
    uint64_t qhat = div3by2(u2, u1, u[dn - 2], d, r3, rhat);
    const u128 owed = subtractProduct(u, v, dn - 2, qhat);
    const bool under = rhat < owed;
    const u128 top = rhat - owed;
    u[dn - 2] = uint64_t(top);
    u[dn - 1] = uint64_t(top >> 64);
    u[dn] = 0;
    if (__builtin_expect(under, 0)) {  // qhat was one too large: add the divisor back
        --qhat;
        addLimbs(u, v, dn);  // its carry cancels the borrow
    }
    return qhat;
}

// rem (NU limbs) mod a divisor of exactly four limbs, at fixed sizes so the
// compiler unrolls it (ADDMOD's 5-limb sum, MULMOD's 8-limb product by a
// 256-bit modulus).
template <int NU>
void modByFourLimbs(uint64_t* rem, const uint64_t* div) {
    // Already reduced (a MULMOD by zero is common): nothing to do.
    int rn = NU;
    while (rn > 0 && rem[rn - 1] == 0) --rn;
    if (rn < 4) return;
    if (rn == 4) {
        int i = 3;
        while (i > 0 && rem[i] == div[i]) --i;
        if (rem[i] < div[i]) return;
    }
    const int s = __builtin_clzll(div[3]);
    uint64_t v[4], u[NU + 1];
    shiftLeftLimbs(div, 4, s, v);
    u[NU] = shiftLeftLimbs(rem, NU, s, u);
    const uint64_t r3 = reciprocal3by2(v[3], v[2]);
    for (int j = rn - 4; j >= 0; --j) divisionStep3by2(u + j, v, 4, r3);
    for (int i = 0; i < 4; ++i) rem[i] = s ? (u[i] >> s) | (u[i + 1] << (64 - s)) : u[i];
    for (int i = 4; i < NU; ++i) rem[i] = 0;
}

}  // namespace

void _internalBigintFastAdd(int na, const uint64_t* a, int nb, const uint64_t* b, int nout, uint64_t* out) {
    const int m = na < nb ? na : nb;
    const int M = na < nb ? nb : na;
    const uint64_t* longer = na >= nb ? a : b;
    uint64_t carry = 0;
    int i = 0;
    const int e1 = m < nout ? m : nout;
    for (; i < e1; ++i) {
        u128 s = u128(a[i]) + b[i] + carry;
        out[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    const int e2 = M < nout ? M : nout;
    for (; i < e2; ++i) {
        u128 s = u128(longer[i]) + carry;
        out[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    if (nout > M) {
        out[M] = carry;
        for (int k = M + 1; k < nout; ++k) out[k] = 0;
    }
}

void _internalBigintFastSub(int na, const uint64_t* a, int nb, const uint64_t* b, int nout, uint64_t* out) {
    uint64_t borrow = 0;
    if (na == nb && nb == nout) {
        for (int i = 0; i < nout; ++i) {
            uint64_t ai = a[i];
            uint64_t d = ai - b[i] - borrow;
            borrow = (d > ai || (d == ai && borrow)) ? 1 : 0;
            out[i] = d;
        }
        return;
    }
    const int m = na < nb ? na : nb;
    const int M = na < nb ? nb : na;
    int i = 0;
    const int e1 = m < nout ? m : nout;
    for (; i < e1; ++i) {
        u128 d = u128(a[i]) - b[i] - borrow;
        out[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) ? 1 : 0;
    }
    const int e2 = M < nout ? M : nout;
    for (; i < e2; ++i) {
        u128 d = na > nb ? u128(a[i]) - borrow : u128(0) - b[i] - borrow;
        out[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) ? 1 : 0;
    }
    for (int k = M; k < nout; ++k) out[k] = borrow ? ~uint64_t(0) : 0;
}

// Long division producing the same quotient and remainder as bit-by-bit
// aligned subtraction, computed a limb at a time (Knuth, algorithm D).
void _internalBigintFastDiv(uint64_t* rem, const uint64_t* div, uint64_t* quot, int n) {
    const int dn = topLimb(div, n);
    if (!quot && dn == 4 && n == 8) return modByFourLimbs<8>(rem, div);
    if (!quot && dn == 4 && n == 5) return modByFourLimbs<5>(rem, div);
    if (dn == 0) {
        std::memset(rem, 0, sizeof(uint64_t) * n);
        if (quot) std::memset(quot, 0, sizeof(uint64_t) * n);
        return;
    }
    const int rn = topLimb(rem, n);
    if (rn < dn) return;
    if (rn == dn) {
        // rem < div leaves everything untouched.
        for (int i = dn - 1; i >= 0; --i) {
            if (rem[i] != div[i]) {
                if (rem[i] < div[i]) return;
                break;
            }
        }
    }
    if (dn == 1) {
        const uint64_t d = div[0];
        uint64_t r = 0;
        for (int i = rn - 1; i >= 0; --i) {
            uint64_t q = div128(r, rem[i], d, r);
            if (quot) quot[i] |= q;
            rem[i] = 0;
        }
        rem[0] = r;
        return;
    }
    const int s = __builtin_clzll(div[dn - 1]);
    uint64_t vBuffer[kStackLimbs], uBuffer[kStackLimbs + 1];
    std::vector<uint64_t> heap;
    uint64_t *v = vBuffer, *u = uBuffer;
    if (rn > kStackLimbs) {
        heap.resize(size_t(dn) + size_t(rn) + 1);
        v = heap.data();
        u = v + dn;
    }
    shiftLeftLimbs(div, dn, s, v);
    u[rn] = shiftLeftLimbs(rem, rn, s, u);
    // One hardware division for the reciprocal, then multiplications for
    // every quotient limb.
    const uint64_t r3 = reciprocal3by2(v[dn - 1], v[dn - 2]);
    for (int j = rn - dn; j >= 0; --j) {
        const uint64_t q = divisionStep3by2(u + j, v, dn, r3);
        if (quot) quot[j] |= q;
    }
    // Un-normalise the remainder into rem.
    for (int i = 0; i < dn; ++i)
        rem[i] = s ? (u[i] >> s) | (u[i + 1] << (64 - s)) : u[i];
    for (int i = dn; i < n; ++i) rem[i] = 0;
}

void _internalBigintConvertFromDouble(double v, int n, uint64_t* out) {
    if (v >= 0 && v < 0.5) {
        std::memset(out, 0, sizeof(uint64_t) * n);
        return;
    }
    if (v < 0 || (std::isnan(v) && std::signbit(v))) {
        std::memset(out, 0xff, sizeof(uint64_t) * n);
        return;
    }
    std::memset(out, 0, sizeof(uint64_t) * n);
    if (std::isnan(v)) return;  // positive NaN: zero
    if (std::isinf(v)) {        // positive infinity saturates
        std::memset(out, 0xff, sizeof(uint64_t) * n);
        return;
    }
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int expField = int((bits >> 52) & 0x7ff);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int e;
    if (expField == 0) {
        e = -1074;  // subnormal (cannot reach here: v >= 0.5)
    } else {
        m |= uint64_t(1) << 52;
        e = expField - 1075;
    }
    if (e < 0) {
        if (n > 0) out[0] = -e >= 64 ? 0 : m >> -e;
        return;
    }
    const int limb = e / 64, shift = e % 64;
    if (limb < n) out[limb] = m << shift;
    if (limb + 1 < n && shift) out[limb + 1] = m >> (64 - shift);
}

#if defined(__x86_64__)
const bool kHasMulxAdx = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
#else
const bool kHasMulxAdx = false;
#endif
