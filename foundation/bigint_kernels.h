#pragma once
// Arbitrary-length unsigned integer kernels over arrays of 64-bit limbs,
// limb 0 least significant. Counts are limbs. No heap allocation below
// kStackLimbs limbs (every fixed-width word); longer numbers (MODEXP's)
// divide and multiply in heap buffers.
#include <cstdint>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// out = (a + b) mod 2^(64*nout); out may alias a or b.
void _internalBigintFastAdd(int na, const uint64_t* a, int nb, const uint64_t* b, int nout, uint64_t* out);
// out = (a - b) mod 2^(64*nout); out may alias a or b.
void _internalBigintFastSub(int na, const uint64_t* a, int nb, const uint64_t* b, int nout, uint64_t* out);
constexpr int kStackLimbs = 64;
// The one division (Knuth's algorithm D, a reciprocal instead of a hardware
// division per quotient limb): rem becomes rem mod div; quotient bits are
// OR-ed into quot (which must be zero on entry) when quot is not null.
// Division by zero zeroes rem and quot.
void _internalBigintFastDiv(uint64_t* rem, const uint64_t* div, uint64_t* quot, int n);
// out = v truncated to an integer (all ones for negative v).
void _internalBigintConvertFromDouble(double v, int n, uint64_t* out);

namespace qevm {
// Word additions and subtractions with carry in and out.
using carry_t = unsigned char;
#if defined(__x86_64__)
inline carry_t addc(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    unsigned long long r;
    c = _addcarry_u64(c, a, b, &r);
    *out = r;
    return c;
}
inline carry_t subb(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    unsigned long long r;
    c = _subborrow_u64(c, a, b, &r);
    *out = r;
    return c;
}
#else
inline carry_t addc(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    const unsigned __int128 t = (unsigned __int128)(a) + b + c;
    *out = uint64_t(t);
    return carry_t(t >> 64);
}
inline carry_t subb(carry_t c, uint64_t a, uint64_t b, uint64_t* out) {
    const unsigned __int128 t = (unsigned __int128)(a) - b - c;
    *out = uint64_t(t);
    return carry_t(uint64_t(t >> 64) & 1);
}
#endif

// Bit length of an n-limb number (0 for zero).
inline int bitLength(const uint64_t* x, int n) {
    for (int i = n - 1; i >= 0; --i)
        if (x[i]) return 64 * i + (64 - __builtin_clzll(x[i]));
    return 0;
}
}  // namespace qevm

// Further kernels: products, powers, integer roots and double conversions.
// Outputs of products, powers and roots must not overlap an input.
void _internalBigintFastMul(int n, const uint64_t* a, const uint64_t* b, uint64_t* out);
// The whole product: out (na + nb limbs) = a * b.
void _internalBigintMultiply(int na, const uint64_t* a, int nb, const uint64_t* b, uint64_t* out);
void _internalBigintKaratsuba(int na, const uint64_t* a, int nb, const uint64_t* b, int nout, uint64_t* out,
                              int depth);
void _internalBigintFastPow(const uint64_t* base, uint64_t* out, int n, long e);
void _internalBigintFastSqrt(const uint64_t* x, uint64_t* out, int n);
void _internalBigintFastRoot(const uint64_t* x, uint64_t* out, int n, int k);
void _internalBigintFastSmallRoot(const uint64_t* x, uint64_t* out, int n, int k);
double _internalBigintConvertToDouble(uint16_t bits, int n, const uint64_t* x);
void _internalBigintFastMulDouble(const uint64_t* x, double v, uint64_t* out, int n);

// Whether the processor has MULX (BMI2) and ADCX/ADOX (ADX), which the
// Montgomery products below use when it does.
extern const bool kHasMulxAdx;

// The Montgomery product of four-limb numbers by CIOS: t = a * b / 2^256
// (mod m) for a, b < m < 2^256, m odd and mInv = -1/m mod 2^64. t[0..3]
// and the carry t[4] hold a value below 2m; the caller subtracts m once if
// needed, in its own way (with a mask where the values are secret). Both
// forms are free of branches on the values.
[[gnu::always_inline]] inline void montgomeryProduct4Portable(uint64_t (&t)[6], const uint64_t* a, const uint64_t* b,
                                                              const uint64_t* m, uint64_t mInv) {
    using u128 = unsigned __int128;
    for (int i = 0; i < 6; ++i) t[i] = 0;
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 s = u128(a[j]) * b[i] + t[j] + c;
            t[j] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        u128 s = u128(t[4]) + c;
        t[4] = uint64_t(s);
        t[5] = uint64_t(s >> 64);
        const uint64_t q = t[0] * mInv;
        s = u128(q) * m[0] + t[0];
        c = uint64_t(s >> 64);
        for (int j = 1; j < 4; ++j) {
            s = u128(q) * m[j] + t[j] + c;
            t[j - 1] = uint64_t(s);
            c = uint64_t(s >> 64);
        }
        s = u128(t[4]) + c;
        t[3] = uint64_t(s);
        t[4] = t[5] + uint64_t(s >> 64);
    }
}

