#include "crypto/p256.h"

#include <cstdint>
#include <cstring>

#include "foundation/bigint_kernels.h"

namespace qevm::p256 {

namespace {

// Four 64-bit limbs, least significant first.
struct U256 {
    uint64_t v[4];
};

U256 fromBigEndian(const unsigned char* p) {
    U256 x;
    for (int i = 0; i < 4; ++i) {
        uint64_t limb = 0;
        for (int k = 0; k < 8; ++k) limb = limb << 8 | p[8 * (3 - i) + k];
        x.v[i] = limb;
    }
    return x;
}

bool isZero(const U256& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }

bool less(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
        if (a.v[i] != b.v[i]) return a.v[i] < b.v[i];
    return false;
}

bool equal(const U256& a, const U256& b) { return std::memcmp(a.v, b.v, sizeof a.v) == 0; }

// out = a - b, the borrow returned.
carry_t subtract(const U256& a, const U256& b, U256& out) {
    carry_t c = 0;
    for (int i = 0; i < 4; ++i) c = subb(c, a.v[i], b.v[i], &out.v[i]);
    return c;
}

// Arithmetic modulo an odd m above 2^255 (p or n), on Montgomery forms.
class Modulus {
public:
    explicit Modulus(const U256& m) : m_(m) {
        uint64_t inv = 1;  // m^-1 mod 2^64 by Newton's iteration
        for (int i = 0; i < 6; ++i) inv *= 2 - m.v[0] * inv;
        mInv_ = ~inv + 1;
        // 2^256 mod m is 2^256 - m (m > 2^255); doubling it 256 times gives 2^512 mod m.
        subtract(U256{}, m, one_);
        r2_ = one_;
        for (int i = 0; i < 256; ++i) r2_ = add(r2_, r2_);
    }
    const U256& modulus() const { return m_; }
    const U256& one() const { return one_; }

