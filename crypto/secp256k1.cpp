#include "crypto/secp256k1.h"

#include <algorithm>

#include <cstring>
#include <mutex>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

using u128 = unsigned __int128;
using Fe = qevm::secp::Fe;

// Set from text at load time, p first: the generator's coordinates are
// reduced with it.
UnsignedFixedWidthBigInt<4> SECP256K1_CURVE_P("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
UnsignedFixedWidthBigInt<4> SECP256K1_CURVE_N("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");

namespace {

const Secp256k1Field kGx = Secp256k1Field::modReduce256k1(
    Fe("0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"));
const Secp256k1Field kGy = Secp256k1Field::modReduce256k1(
    Fe("0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8"));

// 2^256 mod p.
constexpr uint64_t kFold = 0x1000003D1ULL;
constexpr uint64_t kP0 = 0xFFFFFFFEFFFFFC2FULL;

// ---------------------------------------------------------------- field core
// Plain four-limb residues in [0, p), no zero-initialisation on the hot path.
struct F {
    uint64_t v[4];
};

// All ones when bit is 1, zero when it is 0.
inline uint64_t maskOf(uint64_t bit) { return uint64_t(0) - bit; }

// Word additions and subtractions with carry in and out.
using carry_t = unsigned char;
#if defined(__x86_64__)
inline carry_t addc(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    unsigned long long r;
    c = _addcarry_u64(c, a, b, &r);
    *out = r;
    return c;
}
inline carry_t subb(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    unsigned long long r;
    c = _subborrow_u64(c, a, b, &r);
    *out = r;
    return c;
}
#else
inline carry_t addc(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    const u128 t = u128(a) + b + c;
    *out = uint64_t(t);
    return carry_t(t >> 64);
}
inline carry_t subb(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    const u128 t = u128(a) - b - c;
    *out = uint64_t(t);
    return carry_t(uint64_t(t >> 64) & 1);
}
#endif

// The residue of a + c * 2^256 for c in {0, 1}, given that the value is
// below 2p: it minus p is a + (2^256 - p) - (1 - c) * 2^256, so the sum
// a + (2^256 - p) is the answer exactly when c is set or that sum carries.
// Chosen by a mask: a random carry would be mispredicted half the time, and
// signing must not branch on secrets.
__attribute__((always_inline)) inline void settle(uint64_t* a, carry_t c) {
    uint64_t t0, t1, t2, t3;
    carry_t c2 = addc(0, a[0], kFold, &t0);
    c2 = addc(c2, a[1], 0, &t1);
    c2 = addc(c2, a[2], 0, &t2);
    c2 = addc(c2, a[3], 0, &t3);
    const uint64_t m = maskOf(c | c2);
    a[0] = (t0 & m) | (a[0] & ~m);
    a[1] = (t1 & m) | (a[1] & ~m);
    a[2] = (t2 & m) | (a[2] & ~m);
    a[3] = (t3 & m) | (a[3] & ~m);
}

// low = (low + top * 2^256) mod p for top * (2^256 - p) + low < 2p.
__attribute__((always_inline)) inline void foldTop(uint64_t* low, uint64_t top) {
    const u128 t = u128(top) * kFold;
    carry_t c = addc(0, low[0], uint64_t(t), &low[0]);
    c = addc(c, low[1], uint64_t(t >> 64), &low[1]);
    c = addc(c, low[2], 0, &low[2]);
    c = addc(c, low[3], 0, &low[3]);
    settle(low, c);
}

// r = (lo + hi * 2^256) mod p.
__attribute__((always_inline)) inline void reduce512(uint64_t* r, const uint64_t* lo, const uint64_t* hi) {
    uint64_t c = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = u128(hi[i]) * kFold + lo[i] + c;
        r[i] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
    foldTop(r, c);
}

__attribute__((always_inline)) inline void fmul(F& r, const F& a, const F& b) {
    uint64_t t[8];
    {
        u128 acc;
        uint64_t c;
        // Row 0
        acc = u128(a.v[0]) * b.v[0];
        t[0] = uint64_t(acc);
        c = uint64_t(acc >> 64);
        acc = u128(a.v[0]) * b.v[1] + c;
        t[1] = uint64_t(acc);
        c = uint64_t(acc >> 64);
        acc = u128(a.v[0]) * b.v[2] + c;
        t[2] = uint64_t(acc);
        c = uint64_t(acc >> 64);
        acc = u128(a.v[0]) * b.v[3] + c;
        t[3] = uint64_t(acc);
        t[4] = uint64_t(acc >> 64);
        for (int i = 1; i < 4; ++i) {
            c = 0;
            for (int j = 0; j < 4; ++j) {
                acc = u128(a.v[i]) * b.v[j] + t[i + j] + c;
                t[i + j] = uint64_t(acc);
                c = uint64_t(acc >> 64);
            }
            t[i + 4] = c;
        }
    }
    reduce512(r.v, t, t + 4);
}

__attribute__((always_inline)) inline void fsqr(F& r, const F& a) { fmul(r, a, a); }

// Sums and differences choose by masks, not branches: a random carry or
// borrow would be mispredicted half the time, and signing must not branch
// on secrets.
__attribute__((always_inline)) inline void fadd(F& r, const F& a, const F& b) {
    carry_t c = addc(0, a.v[0], b.v[0], &r.v[0]);
    c = addc(c, a.v[1], b.v[1], &r.v[1]);
    c = addc(c, a.v[2], b.v[2], &r.v[2]);
    c = addc(c, a.v[3], b.v[3], &r.v[3]);
    settle(r.v, c);
}

__attribute__((always_inline)) inline void fsub(F& r, const F& a, const F& b) {
    carry_t c = subb(0, a.v[0], b.v[0], &r.v[0]);
    c = subb(c, a.v[1], b.v[1], &r.v[1]);
    c = subb(c, a.v[2], b.v[2], &r.v[2]);
    c = subb(c, a.v[3], b.v[3], &r.v[3]);
    // Below zero: + p, i.e. - (2^256 - p) with the wrap dropped.
    c = subb(0, r.v[0], kFold & maskOf(c), &r.v[0]);
    c = subb(c, r.v[1], 0, &r.v[1]);
    c = subb(c, r.v[2], 0, &r.v[2]);
    subb(c, r.v[3], 0, &r.v[3]);
}

__attribute__((always_inline)) inline void fdbl(F& r, const F& a) { fadd(r, a, a); }
__attribute__((always_inline)) inline void fneg(F& a) { fsub(a, F{{0, 0, 0, 0}}, a); }
inline bool fzero(const F& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
inline bool feq(const F& a, const F& b) {
    return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}
inline F toF(const Fe& x) {
    F f;
    std::memcpy(f.v, x.w, 32);
    return f;
}
inline Secp256k1Field fromF(const F& f) {
    Secp256k1Field x;
    std::memcpy(x.w, f.v, 32);
    return x;
}
// a^(2^n) by n squarings.
inline F fsqrN(F a, int n) {
    while (n--) fsqr(a, a);
    return a;
}

// The powers x^(2^k - 1) that both exponent chains below are built from
// (libsecp256k1's addition chain: (p + 1)/4 and p - 2 are runs of ones).
struct Runs {
    F x2, x3, x22, x223;
};

inline Runs onesRuns(const F& x) {
    Runs r;
    F t;
    fsqr(t, x);
    fmul(r.x2, t, x);
    fsqr(t, r.x2);
    fmul(r.x3, t, x);
    F x6, x9, x11, x44, x88, x176, x220;
    fmul(x6, fsqrN(r.x3, 3), r.x3);
    fmul(x9, fsqrN(x6, 3), r.x3);
    fmul(x11, fsqrN(x9, 2), r.x2);
    fmul(r.x22, fsqrN(x11, 11), x11);
    fmul(x44, fsqrN(r.x22, 22), r.x22);
    fmul(x88, fsqrN(x44, 44), x44);
    fmul(x176, fsqrN(x88, 88), x88);
    fmul(x220, fsqrN(x176, 44), x44);
    fmul(r.x223, fsqrN(x220, 3), r.x3);
    return r;
}

// a^(p - 2) = 1/a (0 for 0): 255 squarings and 15 multiplications.
inline F finv(const F& a) {
    const Runs r = onesRuns(a);
    F t;
    fmul(t, fsqrN(r.x223, 23), r.x22);
    fmul(t, fsqrN(t, 5), a);
    fmul(t, fsqrN(t, 3), r.x2);
    fmul(t, fsqrN(t, 2), a);
    return t;
}

// a^((p + 1)/4): a square root of a when a has one.
inline F fsqrtCandidate(const F& a) {
    const Runs r = onesRuns(a);
    F t;
    fmul(t, fsqrN(r.x223, 23), r.x22);
    fmul(t, fsqrN(t, 6), r.x2);
    return fsqrN(t, 2);
}

// ---------------------------------------------------------------- Jacobian points
struct J {
    F X, Y, Z;
    bool inf;
};
struct A {
    F x, y;
};

inline J jInfinity() {
    J r;
    std::memset(&r, 0, sizeof r);
    r.inf = true;
    return r;
}

inline J jFromAffine(const A& p) {
    J r;
    r.X = p.x;
    r.Y = p.y;
    r.Z = F{{1, 0, 0, 0}};
    r.inf = false;
    return r;
}

// Doubling for y^2 = x^3 + 7 of a finite point (its Y is never 0: the
// group has odd order). No branch.
__attribute__((always_inline)) inline void jDoubleFormula(J& r, const J& p) {
    F a, b, c, d, e, f, t;
    fsqr(a, p.X);
    fsqr(b, p.Y);
    fsqr(c, b);
    fadd(t, p.X, b);
    fsqr(t, t);
    fsub(t, t, a);
    fsub(t, t, c);
    fdbl(d, t);
    fdbl(e, a);
    fadd(e, e, a);
    fsqr(f, e);
    F z3;
    fmul(z3, p.Y, p.Z);
    fdbl(r.Z, z3);
    fsub(r.X, f, d);
    fsub(r.X, r.X, d);
    fsub(t, d, r.X);
    fmul(t, e, t);
    fdbl(c, c);
    fdbl(c, c);
    fdbl(c, c);
    fsub(r.Y, t, c);
    r.inf = false;
}

inline void jDouble(J& r, const J& p) {
    if (p.inf || fzero(p.Y)) {
        r = jInfinity();
        return;
    }
    jDoubleFormula(r, p);
}

// r = p + q for finite p and affine q, by the formula alone: when p and q
// share x (h = 0) the result is meaningless and the caller must look at h
// and rr (rr = 0 too: p = q; else p = -q). No branch.
__attribute__((always_inline)) inline void jAddAffineFormula(J& r, const J& p, const A& q, F& h, F& rr) {
    F z1z1, u2, s2, hh, i, j, v, t;
    fsqr(z1z1, p.Z);
    fmul(u2, q.x, z1z1);
    fmul(s2, q.y, p.Z);
    fmul(s2, s2, z1z1);
    fsub(h, u2, p.X);
    fsub(rr, s2, p.Y);
    F r2;
    fdbl(r2, rr);
    fsqr(hh, h);
    fdbl(i, hh);
    fdbl(i, i);
    fmul(j, h, i);
    fmul(v, p.X, i);
    F x3, y3, z3;
    fsqr(x3, r2);
    fsub(x3, x3, j);
    fsub(x3, x3, v);
    fsub(x3, x3, v);
    fsub(t, v, x3);
    fmul(y3, r2, t);
    fmul(t, p.Y, j);
    fdbl(t, t);
    fsub(y3, y3, t);
    fadd(z3, p.Z, h);
    fsqr(z3, z3);
    fsub(z3, z3, z1z1);
    fsub(z3, z3, hh);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
    r.inf = false;
}

// r = p + q with q affine.
inline void jAddAffine(J& r, const J& p, const A& q) {
    if (p.inf) {
        r = jFromAffine(q);
        return;
    }
    J sum;
    F h, rr;
    jAddAffineFormula(sum, p, q, h, rr);
    if (fzero(h)) {
        if (fzero(rr)) {
            jDouble(r, p);
        } else {
            r = jInfinity();
        }
        return;
    }
    r = sum;
}

// r = p + q, both Jacobian.
inline void jAdd(J& r, const J& p, const J& q) {
    if (p.inf) {
        r = q;
        return;
    }
    if (q.inf) {
        r = p;
        return;
    }
    F z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    fsqr(z1z1, p.Z);
    fsqr(z2z2, q.Z);
    fmul(u1, p.X, z2z2);
    fmul(u2, q.X, z1z1);
    fmul(s1, p.Y, q.Z);
    fmul(s1, s1, z2z2);
    fmul(s2, q.Y, p.Z);
    fmul(s2, s2, z1z1);
    fsub(h, u2, u1);
    fsub(rr, s2, s1);
    if (fzero(h)) {
        if (fzero(rr)) {
            jDouble(r, p);
        } else {
            r = jInfinity();
        }
        return;
    }
    fdbl(rr, rr);
    fdbl(i, h);
    fsqr(i, i);
    fmul(j, h, i);
    fmul(v, u1, i);
    F x3, y3, z3;
    fsqr(x3, rr);
    fsub(x3, x3, j);
    fsub(x3, x3, v);
    fsub(x3, x3, v);
    fsub(t, v, x3);
    fmul(y3, rr, t);
    fmul(t, s1, j);
    fdbl(t, t);
    fsub(y3, y3, t);
    fadd(z3, p.Z, q.Z);
    fsqr(z3, z3);
    fsub(z3, z3, z1z1);
    fsub(z3, z3, z2z2);
    fmul(z3, z3, h);
    r.X = x3;
    r.Y = y3;
    r.Z = z3;
    r.inf = false;
}

Secp256k1Group toAffine(const J& p) {
    Secp256k1Group g;
    if (p.inf) return g;
    F zi = finv(p.Z), zi2, x, y;
    fsqr(zi2, zi);
    fmul(x, p.X, zi2);
    fmul(zi2, zi2, zi);
    fmul(y, p.Y, zi2);
    g.x = fromF(x);
    g.y = fromF(y);
    g.isInfinity = false;
    return g;
}

// ---------------------------------------------------------------- table of G
// kTable[i][d - 1] = d * 16^i * G, affine, for every 4-bit window i.
constexpr int kWindows = 64;
A kTable[kWindows][15];
std::once_flag kTableOnce;

void buildTable() {
    static J jac[kWindows][15];
    J base = jFromAffine(A{toF(kGx), toF(kGy)});
    for (int i = 0; i < kWindows; ++i) {
        jac[i][0] = base;
        for (int d = 1; d < 15; ++d) jAdd(jac[i][d], jac[i][d - 1], base);
        jDouble(base, jac[i][14]);  // 16 * 16^i * G
        jAdd(base, jac[i][14], jac[i][0]);
    }
    // One inversion for all Z values (prefix products).
    constexpr int total = kWindows * 15;
    static F prefix[total];
    F acc{{1, 0, 0, 0}};
    for (int k = 0; k < total; ++k) {
        prefix[k] = acc;
        fmul(acc, acc, jac[k / 15][k % 15].Z);
    }
    F inv = finv(acc);
    for (int k = total - 1; k >= 0; --k) {
        const J& p = jac[k / 15][k % 15];
        F zi, zi2, zi3;
        fmul(zi, inv, prefix[k]);
        fmul(inv, inv, p.Z);
        fsqr(zi2, zi);
        fmul(zi3, zi2, zi);
        fmul(kTable[k / 15][k % 15].x, p.X, zi2);
        fmul(kTable[k / 15][k % 15].y, p.Y, zi3);
    }
}

const A (&generatorTable())[kWindows][15] {
    std::call_once(kTableOnce, buildTable);
    return kTable;
}

inline unsigned nibbleAt(const Fe& k, int i) { return unsigned(k.w[i / 16] >> (4 * (i % 16))) & 15; }

// ---------------------------------------------------------------- secret scalars
// Arithmetic modulo n and k*G for secret k (keys, nonces): no branch and no
// memory index depends on the values, only on public sizes.

constexpr uint64_t kN[4] = {0xBFD25E8CD0364141ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL,
                            0xFFFFFFFFFFFFFFFFULL};
// 2^256 - n, of 129 bits.
constexpr uint64_t kNC[3] = {0x402DA1732FC9BEBFULL, 0x4551231950B75FC4ULL, 1};

// The residue mod n of a + c * 2^256 for c in {0, 1}, given that it is
// below 2n (as settle() for p).
inline void settleN(uint64_t* a, carry_t c) {
    uint64_t t[4];
    carry_t c2 = addc(0, a[0], kNC[0], &t[0]);
    c2 = addc(c2, a[1], kNC[1], &t[1]);
    c2 = addc(c2, a[2], kNC[2], &t[2]);
    c2 = addc(c2, a[3], 0, &t[3]);
    const uint64_t m = maskOf(c | c2);
    for (int i = 0; i < 4; ++i) a[i] = (t[i] & m) | (a[i] & ~m);
}

// out = lo + hi * (2^256 - n): lo of four limbs, hi of len, out of len + 3
// (at least five).
template <int len>
__attribute__((always_inline)) inline void foldN(uint64_t* out, const uint64_t* lo, const uint64_t* hi) {
    constexpr int total = len + 3 > 5 ? len + 3 : 5;
    for (int i = 0; i < total; ++i) out[i] = i < 4 ? lo[i] : 0;
    for (int i = 0; i < len; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 3; ++j) {
            const u128 t = u128(hi[i]) * kNC[j] + out[i + j] + c;
            out[i + j] = uint64_t(t);
            c = uint64_t(t >> 64);
        }
        for (int k = i + 3; k < total; ++k) {
            const u128 t = u128(out[k]) + c;
            out[k] = uint64_t(t);
            c = uint64_t(t >> 64);
        }
    }
}

// (a * b) mod n by three folds of 2^256 = 2^256 - n (mod n): 512 bits to
// 386, to 260, to 257, then one conditional subtraction.
Fe mulModNLimbs(const uint64_t* a, const uint64_t* b) {
    uint64_t t[8] = {};
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 acc = u128(a[i]) * b[j] + t[i + j] + c;
            t[i + j] = uint64_t(acc);
            c = uint64_t(acc >> 64);
        }
        t[i + 4] = c;
    }
    uint64_t m[7], q[6], r[5];
    foldN<4>(m, t, t + 4);
    foldN<3>(q, m, m + 4);  // below 2^260: q[5] = 0
    foldN<1>(r, q, q + 4);  // below 2^256 + 2^133: r[4] is 0 or 1
    settleN(r, carry_t(r[4]));
    Fe out;
    std::memcpy(out.w, r, 32);
    return out;
}

