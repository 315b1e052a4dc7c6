// Word-operation micro-benchmark: ns per operation on random full-width
// operands (and 256-by-64-bit divisions).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "foundation/long_key.h"

using qevm::Word;

namespace {

// An empty asm takes v's address as input and clobbers memory, so the result counts as used and
// the operation is not optimized away.
template <class T>
inline void keep(T const& v) { __asm__ volatile("" : : "g"(&v) : "memory"); }

// Calls f one tenth of iters times as a warm-up, then keeps the best per-call time of five full
// rounds.
template <class F>
double nsPerOp(const char* name, int iters, F&& f) {
    // Warm up, then take the best of five rounds.
    for (int i = 0; i < iters / 10; ++i) f(i);
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < iters; ++i) f(i);
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / iters);
    }
    std::printf("%-22s %10.1f ns/op\n", name, best);
    return best;
}

}  // namespace

int main() {
    std::mt19937_64 rng(42);
    // K is a power of two, so i & (K - 1) equals i % 1024 and the operands are cycled without a
    // division.
    const int K = 1024;
    std::vector<Word> a(K), b(K), c(K), small(K);
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < 4; ++j) {
            a[i].w[j] = rng();
            b[i].w[j] = rng();
            c[i].w[j] = rng();
        }
        // Shifting the top word right by i % 64 gives divisors of many magnitudes. The |1 below
        // makes every small divisor a nonzero 64-bit value.
        b[i].w[3] >>= (i % 64);  // divisors of varied sizes
        small[i] = Word(rng() | 1);
    }
    // N is 1048576 calls per round, which is 1024 passes over the operand arrays.
    const int N = 1 << 20;
    std::printf("%-22s %13s\n", "operation", "time");
    nsPerOp("ADD", N, [&](int i) { Word r = a[i & (K - 1)] + b[i & (K - 1)]; keep(r); });
    nsPerOp("SUB", N, [&](int i) { Word r = a[i & (K - 1)] - b[i & (K - 1)]; keep(r); });
    nsPerOp("MUL", N, [&](int i) { Word r = a[i & (K - 1)] * b[i & (K - 1)]; keep(r); });
    nsPerOp("DIV", N, [&](int i) { Word r = a[i & (K - 1)] / b[i & (K - 1)]; keep(r); });
    nsPerOp("MOD", N, [&](int i) { Word r = a[i & (K - 1)] % b[i & (K - 1)]; keep(r); });
    nsPerOp("SDIV", N, [&](int i) { Word r = a[i & (K - 1)].sdiv(b[i & (K - 1)]); keep(r); });
    nsPerOp("DIV 256/64", N, [&](int i) { Word r = a[i & (K - 1)] / small[i & (K - 1)]; keep(r); });
    nsPerOp("ADDMOD", N, [&](int i) {
        Word r = qevm::addmod(a[i & (K - 1)], b[i & (K - 1)], c[i & (K - 1)]); keep(r); });
    nsPerOp("MULMOD", N, [&](int i) {
        Word r = qevm::mulmod(a[i & (K - 1)], b[i & (K - 1)], c[i & (K - 1)]); keep(r); });
    // EXP runs N / 64 iterations because each call is much slower. Setting bit 63 of the top word
    // forces a full 256-bit exponent, and the result is still reported per call.
    nsPerOp("EXP (256-bit exponent)", N / 64, [&](int i) {
        Word e = c[i & (K - 1)];
        e.w[3] |= 1ull << 63;
        Word r = a[i & (K - 1)].pow(e); keep(r); });
    return 0;
}
