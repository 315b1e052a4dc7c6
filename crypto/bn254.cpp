#include "crypto/bn254.h"

#include "crypto/secp256k1.h"
#include "foundation/bigint_kernels.h"

#include <cstring>
#include <vector>

namespace qevm::bn254 {

namespace {

// The field's prime, little-endian limbs.
constexpr uint64_t kP[4] = {0x3c208c16d87cfd47ULL, 0x97816a916871ca8dULL, 0xb85045b68181585dULL,
                            0x30644e72e131a029ULL};

struct Fp {
    uint64_t v[4];  // Montgomery form, below p
};

bool lessThanP(const uint64_t a[4]) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] < kP[i]) return true;
        if (a[i] > kP[i]) return false;
    }
    return false;
}

// s - p when s >= p, else s, for s < 2p (p < 2^254, so s fits four limbs).
// Chosen by conditional moves: a branch would be mispredicted half the
// time, and a select by masks, left to the compiler, went through memory.
Fp reduceOnce(const uint64_t s[4]) {
#if defined(__x86_64__)
    uint64_t t0 = s[0], t1 = s[1], t2 = s[2], t3 = s[3];
    asm("subq %[p0], %[t0]\n\t"
        "sbbq %[p1], %[t1]\n\t"
        "sbbq %[p2], %[t2]\n\t"
        "sbbq %[p3], %[t3]\n\t"
        "cmovcq %[s0], %[t0]\n\t"
        "cmovcq %[s1], %[t1]\n\t"
        "cmovcq %[s2], %[t2]\n\t"
        "cmovcq %[s3], %[t3]"
        : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3)
        : [s0] "r"(s[0]), [s1] "r"(s[1]), [s2] "r"(s[2]), [s3] "r"(s[3]), [p0] "r"(kP[0]), [p1] "r"(kP[1]),
          [p2] "r"(kP[2]), [p3] "r"(kP[3])
        : "cc");
    return Fp{{t0, t1, t2, t3}};
#else
    uint64_t t[4];
    carry_t borrow = 0;
    for (int i = 0; i < 4; ++i) borrow = subb(borrow, s[i], kP[i], &t[i]);
    return borrow ? Fp{{s[0], s[1], s[2], s[3]}} : Fp{{t[0], t[1], t[2], t[3]}};
#endif
}

Fp add(const Fp& a, const Fp& b) {
    uint64_t s[4];
    carry_t carry = 0;
    for (int i = 0; i < 4; ++i) carry = addc(carry, a.v[i], b.v[i], &s[i]);
    return reduceOnce(s);
}

// a - b, with p added back (by a mask) when it borrows.
Fp sub(const Fp& a, const Fp& b) {
    uint64_t d[4];
    carry_t borrow = 0;
    for (int i = 0; i < 4; ++i) borrow = subb(borrow, a.v[i], b.v[i], &d[i]);
    const uint64_t back = uint64_t(0) - borrow;
    Fp r;
    carry_t carry = 0;
    for (int i = 0; i < 4; ++i) carry = addc(carry, d[i], kP[i] & back, &r.v[i]);
    return r;
}

// -p^-1 mod 2^64, by Newton's iteration.
constexpr uint64_t inverseOfP() {
    uint64_t x = 1;
    for (int i = 0; i < 6; ++i) x *= 2 - kP[0] * x;
    return ~x + 1;
}
constexpr uint64_t kInv = inverseOfP();

// Montgomery product a * b / 2^256 mod p (CIOS).
Fp mul(const Fp& a, const Fp& b) {
    uint64_t t[6];
    montgomeryProduct4(t, a.v, b.v, kP, kInv);
    return reduceOnce(t);  // below 2p < 2^256: t[4] is 0
}

