#pragma once
// secp256k1 field residues and curve points. The public operations work on
// affine points. Inside, a secret multiple of G (a key, a nonce) is built in
// constant time from a precomputed table read with masks; multiplications
// with public scalars (recovery) run variable-time on 5x52-bit limbs.
#include "foundation/long_key.h"

extern UnsignedFixedWidthBigInt<4> SECP256K1_CURVE_P;  // field prime
extern UnsignedFixedWidthBigInt<4> SECP256K1_CURVE_N;  // group order

// Sets low to (low + high * 2^256) mod p; high is unchanged.
void modReduce256k1FromParts(UnsignedFixedWidthBigInt<4>& low, UnsignedFixedWidthBigInt<4>& high);
// Sets low to (low + top * 2^256) mod p.
void modReduce256k1FromParts(UnsignedFixedWidthBigInt<4>& low, unsigned long top);

struct Secp256k1Field : UnsignedFixedWidthBigInt<4> {
    Secp256k1Field() = default;
    Secp256k1Field(const UnsignedFixedWidthBigInt<4>& v) : UnsignedFixedWidthBigInt<4>(v) {}

    // v - p when v >= p, else v.
    static Secp256k1Field modReduce256k1(UnsignedFixedWidthBigInt<4> v);
    static Secp256k1Field modReduce256k1(UnsignedFixedWidthBigInt<8> v);
    Secp256k1Field operator*(UnsignedFixedWidthBigInt<4> const& b) const;
    Secp256k1Field operator*(int k) const;
    // A square root modulo p, or 0 when there is none.
    Secp256k1Field modsqrt() const;
};

struct Secp256k1Group {
    Secp256k1Field x;
    Secp256k1Field y;
    bool isInfinity = true;

    static Secp256k1Group generator();
    Secp256k1Group operator+(Secp256k1Group const& q) const;
    Secp256k1Group operator-() const;
    Secp256k1Group operator-(Secp256k1Group const& q) const;
    // k * this for any 256-bit k.
    Secp256k1Group operator*(UnsignedFixedWidthBigInt<4> const& k) const;
    bool operator==(Secp256k1Group const& o) const {
        return isInfinity == o.isInfinity && (isInfinity || (x == o.x && y == o.y));
    }
};

namespace qevm::secp {

using Fe = UnsignedFixedWidthBigInt<4>;

// Inverse of v modulo an odd prime m (0 for v = 0 mod m). Its time depends
// on v: for public values only.
Fe modInverse(const Fe& v, const Fe& m);

// Arithmetic modulo the group order n whose time and memory accesses do not
// depend on the values (safe for keys and nonces).
// (a * b) mod n, for any 256-bit a and b.
Fe mulModN(const Fe& a, const Fe& b);
// a mod n, for any 256-bit a.
Fe reduceModN(const Fe& a);
// (a + b) mod n, for a, b < n.
Fe sumModN(const Fe& a, const Fe& b);
// 1/a mod n, for 0 < a < n.
Fe inverseModN(const Fe& a);

// a*G + b*P, affine; infinity when the sum is.
Secp256k1Group doubleMultiply(const Fe& a, const Fe& b, const Secp256k1Group& p);
// k*G for any 256-bit k (infinity for 0 mod n), with no branch or memory
// index that depends on k.
Secp256k1Group multiplyGenerator(const Fe& k);

// The affine coordinates of k*G for a secret k in [1, n), with no branch
// or memory index that depends on k.
struct Secp256k1CtPoint {
    Fe x, y;
};
Secp256k1CtPoint multiplyGeneratorSecret(const Fe& k);

}  // namespace qevm::secp
