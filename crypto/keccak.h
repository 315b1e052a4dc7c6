#pragma once
// Keccak-256 (Ethereum), the SHA-3 hashes and SHAKE, one call each: output
// buffer and length, input and length. 0 on success; -1 with nothing written
// for a null output, a null input with a non-zero length, or an output longer
// than the function allows.
#include <cstddef>
#include <cstdint>

int keccack_256(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen);
int sha3_224(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen);
int sha3_256(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen);
int sha3_384(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen);
int sha3_512(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen);
int shake128(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen);
int shake256(unsigned char* out, size_t outLen, const unsigned char* in, size_t inLen);