bool isZero(const Fp& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
bool equal(const Fp& a, const Fp& b) { return std::memcmp(a.v, b.v, sizeof a.v) == 0; }

// 2^512 mod p, for the conversion into Montgomery form: 1 doubled 512 times.
struct Constants {
    Fp r2, one, three;
    Constants() {
        Fp x{{1, 0, 0, 0}};
        for (int i = 0; i < 512; ++i) x = add(x, x);
        r2 = x;
        one = mul(Fp{{1, 0, 0, 0}}, r2);
        three = mul(Fp{{3, 0, 0, 0}}, r2);
    }
};
const Constants& constants() {
    static const Constants c;
    return c;
}

// Big-endian bytes to the field (false when not below p), and back.
bool fromBytes(const unsigned char* in, Fp& out) {
    uint64_t raw[4];
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int b = 0; b < 8; ++b) w = (w << 8) | in[8 * (3 - i) + b];
        raw[i] = w;
    }
    if (!lessThanP(raw)) return false;
    out = mul(Fp{{raw[0], raw[1], raw[2], raw[3]}}, constants().r2);
    return true;
}

void toBytes(const Fp& a, unsigned char* out) {
    const Fp plain = mul(a, Fp{{1, 0, 0, 0}});
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b) out[8 * (3 - i) + b] = uint8_t(plain.v[i] >> (8 * (7 - b)));
}

// By the binary extended Euclid of the secp256k1 code (public data only:
// the points of these precompiles are inputs), out of Montgomery form and
// back: much faster than a^(p-2).
Fp inverse(const Fp& a) {
    const Fp plain = mul(a, Fp{{1, 0, 0, 0}});
    UnsignedFixedWidthBigInt<4> x, m;
    for (int i = 0; i < 4; ++i) x.w[i] = plain.v[i], m.w[i] = kP[i];
    const UnsignedFixedWidthBigInt<4> inv = qevm::secp::modInverse(x, m);
    return mul(Fp{{inv.w[0], inv.w[1], inv.w[2], inv.w[3]}}, constants().r2);
}

// Points in Jacobian coordinates over Fp (G1) or Fp2 (G2, on the twist): the
// same formulas (a = 0) over either field. z == 0 is the point at infinity.
template <class F>
struct JacobianOf {
    F x, y, z;
};
using Jacobian = JacobianOf<Fp>;

template <class F>
JacobianOf<F> doubled(const JacobianOf<F>& p) {
    if (isZero(p.z) || isZero(p.y)) return {};
    const F a = mul(p.x, p.x), b = mul(p.y, p.y), c = mul(b, b);
    F d = sub(sub(mul(add(p.x, b), add(p.x, b)), a), c);
    d = add(d, d);
    const F e = add(add(a, a), a), f = mul(e, e);
    JacobianOf<F> r;
    r.x = sub(f, add(d, d));
    F c8 = add(c, c);
    c8 = add(c8, c8);
    c8 = add(c8, c8);
    r.y = sub(mul(e, sub(d, r.x)), c8);
    const F yz = mul(p.y, p.z);
    r.z = add(yz, yz);
    return r;
}

template <class F>
JacobianOf<F> sum(const JacobianOf<F>& p, const JacobianOf<F>& q) {
    if (isZero(p.z)) return q;
    if (isZero(q.z)) return p;
    const F z1z1 = mul(p.z, p.z), z2z2 = mul(q.z, q.z);
    const F u1 = mul(p.x, z2z2), u2 = mul(q.x, z1z1);
    const F s1 = mul(mul(p.y, q.z), z2z2), s2 = mul(mul(q.y, p.z), z1z1);
    const F h = sub(u2, u1), r = sub(s2, s1);
    if (isZero(h)) {
        if (isZero(r)) return doubled(p);
        return {};
    }
    const F hh = mul(h, h), hhh = mul(hh, h), v = mul(u1, hh);
    JacobianOf<F> out;
    out.x = sub(sub(mul(r, r), hhh), add(v, v));
    out.y = sub(mul(r, sub(v, out.x)), mul(s1, hhh));
    out.z = mul(mul(p.z, q.z), h);
    return out;
}