// Montgomery multiplication modulo n: r = a * b / 2^256 mod n for a, b < n
// (word by word, CIOS), with the final subtraction chosen by a mask.
constexpr uint64_t kNInv = 0x4b0dff665588b13fULL;  // -1/n mod 2^64
constexpr uint64_t kR2N[4] = {0x896cf21467d7d140ULL, 0x741496c20e7cf878ULL, 0xe697f5e45bcd07c6ULL,
                              0x9d671cd581c69bc5ULL};  // 2^512 mod n
constexpr uint64_t kOneN[4] = {1, 0, 0, 0};

inline void montMulN(uint64_t* r, const uint64_t* a, const uint64_t* b) {
    uint64_t t[6] = {};
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 acc = u128(a[j]) * b[i] + t[j] + c;
            t[j] = uint64_t(acc);
            c = uint64_t(acc >> 64);
        }
        u128 acc = u128(t[4]) + c;
        t[4] = uint64_t(acc);
        t[5] = uint64_t(acc >> 64);
        const uint64_t m = t[0] * kNInv;
        acc = u128(m) * kN[0] + t[0];
        c = uint64_t(acc >> 64);
        for (int j = 1; j < 4; ++j) {
            acc = u128(m) * kN[j] + t[j] + c;
            t[j - 1] = uint64_t(acc);
            c = uint64_t(acc >> 64);
        }
        acc = u128(t[4]) + c;
        t[3] = uint64_t(acc);
        t[4] = t[5] + uint64_t(acc >> 64);
    }
    // t < 2n: subtract n when t[4] is set or t >= n.
    uint64_t d[4];
    carry_t borrow = 0;
    for (int j = 0; j < 4; ++j) borrow = subb(borrow, t[j], kN[j], &d[j]);
    const uint64_t keep = maskOf(uint64_t(borrow) & (t[4] ^ 1));  // t < n
    for (int j = 0; j < 4; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

// a mod n for any 256-bit a (a < 2n).
Fe reduceN(const Fe& a) {
    Fe r = a;
    settleN(r.w, 0);
    return r;
}

// All ones when a == b.
inline uint64_t equalMask(uint64_t a, uint64_t b) {
    const uint64_t z = a ^ b;
    return ((z | (uint64_t(0) - z)) >> 63) - 1;
}

inline uint64_t isZeroMask(const uint64_t* a, int len) {
    uint64_t z = 0;
    for (int i = 0; i < len; ++i) z |= a[i];
    return ((z | (uint64_t(0) - z)) >> 63) - 1;
}

// Where mask is all ones, r takes a.
template <class T>
inline void conditionalMove(T& r, const T& a, uint64_t mask) {
    static_assert(sizeof(T) % 8 == 0);
    uint64_t* dst = reinterpret_cast<uint64_t*>(&r);
    const uint64_t* src = reinterpret_cast<const uint64_t*>(&a);
    for (size_t i = 0; i < sizeof(T) / 8; ++i) dst[i] ^= (dst[i] ^ src[i]) & mask;
}

// n - a for 0 < a < n.
Fe negN(const Fe& a) {
    Fe r;
    carry_t c = 0;
    for (int i = 0; i < 4; ++i) c = subb(c, kN[i], a.w[i], &r.w[i]);
    return r;
}

// kCtTable[i][j] = (2j + 1) * 16^i * G, affine.
constexpr int kCtWindows = 64;
A kCtTable[kCtWindows][8];
std::once_flag kCtTableOnce;

void buildCtTable() {
    static J jac[kCtWindows][8];
    J base = jFromAffine(A{toF(kGx), toF(kGy)});
    for (int i = 0; i < kCtWindows; ++i) {
        J twice;
        jDouble(twice, base);
        jac[i][0] = base;
        for (int j = 1; j < 8; ++j) jAdd(jac[i][j], jac[i][j - 1], twice);
        jAdd(base, jac[i][7], base);  // 15B + B = 16B
    }
    constexpr int total = kCtWindows * 8;
    static F prefix[total];
    F acc{{1, 0, 0, 0}};
    for (int k = 0; k < total; ++k) {
        prefix[k] = acc;
        fmul(acc, acc, jac[k / 8][k % 8].Z);
    }
    F inv = finv(acc);
    for (int k = total - 1; k >= 0; --k) {
        const J& p = jac[k / 8][k % 8];
        F zi, zi2, zi3;
        fmul(zi, inv, prefix[k]);
        fmul(inv, inv, p.Z);
        fsqr(zi2, zi);
        fmul(zi3, zi2, zi);
        fmul(kCtTable[k / 8][k % 8].x, p.X, zi2);
        fmul(kCtTable[k / 8][k % 8].y, p.Y, zi3);
    }
}

// digit * 16^window * G for an odd digit in -15..15: all eight entries of
// the window are read, the wanted one kept by a mask.
inline A ctTableEntry(int window, int digit) {
    const uint64_t negative = uint64_t(digit >> 31) & 1;
    const uint64_t magnitude = (uint64_t(int64_t(digit)) ^ maskOf(negative)) + negative;
    const uint64_t index = (magnitude - 1) >> 1;
    A e;
    std::memset(&e, 0, sizeof e);
    for (uint64_t j = 0; j < 8; ++j) {
        conditionalMove(e, kCtTable[window][j], equalMask(j, index));
    }
    F negY;
    fsub(negY, F{{0, 0, 0, 0}}, e.y);
    conditionalMove(e.y, negY, maskOf(negative));
    return e;
}

// k * G for a secret k in [1, n). An odd k is written as 64 odd digits
// d_i in -15..15 (the top one positive), k = sum d_i * 16^i, so every
// window adds a table entry and none is skipped; an even k is replaced by
// the odd n - k and the result negated. Before the top window the partial
// sum's multiple of G is below 16^63 in size, smaller than any entry of the
// window being added, so neither equals the entry nor its negation. Only at
// the top window can the sum equal the entry (the sum of the digits can
// reach n - d * 16^63); that case takes the doubling, chosen by a mask.
J ctGeneratorMultiple(const Fe& k) {
    std::call_once(kCtTableOnce, buildCtTable);
    const uint64_t even = (k.w[0] & 1) ^ 1;
    Fe m = k;
    conditionalMove(m, negN(k), maskOf(even));
    // Recoding: d = (m mod 32) - 16, then m = (m - d) / 16, which is m >> 4
    // with its lowest bit set.
    int digits[kCtWindows];
    for (int i = 0; i < kCtWindows - 1; ++i) {
        digits[i] = int(m.w[0] & 31) - 16;
        for (int l = 0; l < 3; ++l) m.w[l] = (m.w[l] >> 4) | (m.w[l + 1] << 60);
        m.w[3] >>= 4;
        m.w[0] |= 1;
    }
    digits[kCtWindows - 1] = int(m.w[0]);
    J acc = jFromAffine(ctTableEntry(0, digits[0]));
    for (int i = 1; i < kCtWindows - 1; ++i) {
        const A e = ctTableEntry(i, digits[i]);
        F h, rr;
        jAddAffineFormula(acc, acc, e, h, rr);
    }
    const A top = ctTableEntry(kCtWindows - 1, digits[kCtWindows - 1]);
    J sum, twice;
    F h, rr;
    jAddAffineFormula(sum, acc, top, h, rr);
    jDoubleFormula(twice, acc);
    const uint64_t same = isZeroMask(h.v, 4) & isZeroMask(rr.v, 4);
    conditionalMove(sum.X, twice.X, same);
    conditionalMove(sum.Y, twice.Y, same);
    conditionalMove(sum.Z, twice.Z, same);
    F negY;
    fsub(negY, F{{0, 0, 0, 0}}, sum.Y);
    conditionalMove(sum.Y, negY, maskOf(even));
    return sum;
}

// The affine form of a finite point, with no branch.
void ctToAffine(const J& p, F& x, F& y) {
    F zi = finv(p.Z), zi2;
    fsqr(zi2, zi);
    fmul(x, p.X, zi2);
    fmul(zi2, zi2, zi);
    fmul(y, p.Y, zi2);
}

// The same sum for a public k (recovery, verification): each window's entry
// read directly.
J publicGeneratorMultiple(const Fe& k) {
    const auto& table = generatorTable();
    J acc = jInfinity();
    for (int i = 0; i < kWindows; ++i)
        if (const unsigned d = nibbleAt(k, i)) jAddAffine(acc, acc, table[i][d - 1]);
    return acc;
}

// ---------------------------------------------------------------- GLV and wNAF
// Variable-base multiplication for public scalars (recovery and
// verification): k = r1 + r2*lambda (mod n) with |r1|, |r2| < 2^128, and
// lambda*P = (beta*x, y), so one chain of 128 doublings serves both halves;
// each half in width-5 NAF over affine odd multiples 1P..15P.
constexpr uint64_t kLambda[4] = {0xdf02967c1b23bd72ULL, 0x122e22ea20816678ULL, 0xa5261c028812645aULL,
                                 0x5363ad4cc05c30e0ULL};
constexpr F kBeta = {{0xc1396c28719501eeULL, 0x9cf0497512f58995ULL, 0x6e64479eac3434e9ULL, 0x7ae96a2b657c0710ULL}};
constexpr uint64_t kMinusB1[4] = {0x6f547fa90abfe4c3ULL, 0xe4437ed6010e8828ULL, 0, 0};
constexpr uint64_t kMinusB2[4] = {0xd765cda83db1562cULL, 0x8a280ac50774346dULL, 0xfffffffffffffffeULL,
                                  0xffffffffffffffffULL};
constexpr uint64_t kG1[4] = {0xe893209a45dbb031ULL, 0x3daa8a1471e8ca7fULL, 0xe86c90e49284eb15ULL,
                             0x3086d221a7d46bcdULL};
constexpr uint64_t kG2[4] = {0x1571b4ae8ac47f71ULL, 0x221208ac9df506c6ULL, 0x6f547fa90abfe4c4ULL,
                             0xe4437ed6010e8828ULL};

Fe limbsOf(const uint64_t (&v)[4]) {
    Fe f;
    for (int i = 0; i < 4; ++i) f.w[i] = v[i];
    return f;
}

// round(k * g / 2^384) for a 256-bit g.
Fe mulShift384(const Fe& k, const uint64_t (&g)[4]) {
    uint64_t t[8] = {};
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 acc = u128(k.w[i]) * g[j] + t[i + j] + c;
            t[i + j] = uint64_t(acc);
            c = uint64_t(acc >> 64);
        }
        t[i + 4] = c;
    }
    Fe r;
    const u128 low = u128(t[6]) + (t[5] >> 63);
    r.w[0] = uint64_t(low);
    r.w[1] = t[7] + uint64_t(low >> 64);
    return r;
}

