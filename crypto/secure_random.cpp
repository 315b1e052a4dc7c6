/*
 * Produces random bytes from a 512-bit state guarded by a mutex. The state is seeded from
 * /dev/urandom and multiplied by the time of day. For each output chunk, a shifted copy of the
 * modulus M is added to the state, which is then multiplied modulo M by the buffer address and by
 * the length. getSecureRandomBytes seeds on first use, and every call ends by mixing in the time
 * and storing the state back.
 */
#include "crypto/secure_random.h"

#include <fcntl.h>

#include <cstring>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/fd_handle.h"

namespace {

using U512 = UnsignedFixedWidthBigInt<8>;

// 2^512 - 569, the largest prime below 2^512.
const LongKey<512> secureRandomModulus(
    "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7");
LongKey<512> secureRandomState;  // zero until seeded
std::mutex secureRandomMutex;
// Set only by seedLocked, and always under secureRandomMutex.
bool seeded = false;

// Fixed mixing parameters of this build.
constexpr uint32_t kShiftMultiplier = 37;   // odd, below 2^10
constexpr uint32_t kShiftAddend = 101;      // odd, below 2^10
constexpr uint32_t kOddMultiplier = 0x9E3779B1u;

inline U512 asWord(const LongKey<512>& k) {
    U512 w;
    std::memcpy(w.w, k.w, 64);
    return w;
}

// (a * b) mod M: the 1024-bit product reduced over 16 limbs, then 8.
U512 mulmod(const U512& a, const U512& b) {
    uint64_t product[16] = {};
    // Row i adds a.w[i] times b into product starting at limb i; its last carry goes to product[i
    // + 8], which no earlier row has written.
    for (int i = 0; i < 8; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 8; ++j) {
            unsigned __int128 t = (unsigned __int128)a.w[i] * b.w[j] + product[i + j] + carry;
            product[i + j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        product[i + 8] = carry;
    }
    uint64_t modulus[16] = {};
    std::memcpy(modulus, secureRandomModulus.w, 64);
    _internalBigintFastDiv(product, modulus, nullptr, 16);
    U512 r;
    std::memcpy(r.w, product, 64);
    _internalBigintFastDiv(r.w, secureRandomModulus.w, nullptr, 8);
    return r;
}

void mixTime(U512& state) {
    U512 t;
    _internalBigintConvertFromDouble(microseconds_since_day_started(), 8, t.w);
    state = mulmod(state, t);
}

void seedLocked() {
    FdHandle device = FdHandle::open("/dev/urandom", O_RDONLY);
    // If the device cannot be opened, the read is skipped and the previous state is kept before
    // the time is mixed in.
    if (device.valid()) device.read(secureRandomState.w, 64);
    device.close();
    U512 s = asWord(secureRandomState);
    mixTime(s);
    std::memcpy(secureRandomState.w, s.w, 64);
    seeded = true;
}

}  // namespace

const LongKey<512>& qevm::secureRandomModulusValue() { return secureRandomModulus; }

void seedSecureRandom() {
    std::lock_guard<std::mutex> guard(secureRandomMutex);
    seedLocked();
}

void getSecureRandomBytes(void* out, unsigned int n) {
    std::lock_guard<std::mutex> guard(secureRandomMutex);
    if (!seeded) seedLocked();
    U512 s = asWord(secureRandomState);
    const U512 m = asWord(secureRandomModulus);
    // With n = 0 nothing is written, but the state still advances by the time.
    if (n != 0) {
        uint32_t o = 0;
        uint64_t a = reinterpret_cast<uintptr_t>(out);
        uint64_t b = n;
        auto* bytes = static_cast<unsigned char*>(out);
        do {
            const uint32_t length = o + 64 <= n ? 64 : n - o;
            // For o = 0, sh = 101 and x = m >> 101; for o = 3, sh = 212.
            const uint32_t sh = (o * kShiftMultiplier + kShiftAddend) % 512;
            const U512 x = sh == 0 ? m : m >> sh;
            U512 sum = s + x;
            // One subtraction of m brings the sum back below m, even when s + x wrapped past
            // 2^512.
            if (sum < s || sum >= m) sum = sum - m;
            s = mulmod(sum, U512(a));
            std::memcpy(bytes + o, s.w, length);
            s = mulmod(s, U512(b));
            b = b * a;
            a = uint64_t(uint32_t(kOddMultiplier << (o % 32))) * a;
            // The offset advances by 1 to 64, so chunks overlap and later ones overwrite earlier
            // bytes, while length keeps each write within n.
            o = o + 1 + uint32_t(s.w[0] % 64);
        } while (o < n);
    }
    mixTime(s);
    std::memcpy(secureRandomState.w, s.w, 64);
}
