#pragma once
// RIPEMD-160 and BLAKE2b's compression function F, for the precompiles at
// 0x03 and 0x09.
#include <cstddef>
#include <cstdint>

namespace qevm {
void ripemd160(const unsigned char* data, size_t length, unsigned char out[20]);
// RFC 7693's F: `rounds` rounds over state h with message block m, offset
// counters t and the final-block flag (EIP-152 lets rounds be any 32-bit value).
// `pace`, when given, is called after about every 650,000 rounds, so that a
// caller can stop a long compression (it may throw).
void blake2bCompress(uint32_t rounds, uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last,
                     void (*pace)() = nullptr);
}  // namespace qevm
