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

// Reciprocal of a normalised divisor (top bit set) for udivrem2by1:
// floor((2^128 - 1) / d) - 2^64 (Moller and Granlund, "Improved division by
// invariant integers", 2011).
inline uint64_t reciprocal2by1(uint64_t d) {
    uint64_t r;
    return div128(~d, ~uint64_t(0), d, r);
}

// hi:lo divided by the normalised d, hi < d, with two multiplications
// instead of a hardware division; exact.
inline uint64_t udivrem2by1(uint64_t hi, uint64_t lo, uint64_t d, uint64_t v, uint64_t& rem) {
    u128 q = u128(v) * hi;
    q += (u128(hi) << 64) | lo;
    uint64_t q1 = uint64_t(q >> 64) + 1;
    const uint64_t q0 = uint64_t(q);
    uint64_t r = lo - q1 * d;
    if (r > q0) {
        --q1;
        r += d;
    }
    if (r >= d) {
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

// One quotient limb of Knuth's algorithm D over the normalised divisor v
// (dn limbs): estimated from the top two limbs of u[0..dn] (by the
// reciprocal when byReciprocal, else by a hardware division), corrected by
// the third, then u[0..dn] -= qhat * v, adding v back once when that
// borrows. Returns the limb.
[[gnu::always_inline]] inline uint64_t divisionStep(uint64_t* u, const uint64_t* v, int dn, bool byReciprocal,
                                                    uint64_t recip) {
    const uint64_t vTop = v[dn - 1], vNext = v[dn - 2];
    const uint64_t uTop = u[dn], uMid = u[dn - 1];
    uint64_t qhat, rhat;
    bool rhatBig = false;
    if (uTop >= vTop) {
        qhat = ~uint64_t(0);
        const u128 rh = ((u128(uTop) << 64) | uMid) - u128(qhat) * vTop;
        rhatBig = (rh >> 64) != 0;
        rhat = uint64_t(rh);
    } else {
        qhat = byReciprocal ? udivrem2by1(uTop, uMid, vTop, recip, rhat) : div128(uTop, uMid, vTop, rhat);
    }
    while (!rhatBig && u128(qhat) * vNext > ((u128(rhat) << 64) | u[dn - 2])) {
        --qhat;
        const u128 rh = u128(rhat) + vTop;
        rhatBig = (rh >> 64) != 0;
        rhat = uint64_t(rh);
    }
    if (qhat == 0) return 0;
    uint64_t mulCarry = 0, borrow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < dn; ++i) {
        const u128 p = u128(qhat) * v[i] + mulCarry;
        mulCarry = uint64_t(p >> 64);
        const uint64_t pl = uint64_t(p), ui = u[i];
        u[i] = ui - pl - borrow;
        borrow = (ui < pl || (ui - pl) < borrow) ? 1 : 0;
    }
    const uint64_t top = u[dn];
    u[dn] = top - mulCarry - borrow;
    borrow = (top < mulCarry || (top - mulCarry) < borrow) ? 1 : 0;
    if (borrow) {  // qhat was one too large: add the divisor back
        --qhat;
        uint64_t c = 0;
#pragma GCC unroll 4
        for (int i = 0; i < dn; ++i) {
            const u128 t = u128(u[i]) + v[i] + c;
            u[i] = uint64_t(t);
            c = uint64_t(t >> 64);
        }
        u[dn] += c;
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
    const uint64_t recip = reciprocal2by1(v[3]);
    for (int j = rn - 4; j >= 0; --j) divisionStep(u + j, v, 4, true, recip);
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
    // With more than one quotient limb, one hardware division for the
    // reciprocal and then multiplications for every limb.
    const bool byReciprocal = rn - dn > 0;
    const uint64_t recip = byReciprocal ? reciprocal2by1(v[dn - 1]) : 0;
    for (int j = rn - dn; j >= 0; --j) {
        const uint64_t q = divisionStep(u + j, v, dn, byReciprocal, recip);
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