    U256 add(const U256& a, const U256& b) const {
        U256 s, d;
        carry_t c = 0;
        for (int i = 0; i < 4; ++i) c = addc(c, a.v[i], b.v[i], &s.v[i]);
        const carry_t borrow = subtract(s, m_, d);
        return c || !borrow ? d : s;
    }
    U256 sub(const U256& a, const U256& b) const {
        U256 d, s;
        if (!subtract(a, b, d)) return d;
        carry_t c = 0;
        for (int i = 0; i < 4; ++i) c = addc(c, d.v[i], m_.v[i], &s.v[i]);
        return s;
    }
    U256 mul(const U256& a, const U256& b) const {
        uint64_t t[6];
        montgomeryProduct4(t, a.v, b.v, m_.v, mInv_);
        U256 r{{t[0], t[1], t[2], t[3]}}, d;
        const carry_t borrow = subtract(r, m_, d);
        return t[4] || !borrow ? d : r;
    }
    U256 toMontgomery(const U256& a) const { return mul(a, r2_); }
    U256 fromMontgomery(const U256& a) const { return mul(a, U256{{1, 0, 0, 0}}); }
    // a^(m - 2): the inverse by Fermat (m is prime), zero for zero.
    U256 inverse(const U256& a) const {
        U256 e;
        subtract(m_, U256{{2, 0, 0, 0}}, e);
        U256 r = one_;
        for (int i = 255; i >= 0; --i) {
            r = mul(r, r);
            if ((e.v[i / 64] >> (i % 64)) & 1) r = mul(r, a);
        }
        return r;
    }

private:
    U256 m_, one_, r2_;
    uint64_t mInv_;
};

const U256 kP{{0xffffffffffffffffULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0xffffffff00000001ULL}};
const U256 kN{{0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL, 0xffffffff00000000ULL}};
const U256 kB{{0x3bce3c3e27d2604bULL, 0x651d06b0cc53b0f6ULL, 0xb3ebbd55769886bcULL, 0x5ac635d8aa3a93e7ULL}};
const U256 kGx{{0xf4a13945d898c296ULL, 0x77037d812deb33a0ULL, 0xf8bce6e563a440f2ULL, 0x6b17d1f2e12c4247ULL}};
const U256 kGy{{0xcbb6406837bf51f5ULL, 0x2bce33576b315eceULL, 0x8ee7eb4a7c0f9e16ULL, 0x4fe342e2fe1a7f9bULL}};

const Modulus& field() {
    static const Modulus f(kP);
    return f;
}
const Modulus& order() {
    static const Modulus n(kN);
    return n;
}

// A point in Jacobian coordinates (X / Z^2, Y / Z^3), field elements in
// Montgomery form; Z = 0 is the point at infinity.
struct Point {
    U256 x, y, z;
    bool infinity() const { return isZero(z); }
};

// 2P for a = -3 (dbl-2001-b).
Point twice(const Point& p) {
    const Modulus& f = field();
    if (p.infinity() || isZero(p.y)) return Point{};
    const U256 delta = f.mul(p.z, p.z), gamma = f.mul(p.y, p.y), beta = f.mul(p.x, gamma);
    const U256 t = f.mul(f.sub(p.x, delta), f.add(p.x, delta));
    const U256 alpha = f.add(f.add(t, t), t);
    const U256 beta4 = f.add(f.add(beta, beta), f.add(beta, beta));
    Point r;
    r.x = f.sub(f.mul(alpha, alpha), f.add(beta4, beta4));
    const U256 yz = f.add(p.y, p.z);
    r.z = f.sub(f.sub(f.mul(yz, yz), gamma), delta);
    const U256 gamma2 = f.mul(gamma, gamma);
    const U256 gamma8 = f.add(f.add(f.add(gamma2, gamma2), f.add(gamma2, gamma2)),
                              f.add(f.add(gamma2, gamma2), f.add(gamma2, gamma2)));
    r.y = f.sub(f.mul(alpha, f.sub(beta4, r.x)), gamma8);
    return r;
}

// P + Q (add-2007-bl), with the cases the formula does not cover.
Point sum(const Point& p, const Point& q) {
    const Modulus& f = field();
    if (p.infinity()) return q;
    if (q.infinity()) return p;
    const U256 z1z1 = f.mul(p.z, p.z), z2z2 = f.mul(q.z, q.z);
    const U256 u1 = f.mul(p.x, z2z2), u2 = f.mul(q.x, z1z1);
    const U256 s1 = f.mul(f.mul(p.y, q.z), z2z2), s2 = f.mul(f.mul(q.y, p.z), z1z1);
    if (equal(u1, u2)) return equal(s1, s2) ? twice(p) : Point{};
    const U256 h = f.sub(u2, u1), h2 = f.add(h, h), i = f.mul(h2, h2), j = f.mul(h, i);
    const U256 rr = f.add(f.sub(s2, s1), f.sub(s2, s1)), v = f.mul(u1, i);
    Point r;
    r.x = f.sub(f.sub(f.mul(rr, rr), j), f.add(v, v));
    const U256 s1j = f.mul(s1, j);
    r.y = f.sub(f.mul(rr, f.sub(v, r.x)), f.add(s1j, s1j));
    const U256 zz = f.add(p.z, q.z);
    r.z = f.mul(f.sub(f.sub(f.mul(zz, zz), z1z1), z2z2), h);
    return r;
}

// P + (x, y) for an affine point (Z = 1): madd-2007-bl.
Point sumAffine(const Point& p, const U256& x, const U256& y) {
    const Modulus& f = field();
    if (p.infinity()) return Point{x, y, f.one()};
    const U256 z1z1 = f.mul(p.z, p.z);
    const U256 u2 = f.mul(x, z1z1), s2 = f.mul(f.mul(y, p.z), z1z1);
    if (equal(u2, p.x)) return equal(s2, p.y) ? twice(p) : Point{};
    const U256 h = f.sub(u2, p.x), hh = f.mul(h, h);
    const U256 i = f.add(f.add(hh, hh), f.add(hh, hh)), j = f.mul(h, i);
    const U256 rr = f.add(f.sub(s2, p.y), f.sub(s2, p.y)), v = f.mul(p.x, i);
    Point r;
    r.x = f.sub(f.sub(f.mul(rr, rr), j), f.add(v, v));
    const U256 yj = f.mul(p.y, j);
    r.y = f.sub(f.mul(rr, f.sub(v, r.x)), f.add(yj, yj));
    const U256 zh = f.add(p.z, h);
    r.z = f.sub(f.sub(f.mul(zh, zh), z1z1), hh);
    return r;
}

Point negate(const Point& p) { return {p.x, field().sub(U256{}, p.y), p.z}; }

// Width-w NAF digits of k (odd digits below 2^(w-1) in size, at least w - 1
// zeros after each): about one addition every w + 1 bits. Returns the count.
int wnaf(U256 k, int w, int8_t* digits) {
    int n = 0;
    const uint64_t mask = (uint64_t(1) << w) - 1;
    while (!isZero(k)) {
        int8_t d = 0;
        if (k.v[0] & 1) {
            const int64_t m = int64_t(k.v[0] & mask);
            d = int8_t(m >= (int64_t(1) << (w - 1)) ? m - (int64_t(1) << w) : m);
            // k -= d (a small signed value).
            U256 small{{uint64_t(d < 0 ? -d : d), 0, 0, 0}};
            carry_t c = 0;
            if (d > 0)
                for (int i = 0; i < 4; ++i) c = subb(c, k.v[i], small.v[i], &k.v[i]);
            else
                for (int i = 0; i < 4; ++i) c = addc(c, k.v[i], small.v[i], &k.v[i]);
        }
        digits[n++] = d;
        for (int i = 0; i < 3; ++i) k.v[i] = k.v[i] >> 1 | k.v[i + 1] << 63;
        k.v[3] >>= 1;
    }
    return n;
}

// G, 3G, ..., 127G in affine form, made once: the fixed base's table.
constexpr int kBaseWindow = 8;
struct BaseTable {
    U256 x[1 << (kBaseWindow - 2)], y[1 << (kBaseWindow - 2)];
};
const BaseTable& baseTable() {
    static const BaseTable table = [] {
        const Modulus& f = field();
        BaseTable t;
        const Point g{f.toMontgomery(kGx), f.toMontgomery(kGy), f.one()};
        const Point g2 = twice(g);
        Point p = g;
        for (int i = 0; i < (1 << (kBaseWindow - 2)); ++i) {
            const U256 zi = f.inverse(p.z), zi2 = f.mul(zi, zi);
            t.x[i] = f.mul(p.x, zi2);
            t.y[i] = f.mul(p.y, f.mul(zi2, zi));
            p = sum(p, g2);
        }
        return t;
    }();
    return table;
}

}  // namespace

bool verify(const unsigned char hash[32], const unsigned char rBytes[32], const unsigned char sBytes[32],
            const unsigned char qxBytes[32], const unsigned char qyBytes[32]) {
    const Modulus& f = field();
    const Modulus& n = order();
    const U256 r = fromBigEndian(rBytes), s = fromBigEndian(sBytes);
    const U256 qx = fromBigEndian(qxBytes), qy = fromBigEndian(qyBytes);
    if (isZero(r) || isZero(s) || !less(r, kN) || !less(s, kN)) return false;
    if (!less(qx, kP) || !less(qy, kP)) return false;
    // On the curve: y^2 = x^3 - 3x + b (which (0, 0), the encoding of infinity, is not).
    const U256 x = f.toMontgomery(qx), y = f.toMontgomery(qy);
    const U256 x3 = f.mul(f.mul(x, x), x), threeX = f.add(f.add(x, x), x);
    if (!equal(f.mul(y, y), f.add(f.sub(x3, threeX), f.toMontgomery(kB)))) return false;

    // u1 = e / s, u2 = r / s (mod n); the hash is below 2^256 < 2n.
    U256 e = fromBigEndian(hash), reduced;
    if (!subtract(e, kN, reduced)) e = reduced;
    const U256 sInverse = n.inverse(n.toMontgomery(s));
    const U256 u1 = n.fromMontgomery(n.mul(n.toMontgomery(e), sInverse));
    const U256 u2 = n.fromMontgomery(n.mul(n.toMontgomery(r), sInverse));

    // u1 G + u2 Q in one pass of doublings over both NAFs: G's odd
    // multiples from the fixed table (mixed additions), Q's made here.
    int8_t d1[260], d2[260];
    const int n1 = wnaf(u1, kBaseWindow, d1), n2 = wnaf(u2, 5, d2);
    const BaseTable& base = baseTable();
    Point qs[8];
    qs[0] = Point{x, y, f.one()};
    const Point q2 = twice(qs[0]);
    for (int i = 1; i < 8; ++i) qs[i] = sum(qs[i - 1], q2);
    Point acc{};
    for (int i = (n1 > n2 ? n1 : n2) - 1; i >= 0; --i) {
        acc = twice(acc);
        if (i < n1 && d1[i]) {
            const int j = (d1[i] > 0 ? d1[i] : -d1[i]) / 2;
            acc = sumAffine(acc, base.x[j], d1[i] > 0 ? base.y[j] : f.sub(U256{}, base.y[j]));
        }
        if (i < n2 && d2[i]) {
            const int j = (d2[i] > 0 ? d2[i] : -d2[i]) / 2;
            acc = sum(acc, d2[i] > 0 ? qs[j] : negate(qs[j]));
        }
    }
    if (acc.infinity()) return false;
    // Valid when x(acc) mod n = r: X = r Z^2, or (r + n) Z^2 when r + n < p
    // (x is below p, so x mod n is x or x - n); no inversion.
    const U256 zz = f.mul(acc.z, acc.z);
    if (equal(acc.x, f.mul(f.toMontgomery(r), zz))) return true;
    U256 rn;
    carry_t c = 0;
    for (int i = 0; i < 4; ++i) c = addc(c, r.v[i], kN.v[i], &rn.v[i]);
    return !c && less(rn, kP) && equal(acc.x, f.mul(f.toMontgomery(rn), zz));
}

}  // namespace qevm::p256
