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

// ---------------------------------------------------------------- signing

#include <cstring>
#include <initializer_list>
#include <utility>

#include "crypto/secure_random.h"
#include "crypto/sha256.h"

namespace {

// Big-endian bytes of a word.
void wordToBytes(const Fe& w, unsigned char out[32]) {
    for (int i = 0; i < 32; ++i) out[i] = w.bytes()[31 - i];
}
Fe wordFromBytes(const unsigned char in[32]) {
    Fe w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = in[31 - i];
    return w;
}

}  // namespace

Fe Secp256k1PrivateKey::deterministicNonce(const LongKey<256>& hash, const unsigned char* extra) const {
    const Fe& n = SECP256K1_CURVE_N;
    unsigned char x[32], h1[32], V[32], K[32];
    wordToBytes(*this % n, x);
    wordToBytes(wordFromBytes(hash.bytes()) % n, h1);  // bits2octets
    std::memset(V, 0x01, 32);
    std::memset(K, 0x00, 32);
    // K = HMAC_K(V || sep || x || h1 [|| extra]); V = HMAC_K(V), for sep 0 then 1.
    auto hmac = [&K](std::initializer_list<std::pair<const unsigned char*, size_t>> parts, unsigned char* out) {
        const unsigned char* p[5];
        size_t l[5];
        int count = 0;
        for (auto& part : parts) {
            p[count] = part.first;
            l[count++] = part.second;
        }
        unsigned char result[32];
        qevm::hmacSha256(K, 32, p, l, count, result);
        std::memcpy(out, result, 32);
    };
    for (unsigned char sep : {0x00, 0x01}) {
        hmac({{V, 32}, {&sep, 1}, {x, 32}, {h1, 32}, {extra, extra ? 32u : 0u}}, K);
        hmac({{V, 32}}, V);
    }
    for (;;) {
        hmac({{V, 32}}, V);
        const Fe k = wordFromBytes(V);
        if (!k.isZero() && k < n) return k;
        const unsigned char zero = 0x00;
        hmac({{V, 32}, {&zero, 1}}, K);
        hmac({{V, 32}}, V);
    }
}

Secp256k1Signature Secp256k1PrivateKey::sign(const LongKey<256>& hash, const Fe& nonce) const {
    const Fe& n = SECP256K1_CURVE_N;
    const Fe d = *this % n;
    if (d.isZero()) return Secp256k1Signature{};  // no recovery id reproduces such a key
    const Fe z = wordFromBytes(hash.bytes());
    Fe k;
    if (nonce.isZero()) {
        unsigned char extra[32];
        getSecureRandomBytes(extra, 32);
        k = deterministicNonce(hash, extra);
    } else {
        k = nonce % n;
    }
    Secp256k1Group R;
    Fe r;
    for (;;) {
        R = qevm::secp::multiplyGenerator(k);
        r = R.isInfinity ? Fe() : Fe(R.x) % n;
        if (!r.isZero()) break;
        k = k + Fe(1);
        if (k >= n) k = k - n;
    }
    Fe t = qevm::secp::mulModN(r, d) + z;
    if (t < z || t >= n) t = t - n;
    const Fe kinv = qevm::secp::modInverse(k % n, n);
    Fe s = qevm::secp::mulModN(kinv, t);
    if (s.isZero()) return sign(hash, k + Fe(1));
    bool flipped = false;
    if (s > (n >> 1)) {  // low s (EIP-2): s > n/2 becomes n - s
        s = n - s;
        flipped = true;
    }
    Secp256k1Signature sig{r, s, 0};
    // The recovery id follows from R: its y parity, swapped when s was
    // negated. Recovery from x = r finds R only when R.x < n, and both ids
    // give the same x when z = 0 mod n; those cases are settled by trying
    // the ids in order, as recovery would.
    if (Fe(R.x) < n && !(z % n).isZero()) {
        sig.v = uint8_t((R.y.w[0] & 1) ^ (flipped ? 1 : 0));
        return sig;
    }
    const Secp256k1PublicKey Q = publicKey();
    for (uint8_t v = 0; v < 2; ++v) {
        sig.v = v;
        Secp256k1PublicKey candidate = sig.recover(z);
        if (candidate && candidate.x == Q.x) return sig;
    }
    return Secp256k1Signature{};
}

Secp256k1Signature Secp256k1PrivateKey::sign(const unsigned char* data, int len, const Fe& nonce) const {
    unsigned char digest[32];
    keccack_256(digest, 32, data, len < 0 ? 0 : size_t(len));
    LongKey<256> hash;
    std::memcpy(hash.bytes(), digest, 32);  // digest order, not reversed
    return sign(hash, nonce);
}