// A point from its 64 bytes: on the curve, or (0, 0) for infinity.
bool readPoint(const unsigned char* in, Jacobian& out) {
    Fp x, y;
    if (!fromBytes(in, x) || !fromBytes(in + 32, y)) return false;
    if (isZero(x) && isZero(y)) {
        out = Jacobian{};
        return true;
    }
    const Fp rhs = add(mul(mul(x, x), x), constants().three);
    if (!equal(mul(y, y), rhs)) return false;
    out = Jacobian{x, y, constants().one};
    return true;
}

void writePoint(const Jacobian& p, unsigned char* out) {
    if (isZero(p.z)) {
        std::memset(out, 0, 64);
        return;
    }
    const Fp zi = inverse(p.z), zi2 = mul(zi, zi);
    toBytes(mul(p.x, zi2), out);
    toBytes(mul(mul(p.y, zi2), zi), out + 32);
}

// ---------------------------------------------------------------- the pairing
// Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - xi) with xi = 9 + u,
// Fp12 = Fp6[w]/(w^2 - v). G2 points live on the twist y^2 = x^3 + 3/xi
// over Fp2 and are untwisted by (x, y) -> (x w^2, y w^3).

Fp neg(const Fp& a) { return sub(Fp{}, a); }

struct Fp2 {
    Fp a, b;  // a + b u
};
Fp2 add(const Fp2& x, const Fp2& y) { return {add(x.a, y.a), add(x.b, y.b)}; }
Fp2 sub(const Fp2& x, const Fp2& y) { return {sub(x.a, y.a), sub(x.b, y.b)}; }
Fp2 neg(const Fp2& x) { return {neg(x.a), neg(x.b)}; }
Fp2 mul(const Fp2& x, const Fp2& y) {
    const Fp aa = mul(x.a, y.a), bb = mul(x.b, y.b);
    const Fp cross = sub(sub(mul(add(x.a, x.b), add(y.a, y.b)), aa), bb);
    return {sub(aa, bb), cross};
}
Fp2 scale2(const Fp2& x, const Fp& k) { return {mul(x.a, k), mul(x.b, k)}; }
Fp2 conj2(const Fp2& x) { return {x.a, neg(x.b)}; }
bool isZero(const Fp2& x) { return isZero(x.a) && isZero(x.b); }
bool equal(const Fp2& x, const Fp2& y) { return equal(x.a, y.a) && equal(x.b, y.b); }
Fp2 inverse(const Fp2& x) {
    const Fp d = inverse(add(mul(x.a, x.a), mul(x.b, x.b)));
    return {mul(x.a, d), neg(mul(x.b, d))};
}
Fp2 mulXi(const Fp2& x) {  // (a + b u)(9 + u)
    Fp a9 = x.a, b9 = x.b;
    for (int i = 0; i < 3; ++i) a9 = add(a9, a9), b9 = add(b9, b9);  // 8a, 8b
    a9 = add(a9, x.a);
    b9 = add(b9, x.b);
    return {sub(a9, x.b), add(x.a, b9)};
}

