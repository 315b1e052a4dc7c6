#pragma once
// Fixed-width keys (addresses, slot keys, hashes) and fixed-width unsigned
// integers (the 256-bit EVM word and its wide intermediates). Both store the
// least significant byte first, so a word and a key of one width share bytes.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/bigint_kernels.h"

namespace qevm {
// Digit value, or -1 for a character that is not a hex digit.
inline int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace qevm

template <int N>
struct LongKey {
    static constexpr int WORDS = (N + 63) / 64;
    static constexpr int BYTES = N / 8;

    uint64_t w[WORDS];

    constexpr LongKey() : w{} {}

    // Hexadecimal text, most significant digit first, optional "0x" prefix.
    // Tolerant by design: invalid digits never fail (see hexNibble).
    explicit LongKey(const char* hex) : w{} {
        unsigned char* out = bytes();
        if (hex[0] == '0' && hex[1] == 'x') hex += 2;
        size_t n = std::strlen(hex);
        size_t pairs = n / 2;
        if (pairs >= size_t(BYTES)) {
            pairs = BYTES;
        } else if (n & 1) {
            int d = nibble(hex[0]);
            out[pairs] = d < 0 ? 0xff : uint8_t(d);
            ++hex;
            if (n == 1) return;
        } else if (n == 0) {
            return;
        }
        for (size_t i = 0; i < pairs; ++i) {
            int hi = nibble(hex[2 * i]);
            int lo = nibble(hex[2 * i + 1]);
            uint8_t b;
            if (lo < 0)
                b = 0xff;
            else
                b = uint8_t(((hi < 0 ? 0xf : hi) << 4) | lo);
            out[pairs - 1 - i] = b;
        }
    }

    // Exactly BYTES bytes; reverse = true reads written (big-endian) order.
    LongKey(const unsigned char* src, bool reverse) : w{} {
        unsigned char* out = bytes();
        if (reverse)
            for (int i = 0; i < BYTES; ++i) out[i] = src[BYTES - 1 - i];
        else
            std::memcpy(out, src, BYTES);
    }

    // min(length, BYTES) bytes; the rest stays zero.
    LongKey(const unsigned char* src, int length, bool reverse) : w{} {
        if (length >= BYTES) {
            *this = LongKey(src, reverse);
            return;
        }
        unsigned char* out = bytes();
        for (int i = 0; i < length; ++i) out[i] = reverse ? src[length - 1 - i] : src[i];
    }

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(w); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(w); }

    bool operator==(const LongKey& o) const {
        for (int i = 0; i < WORDS; ++i)
            if (w[i] != o.w[i]) return false;
        return true;
    }
    bool operator!=(const LongKey& o) const { return !(*this == o); }

    bool isZero() const {
        uint64_t acc = 0;
        for (int i = 0; i < WORDS; ++i) acc |= w[i];
        return acc == 0;
    }

private:
    static int nibble(char c) { return qevm::hexNibble(c); }
};

namespace qevm {

inline uint64_t mixWord(uint64_t w) {
    uint64_t t = w ^ (w >> 33);
    t *= 0xff51afd7ed558ccdULL;
    t ^= t >> 33;
    t *= 0xc4ceb9fe1a85ec53ULL;
    t ^= t >> 33;
    uint64_t u = t ^ 0x9e3779b97f4a7c15ULL;
    return ((u << 13) | (u >> 51)) * 0x165667b19e3779f9ULL;
}

// 64-bit key hash over the key zero-extended to four words.
// Wider keys (an address with a slot) mix each word with its position.
template <int N>
inline uint64_t keyHash(const LongKey<N>& k) {
    uint64_t h = 0;
    if constexpr (N > 256) {
        for (int i = 0; i < LongKey<N>::WORDS; ++i) h ^= mixWord(k.w[i] + 0x9e3779b97f4a7c15ULL * uint64_t(i));
    } else {
        for (int i = 0; i < 4; ++i) h ^= mixWord(i < LongKey<N>::WORDS ? k.w[i] : 0);
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 33);
}

}  // namespace qevm

template <int N>
struct UnsignedFixedWidthBigInt : LongKey<64 * N> {
    using Base = LongKey<64 * N>;
    using Base::w;
    using u128 = unsigned __int128;

    constexpr UnsignedFixedWidthBigInt() : Base() {}

    // Integral values; signed ones are sign-extended across all limbs.
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    constexpr UnsignedFixedWidthBigInt(T v) : Base() {
        if constexpr (std::is_signed_v<T>) {
            int64_t s = int64_t(v);
            w[0] = uint64_t(s);
            for (int i = 1; i < N; ++i) w[i] = s < 0 ? ~uint64_t(0) : 0;
        } else {
            w[0] = uint64_t(v);
        }
    }

