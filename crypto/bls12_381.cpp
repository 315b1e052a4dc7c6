#include "crypto/bls12_381.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/bls12_381_constants.h"
#include "foundation/bigint_kernels.h"

namespace qevm::bls12_381 {

namespace {

namespace k = constants;
using u128 = unsigned __int128;

// ---------------------------------------------------------------- Fp
// Six limbs in Montgomery form (R = 2^384), below p.
struct Fp {
    uint64_t v[6];
};

// -p^-1 mod 2^64, by Newton's iteration.
constexpr uint64_t inverseOfP() {
    uint64_t x = 1;
    for (int i = 0; i < 7; ++i) x *= 2 - k::kP[0] * x;
    return ~x + 1;
}
constexpr uint64_t kInv = inverseOfP();

bool geqP(const uint64_t a[6]) {
    for (int i = 5; i >= 0; --i) {
        if (a[i] > k::kP[i]) return true;
        if (a[i] < k::kP[i]) return false;
    }
    return true;
}

[[maybe_unused]] void subP(uint64_t a[6]) {
    uint64_t borrow = 0;
    for (int i = 0; i < 6; ++i) {
        const u128 d = u128(a[i]) - k::kP[i] - borrow;
        a[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
}

// t - p when t >= p, for t < 2p, chosen by a mask rather than a branch
// (mispredicted half the time).
inline void reduceOnce(uint64_t t[6]) {
#if defined(__x86_64__)
    uint64_t d0 = t[0], d1 = t[1], d2 = t[2], d3 = t[3], d4 = t[4], d5 = t[5];
    asm("subq 0(%[p]), %[d0]\n\t"
        "sbbq 8(%[p]), %[d1]\n\t"
        "sbbq 16(%[p]), %[d2]\n\t"
        "sbbq 24(%[p]), %[d3]\n\t"
        "sbbq 32(%[p]), %[d4]\n\t"
        "sbbq 40(%[p]), %[d5]\n\t"
        "cmovcq %[s0], %[d0]\n\t"
        "cmovcq %[s1], %[d1]\n\t"
        "cmovcq %[s2], %[d2]\n\t"
        "cmovcq %[s3], %[d3]\n\t"
        "cmovcq %[s4], %[d4]\n\t"
        "cmovcq %[s5], %[d5]"
        : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [d4] "+&r"(d4), [d5] "+&r"(d5)
        : [s0] "r"(t[0]), [s1] "r"(t[1]), [s2] "r"(t[2]), [s3] "r"(t[3]), [s4] "r"(t[4]), [s5] "r"(t[5]),
          [p] "r"(k::kP), "m"(k::kP)
        : "cc");
    t[0] = d0, t[1] = d1, t[2] = d2, t[3] = d3, t[4] = d4, t[5] = d5;
#else
    if (geqP(t)) subP(t);
#endif
}

inline Fp add(const Fp& a, const Fp& b) {
    Fp r;
    uint64_t carry = 0;
    for (int i = 0; i < 6; ++i) {
        const u128 s = u128(a.v[i]) + b.v[i] + carry;
        r.v[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    reduceOnce(r.v);  // p < 2^382: no carry out of six limbs
    return r;
}

// a - b, with p added back by a mask when it borrows (a branch would be
// mispredicted half the time).
inline Fp sub(const Fp& a, const Fp& b) {
    Fp r;
    uint64_t borrow = 0;
    for (int i = 0; i < 6; ++i) {
        const u128 d = u128(a.v[i]) - b.v[i] - borrow;
        r.v[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    const uint64_t back = uint64_t(0) - borrow;
    uint64_t carry = 0;
    for (int i = 0; i < 6; ++i) {
        const u128 s = u128(r.v[i]) + (k::kP[i] & back) + carry;
        r.v[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    return r;
}

inline bool isZero(const Fp& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3] | a.v[4] | a.v[5]) == 0; }
inline bool equal(const Fp& a, const Fp& b) { return std::memcmp(a.v, b.v, sizeof a.v) == 0; }
inline Fp neg(const Fp& a) { return isZero(a) ? a : sub(Fp{}, a); }

// Montgomery product a b / R mod p: CIOS without the final carries, which
// p allows (its top limb is below 2^62).
inline void mulPortable(uint64_t t[6], const uint64_t* a, const uint64_t* b) {
    for (int i = 0; i < 6; ++i) t[i] = 0;
    for (int i = 0; i < 6; ++i) {
        u128 prod = u128(a[0]) * b[i] + t[0];
        uint64_t A = uint64_t(prod >> 64);
        t[0] = uint64_t(prod);
        const uint64_t m = t[0] * kInv;
        u128 red = u128(m) * k::kP[0] + t[0];
        uint64_t C = uint64_t(red >> 64);
        for (int j = 1; j < 6; ++j) {
            prod = u128(a[j]) * b[i] + t[j] + A;
            A = uint64_t(prod >> 64);
            red = u128(m) * k::kP[j] + uint64_t(prod) + C;
            C = uint64_t(red >> 64);
            t[j - 1] = uint64_t(red);
        }
        t[5] = C + A;
    }
}

#if defined(__x86_64__)
// The same with MULX and the two carry chains of ADCX and ADOX (BMI2 and
// ADX, which every x86-64 processor of the last decade has; the portable
// form runs where they are missing). The compiler's form of the loop above
// spends most of its time moving 128-bit halves.
#define QEVM_BLS_ROUND_FIRST                  \
    "movq 0(%[b]), %%rdx\n\t"                \
    "xorq %[A], %[A]\n\t"                    \
    "mulxq 0(%[a]), %[t0], %[t1]\n\t"        \
    "mulxq 8(%[a]), %%rax, %[t2]\n\t"        \
    "adoxq %%rax, %[t1]\n\t"                 \
    "mulxq 16(%[a]), %%rax, %[t3]\n\t"       \
    "adoxq %%rax, %[t2]\n\t"                 \
    "mulxq 24(%[a]), %%rax, %[t4]\n\t"       \
    "adoxq %%rax, %[t3]\n\t"                 \
    "mulxq 32(%[a]), %%rax, %[t5]\n\t"       \
    "adoxq %%rax, %[t4]\n\t"                 \
    "mulxq 40(%[a]), %%rax, %[A]\n\t"        \
    "adoxq %%rax, %[t5]\n\t"                 \
    "movq $0, %%rax\n\t"                     \
    "adoxq %%rax, %[A]\n\t"
#define QEVM_BLS_ROUND(offset)                \
    "movq " #offset "(%[b]), %%rdx\n\t"      \
    "xorq %%rax, %%rax\n\t"                  \
    "mulxq 0(%[a]), %%rax, %[tmp]\n\t"       \
    "adoxq %%rax, %[t0]\n\t"                 \
    "adcxq %[tmp], %[t1]\n\t"                \
    "mulxq 8(%[a]), %%rax, %[tmp]\n\t"       \
    "adoxq %%rax, %[t1]\n\t"                 \
    "adcxq %[tmp], %[t2]\n\t"                \
    "mulxq 16(%[a]), %%rax, %[tmp]\n\t"      \
    "adoxq %%rax, %[t2]\n\t"                 \
    "adcxq %[tmp], %[t3]\n\t"                \
    "mulxq 24(%[a]), %%rax, %[tmp]\n\t"      \
    "adoxq %%rax, %[t3]\n\t"                 \
    "adcxq %[tmp], %[t4]\n\t"                \
    "mulxq 32(%[a]), %%rax, %[tmp]\n\t"      \
    "adoxq %%rax, %[t4]\n\t"                 \
    "adcxq %[tmp], %[t5]\n\t"                \
    "mulxq 40(%[a]), %%rax, %[A]\n\t"        \
    "adoxq %%rax, %[t5]\n\t"                 \
    "movq $0, %%rax\n\t"                     \
    "adcxq %%rax, %[A]\n\t"                  \
    "adoxq %%rax, %[A]\n\t"
// t = (t + m p) / 2^64 with m = t0 * inv; the word above t5 is A.
#define QEVM_BLS_REDUCE                       \
    "movq %[t0], %%rdx\n\t"                  \
    "imulq %[inv], %%rdx\n\t"                \
    "xorq %%rax, %%rax\n\t"                  \
    "mulxq 0(%[p]), %%rax, %[tmp]\n\t"       \
    "adcxq %[t0], %%rax\n\t"                 \
    "movq %[tmp], %[t0]\n\t"                 \
    "mulxq 8(%[p]), %%rax, %[tmp]\n\t"       \
    "adcxq %[t1], %[t0]\n\t"                 \
    "adoxq %%rax, %[t0]\n\t"                 \
    "movq %[tmp], %[t1]\n\t"                 \
    "mulxq 16(%[p]), %%rax, %[tmp]\n\t"      \
    "adcxq %[t2], %[t1]\n\t"                 \
    "adoxq %%rax, %[t1]\n\t"                 \
    "movq %[tmp], %[t2]\n\t"                 \
    "mulxq 24(%[p]), %%rax, %[tmp]\n\t"      \
    "adcxq %[t3], %[t2]\n\t"                 \
    "adoxq %%rax, %[t2]\n\t"                 \
    "movq %[tmp], %[t3]\n\t"                 \
    "mulxq 32(%[p]), %%rax, %[tmp]\n\t"      \
    "adcxq %[t4], %[t3]\n\t"                 \
    "adoxq %%rax, %[t3]\n\t"                 \
    "movq %[tmp], %[t4]\n\t"                 \
    "mulxq 40(%[p]), %%rax, %[tmp]\n\t"      \
    "adcxq %[t5], %[t4]\n\t"                 \
    "adoxq %%rax, %[t4]\n\t"                 \
    "movq $0, %%rax\n\t"                     \
    "adcxq %%rax, %[tmp]\n\t"                \
    "adoxq %[A], %[tmp]\n\t"                 \
    "movq %[tmp], %[t5]\n\t"

inline void mulAdx(uint64_t t[6], const uint64_t* a, const uint64_t* b) {
    uint64_t t0, t1, t2, t3, t4, t5, A, tmp;
    asm(QEVM_BLS_ROUND_FIRST QEVM_BLS_REDUCE QEVM_BLS_ROUND(8) QEVM_BLS_REDUCE QEVM_BLS_ROUND(16) QEVM_BLS_REDUCE
            QEVM_BLS_ROUND(24) QEVM_BLS_REDUCE QEVM_BLS_ROUND(32) QEVM_BLS_REDUCE QEVM_BLS_ROUND(40) QEVM_BLS_REDUCE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [A] "=&r"(A), [tmp] "=&r"(tmp)
        : [a] "r"(a), [b] "r"(b), [p] "r"(k::kP), [inv] "m"(kInv), "m"(*reinterpret_cast<const uint64_t(*)[6]>(a)),
          "m"(*reinterpret_cast<const uint64_t(*)[6]>(b))
        : "rax", "rdx", "cc");
    t[0] = t0, t[1] = t1, t[2] = t2, t[3] = t3, t[4] = t4, t[5] = t5;
}
#undef QEVM_BLS_ROUND_FIRST
#undef QEVM_BLS_ROUND
#undef QEVM_BLS_REDUCE

#else
inline void mulAdx(uint64_t t[6], const uint64_t* a, const uint64_t* b) { mulPortable(t, a, b); }
#endif

inline Fp mul(const Fp& a, const Fp& b) {
    Fp r;
    if (kHasMulxAdx)
        mulAdx(r.v, a.v, b.v);
    else
        mulPortable(r.v, a.v, b.v);
    reduceOnce(r.v);
    return r;
}
inline Fp sqr(const Fp& a) { return mul(a, a); }
inline Fp dbl(const Fp& a) { return add(a, a); }

// Six-limb exponents and the field's fixed elements, made once.
struct Exp {
    uint64_t v[6];
};

struct FieldConstants {
    Fp one, r2, half;
    Exp pMinus2, pPlus1Div4;
};

Exp shiftRight(Exp e, int bits) {
    for (int b = 0; b < bits; ++b) {
        for (int i = 0; i < 6; ++i) e.v[i] = (e.v[i] >> 1) | (i < 5 ? e.v[i + 1] << 63 : 0);
    }
    return e;
}
Exp addSmall(Exp e, int64_t d) {
    if (d >= 0) {
        uint64_t carry = uint64_t(d);
        for (int i = 0; i < 6 && carry; ++i) {
            const u128 s = u128(e.v[i]) + carry;
            e.v[i] = uint64_t(s);
            carry = uint64_t(s >> 64);
        }
    } else {
        uint64_t borrow = uint64_t(-d);
        for (int i = 0; i < 6 && borrow; ++i) {
            const u128 s = u128(e.v[i]) - borrow;
            e.v[i] = uint64_t(s);
            borrow = uint64_t(s >> 64) & 1;
        }
    }
    return e;
}

const FieldConstants& field();

// To and from Montgomery form.
Fp toMont(const uint64_t a[6]) {
    Fp x;
    std::memcpy(x.v, a, sizeof x.v);
    return mul(x, field().r2);
}
Fp fromMont(const Fp& a) {
    Fp one{};
    one.v[0] = 1;
    return mul(a, one);
}

const FieldConstants& field() {
    static const FieldConstants c = [] {
        FieldConstants f{};
        // R^2 mod p: 1 doubled 768 times (plain additions, not Montgomery ones).
        Fp x{};
        x.v[0] = 1;
        for (int i = 0; i < 768; ++i) x = add(x, x);
        f.r2 = x;
        Fp one{};
        one.v[0] = 1;
        f.one = mul(one, f.r2);
        // 1/2 = (p + 1) / 2.
        Fp halfPlain;
        std::memcpy(halfPlain.v, k::kP, sizeof halfPlain.v);
        halfPlain.v[0] += 1;  // p is odd: no carry
        for (int i = 0; i < 6; ++i) halfPlain.v[i] = (halfPlain.v[i] >> 1) | (i < 5 ? halfPlain.v[i + 1] << 63 : 0);
        f.half = mul(halfPlain, f.r2);
        Exp p;
        std::memcpy(p.v, k::kP, sizeof p.v);
        f.pMinus2 = addSmall(p, -2);
        f.pPlus1Div4 = shiftRight(addSmall(p, 1), 2);
        return f;
    }();
    return c;
}

template <class F, class Mul>
F power(const F& a, const Exp& e, const F& one, Mul mulf) {
    F r = one;
    bool started = false;
    for (int i = 5; i >= 0; --i)
        for (int b = 63; b >= 0; --b) {
            if (started) r = mulf(r, r);
            if ((e.v[i] >> b) & 1) {
                r = started ? mulf(r, a) : a;
                started = true;
            }
        }
    return r;
}

Fp pow(const Fp& a, const Exp& e) {
    return power(a, e, field().one, [](const Fp& x, const Fp& y) { return mul(x, y); });
}
Fp inverse(const Fp& a) { return pow(a, field().pMinus2); }

// Whether a is a square; its square root in r when it is.
bool sqrt(const Fp& a, Fp& r) {
    r = pow(a, field().pPlus1Div4);
    return equal(sqr(r), a);
}

// sgn0 of RFC 9380: the parity of the element in normal form.
bool sgn0(const Fp& a) { return fromMont(a).v[0] & 1; }

// 64 bytes (16 zero, then 48 big-endian) to the field; false when the
// padding is not zero or the value is not below p.
bool readFp(const unsigned char* in, Fp& out) {
    for (int i = 0; i < 16; ++i)
        if (in[i]) return false;
    uint64_t limbs[6];
    for (int i = 0; i < 6; ++i) {
        uint64_t v = 0;
        for (int j = 0; j < 8; ++j) v = v << 8 | in[16 + 8 * (5 - i) + j];
        limbs[i] = v;
    }
    if (geqP(limbs)) return false;
    out = toMont(limbs);
    return true;
}
void writeFp(const Fp& a, unsigned char* out) {
    const Fp n = fromMont(a);
    std::memset(out, 0, 16);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 8; ++j) out[16 + 8 * (5 - i) + j] = uint8_t(n.v[i] >> (8 * (7 - j)));
}

// ---------------------------------------------------------------- Fp2 = Fp[u]/(u^2 + 1)
struct Fp2 {
    Fp c0, c1;
};

inline Fp2 add(const Fp2& a, const Fp2& b) { return {add(a.c0, b.c0), add(a.c1, b.c1)}; }
inline Fp2 sub(const Fp2& a, const Fp2& b) { return {sub(a.c0, b.c0), sub(a.c1, b.c1)}; }
inline Fp2 neg(const Fp2& a) { return {neg(a.c0), neg(a.c1)}; }
inline Fp2 dbl(const Fp2& a) { return add(a, a); }
inline bool isZero(const Fp2& a) { return isZero(a.c0) && isZero(a.c1); }
inline bool equal(const Fp2& a, const Fp2& b) { return equal(a.c0, b.c0) && equal(a.c1, b.c1); }
inline Fp2 conj(const Fp2& a) { return {a.c0, neg(a.c1)}; }
Fp2 mul(const Fp2& a, const Fp2& b) {
    const Fp aa = mul(a.c0, b.c0), bb = mul(a.c1, b.c1);
    const Fp cross = mul(add(a.c0, a.c1), add(b.c0, b.c1));
    return {sub(aa, bb), sub(sub(cross, aa), bb)};
}
Fp2 sqr(const Fp2& a) {
    const Fp ab = mul(a.c0, a.c1);
    return {mul(add(a.c0, a.c1), sub(a.c0, a.c1)), add(ab, ab)};
}
inline Fp2 mul(const Fp2& a, const Fp& s) { return {mul(a.c0, s), mul(a.c1, s)}; }
// Times xi = 1 + u, the non-residue of the tower.
inline Fp2 mulXi(const Fp2& a) { return {sub(a.c0, a.c1), add(a.c0, a.c1)}; }
Fp2 inverse(const Fp2& a) {
    const Fp t = inverse(add(sqr(a.c0), sqr(a.c1)));
    return {mul(a.c0, t), neg(mul(a.c1, t))};
}
Fp2 one2() { return {field().one, Fp{}}; }
// Square root by the norm (Scott, "Implementing cryptographic pairings",
// and others): for a = a0 + a1 u, with g = sqrt(a0^2 + a1^2) in Fp, x0 =
// sqrt((a0 +- g) / 2) and x1 = a1 / (2 x0). Three square roots and an
// inversion in Fp, about half the work of an exponentiation in Fp2; a
// non-square norm settles a non-square a after one.
bool sqrt(const Fp2& a, Fp2& r) {
    if (isZero(a.c1)) {
        Fp s;
        if (sqrt(a.c0, s)) {
            r = {s, Fp{}};
            return true;
        }
        if (!sqrt(neg(a.c0), s)) return false;
        r = {Fp{}, s};  // u^2 = -1
        return true;
    }
    Fp g;
    if (!sqrt(add(sqr(a.c0), sqr(a.c1)), g)) return false;
    const Fp half = field().half;
    Fp x0;
    if (!sqrt(mul(add(a.c0, g), half), x0) && !sqrt(mul(sub(a.c0, g), half), x0)) return false;
    const Fp x1 = mul(a.c1, inverse(dbl(x0)));
    r = {x0, x1};
    return equal(sqr(r), a);
}
bool sgn0(const Fp2& a) {
    const bool sign0 = sgn0(a.c0), zero0 = isZero(a.c0);
    return sign0 || (zero0 && sgn0(a.c1));
}
Fp2 fp2Of(const uint64_t a[2][6]) { return {toMont(a[0]), toMont(a[1])}; }

bool readFp2(const unsigned char* in, Fp2& out) { return readFp(in, out.c0) && readFp(in + 64, out.c1); }
void writeFp2(const Fp2& a, unsigned char* out) {
    writeFp(a.c0, out);
    writeFp(a.c1, out + 64);
}

// ---------------------------------------------------------------- Fp6 = Fp2[v]/(v^3 - xi), Fp12 = Fp6[w]/(w^2 - v)
struct Fp6 {
    Fp2 c0, c1, c2;
};
inline Fp6 add(const Fp6& a, const Fp6& b) { return {add(a.c0, b.c0), add(a.c1, b.c1), add(a.c2, b.c2)}; }
inline Fp6 sub(const Fp6& a, const Fp6& b) { return {sub(a.c0, b.c0), sub(a.c1, b.c1), sub(a.c2, b.c2)}; }
inline Fp6 neg(const Fp6& a) { return {neg(a.c0), neg(a.c1), neg(a.c2)}; }
inline Fp6 mulV(const Fp6& a) { return {mulXi(a.c2), a.c0, a.c1}; }
Fp6 mul(const Fp6& a, const Fp6& b) {
    const Fp2 aa = mul(a.c0, b.c0), bb = mul(a.c1, b.c1), cc = mul(a.c2, b.c2);
    const Fp2 t1 = add(mulXi(sub(sub(mul(add(a.c1, a.c2), add(b.c1, b.c2)), bb), cc)), aa);
    const Fp2 t2 = add(sub(sub(mul(add(a.c0, a.c1), add(b.c0, b.c1)), aa), bb), mulXi(cc));
    const Fp2 t3 = add(sub(sub(mul(add(a.c0, a.c2), add(b.c0, b.c2)), aa), cc), bb);
    return {t1, t2, t3};
}
Fp6 inverse(const Fp6& a) {
    const Fp2 c0 = sub(sqr(a.c0), mulXi(mul(a.c1, a.c2)));
    const Fp2 c1 = sub(mulXi(sqr(a.c2)), mul(a.c0, a.c1));
    const Fp2 c2 = sub(sqr(a.c1), mul(a.c0, a.c2));
    const Fp2 t = inverse(add(mul(a.c0, c0), mulXi(add(mul(a.c2, c1), mul(a.c1, c2)))));
    return {mul(c0, t), mul(c1, t), mul(c2, t)};
}
// a (c0 + c1 v) and a (c1 v), the sparse products of the line functions.
Fp6 mulBy01(const Fp6& a, const Fp2& c0, const Fp2& c1) {
    const Fp2 aa = mul(a.c0, c0), bb = mul(a.c1, c1);
    const Fp2 t1 = add(mulXi(mul(a.c2, c1)), aa);
    const Fp2 t2 = sub(sub(mul(add(c0, c1), add(a.c0, a.c1)), aa), bb);
    const Fp2 t3 = add(mul(a.c2, c0), bb);
    return {t1, t2, t3};
}
Fp6 mulBy1(const Fp6& a, const Fp2& c1) { return {mulXi(mul(a.c2, c1)), mul(a.c0, c1), mul(a.c1, c1)}; }

struct Fp12 {
    Fp6 c0, c1;
};
Fp12 mul(const Fp12& a, const Fp12& b) {
    const Fp6 aa = mul(a.c0, b.c0), bb = mul(a.c1, b.c1);
    const Fp6 c1 = sub(sub(mul(add(a.c0, a.c1), add(b.c0, b.c1)), aa), bb);
    return {add(mulV(bb), aa), c1};
}
Fp12 sqr(const Fp12& a) {
    const Fp6 ab = mul(a.c0, a.c1);
    const Fp6 c0 = sub(sub(mul(add(a.c0, a.c1), add(a.c0, mulV(a.c1))), ab), mulV(ab));
    return {c0, add(ab, ab)};
}
Fp12 conj(const Fp12& a) { return {a.c0, neg(a.c1)}; }
Fp12 inverse(const Fp12& a) {
    const Fp6 t = inverse(sub(mul(a.c0, a.c0), mulV(mul(a.c1, a.c1))));
    return {mul(a.c0, t), neg(mul(a.c1, t))};
}
Fp12 one12() {
    Fp12 r{};
    r.c0.c0 = one2();
    return r;
}
bool isOne(const Fp12& a) {
    const Fp12 one = one12();
    return std::memcmp(&a, &one, sizeof a) == 0;
}
// a (c0 + c1 v + c4 v w): a line's value, sparse in the tower.
Fp12 mulBy014(const Fp12& a, const Fp2& c0, const Fp2& c1, const Fp2& c4) {
    const Fp6 aa = mulBy01(a.c0, c0, c1);
    const Fp6 bb = mulBy1(a.c1, c4);
    const Fp6 c1n = sub(sub(mulBy01(add(a.c1, a.c0), c0, add(c1, c4)), aa), bb);
    return {add(mulV(bb), aa), c1n};
}

struct TowerConstants {
    Fp2 frobV, frobV2, frobW;  // xi^((p-1)/3), xi^(2(p-1)/3), xi^((p-1)/6)
    Fp2 psiX, psiY;            // the twist's endomorphism psi
    Fp beta;                   // a cube root of unity: (x, y) -> (beta x, y) on G1
};
const TowerConstants& tower() {
    static const TowerConstants c = [] {
        TowerConstants t;
        t.frobV = fp2Of(k::kFrob6V);
        t.frobV2 = fp2Of(k::kFrob6V2);
        t.frobW = fp2Of(k::kFrob12W);
        t.psiX = fp2Of(k::kPsiX);
        t.psiY = fp2Of(k::kPsiY);
        t.beta = toMont(k::kBeta);
        return t;
    }();
    return c;
}

Fp6 frobenius(const Fp6& a) {
    const TowerConstants& t = tower();
    return {conj(a.c0), mul(conj(a.c1), t.frobV), mul(conj(a.c2), t.frobV2)};
}
Fp12 frobenius(const Fp12& a) {
    const Fp6 c1 = frobenius(a.c1);
    const Fp2& w = tower().frobW;
    return {frobenius(a.c0), {mul(c1.c0, w), mul(c1.c1, w), mul(c1.c2, w)}};
}

// ---------------------------------------------------------------- points
// Jacobian coordinates (x = X/Z^2, y = Y/Z^3) over Fp (G1) or Fp2 (G2), the
// same formulas for both (a = 0). Z = 0 is the point at infinity.
template <class F>
struct Point {
    F x, y, z;
};
using G1 = Point<Fp>;
using G2 = Point<Fp2>;

template <class F>
bool isInfinity(const Point<F>& p) {
    return isZero(p.z);
}

template <class F>
Point<F> doubled(const Point<F>& p) {  // dbl-2009-l
    if (isInfinity(p)) return p;
    const F a = sqr(p.x), b = sqr(p.y), c = sqr(b);
    F d = sub(sub(sqr(add(p.x, b)), a), c);
    d = dbl(d);
    const F e = add(dbl(a), a), f = sqr(e);
    Point<F> r;
    r.x = sub(f, dbl(d));
    r.y = sub(mul(e, sub(d, r.x)), dbl(dbl(dbl(c))));
    r.z = dbl(mul(p.y, p.z));
    return r;
}

template <class F>
Point<F> sum(const Point<F>& p, const Point<F>& q) {  // add-2007-bl
    if (isInfinity(p)) return q;
    if (isInfinity(q)) return p;
    const F z1z1 = sqr(p.z), z2z2 = sqr(q.z);
    const F u1 = mul(p.x, z2z2), u2 = mul(q.x, z1z1);
    const F s1 = mul(mul(p.y, q.z), z2z2), s2 = mul(mul(q.y, p.z), z1z1);
    const F h = sub(u2, u1), rr = dbl(sub(s2, s1));
    if (isZero(h)) {
        if (isZero(rr)) return doubled(p);
        return Point<F>{};  // p = -q
    }
    const F i = sqr(dbl(h)), j = mul(h, i), v = mul(u1, i);
    Point<F> r;
    r.x = sub(sub(sqr(rr), j), dbl(v));
    r.y = sub(mul(rr, sub(v, r.x)), dbl(mul(s1, j)));
    r.z = mul(sub(sub(sqr(add(p.z, q.z)), z1z1), z2z2), h);
    return r;
}

// p + (x, y) for an affine point (Z = 1): madd-2007-bl.
template <class F>
Point<F> sumAffine(const Point<F>& p, const F& x, const F& y, const F& one) {
    if (isInfinity(p)) return Point<F>{x, y, one};
    const F z1z1 = sqr(p.z);
    const F u2 = mul(x, z1z1), s2 = mul(mul(y, p.z), z1z1);
    const F h = sub(u2, p.x), rr = dbl(sub(s2, p.y));
    if (isZero(h)) {
        if (isZero(rr)) return doubled(p);
        return Point<F>{};
    }
    const F hh = sqr(h), i = dbl(dbl(hh)), j = mul(h, i), v = mul(p.x, i);
    Point<F> r;
    r.x = sub(sub(sqr(rr), j), dbl(v));
    r.y = sub(mul(rr, sub(v, r.x)), dbl(mul(p.y, j)));
    r.z = sub(sub(sqr(add(p.z, h)), z1z1), hh);
    return r;
}

template <class F>
Point<F> negated(const Point<F>& p) {
    return {p.x, neg(p.y), p.z};
}

template <class F>
bool samePoint(const Point<F>& a, const Point<F>& b) {
    if (isInfinity(a) || isInfinity(b)) return isInfinity(a) && isInfinity(b);
    const F za = sqr(a.z), zb = sqr(b.z);
    if (!equal(mul(a.x, zb), mul(b.x, za))) return false;
    return equal(mul(a.y, mul(zb, b.z)), mul(b.y, mul(za, a.z)));
}

// [n]p for a 64-bit n.
template <class F>
Point<F> times64(const Point<F>& p, uint64_t n) {
    Point<F> r{};
    for (int b = 63; b >= 0; --b) {
        r = doubled(r);
        if ((n >> b) & 1) r = sum(r, p);
    }
    return r;
}

// |x| for the curve's parameter x = -0xd201000000010000.
constexpr uint64_t kX = 0xd201000000010000ULL;

template <class F>
void toAffine(const Point<F>& p, F& x, F& y) {
    const F zi = inverse(p.z), zi2 = sqr(zi);
    x = mul(p.x, zi2);
    y = mul(p.y, mul(zi2, zi));
}

Fp curveB1() {
    static const Fp b = [] {
        const uint64_t four[6] = {4, 0, 0, 0, 0, 0};
        return toMont(four);
    }();
    return b;
}
Fp2 curveB2() {  // 4 (1 + u)
    return {curveB1(), curveB1()};
}
inline Fp2 oneOf(const Fp2&) { return one2(); }
inline Fp oneOf(const Fp&) { return field().one; }

template <class F>
bool onCurve(const F& x, const F& y, const F& b) {
    return equal(sqr(y), add(mul(sqr(x), x), b));
}

// A point from its encoding: on the curve, or all zeros for infinity.
bool readG1(const unsigned char* in, G1& out) {
    Fp x, y;
    if (!readFp(in, x) || !readFp(in + 64, y)) return false;
    if (isZero(x) && isZero(y)) {
        out = G1{};
        return true;
    }
    if (!onCurve(x, y, curveB1())) return false;
    out = {x, y, field().one};
    return true;
}
bool readG2(const unsigned char* in, G2& out) {
    Fp2 x, y;
    if (!readFp2(in, x) || !readFp2(in + 128, y)) return false;
    if (isZero(x) && isZero(y)) {
        out = G2{};
        return true;
    }
    if (!onCurve(x, y, curveB2())) return false;
    out = {x, y, one2()};
    return true;
}
void writeG1(const G1& p, unsigned char* out) {
    if (isInfinity(p)) {
        std::memset(out, 0, 128);
        return;
    }
    Fp x, y;
    toAffine(p, x, y);
    writeFp(x, out);
    writeFp(y, out + 64);
}
void writeG2(const G2& p, unsigned char* out) {
    if (isInfinity(p)) {
        std::memset(out, 0, 256);
        return;
    }
    Fp2 x, y;
    toAffine(p, x, y);
    writeFp2(x, out);
    writeFp2(y, out + 128);
}

// psi, untwist-Frobenius-twist, on Jacobian coordinates (Z's Frobenius
// too: the constants fit affine coordinates, and Z^2, Z^3 take them along).
G2 psi(const G2& p) {
    const TowerConstants& t = tower();
    return {mul(conj(p.x), t.psiX), mul(conj(p.y), t.psiY), conj(p.z)};
}

// Subgroup membership by the endomorphisms (Scott, eprint 2021/1130): in
// G1 exactly when (beta x, y) = -[x^2]P, in G2 exactly when psi(Q) = [x]Q.
bool inG1(const G1& p) {
    if (isInfinity(p)) return true;
    const G1 phi{mul(p.x, tower().beta), p.y, p.z};
    return samePoint(phi, negated(times64(times64(p, kX), kX)));
}
bool inG2(const G2& q) {
    if (isInfinity(q)) return true;
    return samePoint(psi(q), negated(times64(q, kX)));
}

// ---------------------------------------------------------------- multi-scalar multiplication
// Pippenger's buckets over windows of c bits of the 256-bit scalars, in
// signed digits (a digit above 2^(c-1) becomes negative and carries one
// into the next window), so 2^(c-1) buckets a window; the points are added
// in affine form as they came.
template <class F>
Point<F> msm(const std::vector<F>& xs, const std::vector<F>& ys, const std::vector<std::array<uint64_t, 4>>& scalars,
             int bits) {
    const size_t n = xs.size();
    const F one = oneOf(F{});
    if (n == 1) {
        Point<F> r{};
        for (int i = (bits - 1) / 64; i >= 0; --i)
            for (int b = 63; b >= 0; --b) {
                r = doubled(r);
                if ((scalars[0][i] >> b) & 1) r = sumAffine(r, xs[0], ys[0], one);
            }
        return r;
    }
    // The window with the least work: n mixed additions a window and about
    // 2^c full ones (each about 1.5 mixed) to sum its buckets.
    int c = 2;
    double best = 1e300;
    for (int w = 2; w <= 16; ++w) {
        const double cost = double(bits / w + 1) * (double(n) + 1.5 * double(size_t(1) << w));
        if (cost < best) best = cost, c = w;
    }
    const int windows = bits / c + 1;
    const int64_t full = int64_t(1) << c, half = full >> 1;
    // Each scalar's signed digits, lowest window first.
    std::vector<int32_t> digits(n * size_t(windows));
    for (size_t i = 0; i < n; ++i) {
        int64_t carry = 0;
        for (int w = 0; w < windows; ++w) {
            const int bit = w * c;
            int64_t d = carry;
            if (bit < bits) {
                const int limb = bit / 64, shift = bit % 64;
                uint64_t v = scalars[i][limb] >> shift;
                if (shift + c > 64 && limb < 3) v |= scalars[i][limb + 1] << (64 - shift);
                d += int64_t(v & uint64_t(full - 1));
            }
            carry = d > half ? 1 : 0;
            digits[i * size_t(windows) + size_t(w)] = int32_t(d > half ? d - full : d);
        }
    }
    std::vector<Point<F>> buckets(size_t(half) + 1);
    Point<F> total{};
    for (int w = windows - 1; w >= 0; --w) {
        for (int i = 0; i < c; ++i) total = doubled(total);
        for (auto& b : buckets) b = Point<F>{};
        for (size_t i = 0; i < n; ++i) {
            const int32_t d = digits[i * size_t(windows) + size_t(w)];
            if (d > 0) buckets[size_t(d)] = sumAffine(buckets[size_t(d)], xs[i], ys[i], one);
            if (d < 0) buckets[size_t(-d)] = sumAffine(buckets[size_t(-d)], xs[i], neg(ys[i]), one);
        }
        Point<F> running{}, window{};
        for (size_t d = buckets.size() - 1; d >= 1; --d) {
            running = sum(running, buckets[d]);
            window = sum(window, running);
        }
        total = sum(total, window);
    }
    return total;
}

// The group order r = x^4 - x^2 + 1, little-endian limbs.
constexpr uint64_t kR[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL,
                            0x73eda753299d7d48ULL};

// k mod r (k < 2^256 < 3r).
void reduceModOrder(std::array<uint64_t, 4>& k) {
    for (;;) {
        bool below = false;
        for (int i = 3; i >= 0; --i)
            if (k[i] != kR[i]) {
                below = k[i] < kR[i];
                break;
            }
        if (below) return;
        uint64_t borrow = 0;
        for (int i = 0; i < 4; ++i) {
            const u128 d = u128(k[i]) - kR[i] - borrow;
            k[i] = uint64_t(d);
            borrow = uint64_t(d >> 64) & 1;
        }
    }
}

// k = q |x| + d: k becomes q, d is returned.
uint64_t divideByX(std::array<uint64_t, 4>& k) {
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
        const u128 cur = rem << 64 | k[i];
        k[i] = uint64_t(cur / kX);
        rem = cur % kX;
    }
    return uint64_t(rem);
}

std::array<uint64_t, 4> readScalar(const unsigned char* in) {
    std::array<uint64_t, 4> s{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) s[i] = s[i] << 8 | in[8 * (3 - i) + j];
    return s;
}

// ---------------------------------------------------------------- the pairing
// The Miller loop of the optimal ate pairing on G2 points in Jacobian
// coordinates with the line coefficients of Costello, Lange and Naehrig
// (eprint 2010/354, algorithms 26 and 27), for several pairs at once.
struct Line {
    Fp2 c0, c1, c2;
};

Line doublingStep(G2& r) {
    const Fp2 tmp0 = sqr(r.x), tmp1 = sqr(r.y), tmp2 = sqr(tmp1);
    Fp2 tmp3 = sub(sub(sqr(add(tmp1, r.x)), tmp0), tmp2);
    tmp3 = dbl(tmp3);
    const Fp2 tmp4 = add(dbl(tmp0), tmp0);
    Fp2 tmp6 = add(r.x, tmp4);
    const Fp2 tmp5 = sqr(tmp4);
    const Fp2 zsquared = sqr(r.z);
    r.x = sub(sub(tmp5, tmp3), tmp3);
    r.z = sub(sub(sqr(add(r.z, r.y)), tmp1), zsquared);
    r.y = sub(mul(sub(tmp3, r.x), tmp4), dbl(dbl(dbl(tmp2))));
    const Fp2 c1 = neg(dbl(mul(tmp4, zsquared)));
    tmp6 = sub(sub(sub(sqr(tmp6), tmp0), tmp5), dbl(dbl(tmp1)));
    const Fp2 c0 = dbl(mul(r.z, zsquared));
    return {c0, c1, tmp6};
}

Line additionStep(G2& r, const Fp2& qx, const Fp2& qy) {
    const Fp2 zsquared = sqr(r.z), ysquared = sqr(qy);
    const Fp2 t0 = mul(zsquared, qx);
    const Fp2 t1 = mul(sub(sub(sqr(add(qy, r.z)), ysquared), zsquared), zsquared);
    const Fp2 t2 = sub(t0, r.x);
    const Fp2 t3 = sqr(t2);
    const Fp2 t4 = dbl(dbl(t3));
    const Fp2 t5 = mul(t4, t2);
    const Fp2 t6 = sub(sub(t1, r.y), r.y);
    Fp2 t9 = mul(t6, qx);
    const Fp2 t7 = mul(t4, r.x);
    r.x = sub(sub(sub(sqr(t6), t5), t7), t7);
    r.z = sub(sub(sqr(add(r.z, t2)), zsquared), t3);
    Fp2 t10 = add(qy, r.z);
    const Fp2 t8 = mul(sub(t7, r.x), t6);
    const Fp2 y0 = dbl(mul(r.y, t5));
    r.y = sub(t8, y0);
    t10 = sub(sub(sqr(t10), ysquared), sqr(r.z));
    t9 = sub(dbl(t9), t10);
    const Fp2 c0 = dbl(r.z);
    const Fp2 c1 = dbl(neg(t6));
    return {c0, c1, t9};
}

Fp12 evaluate(const Fp12& f, const Line& l, const Fp& px, const Fp& py) {
    return mulBy014(f, l.c2, mul(l.c1, px), mul(l.c0, py));
}

struct Pair {
    Fp px, py;
    Fp2 qx, qy;
};

Fp12 millerLoop(const std::vector<Pair>& pairs) {
    std::vector<G2> r(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) r[i] = {pairs[i].qx, pairs[i].qy, one2()};
    Fp12 f = one12();
    bool found = false;
    for (int b = 63; b >= 0; --b) {
        const bool bit = ((kX >> 1) >> b) & 1;
        if (!found) {
            found = bit;
            continue;
        }
        for (size_t i = 0; i < pairs.size(); ++i) f = evaluate(f, doublingStep(r[i]), pairs[i].px, pairs[i].py);
        if (bit)
            for (size_t i = 0; i < pairs.size(); ++i)
                f = evaluate(f, additionStep(r[i], pairs[i].qx, pairs[i].qy), pairs[i].px, pairs[i].py);
        f = sqr(f);
    }
    for (size_t i = 0; i < pairs.size(); ++i) f = evaluate(f, doublingStep(r[i]), pairs[i].px, pairs[i].py);
    return conj(f);  // x is negative
}

// Squaring in the cyclotomic subgroup (Granger and Scott, eprint 2009/565).
void fp4Square(const Fp2& a, const Fp2& b, Fp2& c0, Fp2& c1) {
    const Fp2 t0 = sqr(a), t1 = sqr(b);
    c0 = add(mulXi(t1), t0);
    c1 = sub(sub(sqr(add(a, b)), t0), t1);
}
Fp12 cyclotomicSquare(const Fp12& f) {
    Fp2 z0 = f.c0.c0, z4 = f.c0.c1, z3 = f.c0.c2, z2 = f.c1.c0, z1 = f.c1.c1, z5 = f.c1.c2;
    Fp2 t0, t1, t2, t3;
    fp4Square(z0, z1, t0, t1);
    z0 = add(dbl(sub(t0, z0)), t0);
    z1 = add(dbl(add(t1, z1)), t1);
    fp4Square(z2, z3, t0, t1);
    fp4Square(z4, z5, t2, t3);
    z4 = add(dbl(sub(t0, z4)), t0);
    z5 = add(dbl(add(t1, z5)), t1);
    t0 = mulXi(t3);
    z2 = add(dbl(add(t0, z2)), t0);
    z3 = add(dbl(sub(t2, z3)), t2);
    return {{z0, z4, z3}, {z2, z1, z5}};
}
// f^x for the curve's (negative) parameter, f in the cyclotomic subgroup.
Fp12 cyclotomicPowX(const Fp12& f) {
    Fp12 r = one12();
    bool found = false;
    for (int b = 63; b >= 0; --b) {
        if (found) r = cyclotomicSquare(r);
        const bool bit = (kX >> b) & 1;
        found = found || bit;
        if (bit) r = mul(r, f);
    }
    return conj(r);
}

Fp12 finalExponentiation(const Fp12& in) {
    Fp12 t0 = in;
    for (int i = 0; i < 6; ++i) t0 = frobenius(t0);  // f^(p^6), the conjugate
    Fp12 t1 = inverse(in);
    Fp12 t2 = mul(t0, t1);
    t1 = t2;
    t2 = mul(frobenius(frobenius(t2)), t1);
    t1 = conj(cyclotomicSquare(t2));
    Fp12 t3 = cyclotomicPowX(t2);
    Fp12 t4 = cyclotomicSquare(t3);
    Fp12 t5 = mul(t1, t3);
    t1 = cyclotomicPowX(t5);
    t0 = cyclotomicPowX(t1);
    Fp12 t6 = mul(cyclotomicPowX(t0), t4);
    t4 = cyclotomicPowX(t6);
    t5 = conj(t5);
    t4 = mul(t4, mul(t5, t2));
    t5 = conj(t2);
    t1 = mul(t1, t2);
    t1 = frobenius(frobenius(frobenius(t1)));
    t6 = mul(t6, t5);
    t6 = frobenius(t6);
    t3 = mul(t3, t0);
    t3 = frobenius(frobenius(t3));
    t3 = mul(t3, t1);
    t3 = mul(t3, t6);
    return mul(t3, t4);
}

// ---------------------------------------------------------------- maps to the curves (RFC 9380)
template <class F>
F evalPoly(const F* coefficients, int count, const F& x) {
    F r = coefficients[count - 1];
    for (int i = count - 2; i >= 0; --i) r = add(mul(r, x), coefficients[i]);
    return r;
}

// Simplified SWU onto the isogenous curve y^2 = x^3 + A x + B, then the
// isogeny; affine in and out.
// minusBOverA = -B/A and bOverZA = B/(Z A), made once.
template <class F>
void simplifiedSwu(const F& u, const F& a, const F& b, const F& z, const F& minusBOverA, const F& bOverZA, F& x,
                   F& y) {
    const F one = oneOf(F{});
    const F zu2 = mul(z, sqr(u));
    const F tv = add(sqr(zu2), zu2);  // Z^2 u^4 + Z u^2
    const F x1 = isZero(tv) ? bOverZA : mul(minusBOverA, add(one, inverse(tv)));
    const F gx1 = add(mul(add(sqr(x1), a), x1), b);
    F y1;
    if (sqrt(gx1, y1)) {
        x = x1;
        y = y1;
    } else {
        x = mul(zu2, x1);
        const F gx2 = add(mul(add(sqr(x), a), x), b);
        sqrt(gx2, y);  // a square when gx1 is not
    }
    if (sgn0(u) != sgn0(y)) y = neg(y);
}

struct MapConstants {
    Fp a11, b11, z11, minusBOverA11, bOverZA11;
    Fp2 minusBOverA3, bOverZA3;
    Fp xNum11[12], xDen11[11], yNum11[16], yDen11[16];
    Fp2 a3, b3, z3;
    Fp2 xNum3[4], xDen3[3], yNum3[4], yDen3[4];
};
const MapConstants& maps() {
    static const MapConstants c = [] {
        MapConstants m;
        m.a11 = toMont(k::kIso11A);
        m.b11 = toMont(k::kIso11B);
        const uint64_t eleven[6] = {11, 0, 0, 0, 0, 0};
        m.z11 = toMont(eleven);
        for (int i = 0; i < 12; ++i) m.xNum11[i] = toMont(k::kIso11XNum[i]);
        for (int i = 0; i < 11; ++i) m.xDen11[i] = toMont(k::kIso11XDen[i]);
        for (int i = 0; i < 16; ++i) m.yNum11[i] = toMont(k::kIso11YNum[i]);
        for (int i = 0; i < 16; ++i) m.yDen11[i] = toMont(k::kIso11YDen[i]);
        m.a3 = fp2Of(k::kIso3A);
        m.b3 = fp2Of(k::kIso3B);
        m.z3 = fp2Of(k::kIso3Z);
        for (int i = 0; i < 4; ++i) m.xNum3[i] = fp2Of(k::kIso3XNum[i]);
        for (int i = 0; i < 3; ++i) m.xDen3[i] = fp2Of(k::kIso3XDen[i]);
        for (int i = 0; i < 4; ++i) m.yNum3[i] = fp2Of(k::kIso3YNum[i]);
        for (int i = 0; i < 4; ++i) m.yDen3[i] = fp2Of(k::kIso3YDen[i]);
        m.minusBOverA11 = mul(neg(m.b11), inverse(m.a11));
        m.bOverZA11 = mul(m.b11, inverse(mul(m.z11, m.a11)));
        m.minusBOverA3 = mul(neg(m.b3), inverse(m.a3));
        m.bOverZA3 = mul(m.b3, inverse(mul(m.z3, m.a3)));
        return m;
    }();
    return c;
}

template <class F, int XN, int XD, int YN, int YD>
Point<F> isogeny(const F& x, const F& y, const F (&xNum)[XN], const F (&xDen)[XD], const F (&yNum)[YN],
                 const F (&yDen)[YD]) {
    const F xn = evalPoly(xNum, XN, x), xd = evalPoly(xDen, XD, x);
    const F yn = evalPoly(yNum, YN, x), yd = evalPoly(yDen, YD, x);
    // A zero denominator is the isogeny's kernel: the point at infinity.
    if (isZero(xd) || isZero(yd)) return Point<F>{};
    return {mul(xn, inverse(xd)), mul(y, mul(yn, inverse(yd))), oneOf(F{})};
}

}  // namespace

const char* g1Add(const unsigned char in[256], unsigned char out[128]) {
    G1 a, b;
    if (!readG1(in, a) || !readG1(in + 128, b)) return "invalid G1 point";
    writeG1(sum(a, b), out);
    return nullptr;
}

const char* g2Add(const unsigned char in[512], unsigned char out[256]) {
    G2 a, b;
    if (!readG2(in, a) || !readG2(in + 256, b)) return "invalid G2 point";
    writeG2(sum(a, b), out);
    return nullptr;
}

// The multi-scalar multiplications split each scalar by the curve's
// endomorphisms (GLV in G1, GLS in G2): with k reduced mod r < x^4,
// k P = e0 P + e1 [x^2]P with [x^2]P = -(beta x, y) in G1, and
// k Q = d0 Q + d1 [|x|]Q + d2 [|x|^2]Q + d3 [|x|^3]Q with [|x|]Q = -psi(Q)
// in G2, so the sum runs over shorter scalars (128 and 64 bits).
const char* g1Msm(const unsigned char* in, size_t pairs, unsigned char out[128]) {
    std::vector<Fp> xs, ys;
    std::vector<std::array<uint64_t, 4>> scalars;
    xs.reserve(2 * pairs), ys.reserve(2 * pairs), scalars.reserve(2 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
        const unsigned char* p = in + 160 * i;
        G1 point;
        if (!readG1(p, point)) return "invalid G1 point";
        if (!inG1(point)) return "G1 point not in the subgroup";
        auto k = readScalar(p + 128);
        reduceModOrder(k);
        if (isInfinity(point) || (k[0] | k[1] | k[2] | k[3]) == 0) continue;
        const uint64_t d0 = divideByX(k), d1 = divideByX(k);
        const u128 e0 = u128(d1) * kX + d0;  // below x^2
        xs.push_back(point.x), ys.push_back(point.y), scalars.push_back({uint64_t(e0), uint64_t(e0 >> 64), 0, 0});
        xs.push_back(mul(point.x, tower().beta)), ys.push_back(neg(point.y)), scalars.push_back({k[0], k[1], 0, 0});
    }
    writeG1(xs.empty() ? G1{} : msm(xs, ys, scalars, 128), out);
    return nullptr;
}

const char* g2Msm(const unsigned char* in, size_t pairs, unsigned char out[256]) {
    std::vector<Fp2> xs, ys;
    std::vector<std::array<uint64_t, 4>> scalars;
    xs.reserve(4 * pairs), ys.reserve(4 * pairs), scalars.reserve(4 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
        const unsigned char* p = in + 288 * i;
        G2 point;
        if (!readG2(p, point)) return "invalid G2 point";
        if (!inG2(point)) return "G2 point not in the subgroup";
        auto k = readScalar(p + 256);
        reduceModOrder(k);
        if (isInfinity(point) || (k[0] | k[1] | k[2] | k[3]) == 0) continue;
        G2 image = point;  // affine throughout: psi keeps Z = 1
        for (int j = 0; j < 4; ++j) {
            const uint64_t d = j < 3 ? divideByX(k) : k[0];
            xs.push_back(image.x), ys.push_back(j % 2 ? neg(image.y) : image.y), scalars.push_back({d, 0, 0, 0});
            image = psi(image);
        }
    }
    writeG2(xs.empty() ? G2{} : msm(xs, ys, scalars, 64), out);
    return nullptr;
}

const char* pairingCheck(const unsigned char* in, size_t pairs, bool& one) {
    std::vector<Pair> kept;
    kept.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        G1 p;
        G2 q;
        if (!readG1(in + 384 * i, p)) return "invalid G1 point";
        if (!inG1(p)) return "G1 point not in the subgroup";
        if (!readG2(in + 384 * i + 128, q)) return "invalid G2 point";
        if (!inG2(q)) return "G2 point not in the subgroup";
        if (isInfinity(p) || isInfinity(q)) continue;  // its pairing is one
        kept.push_back({p.x, p.y, q.x, q.y});
    }
    one = kept.empty() || isOne(finalExponentiation(millerLoop(kept)));
    return nullptr;
}

const char* mapFpToG1(const unsigned char in[64], unsigned char out[128]) {
    Fp u;
    if (!readFp(in, u)) return "invalid field element";
    const MapConstants& m = maps();
    Fp x, y;
    simplifiedSwu(u, m.a11, m.b11, m.z11, m.minusBOverA11, m.bOverZA11, x, y);
    const G1 p = isogeny(x, y, m.xNum11, m.xDen11, m.yNum11, m.yDen11);
    // Clearing the cofactor: [1 - x]P, x being negative.
    writeG1(sum(times64(p, kX), p), out);
    return nullptr;
}

const char* mapFp2ToG2(const unsigned char in[128], unsigned char out[256]) {
    Fp2 u;
    if (!readFp2(in, u)) return "invalid field element";
    const MapConstants& m = maps();
    Fp2 x, y;
    simplifiedSwu(u, m.a3, m.b3, m.z3, m.minusBOverA3, m.bOverZA3, x, y);
    const G2 p = isogeny(x, y, m.xNum3, m.xDen3, m.yNum3, m.yDen3);
    // Clearing the cofactor as RFC 9380 (appendix G.3) does, by psi
    // (Budroni and Pintore): [x^2 - x - 1]P + [x - 1]psi(P) + psi^2(2P).
    const G2 t1 = negated(times64(p, kX));  // [x]P
    G2 t2 = psi(p);
    G2 t3 = psi(psi(doubled(p)));
    t3 = sum(t3, negated(t2));
    t2 = sum(t1, t2);
    t2 = negated(times64(t2, kX));
    t3 = sum(t3, t2);
    t3 = sum(t3, negated(t1));
    writeG2(sum(t3, negated(p)), out);
    return nullptr;
}

}  // namespace qevm::bls12_381
