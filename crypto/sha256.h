#pragma once
// SHA-256 (FIPS 180-4), in one call.
#include <cstddef>
#include <cstdint>

namespace qevm {
void sha256(const unsigned char* data, size_t length, unsigned char out[32]);
}