// (a + b) mod n for a, b < n.
Fe addModN(const Fe& a, const Fe& b) {
    Fe r;
    carry_t c = 0;
    for (int i = 0; i < 4; ++i) c = addc(c, a.w[i], b.w[i], &r.w[i]);
    settleN(r.w, c);
    return r;
}

Fe negModN(const Fe& a) { return a.isZero() ? a : SECP256K1_CURVE_N - a; }

// One half of k: its magnitude (< 2^128) and whether it stands for -magnitude.
struct Half {
    u128 magnitude;
    bool negative;
};

Half halfOf(const Fe& r) {
    const bool negative = r > (SECP256K1_CURVE_N >> 1);
    const Fe m = negative ? SECP256K1_CURVE_N - r : r;
    return Half{u128(m.w[1]) << 64 | m.w[0], negative};
}

// Width-5 NAF digits of a magnitude below 2^128, least significant first
// (odd digits in -15..15, at least four zeros between two of them).
int wnaf5(u128 k, int8_t (&digits)[130]) {
    int length = 0;
    bool carry = false;  // the bit above a 128-bit k, set when a negative digit pushes k past 2^128
    while (k != 0 || carry) {
        int8_t d = 0;
        if (k & 1) {
            d = int8_t(k & 31);
            if (d >= 16) d = int8_t(d - 32);
            if (d > 0) {
                k -= u128(d);
            } else {
                const u128 before = k;
                k += u128(-d);
                if (k < before) carry = true;
            }
        }
        digits[length++] = d;
        k >>= 1;
        if (carry) {
            k |= u128(1) << 127;
            carry = false;
        }
    }
    return length;
}

