#pragma once
// The alt_bn128 (BN254) curve of Ethereum's precompiles 0x06 and 0x07
// (EIP-196): points of y^2 = x^3 + 3 over the 254-bit prime field, added and
// multiplied in Montgomery form.
#include <cstddef>
#include <cstdint>

namespace qevm::bn254 {

// Both take and give big-endian coordinates (64 bytes per point, (0, 0) for
// the point at infinity). False when an input coordinate is not below the
// field's prime or a point is not on the curve.
bool add(const unsigned char a[64], const unsigned char b[64], unsigned char out[64]);
bool multiply(const unsigned char point[64], const unsigned char scalar[32], unsigned char out[64]);

// EIP-197's pairing check over `pairs` pairs of 192 bytes (a G1 point, then a
// G2 point as x.imaginary, x.real, y.imaginary, y.real): whether the product
// of the pairings is one. False in `valid` when a coordinate is not below the
// prime, a point is off its curve, or a G2 point is outside the subgroup.
bool pairingCheck(const unsigned char* input, size_t pairs, bool& valid);

}  // namespace qevm::bn254
