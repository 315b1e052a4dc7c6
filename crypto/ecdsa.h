#pragma once
// secp256k1 ECDSA in the Ethereum way: keys, signatures with a one-bit
// recovery id, public-key recovery and addresses.
#include "crypto/secp256k1.h"

struct Secp256k1PublicKey : Secp256k1Group {
    Secp256k1PublicKey() = default;
    Secp256k1PublicKey(const Secp256k1Group& g) : Secp256k1Group(g) {}
    explicit operator bool() const { return !isInfinity; }
    // keccak-256 of x and y (big-endian), last 20 bytes.
    LongKey<160> toAddress() const;
};

struct Secp256k1Signature {
    UnsignedFixedWidthBigInt<4> r;
    UnsignedFixedWidthBigInt<4> s;
    uint8_t v = 0;

    // 1 <= r < n and 1 <= s < n.
    bool isValid() const;
    // The signer's key for message hash z, or the point at infinity.
    Secp256k1PublicKey recover(const UnsignedFixedWidthBigInt<4>& z) const;
};

struct Secp256k1PrivateKey : UnsignedFixedWidthBigInt<4> {
    Secp256k1PrivateKey() = default;
    explicit Secp256k1PrivateKey(const UnsignedFixedWidthBigInt<4>& d) : UnsignedFixedWidthBigInt<4>(d) {}
    Secp256k1PublicKey publicKey() const;

    // Signs a digest held in digest order (key byte i = digest byte i). A
    // non-zero nonce is used as given (mod n); nonce 0 derives k by RFC 6979
    // with 32 fresh random bytes as additional data, so that k is neither
    // predictable nor repeated. Low s (s <= n/2); the recovery id is the one
    // that recovers this key. A key that is 0 mod n gives the all-zero
    // signature.
    Secp256k1Signature sign(const LongKey<256>& hash, const UnsignedFixedWidthBigInt<4>& nonce) const;
    // keccak-256 of the data, then the form above.
    Secp256k1Signature sign(const unsigned char* data, int len, const UnsignedFixedWidthBigInt<4>& nonce) const;
    // RFC 6979 nonce for a digest, with optional 32 bytes of additional data.
    UnsignedFixedWidthBigInt<4> deterministicNonce(const LongKey<256>& hash, const unsigned char* extra) const;
};