    explicit UnsignedFixedWidthBigInt(const char* hex) : Base(hex) {}

    // Same bytes as a key of the same width.
    explicit UnsignedFixedWidthBigInt(const Base& key) : Base(key) {}

    // Widens a K-bit key; reverse = true reverses its byte order.
    template <int K>
    UnsignedFixedWidthBigInt(const LongKey<K>& key, bool reverse) : Base() {
        static_assert(K / 8 <= 8 * N, "key wider than the word");
        unsigned char* out = this->bytes();
        const unsigned char* in = key.bytes();
        constexpr int B = K / 8;
        if (reverse)
            for (int i = 0; i < B; ++i) out[i] = in[B - 1 - i];
        else
            std::memcpy(out, in, B);
    }

    uint64_t* limbs() { return w; }
    const uint64_t* limbs() const { return w; }
    bool isNegative() const { return w[N - 1] >> 63; }

    // Low 64 bits, and whether the value fits in them.
    uint64_t low64() const { return w[0]; }
    bool fitsU64() const {
        for (int i = 1; i < N; ++i)
            if (w[i]) return false;
        return true;
    }

    int compare(const UnsignedFixedWidthBigInt& o) const {
        for (int i = N - 1; i >= 0; --i)
            if (w[i] != o.w[i]) return w[i] < o.w[i] ? -1 : 1;
        return 0;
    }
    bool operator==(const UnsignedFixedWidthBigInt& o) const { return Base::operator==(o); }
    bool operator!=(const UnsignedFixedWidthBigInt& o) const { return !Base::operator==(o); }
    bool operator<(const UnsignedFixedWidthBigInt& o) const { return compare(o) < 0; }
    bool operator>(const UnsignedFixedWidthBigInt& o) const { return compare(o) > 0; }
    bool operator<=(const UnsignedFixedWidthBigInt& o) const { return compare(o) <= 0; }
    bool operator>=(const UnsignedFixedWidthBigInt& o) const { return compare(o) >= 0; }

