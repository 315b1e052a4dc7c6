// Products, powers, integer roots and double conversions over limb arrays.
// Roots are exact floors: the estimates are iterated until they settle, and
// powers compared against the radicand never wrap.
#include <cmath>
#include <cstring>

#include "foundation/bigint_kernels.h"

using u128 = unsigned __int128;

namespace {

constexpr int kKaratsubaBase = 16;

inline void zero(uint64_t* x, int n) {
    if (n > 0) std::memset(x, 0, sizeof(uint64_t) * size_t(n));
}
inline void copy(uint64_t* dst, const uint64_t* src, int n) {
    if (n > 0) std::memcpy(dst, src, sizeof(uint64_t) * size_t(n));
}
inline int compare(const uint64_t* a, const uint64_t* b, int n) {
    for (int i = n - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}
inline bool isZero(const uint64_t* x, int n) {
    for (int i = 0; i < n; ++i)
        if (x[i]) return false;
    return true;
}

// out (nout limbs) = a * b truncated, schoolbook.
void schoolbook(int na, const uint64_t* a, int nb, const uint64_t* b, int nout, uint64_t* out) {
    zero(out, nout);
    for (int i = 0; i < na && i < nout; ++i) {
        uint64_t carry = 0;
        int j = 0;
        for (; j < nb && i + j < nout; ++j) {
            u128 t = u128(a[i]) * b[j] + out[i + j] + carry;
            out[i + j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        for (int k = i + j; carry && k < nout; ++k) {
            u128 t = u128(out[k]) + carry;
            out[k] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
    }
}

// Shifts right by s bits (in place), n limbs.
void shiftRight(uint64_t* x, int n, int s) {
    const int q = s / 64, r = s % 64;
    for (int i = 0; i < n; ++i) {
        uint64_t v = i + q < n ? x[i + q] >> r : 0;
        if (r && i + q + 1 < n) v |= x[i + q + 1] << (64 - r);
        x[i] = v;
    }
}

void setBit(uint64_t* x, int n, int bit) {
    zero(x, n);
    if (bit / 64 < n) x[bit / 64] = uint64_t(1) << (bit % 64);
}

// p = mid^k when it fits in n limbs; returns false when it does not (then
// mid^k exceeds every n-limb number).
bool exactPow(const uint64_t* mid, int n, int k, uint64_t* p) {
    uint64_t wide[2 * n + 2];
    zero(p, n);
    p[0] = 1;
    for (int i = 0; i < k; ++i) {
        schoolbook(n, p, n, mid, 2 * n, wide);
        if (!isZero(wide + n, n)) return false;
        copy(p, wide, n);
    }
    return true;
}

// The roots that need no search: k = 1 (x), k < 1 (all ones), x of 0 or 1.
bool trivialRoot(const uint64_t* x, uint64_t* out, int n, int k, int bits) {
    if (k < 1) {
        std::memset(out, 0xff, sizeof(uint64_t) * size_t(n));
        return true;
    }
    if (k == 1 || bits <= 1) {
        copy(out, x, n);
        return true;
    }
    return false;
}

}  // namespace

void _internalBigintKaratsuba(int na, const uint64_t* a, int nb, const uint64_t* b, int nout, uint64_t* out,
                              int depth) {
    if (nout <= 0) return;
    if (na == 0 || nb == 0) {
        zero(out, nout);
        return;
    }
    const int m = na < nb ? na : nb;
    if (m <= kKaratsubaBase) {
        schoolbook(na, a, nb, b, nout, out);
        return;
    }
    const int h = (m + 1) / 2;
    const int na1 = na - h, nb1 = nb - h;
    // z0 = a0 b0, z2 = a1 b1, z1 = (a0 + a1)(b0 + b1) - z0 - z2, all exact.
    const int nz0 = 2 * h, nz2 = na1 + nb1;
    uint64_t z0[nz0], z2[nz2 > 0 ? nz2 : 1];
    _internalBigintKaratsuba(h, a, h, b, nz0, z0, depth + 1);
    _internalBigintKaratsuba(na1, a + h, nb1, b + h, nz2, z2, depth + 1);
    const int nsa = (h > na1 ? h : na1) + 1, nsb = (h > nb1 ? h : nb1) + 1;
    uint64_t sa[nsa], sb[nsb];
    _internalBigintFastAdd(h, a, na1, a + h, nsa, sa);
    _internalBigintFastAdd(h, b, nb1, b + h, nsb, sb);
    const int nz1 = nsa + nsb;
    uint64_t z1[nz1];
    _internalBigintKaratsuba(nsa, sa, nsb, sb, nz1, z1, depth + 1);
    _internalBigintFastSub(nz1, z1, nz2, z2, nz1, z1);
    _internalBigintFastSub(nz1, z1, nz0, z0, nz1, z1);
    // out = z2 B^2h + z1 B^h + z0, truncated to nout limbs.
    zero(out, nout);
    copy(out, z0, nz0 < nout ? nz0 : nout);
    if (h < nout) _internalBigintFastAdd(nout - h, out + h, nz1, z1, nout - h, out + h);
    if (2 * h < nout) _internalBigintFastAdd(nout - 2 * h, out + 2 * h, nz2, z2, nout - 2 * h, out + 2 * h);
}

void _internalBigintMultiply(int na, const uint64_t* a, int nb, const uint64_t* b, uint64_t* out) {
    // Karatsuba's halves live on the stack: past a few hundred limbs the
    // schoolbook product, which needs none.
    if (na + nb <= 8 * kStackLimbs)
        _internalBigintKaratsuba(na, a, nb, b, na + nb, out, 0);
    else
        schoolbook(na, a, nb, b, na + nb, out);
}

void _internalBigintFastMul(int n, const uint64_t* a, const uint64_t* b, uint64_t* out) {
    if (n > 32) {
        _internalBigintKaratsuba(n, a, n, b, n, out, 0);
        return;
    }
    schoolbook(n, a, n, b, n, out);
}

void _internalBigintFastPow(const uint64_t* base, uint64_t* out, int n, long e) {
    uint64_t t[n], tmp[n];
    copy(t, base, n);
    zero(out, n);
    out[0] = 1;
    while (e > 0) {  // a negative exponent gives 1, like 0
        if (e & 1) {
            _internalBigintFastMul(n, out, t, tmp);
            copy(out, tmp, n);
        }
        e >>= 1;
        if (!e) break;
        _internalBigintFastMul(n, t, t, tmp);
        copy(t, tmp, n);
    }
}

void _internalBigintFastSqrt(const uint64_t* x, uint64_t* out, int n) {
    const int c = qevm::bitLength(x, n);
    if (c == 0) {
        zero(out, n);
        return;
    }
    // Start above the root (2^ceil(c/2)), then Newton steps while they decrease.
    uint64_t q[n + 1], quot[n + 1], rem[n + 1], next[n + 1], xx[n + 1];
    setBit(q, n + 1, (c + 1) / 2);
    zero(xx, n + 1);
    copy(xx, x, n);
    for (;;) {
        copy(rem, xx, n + 1);
        zero(quot, n + 1);
        _internalBigintFastDiv(rem, q, quot, n + 1);
        _internalBigintFastAdd(n + 1, q, n + 1, quot, n + 1, next);
        shiftRight(next, n + 1, 1);
        if (compare(next, q, n + 1) >= 0) break;
        copy(q, next, n + 1);
    }
    copy(out, q, n);
}

void _internalBigintFastRoot(const uint64_t* x, uint64_t* out, int n, int k) {
    const int b = qevm::bitLength(x, n);
    if (trivialRoot(x, out, n, k, b)) return;
    // Bisection over [lo, hi] with exact powers.
    uint64_t lo[n], hi[n], mid[n], p[n], one[n];
    zero(one, n);
    one[0] = 1;
    zero(lo, n);
    setBit(hi, n, b / k + 1);  // 2^(b/k + 1) > root
    while (compare(lo, hi, n) <= 0) {
        _internalBigintFastAdd(n, lo, n, hi, n, mid);
        uint64_t carry = (mid[n - 1] < lo[n - 1]) ? 1 : 0;  // lo + hi can pass 2^(64n) only in theory
        shiftRight(mid, n, 1);
        if (carry) mid[n - 1] |= uint64_t(1) << 63;
        const bool fits = exactPow(mid, n, k, p);
        const int cmp = fits ? compare(p, x, n) : 1;
        if (cmp == 0) {
            copy(out, mid, n);
            return;
        }
        if (cmp < 0) {
            _internalBigintFastAdd(n, mid, n, one, n, lo);
        } else {
            if (isZero(mid, n)) break;
            _internalBigintFastSub(n, mid, n, one, n, hi);
        }
    }
    copy(out, hi, n);
}

void _internalBigintFastSmallRoot(const uint64_t* x, uint64_t* out, int n, int k) {
    const int b = qevm::bitLength(x, n);
    if (trivialRoot(x, out, n, k, b)) return;
    // Newton from above: r' = ((k-1) r + x / r^(k-1)) / k while it decreases.
    uint64_t r[n + 1], t[n + 1], u[n + 1], quot[n + 1], K[n + 1], xx[n + 1], next[n + 1];
    setBit(r, n + 1, b / k + 1);
    zero(K, n + 1);
    K[0] = uint64_t(k);
    zero(xx, n + 1);
    copy(xx, x, n);
    for (;;) {
        if (!exactPow(r, n + 1, k - 1, t)) break;  // r too large to matter: cannot happen from above
        copy(u, xx, n + 1);
        zero(quot, n + 1);
        _internalBigintFastDiv(u, t, quot, n + 1);
        // u = quot + r * (k - 1)
        uint64_t carry = 0;
        for (int i = 0; i < n + 1; ++i) {
            u128 v = u128(r[i]) * uint64_t(k - 1) + quot[i] + carry;
            u[i] = uint64_t(v);
            carry = uint64_t(v >> 64);
        }
        zero(next, n + 1);
        _internalBigintFastDiv(u, K, next, n + 1);
        if (compare(next, r, n + 1) >= 0) break;
        copy(r, next, n + 1);
    }
    copy(out, r, n);
}

double _internalBigintConvertToDouble(uint16_t bits, int n, const uint64_t* x) {
    if (bits == 0) return 0.0;
    if (bits > 1024) return HUGE_VAL;
    // The 52 bits below the top bit, truncated.
    uint64_t mantissa = 0;
    const int top = bits - 1;
    for (int i = 1; i <= 52; ++i) {
        const int bit = top - i;
        mantissa <<= 1;
        if (bit >= 0 && bit / 64 < n && ((x[bit / 64] >> (bit % 64)) & 1)) mantissa |= 1;
    }
    const uint64_t exponent = uint64_t(bits) + 1022;
    uint64_t raw = (exponent << 52) | (mantissa & ((uint64_t(1) << 52) - 1));
    double d;
    std::memcpy(&d, &raw, 8);
    return d;
}

void _internalBigintFastMulDouble(const uint64_t* x, double v, uint64_t* out, int n) {
    zero(out, n);
    if (v == 0 || std::isnan(v)) return;
    v = std::fabs(v);
    if (std::isinf(v)) return;
    int e;
    const double frac = std::frexp(v, &e);  // v = frac * 2^e, frac in [0.5, 1)
    const uint64_t m = uint64_t(std::ldexp(frac, 53));
    e -= 53;  // v = m * 2^e
    uint64_t prod[n + 1];
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
        u128 t = u128(x[i]) * m + carry;
        prod[i] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
    prod[n] = carry;
    if (e >= 0) {
        const int q = e / 64, r = e % 64;
        for (int i = n - 1; i >= 0; --i) {
            const int src = i - q;
            uint64_t val = src >= 0 && src <= n ? prod[src] << r : 0;
            if (r && src - 1 >= 0 && src - 1 <= n) val |= prod[src - 1] >> (64 - r);
            out[i] = val;
        }
    } else {
        shiftRight(prod, n + 1, -e > 64 * (n + 1) ? 64 * (n + 1) : -e);
        copy(out, prod, n);
    }
}
