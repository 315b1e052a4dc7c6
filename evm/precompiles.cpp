#include "evm/precompiles.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "crypto/ecdsa.h"
#include "crypto/sha256.h"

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

const char* runPrecompiled(int address, const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen,
                           uint64_t& gas, Bytes* output) {
    if (output) *output = Bytes();
    const uint64_t available = gas;
    switch (address) {
        case 1: {  // ecrecover: output first, price after
            // All four words are read before the output, which may overlap them, is cleared.
            const Word h = wordAt(in, inLen, 0), v = wordAt(in, inLen, 1);
            const Word r = wordAt(in, inLen, 2), s = wordAt(in, inLen, 3);
            if (outLen) std::memset(out, 0, outLen);
            unsigned char result[32] = {};
            bool recovered = false;
            if (v.w[1] == 0 && v.w[2] == 0 && v.w[3] == 0 && (v.w[0] == 27 || v.w[0] == 28)) {
                Secp256k1Signature sig{r, s, uint8_t(v.w[0] - 27)};
                if (sig.isValid()) {
                    Secp256k1PublicKey key = sig.recover(h);
                    if (key) {
                        const LongKey<160> a = key.toAddress();
                        for (int i = 0; i < 20; ++i) result[12 + i] = a.bytes()[19 - i];
                        std::memcpy(out, result, outLen < 32 ? outLen : 32);
                        recovered = true;
                    }
                }
            }
            gas = 3000;
            if (available < 3000) return kOutOfGas;
            if (output && recovered) *output = Bytes(result, 32);
            return nullptr;
        }
        case 2: {  // SHA-256
            const uint64_t cost = 60 + 12 * ((uint64_t(inLen) + 31) / 32);
            gas = cost;
            if (cost > available) return kOutOfGas;
            unsigned char digest[32];
            sha256(in, inLen, digest);
            std::memcpy(out, digest, outLen < 32 ? outLen : 32);
            if (outLen > 32) std::memset(out + 32, 0, outLen - 32);
            if (output) *output = Bytes(digest, 32);
            return nullptr;
        }
        case 4: {  // identity
            const size_t m = inLen < outLen ? inLen : outLen;
            const uint64_t cost = 15 + 3 * ((uint64_t(m) + 31) / 32);
            gas = cost;
            if (cost > available) return kOutOfGas;
            if (output) *output = Bytes(in, inLen);  // before out, which may overlap in, is written
            if (m) std::memmove(out, in, m);
            return nullptr;
        }
        default:
            std::printf("Use of unknown precompile %x\n", address);
            std::fflush(stdout);
            return "Unknown precompile";
    }
}

}  // namespace qevm

const char* callPrecompiled(int address, const unsigned char* in, int inLen, unsigned char* out, int outLen, int& gas) {
    uint64_t g = gas < 0 ? 0 : uint64_t(gas);
    const char* error = qevm::runPrecompiled(address, in, inLen < 0 ? 0 : size_t(inLen), out,
                                             outLen < 0 ? 0 : size_t(outLen), g, nullptr);
    gas = g > uint64_t(INT_MAX) ? INT_MAX : int(g);
    return error;
}