struct Fp6 {
    Fp2 c0, c1, c2;
};
Fp6 add6(const Fp6& x, const Fp6& y) { return {add(x.c0, y.c0), add(x.c1, y.c1), add(x.c2, y.c2)}; }
Fp6 sub6(const Fp6& x, const Fp6& y) { return {sub(x.c0, y.c0), sub(x.c1, y.c1), sub(x.c2, y.c2)}; }
Fp6 neg6(const Fp6& x) { return {neg(x.c0), neg(x.c1), neg(x.c2)}; }
Fp6 mul6(const Fp6& x, const Fp6& y) {
    const Fp2 t0 = mul(x.c0, y.c0), t1 = mul(x.c1, y.c1), t2 = mul(x.c2, y.c2);
    const Fp2 c0 = add(t0, mulXi(sub(sub(mul(add(x.c1, x.c2), add(y.c1, y.c2)), t1), t2)));
    const Fp2 c1 = add(sub(sub(mul(add(x.c0, x.c1), add(y.c0, y.c1)), t0), t1), mulXi(t2));
    const Fp2 c2 = add(sub(sub(mul(add(x.c0, x.c2), add(y.c0, y.c2)), t0), t2), t1);
    return {c0, c1, c2};
}
Fp6 mulV(const Fp6& x) { return {mulXi(x.c2), x.c0, x.c1}; }
Fp6 inverse6(const Fp6& x) {
    const Fp2 t0 = sub(mul(x.c0, x.c0), mulXi(mul(x.c1, x.c2)));
    const Fp2 t1 = sub(mulXi(mul(x.c2, x.c2)), mul(x.c0, x.c1));
    const Fp2 t2 = sub(mul(x.c1, x.c1), mul(x.c0, x.c2));
    const Fp2 d = inverse(add(mul(x.c0, t0), mulXi(add(mul(x.c2, t1), mul(x.c1, t2)))));
    return {mul(t0, d), mul(t1, d), mul(t2, d)};
}

struct Fp12 {
    Fp6 c0, c1;
};
Fp12 mul12(const Fp12& x, const Fp12& y) {
    const Fp6 t0 = mul6(x.c0, y.c0), t1 = mul6(x.c1, y.c1);
    const Fp6 cross = sub6(sub6(mul6(add6(x.c0, x.c1), add6(y.c0, y.c1)), t0), t1);
    return {add6(t0, mulV(t1)), cross};
}
// (a + b w)^2 = (a^2 + v b^2) + 2ab w, with two Fp6 products.
Fp12 sqr12(const Fp12& x) {
    const Fp6 ab = mul6(x.c0, x.c1);
    const Fp6 c0 = sub6(sub6(mul6(add6(x.c0, x.c1), add6(x.c0, mulV(x.c1))), ab), mulV(ab));
    return {c0, add6(ab, ab)};
}
Fp12 conj12(const Fp12& x) { return {x.c0, neg6(x.c1)}; }
Fp12 inverse12(const Fp12& x) {
    const Fp6 d = inverse6(sub6(mul6(x.c0, x.c0), mulV(mul6(x.c1, x.c1))));
    return {mul6(x.c0, d), neg6(mul6(x.c1, d))};
}
Fp12 one12() {
    Fp12 r{};
    r.c0.c0.a = constants().one;
    return r;
}
bool isOne12(const Fp12& x) {
    const Fp12 one = one12();
    return std::memcmp(&x, &one, sizeof x) == 0;
}

// Big-endian hex exponents, read once.
struct Exponent {
    std::vector<uint8_t> bits;  // most significant first
    explicit Exponent(const char* hex) {
        for (const char* c = hex; *c; ++c) {
            const int v = *c <= '9' ? *c - '0' : *c - 'a' + 10;
            for (int b = 3; b >= 0; --b) bits.push_back(uint8_t((v >> b) & 1));
        }
    }
};

template <class T, class Mul>
T power(const T& x, const Exponent& e, const T& one, Mul mulf) {
    T r = one;
    for (uint8_t bit : e.bits) {
        r = mulf(r, r);
        if (bit) r = mulf(r, x);
    }
    return r;
}

// The curve's parameter u: p and r are polynomials in it, the Miller loop
// runs over 6u + 2.
constexpr uint64_t kU = 0x44e992b44a6909f1ULL;

