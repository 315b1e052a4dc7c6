#include "crypto/secp256k1.h"

#include <algorithm>

#include <cstring>
#include <mutex>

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

inline bool geP(const uint64_t* a) {
    return a[3] == ~0ULL && a[2] == ~0ULL && a[1] == ~0ULL && a[0] >= kP0;
}

inline void subP(uint64_t* a) {
    // a - p = a + 2^32 + 977 - 2^256
    u128 t = u128(a[0]) + kFold;
    a[0] = uint64_t(t);
    for (int i = 1; i < 4; ++i) {
        t = u128(a[i]) + uint64_t(t >> 64);
        a[i] = uint64_t(t);
    }
}

// low = (low + top * 2^256) mod p.
inline void foldTop(uint64_t* low, uint64_t top) {
    while (top) {
        u128 t = u128(top) * kFold + low[0];
        low[0] = uint64_t(t);
        uint64_t c = uint64_t(t >> 64);
        for (int i = 1; i < 4; ++i) {
            t = u128(low[i]) + c;
            low[i] = uint64_t(t);
            c = uint64_t(t >> 64);
        }
        top = c;  // 2^256 folds to 0x1000003D1 once more
    }
    if (geP(low)) subP(low);
}

// r = (lo + hi * 2^256) mod p.
inline void reduce512(uint64_t* r, const uint64_t* lo, const uint64_t* hi) {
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

inline void fsqr(F& r, const F& a) { fmul(r, a, a); }

__attribute__((always_inline)) inline void fadd(F& r, const F& a, const F& b) {
    u128 t = 0;
    for (int i = 0; i < 4; ++i) {
        t = u128(a.v[i]) + b.v[i] + uint64_t(t >> 64);
        r.v[i] = uint64_t(t);
    }
    if (uint64_t(t >> 64))
        subP(r.v);  // the sum passed 2^256: adding 2^256 - p is the same as subtracting p
    else if (geP(r.v))
        subP(r.v);
}

__attribute__((always_inline)) inline void fsub(F& r, const F& a, const F& b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = u128(a.v[i]) - b.v[i] - borrow;
        r.v[i] = uint64_t(t);
        borrow = uint64_t(t >> 64) ? 1 : 0;
    }
    if (borrow) {
        // + p, i.e. - (2^256 - p) with the wrap dropped
        u128 t = u128(r.v[0]) - kFold;
        r.v[0] = uint64_t(t);
        uint64_t b = uint64_t(t >> 64) ? 1 : 0;
        for (int i = 1; i < 4; ++i) {
            t = u128(r.v[i]) - b;
            r.v[i] = uint64_t(t);
            b = uint64_t(t >> 64) ? 1 : 0;
        }
    }
}

inline void fdbl(F& r, const F& a) { fadd(r, a, a); }
inline void fneg(F& a) { fsub(a, F{{0, 0, 0, 0}}, a); }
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

// Doubling for y^2 = x^3 + 7.
inline void jDouble(J& r, const J& p) {
    if (p.inf || fzero(p.Y)) {
        r = jInfinity();
        return;
    }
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

// r = p + q with q affine.
inline void jAddAffine(J& r, const J& p, const A& q) {
    if (p.inf) {
        r = jFromAffine(q);
        return;
    }
    F z1z1, u2, s2, h, hh, i, j, rr, v, t;
    fsqr(z1z1, p.Z);
    fmul(u2, q.x, z1z1);
    fmul(s2, q.y, p.Z);
    fmul(s2, s2, z1z1);
    fsub(h, u2, p.X);
    fsub(rr, s2, p.Y);
    if (fzero(h)) {
        if (fzero(rr)) {
            jDouble(r, p);
        } else {
            r = jInfinity();
        }
        return;
    }
    fdbl(rr, rr);
    fsqr(hh, h);
    fdbl(i, hh);
    fdbl(i, i);
    fmul(j, h, i);
    fmul(v, p.X, i);
    F x3, y3, z3;
    fsqr(x3, rr);
    fsub(x3, x3, j);
    fsub(x3, x3, v);
    fsub(x3, x3, v);
    fsub(t, v, x3);
    fmul(y3, rr, t);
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

// Sum of the G table entries named by k's nibbles. The entry of each window
// is read by scanning all fifteen with masks, so the memory access pattern
// does not depend on k.
J generatorMultiple(const Fe& k) {
    const auto& table = generatorTable();
    J acc = jInfinity();
    for (int i = 0; i < kWindows; ++i) {
        const unsigned d = nibbleAt(k, i);
        A e;
        std::memset(&e, 0, sizeof e);
        for (unsigned c = 0; c < 15; ++c) {
            const uint64_t m = uint64_t(0) - uint64_t(c + 1 == d);
            for (int l = 0; l < 4; ++l) {
                e.x.v[l] |= table[i][c].x.v[l] & m;
                e.y.v[l] |= table[i][c].y.v[l] & m;
            }
        }
        if (d) jAddAffine(acc, acc, e);
    }
    return acc;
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

Fe addModN(const Fe& a, const Fe& b) {
    Fe s = a + b;
    if (s < a || s >= SECP256K1_CURVE_N) s = s - SECP256K1_CURVE_N;
    return s;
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
    if (!isInfinity && x == kGx && y == kGy) return toAffine(generatorMultiple(k));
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

Fe mulModN(const Fe& a, const Fe& b) {
    return qevm::mulmod(a, b, SECP256K1_CURVE_N);
}

Secp256k1Group doubleMultiply(const Fe& a, const Fe& b, const Secp256k1Group& p) {
    J ag = publicGeneratorMultiple(a), bp = pointMultiple(b, p), sum;
    jAdd(sum, ag, bp);
    return toAffine(sum);
}

Secp256k1Group multiplyGenerator(const Fe& k) { return toAffine(generatorMultiple(k)); }

}  // namespace qevm::secp
