#pragma once
// Arbitrary-length modular exponentiation for the MODEXP precompile (0x05).
#include <cstddef>
#include <vector>

namespace qevm {
// base^exponent mod modulus, all big-endian; the result has modulus's
// length (zero when the modulus is zero).
std::vector<unsigned char> modexp(const unsigned char* base, size_t baseLength, const unsigned char* exponent,
                                  size_t exponentLength, const unsigned char* modulus, size_t modulusLength);
}  // namespace qevm
