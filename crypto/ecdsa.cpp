#include "crypto/ecdsa.h"

#include "crypto/keccak.h"

using Fe = UnsignedFixedWidthBigInt<4>;

LongKey<160> Secp256k1PublicKey::toAddress() const {
    unsigned char xy[64], digest[32];
    for (int i = 0; i < 32; ++i) {
        xy[i] = x.bytes()[31 - i];
        xy[32 + i] = y.bytes()[31 - i];
    }
    keccack_256(digest, 32, xy, 64);
    return LongKey<160>(digest + 12, true);
}

bool Secp256k1Signature::isValid() const {
    const Fe one(1);
    return r >= one && r < SECP256K1_CURVE_N && s >= one && s < SECP256K1_CURVE_N;
}

Secp256k1PublicKey Secp256k1Signature::recover(const Fe& z) const {
    const Secp256k1Field x = Secp256k1Field::modReduce256k1(r);
    if (x >= SECP256K1_CURVE_P) return Secp256k1PublicKey();
    // c = x^3 + 7
    Secp256k1Field c = (x * x) * x;
    Fe seven(7), sum = c + seven;
    if (sum < c || sum >= SECP256K1_CURVE_P) sum = sum - SECP256K1_CURVE_P;
    Secp256k1Field y = Secp256k1Field(sum).modsqrt();
    if (y.isZero()) return Secp256k1PublicKey();
    // R' gets the parity opposite to v; the key is r^-1 (s R - z G) with R = -R'.
    if (Fe(y.w[0] & 1) == Fe(v)) y = Secp256k1Field::modReduce256k1(SECP256K1_CURVE_P - y);
    Secp256k1Group R;
    R.x = x;
    R.y = Secp256k1Field::modReduce256k1(SECP256K1_CURVE_P - y);  // R = -R'
    R.isInfinity = false;
    const Fe rinv = qevm::secp::modInverse(r % SECP256K1_CURVE_N, SECP256K1_CURVE_N);
    if (rinv.isZero()) return Secp256k1PublicKey();
    const Fe zn = z % SECP256K1_CURVE_N;
    const Fe negZ = zn.isZero() ? zn : SECP256K1_CURVE_N - zn;
    const Fe u1 = qevm::secp::mulModN(negZ, rinv);
    const Fe u2 = qevm::secp::mulModN(s % SECP256K1_CURVE_N, rinv);
    return Secp256k1PublicKey(qevm::secp::doubleMultiply(u1, u2, R));
}

Secp256k1PublicKey Secp256k1PrivateKey::publicKey() const {
    return Secp256k1PublicKey(qevm::secp::multiplyGenerator(*this));
}