// The affine odd multiples 1P, 3P, ..., 15P of an affine point, with one inversion.
void oddMultiples(const A& p, A (&out)[8]) {
    J jac[8], twice;
    jac[0] = jFromAffine(p);
    jDouble(twice, jac[0]);
    for (int i = 1; i < 8; ++i) jAdd(jac[i], jac[i - 1], twice);
    F prefix[8], acc{{1, 0, 0, 0}};
    for (int i = 0; i < 8; ++i) {
        prefix[i] = acc;
        fmul(acc, acc, jac[i].Z);
    }
    F inv = finv(acc);
    for (int i = 7; i >= 0; --i) {
        F zi, zi2, zi3;
        fmul(zi, inv, prefix[i]);
        fmul(inv, inv, jac[i].Z);
        fsqr(zi2, zi);
        fmul(zi3, zi2, zi);
        fmul(out[i].x, jac[i].X, zi2);
        fmul(out[i].y, jac[i].Y, zi3);
    }
}

inline void addDigit(J& acc, int d, const A (&table)[8]) {
    if (d > 0) {
        jAddAffine(acc, acc, table[(d - 1) / 2]);
    } else if (d < 0) {
        A neg = table[(-d - 1) / 2];
        fneg(neg.y);
        jAddAffine(acc, acc, neg);
    }
}

