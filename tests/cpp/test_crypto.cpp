// Keccak, SHA-3 and secp256k1 against tests/data/crypto_vectors.json, made
// with hashlib, pycryptodome and coincurve (libsecp256k1).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/keccak.h"
#include "crypto/p256.h"
#include "evm/precompiles.h"

using Fe = UnsignedFixedWidthBigInt<4>;
using json = nlohmann::json;

namespace {

// Parses the vector file once, on first use, and keeps it for every later test. A missing or
// malformed file makes json::parse throw.
const json& vectors() {
    static const json v = [] {
        std::ifstream in(QEVM_TEST_DATA "/crypto_vectors.json");
        return json::parse(in);
    }();
    return v;
}

// Turns bare hex text into bytes two characters at a time. An odd final character is dropped.
std::vector<unsigned char> unhex(const std::string& s) {
    std::vector<unsigned char> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(qevm::hexNibble(s[2 * i]) << 4 | qevm::hexNibble(s[2 * i + 1]));
    return out;
}

// Lowercase hex of n bytes, high nibble first, in the same form as the vector file's text.
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

Fe fe(const std::string& h) { return Fe(h.c_str()); }

// Builds an affine point from a two-element JSON array [x, y]. It is marked finite but not checked
// to lie on the curve.
Secp256k1Group pt(const json& xy) {
    Secp256k1Group g;
    g.x = fe(xy[0]);
    g.y = fe(xy[1]);
    g.isInfinity = false;
    return g;
}

using HashFn = int (*)(unsigned char*, size_t, const unsigned char*, size_t);

}  // namespace

// Every hash runs over every vector input. A 0xAA guard byte just past the requested length must
// survive, and the two extendable-output functions are asked for 500 and 300 bytes.
TEST(Keccak, KnownAnswersAtBlockBoundaries) {
    struct {
        const char* name;
        HashFn fn;
        size_t outLen;
    } fns[] = {
        {"keccak256", keccack_256, 32}, {"sha3_224", sha3_224, 28}, {"sha3_256", sha3_256, 32},
        {"sha3_384", sha3_384, 48},     {"sha3_512", sha3_512, 64}, {"shake128_500", shake128, 500},
        {"shake256_300", shake256, 300},
    };
    for (const auto& v : vectors()["hashes"]) {
        auto in = unhex(v["input"]);
        for (const auto& f : fns) {
            SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(in.size()) + " bytes");
            std::vector<unsigned char> out(f.outLen + 1, 0xAA);
            ASSERT_EQ(f.fn(out.data(), f.outLen, in.data(), in.size()), 0);
            EXPECT_EQ(hex(out.data(), f.outLen), v[f.name].get<std::string>());
            EXPECT_EQ(out[f.outLen], 0xAA);  // nothing past the output
            // A truncated digest is the prefix of the full one.
            std::vector<unsigned char> shortOut(20);
            // A 20-byte request must equal the first 40 hex characters of the full output, so a
            // shorter length truncates the result without changing it.
            ASSERT_EQ(f.fn(shortOut.data(), 20, in.data(), in.size()), 0);
            EXPECT_EQ(hex(shortOut.data(), 20), v[f.name].get<std::string>().substr(0, 40));
        }
    }
}

