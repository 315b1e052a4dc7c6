#include "crypto/ecdsa.h"

#include "crypto/ct.h"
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
    const Fe rinv = qevm::secp::modInverse(qevm::secp::reduceModN(r), SECP256K1_CURVE_N);
    if (rinv.isZero()) return Secp256k1PublicKey();
    const Fe zn = qevm::secp::reduceModN(z);
    const Fe negZ = zn.isZero() ? zn : SECP256K1_CURVE_N - zn;
    const Fe u1 = qevm::secp::mulModN(negZ, rinv);
    const Fe u2 = qevm::secp::mulModN(s, rinv);
    return Secp256k1PublicKey(qevm::secp::doubleMultiply(u1, u2, R));
}

Secp256k1PublicKey Secp256k1PrivateKey::publicKey() const {
    Secp256k1PublicKey key(qevm::secp::multiplyGenerator(*this));
    QEVM_DECLASSIFY(&key, sizeof key);  // a public key is public
    return key;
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

// a < b, computed without a branch.
bool lessThan(const Fe& a, const Fe& b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned __int128 t = (unsigned __int128)a.w[i] - b.w[i] - borrow;
        borrow = uint64_t(t >> 64) & 1;
    }
    return borrow != 0;
}

bool sameWord(const Fe& a, const Fe& b) {
    uint64_t diff = 0;
    for (int i = 0; i < 4; ++i) diff |= a.w[i] ^ b.w[i];
    return diff == 0;
}

}  // namespace

// The key and the nonce are secret: everything that depends on them below
// runs without branches or secret memory indices (the constant-time test
// checks it under valgrind). A value is declassified only where it becomes
// public: a part of the signature, or a failure with probability ~2^-128.

Fe Secp256k1PrivateKey::deterministicNonce(const LongKey<256>& hash, const unsigned char* extra) const {
    unsigned char x[32], h1[32], V[32], K[32];
    wordToBytes(qevm::secp::reduceModN(*this), x);
    wordToBytes(qevm::secp::reduceModN(wordFromBytes(hash.bytes())), h1);  // bits2octets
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
        if (qevm::declassified(!k.isZero() & lessThan(k, SECP256K1_CURVE_N))) return k;
        const unsigned char zero = 0x00;
        hmac({{V, 32}, {&zero, 1}}, K);
        hmac({{V, 32}}, V);
    }
}

Secp256k1Signature Secp256k1PrivateKey::sign(const LongKey<256>& hash, const Fe& nonce) const {
    using namespace qevm::secp;
    const Fe& n = SECP256K1_CURVE_N;
    const Fe d = reduceModN(*this);
    if (qevm::declassified(d.isZero())) return Secp256k1Signature{};  // no recovery id reproduces such a key
    const Fe z = wordFromBytes(hash.bytes());
    const Fe zn = reduceModN(z);
    Fe k;
    if (qevm::declassified(nonce.isZero())) {  // which way the nonce is chosen, not its value
        unsigned char extra[32];
        getSecureRandomBytes(extra, 32);
        k = deterministicNonce(hash, extra);
    } else {
        k = reduceModN(nonce);
        k.w[0] |= uint64_t(k.isZero());  // nonce n: 1, as the retry below would give
    }
    const Fe halfN = n >> 1;
    for (;; k = sumModN(k, Fe(1)), k.w[0] |= uint64_t(k.isZero())) {
        const Secp256k1CtPoint R = multiplyGeneratorSecret(k);
        const Fe r = reduceModN(R.x);
        if (qevm::declassified(r.isZero())) continue;
        const Fe t = sumModN(mulModN(r, d), zn);
        Fe s = mulModN(inverseModN(k), t);
        // Low s (EIP-2): s > n/2 becomes n - s, which swaps R's y parity.
        const bool flipped = lessThan(halfN, s);
        Fe negated;
        uint64_t borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned __int128 diff = (unsigned __int128)n.w[i] - s.w[i] - borrow;
            negated.w[i] = uint64_t(diff);
            borrow = uint64_t(diff >> 64) & 1;
        }
        const uint64_t mask = uint64_t(0) - uint64_t(flipped);
        for (int i = 0; i < 4; ++i) s.w[i] ^= (s.w[i] ^ negated.w[i]) & mask;
        Secp256k1Signature sig{r, s, uint8_t((R.y.w[0] & 1) ^ uint64_t(flipped))};
        // R.x >= n (r = R.x - n): recovery from x = r cannot find R.
        bool overflow = !sameWord(r, R.x);
        QEVM_DECLASSIFY(&sig, sizeof sig);
        QEVM_DECLASSIFY(&overflow, sizeof overflow);
        if (sig.s.isZero()) continue;
        // The recovery id is R's y parity unless recovery cannot find R: when
        // R.x >= n, or when z = 0 mod n and both ids give the same x. Those
        // cases are settled by trying the ids in order, as recovery would.
        if (!overflow && !zn.isZero()) return sig;
        const Secp256k1PublicKey Q = publicKey();
        for (uint8_t v = 0; v < 2; ++v) {
            sig.v = v;
            Secp256k1PublicKey candidate = sig.recover(z);
            if (candidate && candidate.x == Q.x) return sig;
        }
        return Secp256k1Signature{};
    }
}

Secp256k1Signature Secp256k1PrivateKey::sign(const unsigned char* data, int len, const Fe& nonce) const {
    unsigned char digest[32];
    keccack_256(digest, 32, data, len < 0 ? 0 : size_t(len));
    LongKey<256> hash;
    std::memcpy(hash.bytes(), digest, 32);  // digest order, not reversed
    return sign(hash, nonce);
}