// k * p for an affine point and a public scalar.
J pointMultiple(const Fe& scalar, const Secp256k1Group& p) {
    if (p.isInfinity) return jInfinity();
    const Fe k = scalar % SECP256K1_CURVE_N;
    const Fe c1 = mulShift384(k, kG1), c2 = mulShift384(k, kG2);
    const Fe r2 = addModN(qevm::secp::mulModN(c1, limbsOf(kMinusB1)), qevm::secp::mulModN(c2, limbsOf(kMinusB2)));
    const Fe r1 = addModN(k, negModN(qevm::secp::mulModN(r2, limbsOf(kLambda))));
    const Half h1 = halfOf(r1), h2 = halfOf(r2);
    if (h1.magnitude == 0 && h2.magnitude == 0) return jInfinity();
    A base{toF(p.x), toF(p.y)};
    A table1[8], table2[8];
    oddMultiples(base, table1);
    for (int i = 0; i < 8; ++i) {
        fmul(table2[i].x, table1[i].x, kBeta);  // lambda * (odd multiple)
        table2[i].y = table1[i].y;
    }
    for (int i = 0; i < 8; ++i) {
        if (h1.negative) fneg(table1[i].y);
        if (h2.negative) fneg(table2[i].y);
    }
    int8_t d1[130] = {}, d2[130] = {};
    const int n1 = wnaf5(h1.magnitude, d1), n2 = wnaf5(h2.magnitude, d2);
    J acc = jInfinity();
    for (int i = std::max(n1, n2) - 1; i >= 0; --i) {
        if (!acc.inf) jDouble(acc, acc);
        addDigit(acc, d1[i], table1);
        addDigit(acc, d2[i], table2);
    }
    return acc;
}

}  // namespace

