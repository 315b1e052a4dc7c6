// Slab allocator against malloc, and what the accounting module behind the
// engine's hash maps costs a token transfer (the same transfer with the maps
// on the plain C heap and on the module).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "evm/evm.h"
#include "evm/mock_chain.h"
#include "foundation/allocators.h"

namespace {

// Runs f(0) to f(n-1) seven times and returns the fastest round's time divided by n, in
// nanoseconds per call. Taking the minimum drops rounds slowed by other work, and the 1e30 start
// makes the first round always replace it.
template <class F>
double bestNs(int n, F&& f) {
    double best = 1e30;
    for (int r = 0; r < 7; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) f(i);
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
    }
    return best;
}

// Drops an optional "0x" and turns each pair of hex digits into a byte, so "0x0aff" gives {0x0a,
// 0xff}. The size / 2 division silently drops an odd last digit, and std::stoi throws on a pair
// that is not hex.
std::vector<unsigned char> unhex(std::string s) {
    if (s.rfind("0x", 0) == 0) s = s.substr(2);
    std::vector<unsigned char> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Finds the scenario named token_transfer, loads its "pre" accounts into a fresh chain and returns
// the ns per simulation of its transaction; it returns 0 when no such scenario exists.
double transferNs() {
    std::ifstream in(QEVM_TEST_DATA "/scenarios.json");
    const auto all = nlohmann::json::parse(in);
    for (const auto& sc : all["scenarios"]) {
        if (sc["name"] != "token_transfer") continue;
        MockChain chain;
        for (auto& [a, acct] : sc["pre"].items()) {
            // The + 2 skips the "0x" of the account key.
            LongKey<160> addr(a.c_str() + 2);
            Word balance;
            // The balance is decimal text, folded digit by digit: "250" gives ((2)*10 + 5)*10 + 0
            // = 250. Characters are not checked to be digits.
            for (char c : acct["balance"].get<std::string>()) balance = balance * Word(10) + Word(c - '0');
            chain.setBalance(addr, balance);
            auto code = unhex(acct["code"]);
            chain.setCode(addr, Bytes(code.data(), code.size()));
            for (auto& [slot, value] : acct["storage"].items())
                chain.setStorage(addr, LongKey<256>(slot.c_str()), Word(value.get<std::string>().c_str()));
        }
        EthereumTransaction::Fields f;
        f.sender = LongKey<160>(sc["transaction"]["from"].get<std::string>().c_str() + 2);
        f.recipient = LongKey<160>(sc["transaction"]["to"].get<std::string>().c_str() + 2);
        // Gas limit and block number are fixed here instead of being read from the scenario.
        f.gas_limit = 1000000;
        auto data = unhex(sc["transaction"]["data"]);
        EthereumTransaction tx(f, data.data(), data.size());
        block_info_t block;
        block.number = 19000000;
        EVM evm(&chain);
        return bestNs(3000, [&](int) { evm.simulate(tx, block, nullptr); });
    }
    return 0;
}

}  // namespace

int main() {
    const int N = 200000;
    // Sixty-four slots used in turn by i & 63, so each step frees the block from 64 steps earlier
    // and takes a new one. At most 64 blocks are live, and the first 64 steps only allocate
    // because the slots start null.
    std::vector<void*> live(64);
    double slabNs = bestNs(N, [&](int i) {
        void*& p = live[i & 63];
        if (p) slab.free(p);
        p = slab.alloc(48);
    });
    for (void*& p : live) {
        slab.free(p);
        p = nullptr;
    }
    double mallocNs = bestNs(N, [&](int i) {
        void*& p = live[i & 63];
        std::free(p);
        p = std::malloc(48);
    });
    for (void*& p : live) std::free(p);
    std::printf("%-44s %10.1f ns   %12.0f pairs/s\n", "slab alloc/free (48 bytes, 64 live)", slabNs, 1e9 / slabNs);
    std::printf("%-44s %10.1f ns   %12.0f pairs/s\n", "malloc/free (48 bytes, 64 live)", mallocNs, 1e9 / mallocNs);

    // The global allocator is swapped to a plain heap allocator for the first transfer run and
    // then restored, so the second run uses the module that was set on entry and the global ends
    // as it began.
    Allocator* module = defaultAllocator;
    DefaultAllocator heap;
    defaultAllocator = &heap;
    const double before = transferNs();
    defaultAllocator = module;
    const double after = transferNs();
    std::printf("%-44s %10.2f us   %12.0f tx/s\n", "token transfer, maps on the C heap", before / 1e3, 1e9 / before);
    // Cost is after / before - 1: 2000 ns before and 2100 ns after print +5.0%.
    std::printf("%-44s %10.2f us   %12.0f tx/s   (cost %+.1f%%)\n", "token transfer, maps on module \"default\"",
                after / 1e3, 1e9 / after, (after / before - 1) * 100);
    return 0;
}