    UnsignedFixedWidthBigInt operator+(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt r;
        unsigned long long c = 0;
        for (int i = 0; i < N; ++i) {
            unsigned long long s;
            c = __builtin_add_overflow(w[i], (unsigned long long)o.w[i], &s) |
                __builtin_add_overflow(s, c, &s);
            r.w[i] = s;
        }
        return r;
    }
    UnsignedFixedWidthBigInt operator-(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt r;
        unsigned long long b = 0;
        for (int i = 0; i < N; ++i) {
            unsigned long long d;
            b = __builtin_sub_overflow(w[i], (unsigned long long)o.w[i], &d) |
                __builtin_sub_overflow(d, b, &d);
            r.w[i] = d;
        }
        return r;
    }
    // Truncated schoolbook product.
    UnsignedFixedWidthBigInt operator*(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt r;
        if constexpr (N == 4) {
            // The EVM word by columns (intx's shape): six whole products and
            // four low halves summed per column, with no carry chain through
            // the result, which the compiler would keep in memory.
            const uint64_t a0 = w[0], a1 = w[1], a2 = w[2], a3 = w[3];
            const uint64_t b0 = o.w[0], b1 = o.w[1], b2 = o.w[2], b3 = o.w[3];
            const u128 p00 = u128(a0) * b0, p01 = u128(a0) * b1, p10 = u128(a1) * b0;
            const u128 p02 = u128(a0) * b2, p11 = u128(a1) * b1, p20 = u128(a2) * b0;
            const u128 c1 = (p00 >> 64) + uint64_t(p01) + uint64_t(p10);
            const u128 c2 = (p01 >> 64) + (p10 >> 64) + uint64_t(p02) + uint64_t(p11) + uint64_t(p20) + (c1 >> 64);
            r.w[0] = uint64_t(p00);
            r.w[1] = uint64_t(c1);
            r.w[2] = uint64_t(c2);
            r.w[3] = uint64_t(p02 >> 64) + uint64_t(p11 >> 64) + uint64_t(p20 >> 64) + a0 * b3 + a1 * b2 + a2 * b1 +
                     a3 * b0 + uint64_t(c2 >> 64);
            return r;
        }
        for (int i = 0; i < N; ++i) {
            uint64_t carry = 0;
            const uint64_t ai = w[i];
            for (int j = 0; i + j < N; ++j) {
                u128 p = u128(ai) * o.w[j] + r.w[i + j] + carry;
                r.w[i + j] = uint64_t(p);
                carry = uint64_t(p >> 64);
            }
        }
        return r;
    }
    // Quotient and remainder together; both zero for a zero divisor.
    static void divmod(const UnsignedFixedWidthBigInt& a, const UnsignedFixedWidthBigInt& d,
                       UnsignedFixedWidthBigInt* q, UnsignedFixedWidthBigInt& r) {
        // Fast paths with the same results: a power-of-two divisor (a shift
        // and a mask), both in 64 bits (one hardware division) and a divisor
        // above the dividend; else the kernels' long division.
        int dTop = N - 1;
        while (dTop > 0 && d.w[dTop] == 0) --dTop;
        if (d.w[dTop] != 0 && (d.w[dTop] & (d.w[dTop] - 1)) == 0 && lowLimbsZero(d, dTop)) {
            // A power of two (programs divide to shift): a shift and a mask.
            const unsigned shift = unsigned(64 * dTop + __builtin_ctzll(d.w[dTop]));
            if (q) *q = a >> shift;
            r = a & (d - UnsignedFixedWidthBigInt(1u));
            return;
        }
        if (dTop == 0 && d.w[0] != 0 && lowLimbsZero(a, N, 1)) {  // both in 64 bits: one hardware division
            const uint64_t x = a.w[0], y = d.w[0];
            if (q) *q = UnsignedFixedWidthBigInt(x / y);
            r = UnsignedFixedWidthBigInt(x % y);
            return;
        }
        if (dTop > 0 && a < d) {
            r = a;
            if (q) *q = UnsignedFixedWidthBigInt();
            return;
        }
        r = a;
        if (q) *q = UnsignedFixedWidthBigInt();
        _internalBigintFastDiv(r.w, d.w, q ? q->w : nullptr, N);
    }
    // Whether limbs [from, below) of x are zero.
    static bool lowLimbsZero(const UnsignedFixedWidthBigInt& x, int below, int from = 0) {
        for (int i = from; i < below; ++i)
            if (x.w[i]) return false;
        return true;
    }
    UnsignedFixedWidthBigInt operator/(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt q, r;
        divmod(*this, o, &q, r);
        return q;
    }
    UnsignedFixedWidthBigInt operator%(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt r;
        divmod(*this, o, nullptr, r);
        return r;
    }
    UnsignedFixedWidthBigInt operator&(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt r;
        for (int i = 0; i < N; ++i) r.w[i] = w[i] & o.w[i];
        return r;
    }
    UnsignedFixedWidthBigInt operator|(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt r;
        for (int i = 0; i < N; ++i) r.w[i] = w[i] | o.w[i];
        return r;
    }
    UnsignedFixedWidthBigInt operator^(const UnsignedFixedWidthBigInt& o) const {
        UnsignedFixedWidthBigInt r;
        for (int i = 0; i < N; ++i) r.w[i] = w[i] ^ o.w[i];
        return r;
    }
    UnsignedFixedWidthBigInt operator~() const {
        UnsignedFixedWidthBigInt r;
        for (int i = 0; i < N; ++i) r.w[i] = ~w[i];
        return r;
    }
    UnsignedFixedWidthBigInt operator<<(unsigned s) const {
        UnsignedFixedWidthBigInt r;
        if (s >= 64u * N) return r;
        if constexpr (N == 4) {  // the EVM word: whole limbs by index, the rest by funnel shifts
            const unsigned q = s / 64, b = s % 64;
            uint64_t x[8] = {0, 0, 0, 0, w[0], w[1], w[2], w[3]};
            const uint64_t* src = x + 4 - q;
            for (int i = 0; i < 4; ++i)
                r.w[i] = b ? (src[i] << b) | (src[i - 1] >> (64 - b)) : src[i];
            return r;
        }
        const unsigned q = s / 64, b = s % 64;
        for (int i = N - 1; i >= int(q); --i) {
            uint64_t v = w[i - q] << b;
            if (b && i - int(q) - 1 >= 0) v |= w[i - q - 1] >> (64 - b);
            r.w[i] = v;
        }
        return r;
    }
    UnsignedFixedWidthBigInt operator>>(unsigned s) const {
        UnsignedFixedWidthBigInt r;
        if (s >= 64u * N) return r;
        if constexpr (N == 4) {
            const unsigned q = s / 64, b = s % 64;
            uint64_t x[8] = {w[0], w[1], w[2], w[3], 0, 0, 0, 0};
            const uint64_t* src = x + q;
            for (int i = 0; i < 4; ++i)
                r.w[i] = b ? (src[i] >> b) | (src[i + 1] << (64 - b)) : src[i];
            return r;
        }
        const unsigned q = s / 64, b = s % 64;
        for (int i = 0; i + int(q) < N; ++i) {
            uint64_t v = w[i + q] >> b;
            if (b && i + int(q) + 1 < N) v |= w[i + q + 1] << (64 - b);
            r.w[i] = v;
        }
        return r;
    }
    UnsignedFixedWidthBigInt& operator+=(const UnsignedFixedWidthBigInt& o) { return *this = *this + o; }
    UnsignedFixedWidthBigInt& operator-=(const UnsignedFixedWidthBigInt& o) { return *this = *this - o; }

