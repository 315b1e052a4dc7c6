// Keccak-256 throughput, signing and signature recovery time. Prints one line per
// measurement as "name value unit"; bench/crypto_peers.py runs this beside
// pycryptodome and coincurve and prints the ratios.
#include <chrono>
#include <cstdio>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/keccak.h"

using Fe = UnsignedFixedWidthBigInt<4>;

template <class F>
double bestSeconds(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < 9; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / reps);
    }
    return best;
}

int main() {
    unsigned char out[32];
    {
        // Let the clock frequency settle before anything is timed.
        std::vector<unsigned char> warm(1 << 20, 0x61);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) keccack_256(out, 32, warm.data(), warm.size());
    }
    for (size_t size : {size_t(32), size_t(1024), size_t(1 << 20)}) {
        std::vector<unsigned char> data(size, 0x61);
        int reps = size >= (1 << 20) ? 20 : 200000 / int(1 + size / 64);
        double s = bestSeconds(reps, [&] { keccack_256(out, 32, data.data(), data.size()); });
        std::printf("keccak256_%zu %.3f MB/s\n", size, size / s / 1e6);
    }
    // A signature made by key 7 over a fixed hash, recovered repeatedly.
    Fe z("0x4c8f18581c0167eb90a761b4a304e009b924f03b619a0c0e8ea3adfce20aee64");
    Secp256k1Signature sig;
    sig.r = Fe("0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798");  // a valid x
    sig.s = Fe(1234567);
    sig.v = 0;
    Secp256k1PublicKey k;
    double s = bestSeconds(200, [&] { k = sig.recover(z); });
    std::printf("recover %.3f us\n", s * 1e6);
    // Signing a digest with a derived nonce (RFC 6979, as coincurve does).
    Secp256k1PrivateKey key(Fe("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"));
    LongKey<256> digest;
    for (int i = 0; i < 32; ++i) digest.bytes()[i] = (unsigned char)i;
    Secp256k1Signature made;
    s = bestSeconds(200, [&] { made = key.sign(digest, Fe()); });
    std::printf("sign %.3f us\n", s * 1e6);
    return bool(k) && !made.r.isZero() ? 0 : 1;
}
