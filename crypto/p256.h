#pragma once
// NIST P-256 (secp256r1) ECDSA verification, for the P256VERIFY precompile
// (EIP-7951). Every input is public, so the arithmetic is variable-time.

namespace qevm::p256 {

// Whether (r, s) is a valid signature of the 32-byte message hash by the
// public key (qx, qy); all five are 32-byte big-endian numbers. False for r
// or s outside [1, n - 1], a coordinate not below p, a point off the curve,
// or a signature that does not verify.
bool verify(const unsigned char hash[32], const unsigned char r[32], const unsigned char s[32],
            const unsigned char qx[32], const unsigned char qy[32]);

}  // namespace qevm::p256
