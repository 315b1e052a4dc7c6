#include "evm/modexp.h"

#include "evm/run_host.h"
#include "foundation/bigint_kernels.h"

#include <algorithm>
#include <cstdint>

namespace qevm {

namespace {

using Limbs = std::vector<uint64_t>;  // little-endian 64-bit limbs, no high zero limbs

void trim(Limbs& a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
}

Limbs fromBigEndian(const unsigned char* p, size_t n) {
    Limbs out((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) {
        const size_t bit = 8 * (n - 1 - i);
        out[bit / 64] |= uint64_t(p[i]) << (bit % 64);
    }
    trim(out);
    return out;
}

Limbs multiply(const Limbs& a, const Limbs& b) {
    if (a.empty() || b.empty()) return {};
    Limbs out(a.size() + b.size());
    _internalBigintMultiply(int(a.size()), a.data(), int(b.size()), b.data(), out.data());
    trim(out);
    return out;
}

// u mod v (v non-empty), by the kernels' long division.
Limbs remainder(const Limbs& u, const Limbs& v) {
    if (u.size() < v.size()) return u;
    Limbs r = u, d(u.size(), 0);
    std::copy(v.begin(), v.end(), d.begin());
    _internalBigintFastDiv(r.data(), d.data(), nullptr, int(u.size()));
    trim(r);
    return r;
}

using u128 = unsigned __int128;

// Montgomery arithmetic modulo an odd m of n 64-bit limbs: no allocation in
// the exponentiation's loop.
class Montgomery {
public:
    explicit Montgomery(const Limbs& m) : n_(m.size()), m_(m), t_(2 * n_ + 2, 0) {
        uint64_t inv = 1;  // m^-1 mod 2^64 by Newton's iteration
        for (int i = 0; i < 6; ++i) inv *= 2 - m_[0] * inv;
        minv_ = ~inv + 1;
        // R^2 mod m with R = 2^(64n).
        Limbs r2(2 * n_ + 1, 0);
        r2.back() = 1;
        r2_ = remainder(r2, m);
        r2_.resize(n_, 0);
    }
    size_t limbs() const { return n_; }
    // a (below m) in n limbs.
    std::vector<uint64_t> widen(Limbs a) const {
        a.resize(n_, 0);
        return a;
    }
    // out = a * b / R mod m (out may alias a or b).
    void mul(const uint64_t* a, const uint64_t* b, uint64_t* out) {
        uint64_t* t = t_.data();
        std::fill(t, t + n_ + 2, 0);
        for (size_t i = 0; i < n_; ++i) {
            uint64_t c = 0;
            for (size_t j = 0; j < n_; ++j) {
                const u128 s = u128(a[j]) * b[i] + t[j] + c;
                t[j] = uint64_t(s);
                c = uint64_t(s >> 64);
            }
            u128 s = u128(t[n_]) + c;
            t[n_] = uint64_t(s);
            t[n_ + 1] = uint64_t(s >> 64);
            const uint64_t q = t[0] * minv_;
            s = u128(q) * m_[0] + t[0];
            c = uint64_t(s >> 64);
            for (size_t j = 1; j < n_; ++j) {
                s = u128(q) * m_[j] + t[j] + c;
                t[j - 1] = uint64_t(s);
                c = uint64_t(s >> 64);
            }
            s = u128(t[n_]) + c;
            t[n_ - 1] = uint64_t(s);
            t[n_] = t[n_ + 1] + uint64_t(s >> 64);
        }
        // Below 2m: one subtraction at most.
        bool geq = t[n_] != 0;
        if (!geq) {
            geq = true;
            for (size_t j = n_; j-- > 0;)
                if (t[j] != m_[j]) {
                    geq = t[j] > m_[j];
                    break;
                }
        }
        if (geq) {
            uint64_t borrow = 0;
            for (size_t j = 0; j < n_; ++j) {
                const u128 d = u128(t[j]) - m_[j] - borrow;
                t[j] = uint64_t(d);
                borrow = uint64_t(d >> 64) & 1;
            }
        }
        std::copy(t, t + n_, out);
    }
    const std::vector<uint64_t>& r2() const { return r2_; }

private:
    size_t n_;
    std::vector<uint64_t> m_, t_, r2_;
    uint64_t minv_ = 0;
};

// Lets the run's host stop a long exponentiation (Ctrl-C, a time limit):
// asked after about every 2^22 limb products.
class Pace {
public:
    explicit Pace(size_t limbs) : step_(uint64_t(limbs) * limbs) {}
    void step() {
        done_ += step_;
        if (done_ < (uint64_t(1) << 22)) return;
        done_ = 0;
        checkHost();
    }

private:
    uint64_t step_, done_ = 0;
};

}  // namespace

std::vector<unsigned char> modexp(const unsigned char* base, size_t baseLength, const unsigned char* exponent,
                                  size_t exponentLength, const unsigned char* modulus, size_t modulusLength) {
    std::vector<unsigned char> out(modulusLength, 0);
    const Limbs m = fromBigEndian(modulus, modulusLength);
    if (m.empty()) return out;
    const Limbs b = remainder(fromBigEndian(base, baseLength), m);
    // The exponent's leading zero bits square 1 and change nothing: start
    // at its highest set bit.
    size_t first = 0;
    while (first < exponentLength && exponent[first] == 0) ++first;
    const int topBit = first < exponentLength ? 31 - __builtin_clz(uint32_t(exponent[first])) : 0;
    auto forEachBitBelowTop = [&](auto&& square, auto&& multiply) {
        for (size_t i = first; i < exponentLength; ++i)
            for (int bit = i == first ? topBit - 1 : 7; bit >= 0; --bit) {
                square();
                if ((exponent[i] >> bit) & 1) multiply();
            }
    };
    if (m[0] & 1) {  // odd modulus: Montgomery form
        Montgomery mont(m);
        const size_t n = mont.limbs();
        Pace pace(n);
        std::vector<uint64_t> x = mont.widen(b), acc(n, 0), one(n, 0);
        one[0] = 1;
        mont.mul(x.data(), mont.r2().data(), x.data());  // base in Montgomery form
        if (first == exponentLength)
            mont.mul(one.data(), mont.r2().data(), acc.data());  // x^0: 1 in Montgomery form (0 when m is 1)
        else
            acc = x;
        forEachBitBelowTop(
            [&] {
                mont.mul(acc.data(), acc.data(), acc.data());
                pace.step();
            },
            [&] {
                mont.mul(acc.data(), x.data(), acc.data());
                pace.step();
            });
        mont.mul(acc.data(), one.data(), acc.data());  // out of Montgomery form
        for (size_t i = 0; i < n; ++i)
            for (int k = 0; k < 8; ++k) {
                const size_t at = 8 * i + size_t(k);
                if (at < modulusLength) out[modulusLength - 1 - at] = uint8_t(acc[i] >> (8 * k));
            }
        return out;
    }
    Pace pace(m.size());
    Limbs result{1};
    if (m.size() == 1 && m[0] == 1) result.clear();
    if (first < exponentLength) result = remainder(b, m);
    forEachBitBelowTop(
        [&] {
            result = remainder(multiply(result, result), m);
            pace.step();
        },
        [&] {
            result = remainder(multiply(result, b), m);
            pace.step();
        });
    for (size_t i = 0; i < result.size(); ++i)
        for (int k = 0; k < 8; ++k) {
            const size_t at = 8 * i + size_t(k);
            if (at < modulusLength) out[modulusLength - 1 - at] = uint8_t(result[i] >> (8 * k));
        }
    return out;
}

}  // namespace qevm