// ---------------------------------------------------------------- public field API

void modReduce256k1FromParts(UnsignedFixedWidthBigInt<4>& low, unsigned long top) { foldTop(low.w, top); }

void modReduce256k1FromParts(UnsignedFixedWidthBigInt<4>& low, UnsignedFixedWidthBigInt<4>& high) {
    uint64_t lo[4];
    std::memcpy(lo, low.w, 32);
    reduce512(low.w, lo, high.w);
}

Secp256k1Field Secp256k1Field::modReduce256k1(UnsignedFixedWidthBigInt<4> v) {
    if (v >= SECP256K1_CURVE_P) v = v - SECP256K1_CURVE_P;
    return Secp256k1Field(v);
}

Secp256k1Field Secp256k1Field::modReduce256k1(UnsignedFixedWidthBigInt<8> v) {
    UnsignedFixedWidthBigInt<4> low, high;
    std::memcpy(low.w, v.w, 32);
    std::memcpy(high.w, v.w + 4, 32);
    modReduce256k1FromParts(low, high);
    return Secp256k1Field(low);
}

Secp256k1Field Secp256k1Field::operator*(UnsignedFixedWidthBigInt<4> const& b) const {
    // Operands need not be reduced: the full 512-bit product is folded.
    uint64_t t[8] = {};
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            u128 acc = u128(w[i]) * b.w[j] + t[i + j] + c;
            t[i + j] = uint64_t(acc);
            c = uint64_t(acc >> 64);
        }
        t[i + 4] = c;
    }
    Secp256k1Field r;
    reduce512(r.w, t, t + 4);
    return r;
}

