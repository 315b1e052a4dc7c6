#pragma once
// The process's random byte generator: a 512-bit state seeded from
// /dev/urandom and advanced by modular products that mix in the caller's
// buffer address, the length and the time of day. Serialised by a mutex.
#include "foundation/long_key.h"

void seedSecureRandom();
void getSecureRandomBytes(void* out, unsigned int n);

namespace qevm {
// The generator's prime modulus (for tests).
const LongKey<512>& secureRandomModulusValue();
}