struct PairingConstants {
    Fp2 one2, twistB, frob2x, frob2y, frob2w;
    // gamma[k] = xi^(k(p-1)/6): w^k to the p is w^k gamma[k]; gamma[2] and
    // gamma[3] also take a twist point's x^p and y^p to psi's.
    Fp2 gamma[6];
    PairingConstants() {
        const Fp one = constants().one;
        one2 = {one, Fp{}};
        const Fp2 xi = mulXi(one2);
        twistB = mul(Fp2{constants().three, Fp{}}, inverse(xi));
        auto pw = [&](const char* hex) {
            return power(xi, Exponent(hex), one2, [](const Fp2& a, const Fp2& b) { return mul(a, b); });
        };
        frob2x = pw("30c96e8276995341dde2529566d9b5ee5592c705cbd1cacb7a4a8c966ece68456cd8a31d35b6b9818c55d8979dcee4"
                    "98cab57b9adf8eb00691c1d8b62747890");  // xi^((p^2-1)/3)
        frob2y = pw("492e25c3b1e5fce2ccd37be01a4690e5805c2a88b1bab031376fd2e1a6359c682344f4abd09216425280c4e36cb656e5"
                    "301039684f560809daa2c5113aeb4d8");  // xi^((p^2-1)/2)
        frob2w = pw("1864b7413b4ca9a0eef1294ab36cdaf72ac96382e5e8e565bd25464b37673422b66c518e9adb5cc0c62aec4bcee772"
                    "4c655abdcd6fc7580348e0ec5b13a3c48");  // xi^((p^2-1)/6)
        gamma[0] = one2;
        gamma[1] = pw("0810b7bdd032f006f40d60f3c0403964ee9591c2e6bda1c234b017592414d4e1");  // xi^((p-1)/6)
        for (int i = 2; i < 6; ++i) gamma[i] = mul(gamma[i - 1], gamma[1]);
    }
};
const PairingConstants& pairingConstants() {
    static const PairingConstants c;
    return c;
}

struct G2 {
    Fp2 x, y;
    bool infinity = false;
};

// T becomes T + Q (2T when Q is T; Q may be T itself), and the line
// through them (the tangent when equal), untwisted and evaluated at the G1
// point (px, py), is returned: py - lambda px w + (lambda x_T - y_T) w^3,
// with one slope (one inversion) for both. A vertical line lies in Fp6,
// which the final exponentiation sends to one: it is reported, not
// returned.
Fp12 addWithLine(G2& t, const G2& q, const Fp& px, const Fp& py, bool& vertical) {
    vertical = false;
    if (t.infinity || q.infinity) {
        if (t.infinity) t = q;
        vertical = true;
        return one12();
    }
    Fp2 lambda;
    if (equal(t.x, q.x)) {
        if (!equal(t.y, q.y) || isZero(t.y)) {
            t = G2{{}, {}, true};
            vertical = true;
            return one12();
        }
        const Fp2 xx = mul(t.x, t.x);
        lambda = mul(add(add(xx, xx), xx), inverse(add(t.y, t.y)));
    } else {
        lambda = mul(sub(q.y, t.y), inverse(sub(q.x, t.x)));
    }
    Fp12 l{};
    l.c0.c0.a = py;
    l.c1.c0 = neg(scale2(lambda, px));
    l.c1.c1 = sub(mul(lambda, t.x), t.y);
    const Fp2 x3 = sub(sub(mul(lambda, lambda), t.x), q.x);
    t.y = sub(mul(lambda, sub(t.x, x3)), t.y);
    t.x = x3;
    return l;
}

// The Miller loop of the optimal ate pairing, over the bits of 6u + 2.
Fp12 millerLoop(const G2& q, const Fp& px, const Fp& py) {
    static const Exponent loop("19d797039be763ba8");
    const PairingConstants& k = pairingConstants();
    Fp12 f = one12();
    G2 t = q;
    bool vertical;
    size_t first = 0;
    while (!loop.bits[first]) ++first;
    for (size_t i = first + 1; i < loop.bits.size(); ++i) {
        f = sqr12(f);
        const Fp12 l = addWithLine(t, t, px, py, vertical);
        if (!vertical) f = mul12(f, l);
        if (loop.bits[i]) {
            const Fp12 m = addWithLine(t, q, px, py, vertical);
            if (!vertical) f = mul12(f, m);
        }
    }
    const G2 q1{mul(conj2(q.x), k.gamma[2]), mul(conj2(q.y), k.gamma[3])};
    const G2 q2neg{mul(q.x, k.frob2x), neg(mul(q.y, k.frob2y))};
    Fp12 l = addWithLine(t, q1, px, py, vertical);
    if (!vertical) f = mul12(f, l);
    l = addWithLine(t, q2neg, px, py, vertical);
    if (!vertical) f = mul12(f, l);
    return f;
}

