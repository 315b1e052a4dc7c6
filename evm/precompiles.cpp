#include "evm/precompiles.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "crypto/ecdsa.h"
#include "crypto/sha256.h"
#include "evm/gas_schedule.h"

namespace gas = qevm::gas;

using Word = UnsignedFixedWidthBigInt<4>;

namespace {
constexpr const char* kOutOfGas = "Out of gas";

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

// One precompiled contract: its price for an input and output size, and its
// run, which writes the output area and gives the whole output.
struct Precompile {
    int address;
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

const Precompile kPrecompiles[] = {
    {1, [](size_t, size_t) { return gas::kEcrecover; }, ecrecoverRun, true},
    {2, [](size_t in, size_t) { return gas::kSha256Base + gas::kSha256Word * wordsOf(in); }, sha256Run, false},
    {4, [](size_t in, size_t out) { return gas::kIdentityBase + gas::kIdentityWord * wordsOf(in < out ? in : out); },
     identityRun, false},
};

}  // namespace

const char* runEthereumPrecompile(int address, const unsigned char* in, size_t inLen, uint64_t& gas, Bytes& output) {
    output = Bytes();
    uint64_t price = 0;
    switch (address) {
        case 1: price = gas::kEcrecover; break;
        case 2: price = gas::kSha256Base + gas::kSha256Word * wordsOf(inLen); break;
        case 4: price = gas::kIdentityBase + gas::kIdentityWord * wordsOf(inLen); break;
        default: return "Unknown precompile";
    }
    if (price > gas) return kOutOfGas;
    gas = price;
    unsigned char result[32];
    switch (address) {
        case 1: ecrecoverRun(in, inLen, result, 32, &output); break;  // empty output when nothing is recovered
        case 2: sha256Run(in, inLen, result, 32, &output); break;
        case 4: output = Bytes(in, inLen); break;
    }
    return nullptr;
}

bool hasPrecompile(int address) {
    for (const Precompile& p : kPrecompiles)
        if (p.address == address) return true;
    return false;
}

const char* runPrecompiled(int address, const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen,
                           uint64_t& gas, Bytes* output) {
    if (output) *output = Bytes();
    for (const Precompile& p : kPrecompiles) {
        if (p.address != address) continue;
        const uint64_t available = gas;
        gas = p.price(inLen, outLen);
        if (p.runsWithoutGas) p.run(in, inLen, out, outLen, gas <= available ? output : nullptr);
        if (gas > available) return kOutOfGas;
        if (!p.runsWithoutGas) p.run(in, inLen, out, outLen, output);
        return nullptr;
    }
    std::printf("Use of unknown precompile %x\n", address);
    std::fflush(stdout);
    return "Unknown precompile";
}

}  // namespace qevm

const char* callPrecompiled(int address, const unsigned char* in, int inLen, unsigned char* out, int outLen, int& gas) {
    uint64_t g = gas < 0 ? 0 : uint64_t(gas);
    const char* error = qevm::runPrecompiled(address, in, inLen < 0 ? 0 : size_t(inLen), out,
                                             outLen < 0 ? 0 : size_t(outLen), g, nullptr);
    gas = g > uint64_t(INT_MAX) ? INT_MAX : int(g);
    return error;
}
