#include "evm/modexp.h"

#include <cstdint>

namespace qevm {

namespace {

using Limbs = std::vector<uint32_t>;  // little-endian base-2^32 digits, no high zero digits

void trim(Limbs& a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
}

Limbs fromBigEndian(const unsigned char* p, size_t n) {
    Limbs out((n + 3) / 4, 0);
    for (size_t i = 0; i < n; ++i) {
        const size_t bit = 8 * (n - 1 - i);
        out[bit / 32] |= uint32_t(p[i]) << (bit % 32);
    }
    trim(out);
    return out;
}

Limbs multiply(const Limbs& a, const Limbs& b) {
    if (a.empty() || b.empty()) return {};
    Limbs out(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            const uint64_t t = uint64_t(a[i]) * b[j] + out[i + j] + carry;
            out[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        out[i + b.size()] = uint32_t(carry);
    }
    trim(out);
    return out;
}

// u mod v (v non-empty), by Knuth's algorithm D.
Limbs remainder(const Limbs& u, const Limbs& v) {
    if (u.size() < v.size()) return u;
    const size_t n = v.size(), m = u.size() - n;
    if (n == 1) {
        uint64_t r = 0;
        for (size_t i = u.size(); i-- > 0;) r = ((r << 32) | u[i]) % v[0];
        Limbs out{uint32_t(r)};
        trim(out);
        return out;
    }
    const int s = __builtin_clz(v[n - 1]);
    Limbs vn(n), un(u.size() + 1);
    for (size_t i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? uint32_t(uint64_t(v[i - 1]) >> (32 - s)) : 0);
    vn[0] = v[0] << s;
    un[u.size()] = s ? uint32_t(uint64_t(u[u.size() - 1]) >> (32 - s)) : 0;
    for (size_t i = u.size() - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? uint32_t(uint64_t(u[i - 1]) >> (32 - s)) : 0);
    un[0] = u[0] << s;
    for (size_t j = m + 1; j-- > 0;) {
        const uint64_t top = (uint64_t(un[j + n]) << 32) | un[j + n - 1];
        uint64_t qhat = top / vn[n - 1], rhat = top % vn[n - 1];
        while (qhat >= (uint64_t(1) << 32) || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= (uint64_t(1) << 32)) break;
        }
        int64_t borrow = 0;
        uint64_t carry = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t p = qhat * vn[i] + carry;
            carry = p >> 32;
            const int64_t t = int64_t(un[i + j]) - int64_t(uint32_t(p)) + borrow;
            un[i + j] = uint32_t(t);
            borrow = t >> 32;
        }
        const int64_t t = int64_t(un[j + n]) - int64_t(carry) + borrow;
        un[j + n] = uint32_t(t);
        if (t < 0) {  // qhat was one too large: add v back
            uint64_t c = 0;
            for (size_t i = 0; i < n; ++i) {
                const uint64_t sum = uint64_t(un[i + j]) + vn[i] + c;
                un[i + j] = uint32_t(sum);
                c = sum >> 32;
            }
            un[j + n] = uint32_t(uint64_t(un[j + n]) + c);
        }
    }
    Limbs r(n);
    for (size_t i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? uint32_t(uint64_t(un[i + 1]) << (32 - s)) : 0);
    trim(r);
    return r;
}

}  // namespace

std::vector<unsigned char> modexp(const unsigned char* base, size_t baseLength, const unsigned char* exponent,
                                  size_t exponentLength, const unsigned char* modulus, size_t modulusLength) {
    std::vector<unsigned char> out(modulusLength, 0);
    const Limbs m = fromBigEndian(modulus, modulusLength);
    if (m.empty()) return out;
    Limbs result{1};
    if (m.size() == 1 && m[0] == 1) result.clear();
    const Limbs b = remainder(fromBigEndian(base, baseLength), m);
    for (size_t i = 0; i < exponentLength; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            result = remainder(multiply(result, result), m);
            if ((exponent[i] >> bit) & 1) result = remainder(multiply(result, b), m);
        }
    for (size_t i = 0; i < result.size(); ++i)
        for (int k = 0; k < 4; ++k) {
            const size_t at = 4 * i + size_t(k);
            if (at < modulusLength) out[modulusLength - 1 - at] = uint8_t(result[i] >> (8 * k));
        }
    return out;
}

}  // namespace qevm
