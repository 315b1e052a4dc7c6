// Limb kernels and fixed-width words against results computed with Python's
// integers (tests/data/word_cases.txt), plus the byte-order and text rules.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/bigint_kernels.h"
#include "foundation/long_key.h"

using qevm::Word;

namespace {

// Reads hex digits from the last one backwards, four bits each, into n limbs with the least
// significant first; digits past n*64 bits are dropped. For "1ab" and n = 1, b lands at bit 0, a
// at bit 4 and 1 at bit 8, giving 0x1ab.
std::vector<uint64_t> limbsFromHex(const std::string& hex, int n) {
    std::vector<uint64_t> out(n, 0);
    int bit = 0;
    for (int i = int(hex.size()) - 1; i >= 0; --i, bit += 4) {
        uint64_t d = uint64_t(qevm::hexNibble(hex[i]));
        if (bit / 64 < n) out[bit / 64] |= d << (bit % 64);
    }
    return out;
}

// Word's limb w[0] is its least significant, the same order limbsFromHex produces.
Word wordFromHex(const std::string& hex) {
    Word w;
    auto l = limbsFromHex(hex, 4);
    for (int i = 0; i < 4; ++i) w.w[i] = l[i];
    return w;
}

// One line of word_cases.txt: the operation name, its numbers as hex text, and the line number
// used in failure traces.
struct Case {
    std::string op;
    std::vector<std::string> nums;
    int line;
};

// Every line becomes a case, its first token naming the operation and the rest its numbers.
std::vector<Case> loadCases() {
    std::ifstream in(QEVM_TEST_DATA "/word_cases.txt");
    std::vector<Case> cases;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        std::istringstream ss(text);
        Case c{{}, {}, line};
        ss >> c.op;
        std::string n;
        while (ss >> n) c.nums.push_back(n);
        cases.push_back(c);
    }
    return cases;
}

}  // namespace

TEST(WordOracle, EveryOperationMatchesPythonIntegers) {
    auto cases = loadCases();
    // A missing or truncated data file leaves few cases; this catches it before the loop could
    // pass with nothing checked.
    ASSERT_GT(cases.size(), 5000u);
    for (const auto& c : cases) {
        SCOPED_TRACE("word_cases.txt line " + std::to_string(c.line) + ": " + c.op);
        // kdiv is followed by a limb count, and the numbers are dividend, divisor, quotient and
        // remainder. The kernel leaves the remainder in the dividend's buffer, and a second run
        // with a null quotient must give the same remainder.
        if (c.op.rfind("kdiv", 0) == 0) {
            int n = std::stoi(c.op.substr(4));
            auto rem = limbsFromHex(c.nums[0], n), div = limbsFromHex(c.nums[1], n);
            std::vector<uint64_t> quot(n, 0);
            _internalBigintFastDiv(rem.data(), div.data(), quot.data(), n);
            EXPECT_EQ(quot, limbsFromHex(c.nums[2], n));
            EXPECT_EQ(rem, limbsFromHex(c.nums[3], n));
            auto rem2 = limbsFromHex(c.nums[0], n);
            _internalBigintFastDiv(rem2.data(), div.data(), nullptr, n);
            EXPECT_EQ(rem2, limbsFromHex(c.nums[3], n));
            continue;
        }
        // The three digits after kadd or ksub are the limb counts of a, b and the output:
        // "kadd415" adds 4 limbs to 1 into 5.
        if (c.op.rfind("kadd", 0) == 0 || c.op.rfind("ksub", 0) == 0) {
            int na = c.op[4] - '0', nb = c.op[5] - '0', nout = c.op[6] - '0';
            auto a = limbsFromHex(c.nums[0], na), b = limbsFromHex(c.nums[1], nb);
            // The output starts filled with a marker, so a limb the kernel leaves unwritten shows
            // up in the comparison.
            std::vector<uint64_t> out(nout, 0x5555);
            if (c.op[1] == 'a')
                _internalBigintFastAdd(na, a.data(), nb, b.data(), nout, out.data());
            else
                _internalBigintFastSub(na, a.data(), nb, b.data(), nout, out.data());
            EXPECT_EQ(out, limbsFromHex(c.nums[2], nout));
            continue;
        }
        // Every other operation takes Word operands; the result is always the last number, addmod
        // and mulmod read their modulus from the third, and shift counts come from b's low limb
        // only.
        Word a = wordFromHex(c.nums[0]), b = wordFromHex(c.nums[1]);
        Word expected = wordFromHex(c.nums.back());
        Word got;
        if (c.op == "add") got = a + b;
        else if (c.op == "sub") got = a - b;
        else if (c.op == "mul") got = a * b;
        else if (c.op == "div") got = a / b;
        else if (c.op == "mod") got = a % b;
        else if (c.op == "sdiv") got = a.sdiv(b);
        else if (c.op == "smod") got = a.smod(b);
        else if (c.op == "addmod") got = qevm::addmod(a, b, wordFromHex(c.nums[2]));
        else if (c.op == "mulmod") got = qevm::mulmod(a, b, wordFromHex(c.nums[2]));
        else if (c.op == "shl") got = a << unsigned(b.w[0]);
        else if (c.op == "shr") got = a >> unsigned(b.w[0]);
        else if (c.op == "sar") got = a.sar(int(b.w[0]));
        else if (c.op == "pow") got = a.pow(b);
        else if (c.op == "lt") got = Word(a < b ? 1 : 0);
        else FAIL() << "unknown op " << c.op;
        EXPECT_EQ(got, expected);
    }
}