// A null input of length 0 is accepted as the empty message. The refused calls below return -1 and
// leave the output untouched.
TEST(Keccak, EmptyInputAndRefusals) {
    unsigned char out[65];
    ASSERT_EQ(keccack_256(out, 32, nullptr, 0), 0);
    EXPECT_EQ(hex(out, 32), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    ASSERT_EQ(sha3_256(out, 32, nullptr, 0), 0);
    EXPECT_EQ(hex(out, 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    // Filling with 0x5A makes any byte written by a refused call show up.
    std::memset(out, 0x5A, sizeof out);
    const unsigned char byte = 1;
    // Refused: output lengths one past each fixed digest size (65, 33, 29, 49), and a null input
    // with a nonzero length.
    struct {
        HashFn fn;
        size_t outLen;
        const unsigned char* in;
        size_t inLen;
    } refused[] = {
        {sha3_512, 65, &byte, 1}, {keccack_256, 33, &byte, 1}, {sha3_224, 29, &byte, 1},
        {sha3_384, 49, &byte, 1}, {sha3_256, 32, nullptr, 1},  {shake128, 10, nullptr, 1},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(r.fn(out, r.outLen, r.in, r.inLen), -1);
        for (unsigned char c : out) ASSERT_EQ(c, 0x5A);
    }
    // A null output is refused, while asking for zero bytes succeeds.
    EXPECT_EQ(keccack_256(nullptr, 32, &byte, 1), -1);
    EXPECT_EQ(keccack_256(out, 0, &byte, 1), 0);
}

TEST(Secp256k1Field, ReductionAndArithmetic) {
    const Fe p = SECP256K1_CURVE_P;
    EXPECT_EQ(Secp256k1Field::modReduce256k1(p), Fe());
    // With p = 2^256 - 2^32 - 977, the value 2^256 - 1 reduces to 2^256 - 1 - p = 2^32 + 976.
    EXPECT_EQ(Secp256k1Field::modReduce256k1(Fe(-1)), Fe((1ull << 32) + 976));
    Fe low(-1), high(-1);
    // The call leaves its result in low and is compared as (2^512 - 1) mod p, so the all-ones pair
    // stands for high * 2^256 + low = 2^512 - 1.
    modReduce256k1FromParts(low, high);
    // (2^512 - 1) mod p, computed independently: 2^512 = (2^32 + 977)^2 (mod p).
    const Fe c((1ull << 32) + 977);
    Fe expected = Secp256k1Field(c) * c;  // 2^512 mod p
    expected = expected - Fe(1);
    EXPECT_EQ(low, expected);
    // The 8-limb overload must agree with the two-part form on the same all-ones value.
    UnsignedFixedWidthBigInt<8> wide;
    for (auto& l : wide.w) l = ~0ull;
    EXPECT_EQ(Fe(Secp256k1Field::modReduce256k1(wide)), expected);
    Secp256k1Field a(fe("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e"));  // p - 1
    // Since a is -1 mod p, a * 2 is -2, a * 3 is -3 and a * a is 1.
    EXPECT_EQ(Fe(a * 2), p - Fe(2));
    EXPECT_EQ(Fe(a * 3), p - Fe(3));
    EXPECT_EQ(Fe(a * a), Fe(1));  // (-1)^2
}

// modsqrt returns a root when one exists and zero otherwise. Either of the two roots is
// acceptable, so the check squares the result instead of comparing it.
TEST(Secp256k1Field, SquareRoots) {
    for (const auto& v : vectors()["roots"]) {
        Secp256k1Field x(fe(v["v"]));
        Fe r = x.modsqrt();
        Fe expected = fe(v["root"]);
        // A zero root in the vectors marks a value whose only acceptable result is zero.
        if (expected.isZero()) {
            EXPECT_TRUE(r.isZero());
        } else {
            EXPECT_EQ(Fe(Secp256k1Field(r) * r), Fe(x));
        }
    }
    Fe four = Secp256k1Field(Fe(4)).modsqrt();
    EXPECT_TRUE(four == Fe(2) || four == SECP256K1_CURVE_P - Fe(2));
    Fe two = Secp256k1Field(Fe(2)).modsqrt();
    EXPECT_EQ(Fe(Secp256k1Field(two) * two), Fe(2));
    // p - 1, 3 and 7 must give no root, and 0's only root is 0, so each call must return zero.
    for (Fe nonResidue : {SECP256K1_CURVE_P - Fe(1), Fe(3), Fe(7), Fe(0)})
        EXPECT_TRUE(Secp256k1Field(nonResidue).modsqrt().isZero());
}

// A small repeatable generator of test values.
struct XorShift {
    // Must start nonzero, because a zero state stays zero forever.
    uint64_t state;
    // xorshift with shifts 13, 7 and 17. The same seed gives the same sequence on every run.
    uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// For each modulus, random values reduced below m, a third of them first shifted down to be short,
// must satisfy v * inverse = 1 mod m.
TEST(Secp256k1Field, ModularInverse) {
    // The two secp256k1 moduli, bn254's field prime and an odd composite.
    const Fe bn254("0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
    // 105 * 2^200 + 105 = 105 * (2^200 + 1), which is odd and divisible by 3, 5 and 7.
    const Fe composite = Fe(3) * Fe(5) * Fe(7) * (Fe(1) << 200) + Fe(105);
    XorShift next{0x2545F4914F6CDD1DULL};
    for (const Fe& m : {SECP256K1_CURVE_P, SECP256K1_CURVE_N, bn254}) {
        for (int i = 0; i < 500; ++i) {
            Fe v;
            for (auto& limb : v.w) limb = next();
            if (i % 3 == 0) v = v >> (next() % 250);  // short values take other paths
            v = v % m;
            // Zero has no inverse, so such draws are skipped.
            if (v.isZero()) continue;
            EXPECT_EQ(qevm::mulmod(v, qevm::secp::modInverse(v, m), m), Fe(1)) << i;
        }
    }
    // 21 = 3 * 7 shares factors with the composite, so there is no inverse and zero comes back. 11
    // is coprime to it and inverts.
    EXPECT_EQ(qevm::secp::modInverse(Fe(21), composite), Fe());  // shares the factor 3
    EXPECT_EQ(qevm::mulmod(Fe(11), qevm::secp::modInverse(Fe(11), composite), composite), Fe(1));
    for (const Fe& m : {SECP256K1_CURVE_P, SECP256K1_CURVE_N}) {
        // 0 and m itself, which is 0 mod m, give zero. 1 and m - 1 are their own inverses, since
        // (m - 1)^2 = 1 mod m.
        EXPECT_EQ(qevm::secp::modInverse(Fe(), m), Fe());
        EXPECT_EQ(qevm::secp::modInverse(Fe(1), m), Fe(1));
        EXPECT_EQ(qevm::secp::modInverse(m - Fe(1), m), m - Fe(1));
        EXPECT_EQ(qevm::secp::modInverse(m, m), Fe());
        Fe v = fe("123456789abcdef0fedcba987654321000112233445566778899aabbccddeeff");
        Fe inv = qevm::secp::modInverse(v, m);
        EXPECT_EQ(qevm::mulmod(v, inv, m), Fe(1));
    }
}

// The constant-time arithmetic modulo n against the generic word arithmetic.
TEST(Secp256k1Scalar, ConstantTimeArithmeticModN) {
    // Each value, including n, n + 1 and 2^256 - 1 at or above the modulus, goes through
    // reduceModN. Each pair goes through mulModN and sumModN, and the results are compared with %
    // and the generic mulmod and addmod.
    const Fe n = SECP256K1_CURVE_N;
    const Fe all = ~Fe();
    const Fe values[] = {Fe(), Fe(1), Fe(2), n - Fe(1), n, n + Fe(1), all, n >> 1, (n >> 1) + Fe(1),
                         fe("123456789abcdef0fedcba987654321000112233445566778899aabbccddeeff"),
                         fe("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")};
    for (const Fe& a : values) {
        EXPECT_EQ(qevm::secp::reduceModN(a), a % n);
        const Fe ar = a % n;
        // inverseModN is checked only on nonzero residues.
        if (!ar.isZero()) {
            EXPECT_EQ(qevm::mulmod(qevm::secp::inverseModN(ar), ar, n), Fe(1));
        }
        for (const Fe& b : values) {
            EXPECT_EQ(qevm::secp::mulModN(a, b), qevm::mulmod(a, b, n));
            const Fe br = b % n;
            // sumModN is given only reduced operands.
            EXPECT_EQ(qevm::secp::sumModN(ar, br), qevm::addmod(ar, br, n));
        }
    }
}

// k*G by the signing path's recoding (odd digits, every window added) for
// scalars at its edges, against the public multiplication and against
// (k - 1)*G + G. 2^256 - n + 14 * 2^252 is the one odd scalar whose partial
// sum equals the top window's entry, which the addition must double.
TEST(Secp256k1Group, SecretGeneratorMultiplesAtTheRecodingEdges) {
    // nc = 2^256 - n, computed by subtracting n from zero with wraparound.
    const Fe n = SECP256K1_CURVE_N, nc = Fe() - n;
    const Fe top = nc + (Fe(14) << 252);
    const Secp256k1Group g = Secp256k1Group::generator();
    const Fe scalars[] = {Fe(1),        Fe(2),         Fe(3),         Fe(16),       Fe(17),
                          n - Fe(1),    n - Fe(2),     Fe(1) << 128,  Fe(15) << 252, (Fe(15) << 252) + Fe(1),
                          top,          n - top,       top + Fe(2),   top - Fe(2)};
    // Each product from the secret path must match the public generator multiplication,
    // doubleMultiply with a = 0, and (k - 1)*G + G. The secret result is compared on x and y only.
    for (size_t i = 0; i < std::size(scalars); ++i) {
        const Fe& k = scalars[i];
        const Secp256k1Group p = qevm::secp::multiplyGenerator(k);
        EXPECT_EQ(p, qevm::secp::doubleMultiply(Fe(), k, g)) << "scalar " << i;
        EXPECT_EQ(p, qevm::secp::multiplyGenerator(k - Fe(1)) + g) << "scalar " << i;
        const auto secret = qevm::secp::multiplyGeneratorSecret(k);
        EXPECT_TRUE(secret.x == p.x && secret.y == p.y) << "scalar " << i;
    }
}

TEST(Secp256k1Group, PublicKeysMatchLibsecp256k1) {
    for (const auto& k : vectors()["keys"]) {
        // Each vector's private key d must give its public point both through publicKey() and
        // through the generator times d.
        Secp256k1PrivateKey d(fe(k["d"]));
        Secp256k1Group expected = pt(k["pub"]);
        EXPECT_EQ(Secp256k1Group(d.publicKey()), expected);
        EXPECT_EQ(Secp256k1Group::generator() * d, expected);
    }
    // A general point times a scalar (window method) against known multiples.
    const auto& keys = vectors()["keys"];
    Secp256k1Group p = pt(keys[1]["pub"]);  // d1 * G
    Fe d1 = fe(keys[1]["d"]), d2 = fe(keys[2]["d"]);
    EXPECT_EQ(p * d2, Secp256k1Group::generator() * qevm::mulmod(d1, d2, SECP256K1_CURVE_N));
}

TEST(Secp256k1Group, SumsDoublingAndInfinity) {
    for (const auto& s : vectors()["sums"]) {
        // Subtraction must undo addition: (a + b) - b = a.
        EXPECT_EQ(pt(s["a"]) + pt(s["b"]), pt(s["sum"]));
        EXPECT_EQ(pt(s["sum"]) - pt(s["b"]), pt(s["a"]));
    }
    const Secp256k1Group g = Secp256k1Group::generator(), inf;
    // g + g must equal 2g, which exercises the doubling case of addition.
    EXPECT_EQ(g + g, g * Fe(2));
    EXPECT_TRUE((g + (-g)).isInfinity);
    EXPECT_EQ(g + inf, g);
    EXPECT_EQ(inf + g, g);
    EXPECT_TRUE((inf + inf).isInfinity);
    EXPECT_TRUE((-inf).isInfinity);
    // 0 and n both give infinity, since n is the group order, and n + 1 gives g back. The same
    // holds for p = 12345 * G.
    EXPECT_TRUE((g * Fe()).isInfinity);
    EXPECT_TRUE((g * SECP256K1_CURVE_N).isInfinity);
    EXPECT_EQ(g * (SECP256K1_CURVE_N + Fe(1)), g);
    Secp256k1Group p = g * Fe(12345);
    EXPECT_TRUE((p * SECP256K1_CURVE_N).isInfinity);
    // (n + 2) * p = 2 * p = p + p.
    EXPECT_EQ(p * (SECP256K1_CURVE_N + Fe(2)), p + p);
    // G is the public key of private key 1, so this checks address derivation on a fixed point.
    EXPECT_EQ(Secp256k1PublicKey(g).toAddress(), LongKey<160>("7e5f4552091a69125d5dfcb7b8c2659029395bdf"));
}

TEST(Ecdsa, RecoveryMatchesLibsecp256k1) {
    // Recovery from (r, s, v) and the hash must give the vector's key and address. Flipping v's
    // low bit picks the other candidate y, which must give a different key.
    for (const auto& r : vectors()["recoveries"]) {
        Secp256k1Signature sig;
        sig.r = fe(r["r"]);
        sig.s = fe(r["s"]);
        sig.v = uint8_t(r["v"].get<int>());
        ASSERT_TRUE(sig.isValid());
        Secp256k1PublicKey key = sig.recover(fe(r["hash"]));
        ASSERT_TRUE(bool(key));
        EXPECT_EQ(Secp256k1Group(key), pt(r["pub"]));
        EXPECT_EQ(key.toAddress(), LongKey<160>(r["address"].get<std::string>().c_str()));
        // The other recovery id gives a different key.
        sig.v ^= 1;
        Secp256k1PublicKey other = sig.recover(fe(r["hash"]));
        EXPECT_FALSE(Secp256k1Group(other) == pt(r["pub"]));
    }
}

// a*G + b*(k*G) must be (a + b*k)*G: the variable-base multiplication
// (endomorphism split, NAF digits) checked against the generator's table.
TEST(Secp256k1Group, DoubleMultiplyAgreesWithTheGeneratorTable) {
    // Each round builds p = k*G and checks doubleMultiply(a, b, p) against multiplyGenerator of (a
    // + b*k) mod n.
    const Fe n = SECP256K1_CURVE_N;
    XorShift next{0x9E3779B97F4A7C15ULL};
    auto random = [&] {
        Fe f;
        for (auto& limb : f.w) limb = next();
        return f % n;
    };
    const Fe lambda("0x5363ad4cc05c30e0a5261c028812645a122e22ea20816678df02967c1b23bd72");
    std::vector<Fe> special = {Fe(),           Fe(1),         Fe(2),       n - Fe(1),        n - Fe(2),
                               lambda,         n - lambda,    n >> 1,      (n >> 1) + Fe(1), Fe(1) << 128,
                               (Fe(1) << 128) - Fe(1), Fe(15), Fe(16), Fe(31), Fe(32)};
    // G's scalar at the ends of its tables: the largest digits, +-(2^14 - 1)
    // (16,385 recodes as 2^15 - 16,383), in both 128-bit halves.
    const std::vector<Fe> gEdges = {Fe(16383), Fe(16385), Fe(16383) << 128, Fe(16385) << 128,
                                    (Fe(16383) << 128) + Fe(16385)};
    for (int round = 0; round < 300; ++round) {
        // The first rounds take b from the special list and a from gEdges. Later rounds draw
        // random values, with a set to zero every third round.
        const Fe b = round < int(special.size()) ? special[size_t(round)] : random();
        const Fe a = round < int(gEdges.size()) ? gEdges[size_t(round)] : round % 3 == 0 ? Fe() : random();
        // Every fifth round, k cycles through the special values. Rounds whose k is zero are
        // skipped.
        const Fe k = round % 5 == 0 ? special[size_t(round / 5) % special.size()] : random();
        if (k.isZero()) continue;
        const Secp256k1Group p = qevm::secp::multiplyGenerator(k);
        const Fe bk = qevm::secp::mulModN(b, k);
        // a and b*k both lie below n, so a single subtraction of n reduces the sum. A sum that
        // wrapped past 2^256 shows up as sum < a, and subtracting n with wraparound still gives
        // the right value.
        Fe sum = a + bk;
        if (sum < a || sum >= n) sum = sum - n;
        const Secp256k1Group expected = qevm::secp::multiplyGenerator(sum);
        EXPECT_EQ(qevm::secp::doubleMultiply(a, b, p), expected) << "round " << round;
    }
}

TEST(Ecdsa, ValidityAndFailures) {
    const Fe n = SECP256K1_CURVE_N;
    struct {
        Fe r, s;
        bool valid;
    } ranges[] = {{Fe(), Fe(1), false}, {Fe(1), Fe(), false}, {n, Fe(1), false},
                  {Fe(1), n, false},    {n - Fe(1), n - Fe(1), true}};
    // r and s must each lie in [1, n - 1]. Zero or n in either position is invalid, and n - 1 in
    // both is valid.
    for (const auto& c : ranges) EXPECT_EQ((Secp256k1Signature{c.r, c.s, 0}.isValid()), c.valid);
    Fe z(12345);
    EXPECT_FALSE(bool(Secp256k1Signature{Fe(), Fe(1), 0}.recover(z)));   // r = 0: no inverse
    EXPECT_FALSE(bool(Secp256k1Signature{Fe(5), Fe(1), 0}.recover(z)));  // x = 5 is off the curve
}

// The bytes of the shared vectors' hex text (no 0x).
static std::vector<unsigned char> bytes(const std::string& hexText) {
    // Works like unhex but through std::stoi. An odd trailing character is dropped, and a pair
    // with no leading hex digit makes stoi throw.
    std::vector<unsigned char> out(hexText.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoi(hexText.substr(2 * i, 2), nullptr, 16));
    return out;
}

// P-256 verification against EIP-7951's vectors (Wycheproof's ECDSA P-256
// tests as P256VERIFY inputs: hash, r, s, qx, qy; "01" when valid, nothing
// when not), read from the shared test data.
TEST(P256, VerifiesTheEip7951Vectors) {
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::path(QEVM_SHARED_STATE_TESTS) / ".." / "forks" / "vectors" / "eip7951_p256verify_precompiles";
    // The vectors are found relative to QEVM_SHARED_STATE_TESTS, and the test is skipped rather
    // than failed when they are absent.
    if (!fs::exists(folder)) GTEST_SKIP() << "no vectors at " << folder;
    int valid = 0, invalid = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        for (const auto& v : nlohmann::json::parse(in)) {
            // Each input is 160 bytes: five 32-byte fields, passed to verify as pointers at
            // offsets 0, 32, 64, 96 and 128.
            const std::vector<unsigned char> input = bytes(v["Input"].get<std::string>());
            ASSERT_EQ(input.size(), 160u) << v["Name"];
            // An empty Expected string marks an input that must be refused.
            const bool expected = !v["Expected"].get<std::string>().empty();
            const unsigned char* p = input.data();
            EXPECT_EQ(qevm::p256::verify(p, p + 32, p + 64, p + 96, p + 128), expected) << v["Name"];
            (expected ? valid : invalid) += 1;
        }
    }
    // The minimum counts make a folder that parses but holds few vectors of either kind fail
    // instead of pass.
    EXPECT_GT(valid, 50);
    EXPECT_GT(invalid, 20);
}

// What the vectors reach only in passing: each field out of its range, and a
// public key off the curve, refused from a signature that verifies.
TEST(P256, RefusesFieldsOutOfRangeAndKeysOffTheCurve) {
    // Decodes exactly 64 hex characters into a 32-byte big-endian field.
    auto be = [](const char* hexText) {
        std::vector<unsigned char> out(32);
        for (size_t i = 0; i < 32; ++i) out[i] = uint8_t(std::stoi(std::string(hexText + 2 * i, 2), nullptr, 16));
        return out;
    };
    // A signature of Wycheproof's P-256 set ("signature malleability"), valid as it stands.
    const auto hash = be("bb5a52f42f9c9261ed4361f59422a1e30036e7c32b270c8807a419feca605023");
    const auto r = be("2ba3a8be6b94d5ec80a6d9d1190a436effe50d85a1eee859b8cc6af9bd5c2e18");
    const auto s = be("4cd60b855d442f5b3c7b11eb6c4e0ae7525fe710fab9aa7c77a67f79e6fadd76");
    const auto qx = be("2927b10512bae3eddcfe467828128bad2903269919f7086069c8c4df6c732838");
    const auto qy = be("c7787964eaac00e5921fb1498a60f4606766b3d9685001558d1a974e7341513e");
    const auto n = be("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    const auto p = be("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    const std::vector<unsigned char> zero(32, 0);
    using qevm::p256::verify;
    // The unmodified signature must verify, so each refusal below comes only from the field that
    // was changed.
    ASSERT_TRUE(verify(hash.data(), r.data(), s.data(), qx.data(), qy.data()));
    EXPECT_FALSE(verify(hash.data(), zero.data(), s.data(), qx.data(), qy.data()));
    EXPECT_FALSE(verify(hash.data(), r.data(), zero.data(), qx.data(), qy.data()));
    // r or s equal to n is out of range even though it is nonzero.
    EXPECT_FALSE(verify(hash.data(), n.data(), s.data(), qx.data(), qy.data()));
    EXPECT_FALSE(verify(hash.data(), r.data(), n.data(), qx.data(), qy.data()));
    // A coordinate equal to p is not a field element, so qx = p or qy = p is refused.
    EXPECT_FALSE(verify(hash.data(), r.data(), s.data(), p.data(), qy.data()));
    EXPECT_FALSE(verify(hash.data(), r.data(), s.data(), qx.data(), p.data()));
    EXPECT_FALSE(verify(hash.data(), r.data(), s.data(), zero.data(), zero.data()));  // infinity's encoding
    auto offCurve = qy;
    // Flipping qy's low bit moves the key off the curve.
    offCurve[31] ^= 1;
    EXPECT_FALSE(verify(hash.data(), r.data(), s.data(), qx.data(), offCurve.data()));
    auto otherHash = hash;
    // Changing the hash's top bit must break an otherwise valid signature.
    otherHash[0] ^= 0x80;
    EXPECT_FALSE(verify(otherHash.data(), r.data(), s.data(), qx.data(), qy.data()));
    // An invalid-curve forgery: Q' = (1, y) lies on y^2 = x^3 - 3x + 7, which the
    // addition formulas (they never use b) serve as well. With a zero hash u1 is
    // 0, and r = x(2Q') mod n with s = r / 2 makes u2 = 2, so the equation holds;
    // only the check that Q' is on P-256 refuses it.
    const auto forgedQy = be("085ec5a4af40176b63189069aeffcb229c96d3e046e0283ed2f9dac21b15ad3c");
    const auto forgedR = be("000000000000000000000000000000004319055358e8617b0c46353d039cdaac");
    const auto forgedS = be("00000000000000000000000000000000218c82a9ac7430bd86231a9e81ce6d56");
    auto one = zero;
    one[31] = 1;
    // These are the forgery's inputs: a zero hash, Q' = (1, forgedQy), and the forged r and s.
    EXPECT_FALSE(verify(zero.data(), forgedR.data(), forgedS.data(), one.data(), forgedQy.data()));
}

// Lowercase hex, two digits per byte, for comparison with the vectors' Expected text.
static std::string hexOf(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

// BLS12-381 through the precompiles (EIP-2537's vectors, read from the
// shared test data): output and gas of each valid input, a refusal of each
// invalid one (encodings, points off the curve or outside the subgroup,
// lengths).
TEST(Bls12381, PrecompilesGiveTheEip2537Vectors) {
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::path(QEVM_SHARED_STATE_TESTS) / ".." / "forks" / "vectors" / "eip2537_bls_12_381_precompiles";
    // As with the P-256 vectors, a missing folder skips the test.
    if (!fs::exists(folder)) GTEST_SKIP() << "no vectors at " << folder;
    // File names are matched to precompile addresses by substring. The mul and msm files of each
    // group map to the same address.
    const std::pair<const char*, int> addresses[] = {
        {"add_G1", 0x0b}, {"msm_G1", 0x0c}, {"mul_G1", 0x0c}, {"add_G2", 0x0d}, {"msm_G2", 0x0e},
        {"mul_G2", 0x0e}, {"pairing", 0x0f}, {"map_fp_to", 0x10}, {"map_fp2_to", 0x11}};
    int valid = 0, invalid = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        const std::string name = entry.path().filename().string();
        int address = 0;
        // When several names match, the last matching entry in the table wins.
        for (const auto& [prefix, a] : addresses)
            if (name.find(prefix) != std::string::npos) address = a;  // map_fp2 comes after map_fp
        // A JSON file that matches no name fails the test.
        ASSERT_NE(address, 0) << name;
        std::ifstream in(entry.path());
        for (const auto& v : nlohmann::json::parse(in)) {
            const std::vector<unsigned char> input = bytes(v["Input"].get<std::string>());
            // Every run starts with 10,000,000 gas. After the call, gas must equal the vector's
            // Gas value.
            uint64_t gas = 10'000'000;
            Bytes output;
            // The precompile runs under Rules::Prague. Its result reports failure and fills
            // output.
            const qevm::Failure f =
                qevm::runEthereumPrecompile(qevm::Rules::Prague, address, input.data(), input.size(), gas, output);
            // Entries with an Expected field must succeed with exactly that output and gas, and
            // entries without one must fail.
            if (v.contains("Expected")) {
                ASSERT_FALSE(f.failed()) << name << " " << v["Name"];
                EXPECT_EQ(hexOf(output.data(), output.size()), v["Expected"].get<std::string>()) << v["Name"];
                EXPECT_EQ(gas, v["Gas"].get<uint64_t>()) << v["Name"];
                ++valid;
            } else {
                EXPECT_TRUE(f.failed()) << name << " " << v["Name"];
                ++invalid;
            }
        }
    }
    // The minimum counts make a nearly empty vector folder fail instead of pass.
    EXPECT_GT(valid, 200);
    EXPECT_GT(invalid, 60);
}
