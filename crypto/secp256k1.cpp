#include "crypto/secp256k1.h"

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

inline void fmul(F& r, const F& a, const F& b) {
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

inline void fadd(F& r, const F& a, const F& b) {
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

inline void fsub(F& r, const F& a, const F& b) {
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
inline F finv(const F& a) { return toF(qevm::secp::modInverse(Fe(fromF(a)), SECP256K1_CURVE_P)); }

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

// k * p for an affine point by 4-bit windows.
J pointMultiple(const Fe& k, const Secp256k1Group& p) {
    if (p.isInfinity) return jInfinity();
    J mult[16];
    mult[0] = jInfinity();
    mult[1] = jFromAffine(A{toF(p.x), toF(p.y)});
    for (int d = 2; d < 16; ++d) jAdd(mult[d], mult[d - 1], mult[1]);
    J acc = jInfinity();
    for (int i = 63; i >= 0; --i) {
        if (!acc.inf)
            for (int s = 0; s < 4; ++s) jDouble(acc, acc);
        const unsigned d = nibbleAt(k, i);
        if (d) jAdd(acc, acc, mult[d]);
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
    static const Secp256k1Field EXP = [] {
        UnsignedFixedWidthBigInt<4> one(1), sum;
        _internalBigintFastAdd(4, SECP256K1_CURVE_P.w, 4, one.w, 4, sum.w);
        return Secp256k1Field::modReduce256k1(sum >> 2);
    }();
    F base = toF(modReduce256k1(*this)), acc{{1, 0, 0, 0}};
    for (int bit = 0; bit < 256; ++bit) {
        if ((EXP.w[bit / 64] >> (bit % 64)) & 1) fmul(acc, acc, base);
        fsqr(base, base);
    }
    F sq;
    fsqr(sq, acc);
    if (!feq(sq, toF(modReduce256k1(*this)))) return Secp256k1Field();
    return fromF(acc);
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
    J ag = generatorMultiple(a), bp = pointMultiple(b, p), sum;
    jAdd(sum, ag, bp);
    return toAffine(sum);
}

Secp256k1Group multiplyGenerator(const Fe& k) { return toAffine(generatorMultiple(k)); }

}  // namespace qevm::secp
