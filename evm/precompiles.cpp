#include "evm/precompiles.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/bn254.h"
#include "crypto/hashes_more.h"
#include "crypto/bls12_381.h"
#include "crypto/p256.h"
#include "crypto/sha256.h"
#include "evm/modexp.h"
#include "evm/gas_schedule.h"
#include "evm/run_host.h"

namespace gas = qevm::gas;

using Word = UnsignedFixedWidthBigInt<4>;

namespace {

Word wordAt(const unsigned char* in, size_t inLen, size_t index) {
    unsigned char buf[32] = {};
    const size_t start = 32 * index;
    if (start < inLen) std::memcpy(buf, in + start, inLen - start < 32 ? inLen - start : 32);
    Word w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = buf[31 - i];
    return w;
}
}  // namespace

namespace qevm {
namespace {

// One of the engine's own precompiled contracts: its price for an input
// and output size, and its run, which writes the output area and gives the
// whole output.
struct Precompile {
    uint64_t (*price)(size_t inLen, size_t outLen);
    void (*run)(const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen, Bytes* output);
    bool runsWithoutGas;  // ecrecover writes its output even when the caller is short of gas
};

void ecrecoverRun(const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen, Bytes* output) {
    // All four words are read before the output, which may overlap them, is cleared.
    const Word h = wordAt(in, inLen, 0), v = wordAt(in, inLen, 1);
    const Word r = wordAt(in, inLen, 2), s = wordAt(in, inLen, 3);
    if (outLen) std::memset(out, 0, outLen);
    if (v.w[1] != 0 || v.w[2] != 0 || v.w[3] != 0 || (v.w[0] != 27 && v.w[0] != 28)) return;
    Secp256k1Signature sig{r, s, uint8_t(v.w[0] - 27)};
    if (!sig.isValid()) return;
    Secp256k1PublicKey key = sig.recover(h);
    if (!key) return;
    unsigned char result[32] = {};
    const LongKey<160> a = key.toAddress();
    for (int i = 0; i < 20; ++i) result[12 + i] = a.bytes()[19 - i];
    std::memcpy(out, result, outLen < 32 ? outLen : 32);
    if (output) *output = Bytes(result, 32);
}

void sha256Run(const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen, Bytes* output) {
    unsigned char digest[32];
    sha256(in, inLen, digest);
    std::memcpy(out, digest, outLen < 32 ? outLen : 32);
    if (outLen > 32) std::memset(out + 32, 0, outLen - 32);
    if (output) *output = Bytes(digest, 32);
}

void identityRun(const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen, Bytes* output) {
    const size_t m = inLen < outLen ? inLen : outLen;
    if (output) *output = Bytes(in, inLen);  // before out, which may overlap in, is written
    if (m) std::memmove(out, in, m);
}

uint64_t wordsOf(size_t n) { return (uint64_t(n) + 31) / 32; }

// Indexed by address; a null run is a precompile the engine does not have.
const Precompile kOwnRows[16] = {
    {},
    {[](size_t, size_t) { return gas::kEcrecover; }, ecrecoverRun, true},
    {[](size_t in, size_t) { return gas::kSha256Base + gas::kSha256Word * wordsOf(in); }, sha256Run, false},
    {},
    {[](size_t in, size_t out) { return gas::kIdentityBase + gas::kIdentityWord * wordsOf(in < out ? in : out); },
     identityRun, false},
};

}  // namespace

std::atomic<PointEvaluation> pointEvaluationHook{nullptr};

// Ethereum's precompiles as rows of one table indexed by address: a price
// for an input, and a run that gives the output or fails (invalid input).
namespace eth {

constexpr const char* kInvalidPoint = "Invalid point";

// A price in 128 bits: MODEXP's can exceed any 64-bit gas, and must then
// fail for lack of gas rather than be clamped to a price someone can pay.
using Price = unsigned __int128;
constexpr Price kBeyondAnyGas = ~Price(0);

// Bytes [offset, offset + length) of the input into out, zero past its end.
void copyPadded(const unsigned char* in, size_t inLen, uint64_t offset, uint64_t length, unsigned char* out) {
    const size_t taken = offset < inLen ? size_t(inLen - offset < length ? inLen - offset : length) : 0;
    if (taken) std::memcpy(out, in + offset, taken);
    std::memset(out + taken, 0, size_t(length - taken));
}

std::vector<unsigned char> padded(const unsigned char* in, size_t inLen, uint64_t offset, uint64_t length) {
    std::vector<unsigned char> buf(length);
    copyPadded(in, inLen, offset, length, buf.data());
    return buf;
}

Price ecrecoverPrice(const unsigned char*, size_t) { return gas::kEcrecover; }
const char* ecrecover(const unsigned char* in, size_t inLen, Bytes& out) {
    unsigned char result[32];
    ecrecoverRun(in, inLen, result, 32, &out);  // empty output when nothing is recovered
    return nullptr;
}

Price sha256Price(const unsigned char*, size_t n) { return gas::kSha256Base + gas::kSha256Word * wordsOf(n); }
const char* sha256Of(const unsigned char* in, size_t inLen, Bytes& out) {
    unsigned char result[32];
    sha256Run(in, inLen, result, 32, &out);
    return nullptr;
}

Price ripemdPrice(const unsigned char*, size_t n) { return gas::eth::kRipemdBase + gas::eth::kRipemdWord * wordsOf(n); }
const char* ripemd(const unsigned char* in, size_t inLen, Bytes& out) {
    unsigned char result[32] = {};
    ripemd160(in, inLen, result + 12);
    out = Bytes(result, 32);
    return nullptr;
}

Price identityPrice(const unsigned char*, size_t n) { return gas::kIdentityBase + gas::kIdentityWord * wordsOf(n); }
const char* identity(const unsigned char* in, size_t inLen, Bytes& out) {
    out = Bytes(in, inLen);
    return nullptr;
}

// MODEXP's three lengths; one past 2^64 (when there is something to
// multiply) is priced beyond any gas, so the run sees only lengths a price
// below 2^64 allows.
struct ModexpLengths {
    uint64_t base, exponent, modulus;
    bool huge = false;  // a length of 2^64 or more
};
ModexpLengths modexpLengths(const unsigned char* in, size_t inLen) {
    ModexpLengths l{};
    uint64_t* fields[3] = {&l.base, &l.exponent, &l.modulus};
    for (int i = 0; i < 3; ++i) {
        const Word w = wordAt(in, inLen, size_t(i));
        if (w.fitsU64())
            *fields[i] = w.low64();
        else
            l.huge = true, *fields[i] = ~uint64_t(0);
    }
    return l;
}

// MODEXP's iteration count: the bit length of the exponent's first 32 bytes
// less one, plus `perByte` for each exponent byte past them; at least 1.
Price modexpIterations(const unsigned char* in, size_t inLen, const ModexpLengths& l, uint64_t perByte) {
    unsigned char head[32] = {};  // zero past the input
    const Price start = Price(96) + l.base;
    const uint64_t headLength = l.exponent < 32 ? l.exponent : 32;
    for (uint64_t i = 0; i < headLength; ++i)
        if (start + i < inLen) head[32 - headLength + i] = in[size_t(start + i)];
    int bits = 0;
    for (int i = 0; i < 32 && !bits; ++i)
        if (head[i]) bits = 8 * (31 - i) + 32 - __builtin_clz(uint32_t(head[i]));
    Price iterations = bits > 0 ? bits - 1 : 0;
    if (l.exponent > 32) iterations += Price(perByte) * (l.exponent - 32);
    return iterations == 0 ? 1 : iterations;
}

Price modexpPrice(const unsigned char* in, size_t inLen) {  // EIP-2565
    namespace eth = gas::eth;
    const ModexpLengths l = modexpLengths(in, inLen);
    const Price words = (Price(l.base > l.modulus ? l.base : l.modulus) + 7) / 8;
    // Nothing to multiply costs the minimum, however long the exponent.
    if (words == 0) return eth::kModexpMin;
    if (l.huge) return kBeyondAnyGas;
    const Price complexity = words * words;  // below 2^122
    Price product;
    if (__builtin_mul_overflow(complexity, modexpIterations(in, inLen, l, eth::kModexpExponentByte), &product))
        return kBeyondAnyGas;
    const Price price = product / eth::kModexpDivisor;
    return price < eth::kModexpMin ? eth::kModexpMin : price;
}

// MODEXP before Berlin (EIP-198): the longer of base and modulus as a
// piecewise quadratic complexity, times the iterations, over 20.
Price modexpPriceByzantium(const unsigned char* in, size_t inLen) {
    const ModexpLengths l = modexpLengths(in, inLen);
    const uint64_t x = l.base > l.modulus ? l.base : l.modulus;
    if (x == 0) return 0;
    if (l.huge) return kBeyondAnyGas;
    const Price px = x;
    const Price complexity = x <= 64 ? px * px : x <= 1024 ? px * px / 4 + 96 * px - 3072 : px * px / 16 + 480 * px - 199680;
    Price product;
    if (__builtin_mul_overflow(complexity, modexpIterations(in, inLen, l, gas::eth::kModexpExponentByte), &product))
        return kBeyondAnyGas;
    return product / gas::eth::kModexpDivisorByzantium;
}

// Osaka's MODEXP (EIP-7823, EIP-7883): each length at most 1,024 bytes,
// and the price of EIP-7883.
constexpr uint64_t kModexpMaxLength = 1024;
bool modexpWithinBounds(const ModexpLengths& l) {
    return !l.huge && l.base <= kModexpMaxLength && l.exponent <= kModexpMaxLength && l.modulus <= kModexpMaxLength;
}
Price modexpPriceOsaka(const unsigned char* in, size_t inLen) {
    namespace eth = gas::eth;
    const ModexpLengths l = modexpLengths(in, inLen);
    if (!modexpWithinBounds(l)) return 0;  // refused by the run
    const uint64_t longest = l.base > l.modulus ? l.base : l.modulus;
    const uint64_t words = (longest + 7) / 8;
    const Price complexity = longest > 32 ? Price(2) * words * words : eth::kModexpSmallComplexityOsaka;
    const Price price = complexity * modexpIterations(in, inLen, l, eth::kModexpExponentByteOsaka);
    return price < eth::kModexpMinOsaka ? eth::kModexpMinOsaka : price;
}

const char* modexpRun(const unsigned char* in, size_t inLen, Bytes& out);
const char* modexpRunOsaka(const unsigned char* in, size_t inLen, Bytes& out) {
    if (!modexpWithinBounds(modexpLengths(in, inLen))) return "MODEXP input length above 1024 bytes";
    return modexpRun(in, inLen, out);
}

const char* modexpRun(const unsigned char* in, size_t inLen, Bytes& out) {
    const ModexpLengths l = modexpLengths(in, inLen);
    // Nothing to compute for an empty modulus, whatever the other lengths say
    // (they are not paid for then, so they are not read).
    if (l.modulus == 0) {
        out = Bytes();
        return nullptr;
    }
    const auto base = padded(in, inLen, 96, l.base), exponent = padded(in, inLen, 96 + l.base, l.exponent),
               modulus = padded(in, inLen, 96 + l.base + l.exponent, l.modulus);
    const std::vector<unsigned char> r = qevm::modexp(base.data(), base.size(), exponent.data(), exponent.size(),
                                                      modulus.data(), modulus.size());
    out = Bytes(r.data(), r.size());
    return nullptr;
}

// The point op gives for the input padded to `length` bytes (a point, then
// a point or a scalar); a refused point fails the call.
const char* pointResult(bool (*op)(const unsigned char*, const unsigned char*, unsigned char*),
                        const unsigned char* in, size_t inLen, uint64_t length, Bytes& out) {
    unsigned char input[128], result[64];  // on the stack: these calls are frequent and small
    copyPadded(in, inLen, 0, length, input);
    if (!op(input, input + 64, result)) return kInvalidPoint;
    out = Bytes(result, 64);
    return nullptr;
}

Price bnAddPrice(const unsigned char*, size_t) { return gas::eth::kBnAdd; }
const char* bnAdd(const unsigned char* in, size_t inLen, Bytes& out) {
    return pointResult(bn254::add, in, inLen, 128, out);
}

Price bnMulPrice(const unsigned char*, size_t) { return gas::eth::kBnMul; }
const char* bnMul(const unsigned char* in, size_t inLen, Bytes& out) {
    return pointResult(bn254::multiply, in, inLen, 96, out);
}

Price bnPairingPrice(const unsigned char*, size_t n) {
    return gas::eth::kBnPairingBase + gas::eth::kBnPairingPair * uint64_t(n / 192);
}
// Their prices before Istanbul (EIP-1108).
Price bnAddPriceByzantium(const unsigned char*, size_t) { return gas::eth::kBnAddByzantium; }
Price bnMulPriceByzantium(const unsigned char*, size_t) { return gas::eth::kBnMulByzantium; }
Price bnPairingPriceByzantium(const unsigned char*, size_t n) {
    return gas::eth::kBnPairingBaseByzantium + gas::eth::kBnPairingPairByzantium * uint64_t(n / 192);
}
const char* bnPairing(const unsigned char* in, size_t inLen, Bytes& out) {
    if (inLen % 192) return "Input length is not a multiple of 192 bytes";
    bool valid = false;
    const bool one = bn254::pairingCheck(in, inLen / 192, valid);
    if (!valid) return kInvalidPoint;
    unsigned char result[32] = {};
    result[31] = one ? 1 : 0;
    out = Bytes(result, 32);
    return nullptr;
}

Price blake2fPrice(const unsigned char* in, size_t inLen) {
    if (inLen != 213) return 0;  // refused by the run
    return uint64_t(in[0]) << 24 | uint64_t(in[1]) << 16 | uint64_t(in[2]) << 8 | in[3];
}
const char* blake2f(const unsigned char* in, size_t inLen, Bytes& out) {
    if (inLen != 213) return "Input length is not 213 bytes";
    if (in[212] > 1) return "Final-block flag is not 0 or 1";
    auto le64 = [](const unsigned char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    uint64_t h[8], m[16], t[2];
    for (int i = 0; i < 8; ++i) h[i] = le64(in + 4 + 8 * i);
    for (int i = 0; i < 16; ++i) m[i] = le64(in + 68 + 8 * i);
    t[0] = le64(in + 196);
    t[1] = le64(in + 204);
    blake2bCompress(uint32_t(blake2fPrice(in, inLen)), h, m, t, in[212] == 1, checkHost);
    unsigned char result[64];
    std::memcpy(result, h, 64);
    out = Bytes(result, 64);
    return nullptr;
}

Price pointEvaluationPrice(const unsigned char*, size_t) { return gas::eth::kPointEvaluation; }
const char* pointEvaluation(const unsigned char* in, size_t inLen, Bytes& out) {
    if (inLen != 192) return "Input length is not 192 bytes";
    // The versioned hash must be that of the commitment: sha256 with the version byte 0x01.
    unsigned char hash[32];
    sha256(in + 96, 48, hash);
    hash[0] = 0x01;
    if (std::memcmp(hash, in, 32) != 0) return "Versioned hash does not match the commitment";
    const PointEvaluation verify = pointEvaluationHook.load();
    if (!verify) return "KZG point evaluation is not available";
    if (const char* error = verify(in)) return error;
    // FIELD_ELEMENTS_PER_BLOB and BLS_MODULUS, big-endian words.
    static const unsigned char kResult[64] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10, 0x00,
        0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
        0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};
    out = Bytes(kResult, 64);
    return nullptr;
}

// P256VERIFY (EIP-7951): 1 as a word for a signature that verifies, no
// output otherwise (a wrong length included).
Price p256Price(const unsigned char*, size_t) { return gas::eth::kP256Verify; }
const char* p256Verify(const unsigned char* in, size_t inLen, Bytes& out) {
    out = Bytes();
    if (inLen != 160 || !p256::verify(in, in + 32, in + 64, in + 96, in + 128)) return nullptr;
    unsigned char one[32] = {};
    one[31] = 1;
    out = Bytes(one, 32);
    return nullptr;
}

// BLS12-381 (EIP-2537): a fixed-size input and output, or pairs of a fixed
// size; each refuses an input of the wrong length.
template <size_t Size, size_t Out, bool Pairs, auto Op>
const char* blsRun(const unsigned char* in, size_t inLen, Bytes& out) {
    static const std::string wrongLength =
        (Pairs ? "Input length is not a multiple of " : "Input length is not ") + std::to_string(Size) + " bytes";
    if (Pairs ? inLen == 0 || inLen % Size : inLen != Size) return wrongLength.c_str();
    unsigned char r[Out];
    const char* error;
    if constexpr (Pairs)
        error = Op(in, inLen / Size, r);
    else
        error = Op(in, r);
    if (error) return error;
    out = Bytes(r, Out);
    return nullptr;
}
using Run = const char* (*)(const unsigned char* in, size_t inLen, Bytes& out);
template <size_t In, size_t Out, auto Op>
constexpr Run blsFixed = blsRun<In, Out, false, Op>;
template <size_t Pair, size_t Out, auto Op>
constexpr Run blsPairs = blsRun<Pair, Out, true, Op>;
Price blsG1AddPrice(const unsigned char*, size_t) { return gas::eth::kBlsG1Add; }
Price blsG2AddPrice(const unsigned char*, size_t) { return gas::eth::kBlsG2Add; }
// The multi-scalar multiplications' discounts per pair count (EIP-2537).
constexpr uint16_t kG1MsmDiscount[128] = {
    1000, 949, 848, 797, 764, 750, 738, 728, 719, 712, 705, 698, 692, 687, 682, 677, 673, 669, 665, 661, 658, 654,
    651,  648, 645, 642, 640, 637, 635, 632, 630, 627, 625, 623, 621, 619, 617, 615, 613, 611, 609, 608, 606, 604,
    603,  601, 599, 598, 596, 595, 593, 592, 591, 589, 588, 586, 585, 584, 582, 581, 580, 579, 577, 576, 575, 574,
    573,  572, 570, 569, 568, 567, 566, 565, 564, 563, 562, 561, 560, 559, 558, 557, 556, 555, 554, 553, 552, 551,
    550,  549, 548, 547, 547, 546, 545, 544, 543, 542, 541, 540, 540, 539, 538, 537, 536, 536, 535, 534, 533, 532,
    532,  531, 530, 529, 528, 528, 527, 526, 525, 525, 524, 523, 522, 522, 521, 520, 520, 519};
constexpr uint16_t kG2MsmDiscount[128] = {
    1000, 1000, 923, 884, 855, 832, 812, 796, 782, 770, 759, 749, 740, 732, 724, 717, 711, 704, 699, 693, 688, 683,
    679,  674,  670, 666, 663, 659, 655, 652, 649, 646, 643, 640, 637, 634, 632, 629, 627, 624, 622, 620, 618, 615,
    613,  611,  609, 607, 606, 604, 602, 600, 598, 597, 595, 593, 592, 590, 589, 587, 586, 584, 583, 582, 580, 579,
    578,  576,  575, 574, 573, 571, 570, 569, 568, 567, 566, 565, 563, 562, 561, 560, 559, 558, 557, 556, 555, 554,
    553,  552,  552, 551, 550, 549, 548, 547, 546, 545, 545, 544, 543, 542, 541, 541, 540, 539, 538, 537, 537, 536,
    535,  535,  534, 533, 532, 532, 531, 530, 530, 529, 528, 528, 527, 526, 526, 525, 524, 524};
Price msmPrice(size_t pairs, uint64_t perPair, const uint16_t (&discount)[128]) {
    if (pairs == 0) return 0;  // refused by the run
    return Price(pairs) * perPair * discount[pairs <= 128 ? pairs - 1 : 127] / 1000;
}
Price blsG1MsmPrice(const unsigned char*, size_t n) { return msmPrice(n / 160, gas::eth::kBlsG1MulPair, kG1MsmDiscount); }
Price blsG2MsmPrice(const unsigned char*, size_t n) { return msmPrice(n / 288, gas::eth::kBlsG2MulPair, kG2MsmDiscount); }
Price blsPairingPrice(const unsigned char*, size_t n) {
    return gas::eth::kBlsPairingBase + Price(gas::eth::kBlsPairingPair) * (n / 384);
}
const char* blsPairing(const unsigned char* in, size_t inLen, Bytes& out) {
    if (inLen == 0 || inLen % 384) return "Input length is not a multiple of 384 bytes";
    bool one = false;
    if (const char* error = bls12_381::pairingCheck(in, inLen / 384, one)) return error;
    unsigned char r[32] = {};
    r[31] = one ? 1 : 0;
    out = Bytes(r, 32);
    return nullptr;
}
Price blsMapG1Price(const unsigned char*, size_t) { return gas::eth::kBlsMapG1; }
Price blsMapG2Price(const unsigned char*, size_t) { return gas::eth::kBlsMapG2; }

struct Row {
    Price (*price)(const unsigned char* in, size_t inLen);
    const char* (*run)(const unsigned char* in, size_t inLen, Bytes& out);  // null: success
};
const Row kModexpOsaka{modexpPriceOsaka, modexpRunOsaka};
// 0x05..0x08 as Byzantium priced them.
const Row kByzantiumRows[4] = {{modexpPriceByzantium, modexpRun},
                               {bnAddPriceByzantium, bnAdd},
                               {bnMulPriceByzantium, bnMul},
                               {bnPairingPriceByzantium, bnPairing}};
const Row kP256Verify{p256Price, p256Verify};
const Row kRows[18] = {{},
                       {ecrecoverPrice, ecrecover},
                       {sha256Price, sha256Of},
                       {ripemdPrice, ripemd},
                       {identityPrice, identity},
                       {modexpPrice, modexpRun},
                       {bnAddPrice, bnAdd},
                       {bnMulPrice, bnMul},
                       {bnPairingPrice, bnPairing},
                       {blake2fPrice, blake2f},
                       {pointEvaluationPrice, pointEvaluation},
                       {blsG1AddPrice, blsFixed<256, 128, bls12_381::g1Add>},
                       {blsG1MsmPrice, blsPairs<160, 128, bls12_381::g1Msm>},
                       {blsG2AddPrice, blsFixed<512, 256, bls12_381::g2Add>},
                       {blsG2MsmPrice, blsPairs<288, 256, bls12_381::g2Msm>},
                       {blsPairingPrice, blsPairing},
                       {blsMapG1Price, blsFixed<64, 128, bls12_381::mapFpToG1>},
                       {blsMapG2Price, blsFixed<128, 256, bls12_381::mapFp2ToG2>}};

// The row of a precompile under the rules, or null.
const Row* rowOf(Rules rules, int address) {
    if (!isPrecompile(rules, address)) return nullptr;
    if (address == 0x100) return &kP256Verify;
    if (address == 5 && rules >= Rules::Osaka) return &kModexpOsaka;
    if (address == 5 && rules < Rules::Berlin) return &kByzantiumRows[0];
    if (address >= 6 && address <= 8 && rules < Rules::Istanbul) return &kByzantiumRows[address - 5];
    return &kRows[address];
}

}  // namespace eth

Failure runEthereumPrecompile(Rules rules, int address, const unsigned char* in, size_t inLen, uint64_t& gas,
                              Bytes& output) {
    output = Bytes();
    const eth::Row* found = eth::rowOf(rules, address);
    if (!found) return failure(Status::UnknownPrecompile);
    const eth::Row& row = *found;
    const eth::Price price = row.price(in, inLen);
    if (price > gas) return failure(Status::OutOfGas);
    if (const char* error = row.run(in, inLen, output)) {
        output = Bytes();
        return precompileFailure(error);
    }
    gas = uint64_t(price);
    return Failure{};
}

bool hasPrecompile(Rules rules, int address) {
    if (rules == Rules::Own) return isPrecompile(rules, address) && kOwnRows[address].run;
    if (address == 10) return pointEvaluationHook.load() != nullptr;  // needs its host
    return eth::rowOf(rules, address) != nullptr;
}

Failure runPrecompiled(int address, const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen,
                       uint64_t& gas, Bytes* output) {
    if (output) *output = Bytes();
    if (hasPrecompile(Rules::Own, address)) {
        const Precompile& p = kOwnRows[address];
        const uint64_t available = gas;
        gas = p.price(inLen, outLen);
        if (p.runsWithoutGas) p.run(in, inLen, out, outLen, gas <= available ? output : nullptr);
        if (gas > available) return failure(Status::OutOfGas);
        if (!p.runsWithoutGas) p.run(in, inLen, out, outLen, output);
        return Failure{};
    }
    std::printf("Use of unknown precompile %x\n", address);
    std::fflush(stdout);
    return failure(Status::UnknownPrecompile);
}

}  // namespace qevm