// f^(p^2): Fp2 is fixed, v picks up xi^((p^2-1)/3) and w xi^((p^2-1)/6).
Fp12 frobenius2(const Fp12& f) {
    const PairingConstants& k = pairingConstants();
    const Fp2 v1 = k.frob2x, v2 = mul(k.frob2x, k.frob2x), w = k.frob2w;
    Fp12 r;
    r.c0 = {f.c0.c0, mul(f.c0.c1, v1), mul(f.c0.c2, v2)};
    r.c1 = {mul(f.c1.c0, w), mul(mul(f.c1.c1, v1), w), mul(mul(f.c1.c2, v2), w)};
    return r;
}

// f^p: the coefficient of w^k is conjugated and takes gamma[k].
Fp12 frobenius1(const Fp12& f) {
    const Fp2* g = pairingConstants().gamma;
    Fp12 r;
    r.c0 = {conj2(f.c0.c0), mul(conj2(f.c0.c1), g[2]), mul(conj2(f.c0.c2), g[4])};
    r.c1 = {mul(conj2(f.c1.c0), g[1]), mul(conj2(f.c1.c1), g[3]), mul(conj2(f.c1.c2), g[5])};
    return r;
}

// f^u for the curve's parameter u (63 bits).
Fp12 powerU(const Fp12& f) {
    Fp12 r = f;
    for (int i = 61; i >= 0; --i) {
        r = sqr12(r);
        if ((kU >> i) & 1) r = mul12(r, f);
    }
    return r;
}

// f^((p^12 - 1)/r). The easy part, f^((p^6 - 1)(p^2 + 1)), leaves an
// element whose inverse is its conjugate; the hard part, (p^4 - p^2 + 1)/r,
// is written in base p with coefficients that are polynomials in u
// (1, 6u^2 + 1, -36u^3 - 18u^2 - 12u + 1, -36u^3 - 30u^2 - 18u - 2) and
// raised by the addition chain of Scott et al. (Pairing 2009): three
// powers by u and Frobenius maps instead of a 762-bit exponent.
Fp12 finalExponentiation(const Fp12& f) {
    const Fp12 easy = mul12(conj12(f), inverse12(f));  // f^(p^6 - 1)
    const Fp12 t = mul12(frobenius2(easy), easy);      // then ^(p^2 + 1)
    const Fp12 fp = frobenius1(t), fp2 = frobenius2(t), fp3 = frobenius1(fp2);
    const Fp12 fu = powerU(t), fu2 = powerU(fu), fu3 = powerU(fu2);
    const Fp12 y0 = mul12(mul12(fp, fp2), fp3);
    const Fp12 y1 = conj12(t);
    const Fp12 y2 = frobenius2(fu2);
    const Fp12 y3 = conj12(frobenius1(fu));
    const Fp12 y4 = conj12(mul12(fu, frobenius1(fu2)));
    const Fp12 y5 = conj12(fu2);
    const Fp12 y6 = conj12(mul12(fu3, frobenius1(fu3)));
    Fp12 t0 = mul12(mul12(sqr12(y6), y4), y5);
    Fp12 t1 = mul12(mul12(y3, y5), t0);
    t0 = mul12(t0, y2);
    t1 = sqr12(mul12(sqr12(t1), t0));
    t0 = mul12(t1, y1);
    t1 = mul12(t1, y0);
    return mul12(sqr12(t0), t1);
}

