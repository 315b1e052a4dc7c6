// Whole transactions on the in-memory chain: a token transfer, a pool swap
// (three contracts) and ecrecover through the precompile. The chain is
// filled once (warm), then the same transaction is simulated repeatedly.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "evm/evm.h"
#include "evm/mock_chain.h"
#include "evm/precompiles.h"

using json = nlohmann::json;

namespace {

// Same conversion as in the allocator benchmark: an optional "0x" is dropped, each digit pair
// becomes a byte, and an odd last digit is lost.
std::vector<unsigned char> unhex(std::string s) {
    if (s.rfind("0x", 0) == 0) s = s.substr(2);
    std::vector<unsigned char> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return out;
}
// Folds decimal digits with no sign or digit check: "1000" gives 1000, and "" gives zero.
Word decimal(const std::string& s) {
    Word w;
    for (char c : s) w = w * Word(10) + Word(c - '0');
    return w;
}
// The + 2 skips the "0x" of the address text.
LongKey<160> addr(const std::string& s) { return LongKey<160>(s.c_str() + 2); }

// Holds a chain, its transaction and its block together, so the threads below can point at whole
// prepared scenarios.
struct Prepared {
    MockChain chain;
    EthereumTransaction tx;
    block_info_t block;
};

// Unlike the allocator benchmark, this reads the value, gas limit, block number and timestamp from
// the scenario itself.
void prepare(Prepared& p, const json& sc) {
    for (auto& [a, acct] : sc["pre"].items()) {
        p.chain.setBalance(addr(a), decimal(acct["balance"]));
        auto code = unhex(acct["code"]);
        p.chain.setCode(addr(a), Bytes(code.data(), code.size()));
        for (auto& [slot, value] : acct["storage"].items())
            p.chain.setStorage(addr(a), LongKey<256>(slot.c_str()), Word(value.get<std::string>().c_str()));
    }
    const json& t = sc["transaction"];
    EthereumTransaction::Fields f;
    f.sender = addr(t["from"]);
    f.recipient = addr(t["to"]);
    f.value = decimal(t["value"]);
    // nlohmann::json converts gasLimit, number and timestamp implicitly, and the conversion throws
    // if they are not JSON numbers.
    f.gas_limit = t["gasLimit"];
    auto data = unhex(t["data"]);
    p.tx = EthereumTransaction(f, data.data(), data.size());
    p.block.number = sc["block"]["number"];
    p.block.timestamp = sc["block"]["timestamp"];
}

template <class F>
double bestNs(int n, F&& f) {
    double best = 1e30;
    for (int r = 0; r < 7; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
    }
    return best;
}

}  // namespace

int main() {
    std::ifstream in(QEVM_TEST_DATA "/scenarios.json");
    const json all = json::parse(in);
    std::printf("%-34s %12s %14s\n", "transaction (simulate, warm chain)", "us/tx", "tx/s");
    // The name list fixes the print order. A name missing from the file prints nothing.
    for (const char* name : {"token_transfer", "token_transfer_from", "pool_swap_a_for_b", "calls_ecrecover_v27"}) {
        for (const auto& sc : all["scenarios"]) {
            if (sc["name"] != name) continue;
            Prepared p;
            prepare(p, sc);
            EVM evm(&p.chain);
            bool ok = true;
            // ok collects every one of the 7 x 2000 results, so a single failing run marks the
            // line FAILED.
            double ns = bestNs(2000, [&] { ok &= evm.simulate(p.tx, p.block, nullptr).ok(); });
            // The second measurement reuses the same engine with its run record turned off. The
            // record's cost is (ns - bare) / bare: 5000 ns against 4000 ns prints +25.0%.
            evm.recordRuns = false;  // what keeping the call tree, logs and changes costs
            double bare = bestNs(2000, [&] { ok &= evm.simulate(p.tx, p.block, nullptr).ok(); });
            std::printf("%-34s %12.2f %14.0f%s   without the run record %.2f us (record +%.1f%%)\n", name, ns / 1e3,
                        1e9 / ns, ok ? "" : "  (FAILED)", bare / 1e3, 100 * (ns - bare) / bare);
        }
    }
    // ecrecover straight through the precompile entry.
    for (const auto& sc : all["scenarios"]) {
        if (sc["name"] != "calls_ecrecover_v27") continue;
        const json& sig = sc["signature"];
        // The 128-byte input is four 32-byte words: hash at 0, v as a big-endian word ending at
        // byte 63, r at 64 and s at 96. Each of hash, r and s is expected to be 32 bytes.
        std::vector<unsigned char> input(128, 0);
        auto h = unhex(sig["hash"]), r = unhex(sig["r"]), s = unhex(sig["s"]);
        std::copy(h.begin(), h.end(), input.begin());
        input[63] = uint8_t(sig["v"].get<int>());
        std::copy(r.begin(), r.end(), input.begin() + 64);
        std::copy(s.begin(), s.end(), input.begin() + 96);
        unsigned char out[32];
        double ns = bestNs(300, [&] {
            // Every call starts with a fresh 5000 gas, and the result is not checked.
            uint64_t gas = 5000;
            qevm::runPrecompiled(1, input.data(), 128, out, 32, gas, nullptr);
        });
        std::printf("%-34s %12.2f %14.0f\n", "ecrecover precompile", ns / 1e3, 1e9 / ns);
    }
    // The token transfer on two native threads: separate chains, then one
    // shared chain, against one thread (best of several rounds).
    for (const auto& sc : all["scenarios"]) {
        if (sc["name"] != "token_transfer") continue;
        Prepared a, b;
        prepare(a, sc);
        prepare(b, sc);
        // Starts one thread per entry of chains; thread i runs txs[i] 20000 times on chains[i]. A
        // round's rate is the total transactions over wall time, for example 2 x 20000 in 0.5 s
        // gives 80000, and the best of five rounds is kept.
        auto rate = [&](std::vector<Prepared*> chains, std::vector<Prepared*> txs) {
            double best = 0;
            for (int r = 0; r < 5; ++r) {
                const int n = 20000;
                auto t0 = std::chrono::steady_clock::now();
                std::vector<std::thread> threads;
                for (size_t i = 0; i < chains.size(); ++i)
                    threads.emplace_back([&, i] {
                        EVM evm(&chains[i]->chain);
                        for (int k = 0; k < n; ++k) evm.simulate(txs[i]->tx, txs[i]->block, nullptr);
                    });
                for (auto& t : threads) t.join();
                auto t1 = std::chrono::steady_clock::now();
                best = std::max(best, n * chains.size() / std::chrono::duration<double>(t1 - t0).count());
            }
            return best;
        };
        // In the shared case both threads run on a's chain, one with a's transaction and one with
        // b's, which are built from the same scenario.
        const double one = rate({&a}, {&a}), separate = rate({&a, &b}, {&a, &b}), shared = rate({&a, &a}, {&a, &b});
        std::printf("token transfer, 1 thread %.0f tx/s; 2 threads: separate chains %.0f (%.2fx), "
                    "one chain %.0f (%.2fx)\n",
                    one, separate, separate / one, shared, shared / one);
    }
    return 0;
}
