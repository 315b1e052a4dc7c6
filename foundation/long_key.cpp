#include "foundation/long_key.h"

namespace qevm {

namespace {
// For an odd modulus n and any operands, two Montgomery products give
// a * b mod n without a long division: t = a * b / 2^256 lies below
// 2^256 + n (one subtraction of n brings it below 2^256), and
// t * (2^512 mod n) / 2^256 below 2n. Curve code reduces by one prime
// throughout, so each thread keeps the last modulus prepared.
struct MontgomeryModulus {
    Word n;            // zero: nothing prepared yet
    uint64_t inv = 0;  // -1/n mod 2^64
    Word r2;           // 2^512 mod n

    void prepare(const Word& modulus) {
        n = modulus;
        uint64_t x = modulus.w[0];  // 1/n mod 2^3 for odd n; each step doubles the bits
        for (int i = 0; i < 5; ++i) x *= 2 - modulus.w[0] * x;
        inv = uint64_t(0) - x;
        UnsignedFixedWidthBigInt<9> power, m(modulus, false);
        power.w[8] = 1;
        _internalBigintFastDiv(power.w, m.w, nullptr, 9);
        std::memcpy(r2.w, power.w, sizeof r2.w);
    }
    // t[0..4] less n once if it is 2^256 or more, or at least n: below n
    // when t was below 2n, below 2^256 when it was below 2^256 + n.
    Word reduce(const uint64_t (&t)[6]) const {
        Word r;
        std::memcpy(r.w, t, sizeof r.w);
        if (t[4] || !(r < n)) r = r - n;
        return r;
    }
};

thread_local MontgomeryModulus lastModulus;
}  // namespace

Word mulmodByOdd(const Word& a, const Word& b, const Word& n) {
    MontgomeryModulus& prepared = lastModulus;
    if (!(prepared.n == n)) prepared.prepare(n);
    uint64_t t[6];
    montgomeryProduct4(t, a.w, b.w, n.w, prepared.inv);
    const Word low = prepared.reduce(t);
    montgomeryProduct4(t, low.w, prepared.r2.w, n.w, prepared.inv);
    return prepared.reduce(t);
}

}  // namespace qevm