Secp256k1Field Secp256k1Field::operator*(int k) const {
    uint64_t t[4];
    uint64_t c = 0;
    for (int i = 0; i < 4; ++i) {
        u128 acc = u128(w[i]) * uint64_t(k) + c;
        t[i] = uint64_t(acc);
        c = uint64_t(acc >> 64);
    }
    Secp256k1Field r;
    std::memcpy(r.w, t, 32);
    foldTop(r.w, c);
    return r;
}

Secp256k1Field Secp256k1Field::modsqrt() const {
    const F value = toF(modReduce256k1(*this));
    const F root = fsqrtCandidate(value);
    F sq;
    fsqr(sq, root);
    if (!feq(sq, value)) return Secp256k1Field();
    return fromF(root);
}

// ---------------------------------------------------------------- public group API

Secp256k1Group Secp256k1Group::generator() {
    Secp256k1Group g;
    g.x = kGx;
    g.y = kGy;
    g.isInfinity = false;
    return g;
}

Secp256k1Group Secp256k1Group::operator+(Secp256k1Group const& q) const {
    if (isInfinity) return q;
    if (q.isInfinity) return *this;
    F lambda;
    const F px = toF(x), py = toF(y), qx = toF(q.x), qy = toF(q.y);
    if (x == q.x) {
        if (y != q.y || y.isZero()) return Secp256k1Group();
        F num, den;
        fsqr(num, px);
        F three{{3, 0, 0, 0}}, two{{2, 0, 0, 0}};
        fmul(num, num, three);
        fmul(den, py, two);
        fmul(lambda, num, finv(den));
    } else {
        F num, den;
        fsub(num, qy, py);
        fsub(den, qx, px);
        fmul(lambda, num, finv(den));
    }
    F xr, yr, t;
    fsqr(xr, lambda);
    fsub(xr, xr, px);
    fsub(xr, xr, qx);
    fsub(t, px, xr);
    fmul(yr, lambda, t);
    fsub(yr, yr, py);
    Secp256k1Group r;
    r.x = fromF(xr);
    r.y = fromF(yr);
    r.isInfinity = false;
    return r;
}

