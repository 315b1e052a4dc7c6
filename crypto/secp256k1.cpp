#include "crypto/secp256k1.h"

#include "crypto/field_5x52.h"
#include "foundation/bigint_kernels.h"

#include <algorithm>

#include <cstring>
#include <mutex>
#include <vector>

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

using qevm::addc;
using qevm::carry_t;
using qevm::subb;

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
inline bool fzero(const F& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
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

// The powers x^(2^k - 1) that the inversion chain below is built from
// (libsecp256k1's addition chain: p - 2 is mostly a run of ones).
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

// The sum of p and a point with the same x (h = 0): 2p when they are equal
// (rr = 0 too), else infinity. False when h is not 0.
inline bool sharedX(J& r, const J& p, const F& h, const F& rr) {
    if (!fzero(h)) return false;
    if (fzero(rr)) {
        jDouble(r, p);
    } else {
        r = jInfinity();
    }
    return true;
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
    if (sharedX(r, p, h, rr)) return;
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

bool inverseVar(const uint64_t* x, const uint64_t* mLimbs, uint64_t* out);

// The affine form of a point with public coordinates.
Secp256k1Group toAffine(const J& p) {
    Secp256k1Group g;
    if (p.inf) return g;
    F zi, zi2, x, y;
    inverseVar(p.Z.v, SECP256K1_CURVE_P.w, zi.v);
    fsqr(zi2, zi);
    fmul(x, p.X, zi2);
    fmul(zi2, zi2, zi);
    fmul(y, p.Y, zi2);
    g.x = fromF(x);
    g.y = fromF(y);
    g.isInfinity = false;
    return g;
}

// The affine forms of count finite Jacobian points, with one inversion
// (prefix products of the Z values).
void batchToAffine(const J* jac, A* out, int count) {
    std::vector<F> prefix(static_cast<size_t>(count));
    F acc{{1, 0, 0, 0}};
    for (int k = 0; k < count; ++k) {
        prefix[size_t(k)] = acc;
        fmul(acc, acc, jac[k].Z);
    }
    F inv = finv(acc);
    for (int k = count - 1; k >= 0; --k) {
        F zi, zi2, zi3;
        fmul(zi, inv, prefix[size_t(k)]);
        fmul(inv, inv, jac[k].Z);
        fsqr(zi2, zi);
        fmul(zi3, zi2, zi);
        fmul(out[k].x, jac[k].X, zi2);
        fmul(out[k].y, jac[k].Y, zi3);
    }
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

// (a * b) mod n by three folds with 2^256 = 2^256 - n (mod n), which take
// the product from 512 bits to 386, to 260, to 257, then one conditional
// subtraction.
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
    uint64_t t[6];
    montgomeryProduct4(t, a, b, kN, kNInv);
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
    std::vector<J> jac(kCtWindows * 8);
    J base = jFromAffine(A{toF(kGx), toF(kGy)});
    for (int i = 0; i < kCtWindows; ++i) {
        J twice;
        jDouble(twice, base);
        J* row = &jac[size_t(8 * i)];
        row[0] = base;
        for (int j = 1; j < 8; ++j) jAdd(row[j], row[j - 1], twice);
        jAdd(base, row[7], base);  // 15B + B = 16B
    }
    batchToAffine(jac.data(), &kCtTable[0][0], kCtWindows * 8);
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

// Width-w NAF digits of a magnitude below 2^128, least significant first:
// odd digits below 2^(w-1) in size, at least w - 1 zeros between two.
// digits must start zeroed.
int wnaf(u128 k, int w, int16_t (&digits)[131]) {
    const int full = 1 << w, half = 1 << (w - 1);
    int length = 0;
    while (k != 0) {
        const uint64_t low = uint64_t(k);
        const int zeros = low ? __builtin_ctzll(low) : 64 + __builtin_ctzll(uint64_t(k >> 64));
        length += zeros;  // a run of zero digits
        k >>= zeros;
        int d = int(k & unsigned(full - 1));
        if (d >= half) d -= full;
        digits[length++] = int16_t(d);
        // k - d is even; a negative d can carry it to 2^128, one bit above
        // what k holds, so the halving puts that bit back.
        const u128 next = k - u128(int64_t(d));
        const bool past = d < 0 && next < k;
        k = next >> 1;
        if (past) k |= u128(1) << 127;
    }
    return length;
}

// ---------------------------------------------------------------- u1*G + u2*P
// For public scalars (recovery, verification), in 5x52 limbs, by Strauss's
// method: one chain of doublings, into which four width-w NAF digit streams
// add their points. u2 is split by the endomorphism (u2 = r1 + r2*lambda,
// lambda*P = (beta*x, y)); u1 into its 128-bit halves, over precomputed
// tables of G and 2^128*G. The odd multiples of P are made without an
// inversion: they are computed on an isomorphic curve where they share one
// Z, so their X and Y act as affine coordinates there; the chain runs on
// that curve and its Z is scaled back at the end (the "effective affine"
// method). Coordinates stay below these magnitudes between steps.
namespace s52 = qevm::secp52;
using s52::Fe52;

constexpr uint64_t kMaxX = 7, kMaxY = 4;  // Z stays at 2 or below

struct J52 {
    Fe52 X, Y, Z;
    bool inf;
};
struct A52 {
    Fe52 x, y;  // magnitude 1
};

constexpr Fe52 kOne52 = {{1, 0, 0, 0, 0}};

inline Fe52 fe52Of(const F& f) { return s52::fromLimbs(f.v); }

// Doubling with L = 3X^2/2, which gives the point scaled by 1/2 (X/4,
// Y/8, Z/2) and saves a product: X3 = L^2 - 2XS, Y3 = -(L(X3 - XS) + S^2),
// Z3 = YZ, S = Y^2. XS itself comes from squares, which cost less than a
// product here: -2XS = X^2 + S^2 - (X + S)^2, X^2 and S^2 being needed
// anyway.
__attribute__((always_inline)) inline void dbl52(J52& r, const J52& a) {
    Fe52 S, XX, SS, U, L, T, X3, Y3, Z3;
    s52::mul(Z3, a.Y, a.Z);
    s52::sqr(S, a.Y);
    s52::sqr(XX, a.X);
    L = XX;
    s52::mulInt(L, 3);
    s52::half(L);  // 2
    s52::sqr(SS, S);
    U = a.X;
    s52::add(U, S);  // kMaxX + 1
    s52::sqr(U, U);
    T = XX;
    s52::add(T, SS);
    s52::add(T, s52::negate(U, 1));  // -2XS: 4
    s52::sqr(X3, L);
    s52::add(X3, T);  // 5
    s52::half(T);     // -XS: 3
    s52::add(T, X3);  // 8
    s52::mul(Y3, T, L);
    s52::add(Y3, SS);
    r = J52{X3, s52::negate(Y3, 2), Z3, false};  // X 5, Y 3, Z 1
}

// r = a + b for a finite, b given by (bx, by) scaled so that the affine
// point added is (bx * s^2, by * s^3), where az = a.Z * s. h and rr are
// left for the caller: h = 0 means the points share x (the formula's result
// is then meaningless).
__attribute__((always_inline)) inline void madd52Formula(J52& r, const J52& a, const Fe52& bx, const Fe52& by, const Fe52& az, Fe52& h,
                          Fe52& rr) {
    Fe52 z1z1, u2, s2;
    s52::sqr(z1z1, az);
    s52::mul(u2, bx, z1z1);
    s52::mul(s2, by, az);
    s52::mul(s2, s2, z1z1);
    h = u2;
    s52::add(h, s52::negate(a.X, kMaxX));  // 9
    rr = s2;
    s52::add(rr, s52::negate(a.Y, kMaxY));  // 6
    Fe52 r2 = rr, hh, j, v, X3, Y3, Z3;
    s52::mulInt(r2, 2);  // 12
    s52::sqr(hh, h);
    s52::mulInt(hh, 4);  // i = 4h^2: 4
    s52::mul(j, h, hh);
    s52::mul(v, a.X, hh);
    s52::sqr(X3, r2);
    s52::add(X3, s52::negate(j, 1));
    Fe52 v2 = s52::negate(v, 1);
    s52::mulInt(v2, 2);
    s52::add(X3, v2);  // r2^2 - j - 2v: 7
    Fe52 t = v;
    s52::add(t, s52::negate(X3, 7));  // 9
    s52::mul(Y3, r2, t);
    Fe52 yj;
    s52::mul(yj, a.Y, j);
    s52::mulInt(yj, 2);
    s52::add(Y3, s52::negate(yj, 2));  // 4
    s52::mul(Z3, a.Z, h);
    s52::mulInt(Z3, 2);  // 2
    r = J52{X3, Y3, Z3, false};
}

// Co-Z addition: with d = (dx, dy) and b on one Z, r = d + b, and d is
// moved onto r's Z, which is that Z times the returned ratio. 4M + 2S, where
// a mixed addition takes 8M + 3S; d and b must differ in x.
__attribute__((always_inline)) inline Fe52 zaddu52(A52& r, Fe52& dx, Fe52& dy, const A52& b) {
    Fe52 ratio = dx;
    s52::add(ratio, s52::negate(b.x, kMaxX));  // 13
    Fe52 e = dy;
    s52::add(e, s52::negate(b.y, kMaxY));  // 8
    Fe52 c, w1, w2, ee, t, a1, u;
    s52::sqr(c, ratio);
    s52::mul(w1, dx, c);
    s52::mul(w2, b.x, c);
    s52::sqr(ee, e);
    t = w1;
    s52::add(t, s52::negate(w2, 1));  // 3
    s52::mul(a1, dy, t);
    r.x = ee;
    s52::add(r.x, s52::negate(w1, 1));
    s52::add(r.x, s52::negate(w2, 1));  // 5
    u = w1;
    s52::add(u, s52::negate(r.x, 5));  // 7
    s52::mul(r.y, e, u);
    s52::add(r.y, s52::negate(a1, 1));  // 3
    dx = w1;
    dy = a1;
    return ratio;
}

// acc += b, b as in madd52Formula with scale s (s2 = s^2, s3 = s^3).
inline void madd52(J52& acc, const Fe52& bx, const Fe52& by, const Fe52* s, const Fe52& s2, const Fe52& s3) {
    if (acc.inf) {
        acc.X = bx;
        acc.Y = by;
        if (s) {
            s52::mul(acc.X, bx, s2);
            s52::mul(acc.Y, by, s3);
        }
        acc.Z = kOne52;
        acc.inf = false;
        return;
    }
    Fe52 az = acc.Z, h, rr;
    if (s) s52::mul(az, acc.Z, *s);
    J52 sum;
    madd52Formula(sum, acc, bx, by, az, h, rr);
    if (s52::isZero(h)) {
        if (s52::isZero(rr)) {
            dbl52(acc, acc);
        } else {
            acc.inf = true;
        }
        return;
    }
    acc = sum;
}

// a^((p + 1)/4), a square root of a when a has one: (p + 1)/4 is a run of
// ones, built from the powers x^(2^k - 1) as onesRuns does.
Fe52 sqrtCandidate52(const Fe52& a) {
    auto sqrN = [](Fe52 x, int n) {
        while (n--) s52::sqr(x, x);
        return x;
    };
    Fe52 x2, x3, x6, x9, x11, x22, x44, x88, x176, x220, x223, t;
    s52::sqr(t, a);
    s52::mul(x2, t, a);
    s52::sqr(t, x2);
    s52::mul(x3, t, a);
    s52::mul(x6, sqrN(x3, 3), x3);
    s52::mul(x9, sqrN(x6, 3), x3);
    s52::mul(x11, sqrN(x9, 2), x2);
    s52::mul(x22, sqrN(x11, 11), x11);
    s52::mul(x44, sqrN(x22, 22), x22);
    s52::mul(x88, sqrN(x44, 44), x44);
    s52::mul(x176, sqrN(x88, 88), x88);
    s52::mul(x220, sqrN(x176, 44), x44);
    s52::mul(x223, sqrN(x220, 3), x3);
    s52::mul(t, sqrN(x223, 23), x22);
    s52::mul(t, sqrN(t, 6), x2);
    return sqrN(t, 2);
}

// Odd multiples 1, 3, ..., 2^(w-1) - 1 of G and of 2^128 * G, affine. Width
// 15 takes one addition in 16 digit positions against one in 13 at width
// 12; the price is 1.3 MB, filled on first use (about 5 ms).
constexpr int kGWindow = 15;
constexpr int kGEntries = 1 << (kGWindow - 2);
A52 kGOdd[2][kGEntries];
std::once_flag kGOddOnce;

// One table row, the odd multiples of b: each is the one before plus 2b by
// a mixed addition, which leaves the Z of consecutive entries in a known
// ratio; one inversion of the last Z then brings the whole row to affine.
void fillOddMultiples(A52* row, const A& b) {
    J twiceJ;
    jDouble(twiceJ, jFromAffine(b));
    const Secp256k1Group twice = toAffine(twiceJ);
    const Fe52 tx = fe52Of(toF(twice.x)), ty = fe52Of(toF(twice.y));
    std::vector<Fe52> ratio(static_cast<size_t>(kGEntries));  // Z of entry i over Z of entry i - 1
    J52 cur{fe52Of(b.x), fe52Of(b.y), kOne52, false};
    row[0] = A52{cur.X, cur.Y};
    for (int i = 1; i < kGEntries; ++i) {
        const J52 prev = cur;
        Fe52 h, rr;
        madd52Formula(cur, prev, tx, ty, prev.Z, h, rr);
        ratio[size_t(i)] = h;
        s52::mulInt(ratio[size_t(i)], 2);
        row[i] = A52{cur.X, cur.Y};
    }
    F z, zInv;
    s52::toLimbs(cur.Z, z.v);
    inverseVar(z.v, SECP256K1_CURVE_P.w, zInv.v);
    Fe52 zi = fe52Of(zInv);  // 1/Z of entry i, from the last down
    for (int i = kGEntries - 1; i >= 0; --i) {
        Fe52 zi2, zi3;
        s52::sqr(zi2, zi);
        s52::mul(zi3, zi2, zi);
        s52::mul(row[i].x, row[i].x, zi2);
        s52::mul(row[i].y, row[i].y, zi3);
        s52::normalize(row[i].x);
        s52::normalize(row[i].y);
        if (i > 0) s52::mul(zi, zi, ratio[size_t(i)]);
    }
}

void buildGOdd() {
    const A g{toF(kGx), toF(kGy)};
    fillOddMultiples(kGOdd[0], g);
    J high = jFromAffine(g);
    for (int i = 0; i < 128; ++i) jDouble(high, high);
    const Secp256k1Group h = toAffine(high);
    fillOddMultiples(kGOdd[1], A{toF(h.x), toF(h.y)});
}

// Adds digit d's entry of an odd-multiple table (negated for d < 0).
inline void addDigit52(J52& acc, int d, const A52* table, const Fe52* s, const Fe52& s2, const Fe52& s3) {
    if (d > 0) {
        const A52& e = table[(d - 1) / 2];
        madd52(acc, e.x, e.y, s, s2, s3);
    } else if (d < 0) {
        const A52& e = table[(-d - 1) / 2];
        madd52(acc, e.x, s52::negate(e.y, 1), s, s2, s3);
    }
}

// u1*G + u2*P for u1, u2 < n; affine, infinity when the sum is.
Secp256k1Group strauss(const Fe& u1, const Fe& u2, const Secp256k1Group& p) {
    std::call_once(kGOddOnce, buildGOdd);
    const bool withP = !p.isInfinity && !u2.isZero();
    // P's part: the odd multiples of P on the isomorphic curve, and the
    // factor K that takes that curve's Z back to the real one.
    A52 table1[8], table2[8];
    Fe52 K = kOne52;
    int16_t d1[131] = {}, d2[131] = {};
    int n1 = 0, n2 = 0;
    if (withP) {
        const Fe c1 = mulShift384(u2, kG1), c2 = mulShift384(u2, kG2);
        const Fe r2 = addModN(qevm::secp::mulModN(c1, limbsOf(kMinusB1)), qevm::secp::mulModN(c2, limbsOf(kMinusB2)));
        const Fe r1 = addModN(u2, negModN(qevm::secp::mulModN(r2, limbsOf(kLambda))));
        const Half h1 = halfOf(r1), h2 = halfOf(r2);
        n1 = wnaf(h1.magnitude, 5, d1);
        n2 = wnaf(h2.magnitude, 5, d2);
        const Fe52 px = fe52Of(toF(p.x)), py = fe52Of(toF(p.y));
        J52 twice;
        dbl52(twice, J52{px, py, kOne52, false});
        // On the curve scaled by C = (2P).Z, 2P is affine: (X, Y), and so
        // is P at (x C^2, y C^3). The odd multiples follow by co-Z
        // additions of 2P, each leaving 2P on the new sum's Z.
        const Fe52 C = twice.Z;
        Fe52 C2, C3;
        s52::sqr(C2, C);
        s52::mul(C3, C2, C);
        A52 odd[8];     // X and Y of each on its own Z
        Fe52 ratio[8];  // odd[i]'s Z over odd[i - 1]'s
        s52::mul(odd[0].x, px, C2);
        s52::mul(odd[0].y, py, C3);
        Fe52 dx = twice.X, dy = twice.Y;
        for (int i = 1; i < 8; ++i) ratio[i] = zaddu52(odd[i], dx, dy, odd[i - 1]);
        // Bring every entry to the last one's Z; f ends as that Z.
        table1[7] = odd[7];
        Fe52 f = ratio[7];
        for (int i = 6; i >= 0; --i) {
            Fe52 f2, f3;
            s52::sqr(f2, f);
            s52::mul(f3, f2, f);
            s52::mul(table1[i].x, odd[i].x, f2);
            s52::mul(table1[i].y, odd[i].y, f3);
            if (i > 0) s52::mul(f, f, ratio[i]);
        }
        s52::mul(K, C, f);
        const Fe52 beta = fe52Of(kBeta);
        for (int i = 0; i < 8; ++i) {
            s52::normalize(table1[i].x);
            s52::normalize(table1[i].y);
            s52::mul(table2[i].x, table1[i].x, beta);
            s52::normalize(table2[i].x);
            table2[i].y = table1[i].y;
            if (h1.negative) table1[i].y = s52::negate(table1[i].y, 1), s52::normalize(table1[i].y);
            if (h2.negative) table2[i].y = s52::negate(table2[i].y, 1), s52::normalize(table2[i].y);
        }
    }
    // G's part: the real affine tables, added with scale K.
    Fe52 K2, K3;
    s52::sqr(K2, K);
    s52::mul(K3, K2, K);
    int16_t g1[131] = {}, g2[131] = {};
    const int m1 = wnaf(u128(u1.w[1]) << 64 | u1.w[0], kGWindow, g1);
    const int m2 = wnaf(u128(u1.w[3]) << 64 | u1.w[2], kGWindow, g2);
    J52 acc;
    acc.inf = true;
    for (int i = std::max(std::max(n1, n2), std::max(m1, m2)) - 1; i >= 0; --i) {
        if (!acc.inf) dbl52(acc, acc);
        addDigit52(acc, d1[i], table1, nullptr, K2, K3);
        addDigit52(acc, d2[i], table2, nullptr, K2, K3);
        addDigit52(acc, g1[i], kGOdd[0], &K, K2, K3);
        addDigit52(acc, g2[i], kGOdd[1], &K, K2, K3);
    }
    if (acc.inf) return Secp256k1Group();
    s52::mul(acc.Z, acc.Z, K);
    J real;
    s52::toLimbs(acc.X, real.X.v);
    s52::toLimbs(acc.Y, real.Y.v);
    s52::toLimbs(acc.Z, real.Z.v);
    real.inf = false;
    return toAffine(real);
}

// ---------------------------------------------------------------- inversion
// 1/x mod an odd m by Bernstein and Yang's divsteps (the variable-time form,
// for public values): f = m and g = x shrink together, 62 divsteps at a
// time summed up in a 2x2 matrix that is then applied to the full-size
// numbers, and to d and e (d * x = f, e * x = g mod m). When g reaches 0, f
// is +-1 (the gcd) and d, with f's sign, is the inverse. Numbers are five
// signed 62-bit limbs: the lower four in [0, 2^62), the top one signed.
using i128 = __int128;
constexpr uint64_t kM62 = (uint64_t(1) << 62) - 1;

struct Signed62 {
    int64_t v[5];
};

Signed62 toSigned62(const uint64_t* a) {
    return Signed62{{int64_t(a[0] & kM62), int64_t((a[0] >> 62 | a[1] << 2) & kM62),
                     int64_t((a[1] >> 60 | a[2] << 4) & kM62), int64_t((a[2] >> 58 | a[3] << 6) & kM62),
                     int64_t(a[3] >> 56)}};
}

// f * 2^62 = u * f0 + v * g0 and g * 2^62 = q * f0 + r * g0 after 62 steps.
struct Matrix {
    int64_t u, v, q, r;
};

// 62 divsteps on the low words of f and g, in batches: the zeros at the
// bottom of g are shifted out at once, and where g is odd, a multiple w of
// f that clears as many low bits of g as the step count allows is added.
// eta is -delta. Returns the new eta.
int64_t divsteps62(int64_t eta, uint64_t f, uint64_t g, Matrix& t) {
    uint64_t u = 1, v = 0, q = 0, r = 1;  // with the 2^(62 - i) scaling kept in u, v
    int i = 62;
    for (;;) {
        const int zeros = __builtin_ctzll(g | (~uint64_t(0) << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        uint64_t w;
        if (eta < 0) {
            // Swap f and g with a negation (delta > 0 and g odd).
            eta = -eta;
            uint64_t tmp = f;
            f = g;
            g = uint64_t(0) - tmp;
            tmp = u;
            u = q;
            q = uint64_t(0) - tmp;
            tmp = v;
            v = r;
            r = uint64_t(0) - tmp;
            const int limit = int(eta) + 1 > i ? i : int(eta) + 1;
            const uint64_t mask = (~uint64_t(0) >> (64 - limit)) & 63;
            w = (f * g * (f * f - 2)) & mask;  // -g/f mod 2^6: f(2 - f^2) inverts f mod 64
        } else {
            const int limit = int(eta) + 1 > i ? i : int(eta) + 1;
            const uint64_t mask = (~uint64_t(0) >> (64 - limit)) & 15;
            w = f + (((f + 1) & 4) << 1);  // 1/f mod 16
            w = (uint64_t(0) - w * g) & mask;
        }
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t = Matrix{int64_t(u), int64_t(v), int64_t(q), int64_t(r)};
    return eta;
}

// (a, b) = (t (a, b) + (ka, kb) m) / 2^62, where the sums are multiples of
// 2^62.
void combine(Signed62& a, Signed62& b, const Matrix& t, const Signed62& m, int64_t ka, int64_t kb) {
    i128 ca = i128(t.u) * a.v[0] + i128(t.v) * b.v[0] + i128(m.v[0]) * ka;
    i128 cb = i128(t.q) * a.v[0] + i128(t.r) * b.v[0] + i128(m.v[0]) * kb;
    ca >>= 62;
    cb >>= 62;
    for (int i = 1; i < 5; ++i) {
        ca += i128(t.u) * a.v[i] + i128(t.v) * b.v[i] + i128(m.v[i]) * ka;
        cb += i128(t.q) * a.v[i] + i128(t.r) * b.v[i] + i128(m.v[i]) * kb;
        a.v[i - 1] = int64_t(uint64_t(ca) & kM62);
        b.v[i - 1] = int64_t(uint64_t(cb) & kM62);
        ca >>= 62;
        cb >>= 62;
    }
    a.v[4] = int64_t(ca);
    b.v[4] = int64_t(cb);
}

// (d, e) = t (d, e) / 2^62 mod m, kept in (-2m, m): the multiples of m that
// make the sums divisible by 2^62 are found with mInv = 1/m mod 2^62, after
// m is added for each negative input.
void applyToDe(Signed62& d, Signed62& e, const Matrix& t, const Signed62& m, uint64_t mInv) {
    const int64_t sd = d.v[4] >> 63, se = e.v[4] >> 63;
    int64_t md = (t.u & sd) + (t.v & se);
    int64_t me = (t.q & sd) + (t.r & se);
    const uint64_t lowD = uint64_t(t.u) * uint64_t(d.v[0]) + uint64_t(t.v) * uint64_t(e.v[0]);
    const uint64_t lowE = uint64_t(t.q) * uint64_t(d.v[0]) + uint64_t(t.r) * uint64_t(e.v[0]);
    md -= int64_t((mInv * lowD + uint64_t(md)) & kM62);
    me -= int64_t((mInv * lowE + uint64_t(me)) & kM62);
    combine(d, e, t, m, md, me);
}

void carry62(Signed62& a) {
    for (int i = 0; i < 4; ++i) {
        a.v[i + 1] += a.v[i] >> 62;
        a.v[i] &= int64_t(kM62);
    }
}

// out = 1/x mod m for 0 < x < m < 2^256, m odd; false when they share a
// factor.
bool inverseVar(const uint64_t* x, const uint64_t* mLimbs, uint64_t* out) {
    const Signed62 m = toSigned62(mLimbs);
    uint64_t mInv = mLimbs[0];  // Newton: each step doubles the correct low bits (3 to start)
    for (int k = 0; k < 5; ++k) mInv *= 2 - mLimbs[0] * mInv;
    mInv &= kM62;
    Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}}, f = m, g = toSigned62(x);
    int64_t eta = -1;
    for (;;) {
        Matrix t;
        eta = divsteps62(eta, uint64_t(f.v[0]), uint64_t(g.v[0]), t);
        applyToDe(d, e, t, m, mInv);
        combine(f, g, t, m, 0, 0);
        if ((g.v[0] | g.v[1] | g.v[2] | g.v[3] | g.v[4]) == 0) break;
    }
    // f = +-1 when x and m are coprime.
    const bool negative = f.v[4] < 0;
    const bool one = negative ? (f.v[0] == int64_t(kM62) && f.v[1] == int64_t(kM62) && f.v[2] == int64_t(kM62) &&
                                 f.v[3] == int64_t(kM62) && f.v[4] == -1)
                              : (f.v[0] == 1 && (f.v[1] | f.v[2] | f.v[3] | f.v[4]) == 0);
    if (!one) return false;
    // d is in (-2m, m): to [0, m) with f's sign applied.
    if (d.v[4] < 0)
        for (int i = 0; i < 5; ++i) d.v[i] += m.v[i];
    if (negative)
        for (int i = 0; i < 5; ++i) d.v[i] = -d.v[i];
    carry62(d);
    if (d.v[4] < 0) {
        for (int i = 0; i < 5; ++i) d.v[i] += m.v[i];
        carry62(d);
    }
    out[0] = uint64_t(d.v[0]) | uint64_t(d.v[1]) << 62;
    out[1] = uint64_t(d.v[1]) >> 2 | uint64_t(d.v[2]) << 60;
    out[2] = uint64_t(d.v[2]) >> 4 | uint64_t(d.v[3]) << 58;
    out[3] = uint64_t(d.v[3]) >> 6 | uint64_t(d.v[4]) << 56;
    return true;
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
    // On 5x52 limbs, whose squares are cheaper (recovery's one exponentiation).
    const Fe52 value = s52::fromLimbs(modReduce256k1(*this).w);
    const Fe52 root = sqrtCandidate52(value);
    Fe52 sq;
    s52::sqr(sq, root);
    Secp256k1Field out;
    uint64_t a[4], b[4];
    s52::toLimbs(sq, a);
    s52::toLimbs(value, b);
    if (std::memcmp(a, b, 32) != 0) return out;
    s52::toLimbs(root, out.w);
    return out;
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
    return qevm::secp::doubleMultiply(Fe(), k, *this);
}

// ---------------------------------------------------------------- helpers for ECDSA

namespace qevm::secp {

Fe modInverse(const Fe& value, const Fe& m) {
    const Fe v = value < m ? value : value % m;  // no division for a reduced value
    if (v.isZero()) return Fe();
    Fe out;
    if (!inverseVar(v.w, m.w, out.w)) return Fe();  // not coprime
    return out;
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
    return strauss(reduceN(a), reduceN(b), p);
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
