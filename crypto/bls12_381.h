#pragma once
// BLS12-381 for Ethereum's precompiles 0x0b..0x11 (EIP-2537): G1 and G2
// addition and multi-scalar multiplication, the pairing check and the maps
// of field elements to the curves. Every input is public: the arithmetic is
// variable-time.
//
// Encodings are EIP-2537's: a field element is 64 big-endian bytes whose
// first 16 are zero, a G1 point x || y (128 bytes), a G2 point x.c0 || x.c1
// || y.c0 || y.c1 (256 bytes), all zeros the point at infinity; a scalar is
// 32 big-endian bytes. Each call gives null on success, else why the input
// is refused.
#include <cstddef>

namespace qevm::bls12_381 {

const char* g1Add(const unsigned char in[256], unsigned char out[128]);
const char* g2Add(const unsigned char in[512], unsigned char out[256]);
// `pairs` pairs of a point (in the subgroup) and a scalar: 160 bytes each in
// G1, 288 in G2.
const char* g1Msm(const unsigned char* in, size_t pairs, unsigned char out[128]);
const char* g2Msm(const unsigned char* in, size_t pairs, unsigned char out[256]);
// `pairs` pairs of a G1 and a G2 point (384 bytes each, both in their
// subgroups): whether the product of their pairings is one.
const char* pairingCheck(const unsigned char* in, size_t pairs, bool& one);
// RFC 9380's map_to_curve then clear_cofactor.
const char* mapFpToG1(const unsigned char in[64], unsigned char out[128]);
const char* mapFp2ToG2(const unsigned char in[128], unsigned char out[256]);

}  // namespace qevm::bls12_381
