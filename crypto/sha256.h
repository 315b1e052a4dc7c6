#pragma once
// SHA-256 (FIPS 180-4), in one call.
#include <cstddef>
#include <cstdint>

namespace qevm {
void sha256(const unsigned char* data, size_t length, unsigned char out[32]);
// HMAC-SHA-256 (RFC 2104) of the concatenation of up to four message parts.
void hmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* const* parts,
                const size_t* partLengths, int partCount, unsigned char out[32]);
}