#if defined(__x86_64__)
// The same by MULX with two carry chains (ADCX, ADOX): the compiler's form
// of the loop above spends most of its time moving 128-bit halves. Each
// round adds a * b[i] to t (t4, t5 the words above), then q m, and shifts t
// down a word.
#define QEVM_MONT4_ROUND(offset)            \
    "movq " #offset "(%[b]), %%rdx\n\t"    \
    "xorl %%eax, %%eax\n\t"                \
    "mulxq 0(%[a]), %%rax, %[hi]\n\t"      \
    "adoxq %%rax, %[t0]\n\t"               \
    "adcxq %[hi], %[t1]\n\t"               \
    "mulxq 8(%[a]), %%rax, %[hi]\n\t"      \
    "adoxq %%rax, %[t1]\n\t"               \
    "adcxq %[hi], %[t2]\n\t"               \
    "mulxq 16(%[a]), %%rax, %[hi]\n\t"     \
    "adoxq %%rax, %[t2]\n\t"               \
    "adcxq %[hi], %[t3]\n\t"               \
    "mulxq 24(%[a]), %%rax, %[hi]\n\t"     \
    "adoxq %%rax, %[t3]\n\t"               \
    "adcxq %[hi], %[t4]\n\t"               \
    "movl $0, %%eax\n\t"                   \
    "movl $0, %k[t5]\n\t"                  \
    "adoxq %%rax, %[t4]\n\t"               \
    "adcxq %%rax, %[t5]\n\t"               \
    "adoxq %%rax, %[t5]\n\t"               \
    "movq %[t0], %%rdx\n\t"                \
    "imulq %[inv], %%rdx\n\t"              \
    "xorl %%eax, %%eax\n\t"                \
    "mulxq 0(%[m]), %%rax, %[hi]\n\t"      \
    "adoxq %%rax, %[t0]\n\t"               \
    "adcxq %[hi], %[t1]\n\t"               \
    "mulxq 8(%[m]), %%rax, %[hi]\n\t"      \
    "adoxq %%rax, %[t1]\n\t"               \
    "adcxq %[hi], %[t2]\n\t"               \
    "mulxq 16(%[m]), %%rax, %[hi]\n\t"     \
    "adoxq %%rax, %[t2]\n\t"               \
    "adcxq %[hi], %[t3]\n\t"               \
    "mulxq 24(%[m]), %%rax, %[hi]\n\t"     \
    "adoxq %%rax, %[t3]\n\t"               \
    "adcxq %[hi], %[t4]\n\t"               \
    "movl $0, %%eax\n\t"                   \
    "adoxq %%rax, %[t4]\n\t"               \
    "adcxq %%rax, %[t5]\n\t"               \
    "adoxq %%rax, %[t5]\n\t"               \
    "movq %[t1], %[t0]\n\t"                \
    "movq %[t2], %[t1]\n\t"                \
    "movq %[t3], %[t2]\n\t"                \
    "movq %[t4], %[t3]\n\t"                \
    "movq %[t5], %[t4]\n\t"

[[gnu::always_inline]] inline void montgomeryProduct4Mulx(uint64_t (&t)[6], const uint64_t* a, const uint64_t* b,
                                                          const uint64_t* m, uint64_t mInv) {
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5, hi;
    asm(QEVM_MONT4_ROUND(0) QEVM_MONT4_ROUND(8) QEVM_MONT4_ROUND(16) QEVM_MONT4_ROUND(24)
        : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4), [t5] "=&r"(t5),
          [hi] "=&r"(hi)
        : [a] "r"(a), [b] "r"(b), [m] "r"(m), [inv] "rm"(mInv), "m"(*reinterpret_cast<const uint64_t(*)[4]>(a)),
          "m"(*reinterpret_cast<const uint64_t(*)[4]>(b)), "m"(*reinterpret_cast<const uint64_t(*)[4]>(m))
        : "rax", "rdx", "cc");
    t[0] = t0, t[1] = t1, t[2] = t2, t[3] = t3, t[4] = t4, t[5] = 0;
}
#undef QEVM_MONT4_ROUND
#endif

[[gnu::always_inline]] inline void montgomeryProduct4(uint64_t (&t)[6], const uint64_t* a, const uint64_t* b,
                                                      const uint64_t* m, uint64_t mInv) {
#if defined(__x86_64__)
    if (kHasMulxAdx) return montgomeryProduct4Mulx(t, a, b, m, mInv);
#endif
    montgomeryProduct4Portable(t, a, b, m, mInv);
}