// psi, the twist's endomorphism untwist-Frobenius-twist, on Jacobian
// coordinates (the Frobenius of Z included).
JacobianOf<Fp2> psi(const JacobianOf<Fp2>& a) {
    const PairingConstants& k = pairingConstants();
    return {mul(conj2(a.x), k.gamma[2]), mul(conj2(a.y), k.gamma[3]), conj2(a.z)};
}

bool samePoint(const JacobianOf<Fp2>& a, const JacobianOf<Fp2>& b) {
    const bool aInf = isZero(a.z), bInf = isZero(b.z);
    if (aInf || bInf) return aInf && bInf;
    const Fp2 az2 = mul(a.z, a.z), bz2 = mul(b.z, b.z);
    return equal(mul(a.x, bz2), mul(b.x, az2)) && equal(mul(mul(a.y, bz2), b.z), mul(mul(b.y, az2), a.z));
}

// Whether Q, on the twist, is in the subgroup of order r: by Dai, Lin, Zhao
// and Zhou (eprint 2022/348), exactly when [u+1]Q + psi([u]Q) +
// psi^2([u]Q) = psi^3([2u]Q), which holds for BN254's u (not 4 mod 13, not
// 92 mod 97). A 63-bit multiple instead of r Q's 254 bits.
bool inSubgroup(const G2& q) {
    const JacobianOf<Fp2> p{q.x, q.y, pairingConstants().one2};
    JacobianOf<Fp2> up = p;
    for (int i = 61; i >= 0; --i) {
        up = doubled(up);
        if ((kU >> i) & 1) up = sum(up, p);
    }
    const JacobianOf<Fp2> psiUp = psi(up);
    const JacobianOf<Fp2> left = sum(sum(sum(up, p), psiUp), psi(psiUp));
    return samePoint(left, psi(psi(psi(doubled(up)))));
}

bool readG2(const unsigned char* in, G2& out) {
    Fp xb, xa, yb, ya;
    if (!fromBytes(in, xb) || !fromBytes(in + 32, xa) || !fromBytes(in + 64, yb) || !fromBytes(in + 96, ya))
        return false;
    out = G2{{xa, xb}, {ya, yb}, false};
    if (isZero(out.x) && isZero(out.y)) {
        out.infinity = true;
        return true;
    }
    const PairingConstants& k = pairingConstants();
    const Fp2 rhs = add(mul(mul(out.x, out.x), out.x), k.twistB);
    if (!equal(mul(out.y, out.y), rhs)) return false;
    return inSubgroup(out);
}

// ---------------------------------------------------------------- multiples
// Width-5 NAF digits of the 256-bit k (little-endian): odd digits in
// [-15, 15], at least four zeros after each, so about one addition in six
// bit positions. Returns the count.
int wnaf5(const uint64_t kIn[4], int8_t* digits) {
    uint64_t k[5] = {kIn[0], kIn[1], kIn[2], kIn[3], 0};
    int n = 0;
    while ((k[0] | k[1] | k[2] | k[3] | k[4]) != 0) {
        int d = 0;
        if (k[0] & 1) {
            d = int(k[0] & 31);
            if (d >= 16) d -= 32;
            // k - d: a subtraction for d > 0, an addition for d < 0.
            carry_t c = 0;
            if (d > 0) {
                c = subb(c, k[0], uint64_t(d), &k[0]);
                for (int i = 1; i < 5; ++i) c = subb(c, k[i], 0, &k[i]);
            } else {
                c = addc(c, k[0], uint64_t(-d), &k[0]);
                for (int i = 1; i < 5; ++i) c = addc(c, k[i], 0, &k[i]);
            }
        }
        digits[n++] = int8_t(d);
        for (int i = 0; i < 4; ++i) k[i] = k[i] >> 1 | k[i + 1] << 63;
        k[4] >>= 1;
    }
    return n;
}