// {~0, ~0, 5, 0} plus 1 carries through two limbs to {0, 0, 6, 0}; with a four-limb output,
// out5[4] is left unwritten.
TEST(LimbKernels, AddAndSubtractLengthRules) {
    uint64_t four[4] = {~0ull, ~0ull, 5, 0};
    uint64_t one[1] = {1};
    uint64_t out5[5];
    _internalBigintFastAdd(1, one, 4, four, 4, out5);
    EXPECT_EQ(out5[0], 0u);
    EXPECT_EQ(out5[1], 0u);
    EXPECT_EQ(out5[2], 6u);
    uint64_t full[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    _internalBigintFastAdd(4, full, 1, one, 5, out5);
    EXPECT_EQ(out5[4], 1u);  // the carry lands in the extra limb
    EXPECT_EQ(out5[0] | out5[1] | out5[2] | out5[3], 0u);

    // Subtraction below zero wraps across the whole output: 0 - 1 in four limbs is all ones.
    uint64_t zero[4] = {0, 0, 0, 0}, r[4];
    _internalBigintFastSub(4, zero, 1, one, 4, r);
    for (auto l : r) EXPECT_EQ(l, ~0ull);
    uint64_t five[1] = {5}, three[1] = {3}, out3[3];
    // An output wider than both operands is filled beyond them: 5 - 3 into three limbs is {2, 0,
    // 0}, and 3 - 5 carries the borrow up into {~0 - 1, ~0, ~0}.
    _internalBigintFastSub(1, five, 1, three, 3, out3);
    EXPECT_EQ(out3[0], 2u);
    EXPECT_EQ(out3[1], 0u);
    EXPECT_EQ(out3[2], 0u);
    _internalBigintFastSub(1, three, 1, five, 3, out3);
    EXPECT_EQ(out3[0], ~0ull - 1);
    EXPECT_EQ(out3[1], ~0ull);
    EXPECT_EQ(out3[2], ~0ull);

    // The output may alias an operand.
    uint64_t acc[4] = {~0ull, 0, 0, 0};
    // Adding 1 to acc in place carries out of limb 0 into limb 1.
    _internalBigintFastAdd(4, acc, 1, one, 4, acc);
    EXPECT_EQ(acc[0], 0u);
    EXPECT_EQ(acc[1], 1u);
}

// A zero divisor clears both the remainder and the quotient, even though quot starts nonzero.
TEST(LimbKernels, DivisionEdgeCases) {
    uint64_t rem[4] = {7, 8, 9, 10}, zero[4] = {0, 0, 0, 0}, quot[4] = {1, 2, 3, 4};
    _internalBigintFastDiv(rem, zero, quot, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rem[i] | quot[i], 0u);
    uint64_t rem2[4] = {7, 8, 9, 10};
    _internalBigintFastDiv(rem2, zero, nullptr, 4);  // no access through null
    EXPECT_EQ(rem2[3], 0u);

    // A dividend below the divisor (5 against 2^64) gives a zero quotient and leaves the dividend
    // as the remainder.
    uint64_t small[4] = {5, 0, 0, 0}, big[4] = {0, 1, 0, 0}, q[4] = {};
    _internalBigintFastDiv(small, big, q, 4);
    EXPECT_EQ(small[0], 5u);
    EXPECT_EQ(q[0] | q[1] | q[2] | q[3], 0u);

    uint64_t max[4] = {~0ull, ~0ull, ~0ull, ~0ull}, one[4] = {1, 0, 0, 0}, q2[4] = {};
    _internalBigintFastDiv(max, one, q2, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(q2[i], ~0ull);
        EXPECT_EQ(max[i], 0u);
    }
    // (2^256 - 1) / 2^255 gives quotient 1 and remainder 2^255 - 1: a top limb of 2^63 - 1 and
    // lower limbs of all ones.
    uint64_t max2[4] = {~0ull, ~0ull, ~0ull, ~0ull}, top[4] = {0, 0, 0, 1ull << 63}, q3[4] = {};
    _internalBigintFastDiv(max2, top, q3, 4);
    EXPECT_EQ(q3[0], 1u);
    EXPECT_EQ(max2[3], (1ull << 63) - 1);
    EXPECT_EQ(max2[0], ~0ull);
}

namespace {
// Shift-and-subtract division, one bit at a time: slow, but too plain to
// share a fault with the kernels' division.
void referenceDivide(const std::vector<uint64_t>& a, const std::vector<uint64_t>& d, std::vector<uint64_t>& q,
                     std::vector<uint64_t>& r) {
    // r carries one extra limb, so the bit shifted out of the top during the left shift is kept
    // until the comparison.
    const int n = int(a.size());
    q.assign(n, 0);
    r.assign(n + 1, 0);
    bool zero = true;
    for (uint64_t l : d) zero = zero && l == 0;
    // A zero divisor gives a zero quotient and a zero remainder, the same results the kernels'
    // division gives.
    if (zero) {
        r.resize(n);
        return;
    }
    // Walks the dividend's bits from the top: shift r left, bring in the next bit, and when r is
    // at least d, subtract d and set that quotient bit.
    for (int bit = 64 * n - 1; bit >= 0; --bit) {
        for (int i = n; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
        r[0] = (r[0] << 1) | ((a[bit / 64] >> (bit % 64)) & 1);
        // A nonzero extra limb means r already exceeds any n-limb divisor; otherwise the limbs are
        // compared from the top down.
        bool atLeast = r[n] != 0;
        if (!atLeast) {
            atLeast = true;
            for (int i = n - 1; i >= 0; --i)
                if (r[i] != d[i]) {
                    atLeast = r[i] > d[i];
                    break;
                }
        }
        if (!atLeast) continue;
        uint64_t borrow = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t di = d[i], ri = r[i];
            r[i] = ri - di - borrow;
            // A borrow goes out when d's limb exceeds r's, or when their difference is smaller
            // than the borrow coming in.
            borrow = (ri < di || (ri - di) < borrow) ? 1 : 0;
        }
        // r stays below 2d, so subtracting the final borrow brings the extra limb back to zero.
        r[n] -= borrow;
        q[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    r.resize(n);
}
}  // namespace

// Dividends and divisors built to reach the division's rare steps: limbs of
// all ones or a lone top bit, and dividends carrying the divisor's top limbs,
// where a quotient limb's estimate overflows or comes out one too large.
TEST(LimbKernels, DivisionMatchesShiftAndSubtractOnHardShapes) {
    // A fixed seed makes every case reproducible from the case number printed on failure.
    std::mt19937_64 rng(20261217);
    auto limb = [&]() -> uint64_t {
        // One draw in eight each gives zero, all ones, the lone top bit, all but the top bit, or a
        // random limb of random bit length; the rest are fully random.
        switch (rng() % 8) {
            case 0: return 0;
            case 1: return ~0ull;
            case 2: return 1ull << 63;
            case 3: return (1ull << 63) - 1;
            case 4: return rng() >> (rng() % 64);
            default: return rng();
        }
    };
    for (int it = 0; it < 30000; ++it) {
        // n is 2 to 9 limbs; an and dn set how many low limbs are filled, with the rest left zero,
        // so divisors often have zero top limbs.
        const int n = 2 + int(rng() % 8), an = 1 + int(rng() % n), dn = 1 + int(rng() % n);
        std::vector<uint64_t> a(n, 0), d(n, 0);
        for (int i = 0; i < an; ++i) a[i] = limb();
        for (int i = 0; i < dn; ++i) d[i] = limb();
        // When an > dn and dn >= 2, half the time the divisor's limbs are copied in, each with two
        // chances in three, so that they end at the dividend's top filled limb or one below it.
        if (dn >= 2 && an > dn && rng() % 2) {
            const int off = an - dn - int(rng() % 2);
            for (int i = 0; i < dn && off >= 0; ++i)
                if (rng() % 3) a[off + i] = d[i];
        }
        std::vector<uint64_t> q, r;
        referenceDivide(a, d, q, r);
        // Division works in place, so each call gets its own copy of the dividend.
        std::vector<uint64_t> rem = a, quot(n, 0), rem2 = a;
        _internalBigintFastDiv(rem.data(), d.data(), quot.data(), n);
        _internalBigintFastDiv(rem2.data(), d.data(), nullptr, n);
        ASSERT_EQ(quot, q) << "case " << it;
        ASSERT_EQ(rem, r) << "case " << it;
        ASSERT_EQ(rem2, r) << "case " << it;
    }
}

// MULMOD keeps the last odd modulus prepared per thread: runs of one
// modulus, switches between moduli (odd, even, small, a power of two) and
// operands above the modulus all give a * b mod n.
TEST(Words, MulmodAcrossRunsOfModuli) {
    std::mt19937_64 rng(7);
    auto word = [&](int limbs) {
        Word w;
        for (int i = 0; i < limbs; ++i) w.w[i] = rng();
        return w;
    };
    Word powerOfTwo;
    powerOfTwo.w[2] = 1;
    // Two random odd full-width moduli, one even, a one-limb odd, then 1, 3, 2^128 and 2^256 - 1.
    const Word moduli[] = {word(4) | Word(1), word(4) | Word(1), word(4) & ~Word(1), word(1) | Word(1), Word(1),
                           Word(3), powerOfTwo, ~Word(0)};
    for (int it = 0; it < 4000; ++it) {
        // The index repeats a modulus over some runs and switches in others: iterations 0 to 4 all
        // give 0 and use moduli[0], while iteration 5 gives 5.
        const Word& n = moduli[(it / (1 + it % 5)) % 8];
        Word a = word(4), b = word(4);
        // Every third a is reduced below n, while the rest may exceed it; every seventh b is zero.
        if (it % 3 == 0 && !n.isZero()) a = a % n;
        if (it % 7 == 0) b = Word();
        uint64_t product[8];
        // The reference result is the full 512-bit product divided on eight limbs by the modulus
        // extended with zeros; the low four remainder limbs must match.
        _internalBigintMultiply(4, a.w, 4, b.w, product);
        std::vector<uint64_t> p(product, product + 8), m(8, 0), q, r;
        for (int i = 0; i < 4; ++i) m[i] = n.w[i];
        referenceDivide(p, m, q, r);
        const Word got = qevm::mulmod(a, b, n);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(got.w[i], r[i]) << "case " << it;
    }
}

// Conversion truncates toward zero (0.49, 0.5 and 1.9 give 0, 0 and 1), and 3 * 2^100 lands in
// limb 1 as 3 << 36 since 100 - 64 = 36; -1.0 and -NaN both become all ones.
TEST(LimbKernels, ConvertFromDouble) {
    struct {
        double v;
        uint64_t lo, hi;
    } cases[] = {
        {0.49, 0, 0}, {0.5, 0, 0}, {1.9, 1, 0}, {-0.0, 0, 0},
        {std::ldexp(1.0, 60) + 1024.0, (1ull << 60) + 1024, 0},
        {std::ldexp(1.0, 64), 0, 1}, {std::ldexp(3.0, 100), 0, 3ull << 36},
        {-1.0, ~0ull, ~0ull}, {-NAN, ~0ull, ~0ull},
    };
    for (const auto& c : cases) {
        // The nonzero starting values show whether both limbs are written.
        uint64_t out[2] = {123, 456};
        _internalBigintConvertFromDouble(c.v, 2, out);
        EXPECT_EQ(out[0], c.lo) << c.v;
        EXPECT_EQ(out[1], c.hi) << c.v;
    }
    // A value beyond two limbs must not write into the third element.
    uint64_t guard[3] = {0, 0, 0x77};
    _internalBigintConvertFromDouble(std::ldexp(1.0, 200), 2, guard);  // beyond two limbs
    EXPECT_EQ(guard[2], 0x77u);
}

// Empty text and a bare "0x" read as zero; with more than 64 digits, only the leading 64 are kept.
TEST(LongKeyText, TolerantHexadecimalRules) {
    struct {
        const char* text;
        const char* expectedHex;  // 32 bytes written most significant first
    } cases[] = {
        {"", "0"}, {"0x", "0"}, {"0", "0"}, {"f", "f"}, {"0x123", "123"},
        {"0X12", "ff12"},  // "0X" is no prefix: the pair has an invalid second digit
        {"G0", "f0"},
        {"0x1000000000000000000000000000000000000000000000000000000000000000ab",  // 66 digits
         "1000000000000000000000000000000000000000000000000000000000000000"},
        {"1234567890123456789012345678901234567890123456789012345678901234f",  // 65 digits
         "1234567890123456789012345678901234567890123456789012345678901234"},
        {"zz", "ff"}, {"z", "ff"}, {"1g", "ff"},
    };
    for (const auto& c : cases) {
        // Expected values go through limbsFromHex, which applies none of these tolerant rules, so
        // the two readings are independent.
        EXPECT_EQ(Word(c.text), wordFromHex(c.expectedHex)) << c.text;
    }
    EXPECT_TRUE(LongKey<512>("").isZero());
    EXPECT_TRUE(LongKey<512>("0x").isZero());
    // Byte 0 is the least significant, so "f" lands there as 0x0f.
    EXPECT_EQ(LongKey<256>("f").bytes()[0], 0x0f);
    LongKey<160> a("7e5f4552091a69125d5dfcb7b8c2659029395bdf");
    EXPECT_EQ(a.bytes()[0], 0xdf);
    EXPECT_EQ(a.bytes()[19], 0x7e);
    // w[2] holds bytes 16 to 23, so its upper 32 bits are bytes 20 to 23, beyond a 160-bit key.
    EXPECT_EQ(a.w[2] >> 32, 0u);  // bytes past the twentieth stay zero
}

TEST(LongKeyBytes, ByteOrderAndWidening) {
    unsigned char be[20] = {};
    be[19] = 1;
    // With true, the buffer is read most significant byte first: be[19] = 1 becomes byte 0, the
    // value 1.
    LongKey<160> k(be, true);
    EXPECT_EQ(k.bytes()[0], 1);
    Word w(k, false);
    EXPECT_EQ(w, Word(1));
    // With true, the key's bytes are reversed within its 160 bits, so byte 0 becomes the top byte
    // of those bits: 1 << 152, since 160 - 8 = 152.
    Word wr(k, true);
    EXPECT_EQ(wr, Word(1) << 152);
    // With false, the bytes are copied as given, so be[19] stays at index 19.
    LongKey<160> raw(be, false);
    EXPECT_EQ(raw.bytes()[19], 1);
    unsigned char three[3] = {0xaa, 0xbb, 0xcc};
    // A short buffer read most significant byte first fills only the low bytes: 0xaabbcc.
    LongKey<160> shortKey(three, 3, true);
    EXPECT_EQ(Word(shortKey, false), Word(0xaabbcc));
    LongKey<160> longKey(be, 25, true);  // only the first 20 bytes count
    EXPECT_EQ(longKey, k);
}

TEST(Words, SignedEdgeCases) {
    // -7 sdiv 2 truncates toward zero to -3, smod takes the dividend's sign, minInt sdiv -1 wraps
    // to minInt, division by zero gives zero, sar of a negative value fills with ones, shifts by
    // 256 give zero, and 0^0 is 1.
    const Word minInt = Word(1) << 255, minusOne = Word(-1);
    EXPECT_EQ(Word(-5) + Word(5), Word());
    EXPECT_EQ(minInt.sdiv(minusOne), minInt);
    EXPECT_EQ(Word(-7).sdiv(Word(2)), Word(-3));
    EXPECT_EQ(Word(7).sdiv(Word(-2)), Word(-3));
    EXPECT_EQ(Word(7).sdiv(Word()), Word());
    EXPECT_EQ(Word(-7).smod(Word(2)), Word(-1));
    EXPECT_EQ(Word(7).smod(Word(-2)), Word(1));
    EXPECT_EQ(Word(-8).smod(Word(2)), Word());
    EXPECT_EQ(minusOne.sar(1), minusOne);
    EXPECT_EQ(Word(-16).sar(2), Word(-4));
    EXPECT_EQ(Word(-2).sar(254), minusOne);
    EXPECT_EQ((Word(1) << 254).sar(254), Word(1));
    EXPECT_EQ(minInt.sar(255), minusOne);
    EXPECT_EQ(Word(-16).sar(0), Word(-16));
    EXPECT_EQ(Word(2).pow(Word(256)), Word());
    EXPECT_EQ(Word(3).pow(Word()), Word(1));
    EXPECT_EQ(Word().pow(Word()), Word(1));
    EXPECT_EQ(Word() - Word(1), minusOne);
    EXPECT_EQ(Word(5) / Word(), Word());
    EXPECT_EQ(Word(5) % Word(), Word());
    EXPECT_EQ(Word(5) << 256, Word());
    EXPECT_EQ(minusOne >> 256, Word());
}

TEST(KeyHash, MatchesReferenceValuesAndWidthTwins) {
    // Fixed outputs pin these hash functions, so any change to them shows here; the last check
    // widens a 160-bit key without reversal and expects the same hash as the key itself.
    EXPECT_EQ(qevm::mixWord(0), 0x04bc9671f0a37196ull);
    EXPECT_EQ(qevm::keyHash(LongKey<256>("1")), 0xdff769cbfef68211ull);
    LongKey<160> g("7e5f4552091a69125d5dfcb7b8c2659029395bdf");
    EXPECT_EQ(qevm::keyHash(g), 0xc55f2c4f6b543745ull);
    Word wide(g, false);
    EXPECT_EQ(qevm::keyHash(static_cast<const LongKey<256>&>(wide)), qevm::keyHash(g));
}