Secp256k1Group Secp256k1Group::operator-() const {
    if (isInfinity) return *this;
    Secp256k1Group r = *this;
    r.y = Secp256k1Field::modReduce256k1(SECP256K1_CURVE_P - y);
    return r;
}

Secp256k1Group Secp256k1Group::operator-(Secp256k1Group const& q) const { return *this + (-q); }

Secp256k1Group Secp256k1Group::operator*(UnsignedFixedWidthBigInt<4> const& k) const {
    if (!isInfinity && x == kGx && y == kGy) return qevm::secp::multiplyGenerator(k);
    return toAffine(pointMultiple(k, *this));
}

// ---------------------------------------------------------------- helpers for ECDSA

namespace qevm::secp {

Fe modInverse(const Fe& value, const Fe& m) {
    Fe v = value % m;
    if (v.isZero()) return Fe();
    // Binary extended Euclid: u = x1 * v and w = x2 * v (mod m) throughout.
    Fe u = v, w = m, x1(1), x2;
    auto half = [&m](Fe& x) {
        if (x.w[0] & 1) {
            Fe s = x + m;
            const bool carry = s < x;
            x = s >> 1;
            if (carry) x.w[3] |= uint64_t(1) << 63;
        } else {
            x = x >> 1;
        }
    };
    auto subMod = [&m](const Fe& a, const Fe& b) { return a >= b ? a - b : a - b + m; };
    const Fe one(1);
    while (u != one && w != one) {
        while (!(u.w[0] & 1)) {
            u = u >> 1;
            half(x1);
        }
        while (!(w.w[0] & 1)) {
            w = w >> 1;
            half(x2);
        }
        if (u >= w) {
            u = u - w;
            x1 = subMod(x1, x2);
        } else {
            w = w - u;
            x2 = subMod(x2, x1);
        }
        if (u.isZero() || w.isZero()) return Fe();  // not coprime
    }
    return u == one ? x1 : x2;
}

Fe mulModN(const Fe& a, const Fe& b) { return mulModNLimbs(a.w, b.w); }

Fe reduceModN(const Fe& a) { return reduceN(a); }

Fe sumModN(const Fe& a, const Fe& b) { return addModN(a, b); }

Fe inverseModN(const Fe& a) {
    // a^(n - 2) in Montgomery form, by fixed 4-bit windows of the public
    // exponent.
    uint64_t powers[16][4];
    montMulN(powers[1], a.w, kR2N);
    montMulN(powers[0], kOneN, kR2N);
    for (int i = 2; i < 16; ++i) montMulN(powers[i], powers[i - 1], powers[1]);
    Fe e;
    carry_t c = 0;
    for (int i = 0; i < 4; ++i) c = subb(c, kN[i], i == 0 ? 2 : 0, &e.w[i]);
    uint64_t r[4];
    std::memcpy(r, powers[nibbleAt(e, 63)], 32);
    for (int i = 62; i >= 0; --i) {
        for (int j = 0; j < 4; ++j) montMulN(r, r, r);
        if (const unsigned d = nibbleAt(e, i)) montMulN(r, r, powers[d]);
    }
    Fe out;
    montMulN(out.w, r, kOneN);
    return out;
}

Secp256k1Group doubleMultiply(const Fe& a, const Fe& b, const Secp256k1Group& p) {
    J ag = publicGeneratorMultiple(a), bp = pointMultiple(b, p), sum;
    jAdd(sum, ag, bp);
    return toAffine(sum);
}

Secp256k1Group multiplyGenerator(const Fe& k) {
    // 0 mod n gives infinity; the multiple is then computed for 1 instead,
    // so the work does not depend on it either.
    Fe m = reduceN(k);
    const uint64_t zero = isZeroMask(m.w, 4);
    conditionalMove(m, Fe(1), zero);
    F x, y;
    ctToAffine(ctGeneratorMultiple(m), x, y);
    Secp256k1Group g;
    g.x = fromF(x);
    g.y = fromF(y);
    g.isInfinity = bool(zero & 1);
    return g;
}

Secp256k1CtPoint multiplyGeneratorSecret(const Fe& k) {
    F x, y;
    ctToAffine(ctGeneratorMultiple(k), x, y);
    Secp256k1CtPoint p;
    std::memcpy(p.x.w, x.v, 32);
    std::memcpy(p.y.w, y.v, 32);
    return p;
}

}  // namespace qevm::secp