    UnsignedFixedWidthBigInt negate() const { return UnsignedFixedWidthBigInt() - *this; }

    // Signed quotient truncated toward zero; 0 for a zero divisor.
    UnsignedFixedWidthBigInt sdiv(const UnsignedFixedWidthBigInt& d) const {
        if (d.isZero()) return UnsignedFixedWidthBigInt();
        const bool na = isNegative(), nd = d.isNegative();
        UnsignedFixedWidthBigInt q = (na ? negate() : *this) / (nd ? d.negate() : d);
        return na == nd ? q : q.negate();
    }
    // Signed remainder with the sign of the dividend; 0 for a zero divisor.
    UnsignedFixedWidthBigInt smod(const UnsignedFixedWidthBigInt& d) const {
        if (d.isZero()) return UnsignedFixedWidthBigInt();
        const bool na = isNegative();
        UnsignedFixedWidthBigInt r = (na ? negate() : *this) % (d.isNegative() ? d.negate() : d);
        return na && !r.isZero() ? r.negate() : r;
    }
    // Arithmetic right shift.
    UnsignedFixedWidthBigInt sar(int shift) const {
        if (shift <= 0) return *this;
        if (!isNegative()) return *this >> unsigned(shift);
        if (shift >= 64 * N - 1) return ~UnsignedFixedWidthBigInt();
        return (*this >> unsigned(shift)) | ~(~UnsignedFixedWidthBigInt() >> unsigned(shift));
    }
    // Exponentiation modulo 2^(64N) by square-and-multiply.
    UnsignedFixedWidthBigInt pow(const UnsignedFixedWidthBigInt& e) const {
        UnsignedFixedWidthBigInt result(1), base = *this;
        const int bits = qevm::bitLength(e.w, N);
        for (int i = 0; i < bits; ++i) {
            if ((e.w[i / 64] >> (i % 64)) & 1) result = result * base;
            if (i + 1 < bits) base = base * base;
        }
        return result;
    }
    // Number of significant bytes (0 for zero).
    int byteLength() const { return (qevm::bitLength(w, N) + 7) / 8; }
};

namespace qevm {
using Addr = LongKey<160>;
using Slot = LongKey<256>;
using Word = UnsignedFixedWidthBigInt<4>;
}  // namespace qevm

namespace qevm {

// Whether n is 2^k: programs reduce modulo 2^64 to add and multiply in 64 bits.
inline bool isPowerOfTwo(const Word& n) {
    const int limbs = (n.w[0] != 0) + (n.w[1] != 0) + (n.w[2] != 0) + (n.w[3] != 0);
    const uint64_t x = n.w[0] | n.w[1] | n.w[2] | n.w[3];
    return limbs == 1 && (x & (x - 1)) == 0;
}

// (a + b) mod n with a 5-limb sum and (a * b) mod n with an 8-limb product,
// so neither wraps; zero for a zero modulus. Modulo 2^k (k < 256) the
// wrapped sum or product has the same low k bits.
inline Word addmod(const Word& a, const Word& b, const Word& n) {
    if (isPowerOfTwo(n)) return (a + b) & (n - Word(1));
    if (a < n && b < n) {  // reduced operands (curve code): at most one subtraction
        Word s = a + b;
        if (s < a || s >= n) s = s - n;
        return s;
    }
    UnsignedFixedWidthBigInt<5> s(a, false), t(b, false), m(n, false);
    UnsignedFixedWidthBigInt<5> sum = s + t;
    _internalBigintFastDiv(sum.w, m.w, nullptr, 5);
    Word r;
    std::memcpy(r.w, sum.w, 32);
    return r;
}

// a * b mod n for an odd n, by Montgomery products with n prepared once per
// thread while it stays the same.
Word mulmodByOdd(const Word& a, const Word& b, const Word& n);

inline Word mulmod(const Word& a, const Word& b, const Word& n) {
    if (a.isZero() || b.isZero()) return Word();  // common in curve code
    if (n.w[0] & 1) return mulmodByOdd(a, b, n);
    if (isPowerOfTwo(n)) return (a * b) & (n - Word(1));
    UnsignedFixedWidthBigInt<8> p;
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            unsigned __int128 t = (unsigned __int128)a.w[i] * b.w[j] + p.w[i + j] + carry;
            p.w[i + j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        p.w[i + 4] = carry;
    }
    UnsignedFixedWidthBigInt<8> m(n, false);
    _internalBigintFastDiv(p.w, m.w, nullptr, 8);
    Word r;
    std::memcpy(r.w, p.w, 32);
    return r;
}

}  // namespace qevm