// P, 3P, ..., 15P in affine coordinates (one inversion for all).
struct OddMultiples {
    Fp x[8], y[8];
};

OddMultiples oddMultiples(const Jacobian& p) {
    Jacobian jac[8];
    jac[0] = p;
    const Jacobian twice = doubled(p);
    for (int i = 1; i < 8; ++i) jac[i] = sum(jac[i - 1], twice);
    // Prefix products of the Z values, one inversion, then back down.
    Fp prefix[8];
    Fp acc = constants().one;
    for (int i = 0; i < 8; ++i) {
        prefix[i] = acc;
        acc = mul(acc, jac[i].z);
    }
    Fp inv = inverse(acc);
    OddMultiples out;
    for (int i = 7; i >= 0; --i) {
        const Fp zi = mul(inv, prefix[i]);
        inv = mul(inv, jac[i].z);
        const Fp zi2 = mul(zi, zi);
        out.x[i] = mul(jac[i].x, zi2);
        out.y[i] = mul(mul(jac[i].y, zi2), zi);
    }
    return out;
}

// p + (x, y) for an affine (x, y): the sum above with Z2 = 1.
Jacobian sumAffine(const Jacobian& p, const Fp& x, const Fp& y) {
    if (isZero(p.z)) return Jacobian{x, y, constants().one};
    const Fp z1z1 = mul(p.z, p.z);
    const Fp u2 = mul(x, z1z1), s2 = mul(mul(y, p.z), z1z1);
    const Fp h = sub(u2, p.x), r = sub(s2, p.y);
    if (isZero(h)) {
        if (isZero(r)) return doubled(p);
        return {};
    }
    const Fp hh = mul(h, h), hhh = mul(hh, h), v = mul(p.x, hh);
    Jacobian out;
    out.x = sub(sub(mul(r, r), hhh), add(v, v));
    out.y = sub(mul(r, sub(v, out.x)), mul(p.y, hhh));
    out.z = mul(p.z, h);
    return out;
}

}  // namespace

bool pairingCheck(const unsigned char* input, size_t pairs, bool& valid) {
    valid = false;
    Fp12 f = one12();
    for (size_t i = 0; i < pairs; ++i) {
        const unsigned char* pair = input + 192 * i;
        Jacobian p;
        G2 q;
        if (!readPoint(pair, p) || !readG2(pair + 64, q)) return false;
        if (isZero(p.z) || q.infinity) continue;  // a pairing with infinity is one
        f = mul12(f, millerLoop(q, p.x, p.y));
    }
    valid = true;
    return isOne12(finalExponentiation(f));
}

bool add(const unsigned char a[64], const unsigned char b[64], unsigned char out[64]) {
    Jacobian p, q;
    if (!readPoint(a, p) || !readPoint(b, q)) return false;
    writePoint(sum(p, q), out);
    return true;
}

bool multiply(const unsigned char point[64], const unsigned char scalar[32], unsigned char out[64]) {
    Jacobian p;
    if (!readPoint(point, p)) return false;
    uint64_t k[4];
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int b = 0; b < 8; ++b) w = (w << 8) | scalar[8 * (3 - i) + b];
        k[i] = w;
    }
    int8_t digits[257];
    const int n = isZero(p.z) ? 0 : wnaf5(k, digits);
    OddMultiples table;
    if (n) table = oddMultiples(p);
    Jacobian acc{};
    for (int i = n - 1; i >= 0; --i) {
        acc = doubled(acc);
        if (const int d = digits[i]; d > 0) {
            acc = sumAffine(acc, table.x[(d - 1) / 2], table.y[(d - 1) / 2]);
        } else if (d < 0) {
            acc = sumAffine(acc, table.x[(-d - 1) / 2], neg(table.y[(-d - 1) / 2]));
        }
    }
    writePoint(acc, out);
    return true;
}

}  // namespace qevm::bn254
