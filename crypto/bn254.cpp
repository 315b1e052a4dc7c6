#include "crypto/bn254.h"

#include <cstring>

namespace qevm::bn254 {

namespace {

using u128 = unsigned __int128;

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

void subtractP(uint64_t a[4]) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128(a[i]) - kP[i] - borrow;
        a[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
}

Fp add(const Fp& a, const Fp& b) {
    Fp r;
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 s = u128(a.v[i]) + b.v[i] + carry;
        r.v[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    if (carry || !lessThanP(r.v)) subtractP(r.v);
    return r;
}

Fp sub(const Fp& a, const Fp& b) {
    Fp r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128(a.v[i]) - b.v[i] - borrow;
        r.v[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    if (borrow) {
        uint64_t carry = 0;
        for (int i = 0; i < 4; ++i) {
            const u128 s = u128(r.v[i]) + kP[i] + carry;
            r.v[i] = uint64_t(s);
            carry = uint64_t(s >> 64);
        }
    }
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
    uint64_t t[6] = {};
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 s = u128(a.v[j]) * b.v[i] + t[j] + c;
            t[j] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        u128 s = u128(t[4]) + c;
        t[4] = uint64_t(s);
        t[5] = uint64_t(s >> 64);
        const uint64_t m = t[0] * kInv;
        s = u128(m) * kP[0] + t[0];
        c = uint64_t(s >> 64);
        for (int j = 1; j < 4; ++j) {
            s = u128(m) * kP[j] + t[j] + c;
            t[j - 1] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        s = u128(t[4]) + c;
        t[3] = uint64_t(s);
        t[4] = t[5] + uint64_t(s >> 64);
    }
    Fp r{{t[0], t[1], t[2], t[3]}};
    if (t[4] || !lessThanP(r.v)) subtractP(r.v);
    return r;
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

Fp inverse(const Fp& a) {  // a^(p-2)
    uint64_t e[4] = {kP[0] - 2, kP[1], kP[2], kP[3]};
    Fp r = constants().one;
    for (int i = 255; i >= 0; --i) {
        r = mul(r, r);
        if ((e[i / 64] >> (i % 64)) & 1) r = mul(r, a);
    }
    return r;
}

struct Jacobian {
    Fp x, y, z;  // z == 0: infinity
};

Jacobian doubled(const Jacobian& p) {
    if (isZero(p.z) || isZero(p.y)) return Jacobian{constants().one, constants().one, Fp{}};
    const Fp a = mul(p.x, p.x), b = mul(p.y, p.y), c = mul(b, b);
    Fp d = sub(sub(mul(add(p.x, b), add(p.x, b)), a), c);
    d = add(d, d);
    const Fp e = add(add(a, a), a), f = mul(e, e);
    Jacobian r;
    r.x = sub(f, add(d, d));
    Fp c8 = add(c, c);
    c8 = add(c8, c8);
    c8 = add(c8, c8);
    r.y = sub(mul(e, sub(d, r.x)), c8);
    const Fp yz = mul(p.y, p.z);
    r.z = add(yz, yz);
    return r;
}

Jacobian sum(const Jacobian& p, const Jacobian& q) {
    if (isZero(p.z)) return q;
    if (isZero(q.z)) return p;
    const Fp z1z1 = mul(p.z, p.z), z2z2 = mul(q.z, q.z);
    const Fp u1 = mul(p.x, z2z2), u2 = mul(q.x, z1z1);
    const Fp s1 = mul(mul(p.y, q.z), z2z2), s2 = mul(mul(q.y, p.z), z1z1);
    const Fp h = sub(u2, u1), r = sub(s2, s1);
    if (isZero(h)) {
        if (isZero(r)) return doubled(p);
        return Jacobian{constants().one, constants().one, Fp{}};
    }
    const Fp hh = mul(h, h), hhh = mul(hh, h), v = mul(u1, hh);
    Jacobian out;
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
        out = Jacobian{constants().one, constants().one, Fp{}};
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

}  // namespace

bool add(const unsigned char a[64], const unsigned char b[64], unsigned char out[64]) {
    Jacobian p, q;
    if (!readPoint(a, p) || !readPoint(b, q)) return false;
    writePoint(sum(p, q), out);
    return true;
}

bool multiply(const unsigned char point[64], const unsigned char scalar[32], unsigned char out[64]) {
    Jacobian p;
    if (!readPoint(point, p)) return false;
    Jacobian acc{constants().one, constants().one, Fp{}};
    for (int i = 0; i < 256; ++i) {
        acc = doubled(acc);
        if ((scalar[i / 8] >> (7 - i % 8)) & 1) acc = sum(acc, p);
    }
    writePoint(acc, out);
    return true;
}

}  // namespace qevm::bn254
