#pragma once
// SHA-256 (FIPS 180-4), in one call.
#include <cstddef>
#include <cstdint>

namespace qevm {
// With the CPU's SHA extensions where it has them, else the portable code.
void sha256(const unsigned char* data, size_t length, unsigned char out[32]);
// The portable code alone, and whether sha256 uses the extensions.
void sha256Portable(const unsigned char* data, size_t length, unsigned char out[32]);
bool sha256UsesCpuExtensions();
// HMAC-SHA-256 (RFC 2104) of the concatenation of up to four message parts.
void hmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* const* parts,
                const size_t* partLengths, int partCount, unsigned char out[32]);
}
