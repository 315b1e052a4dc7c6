// Hash-map benchmark: the project's HashMap beside absl::flat_hash_map and
// std::unordered_map, all with the same key hash. ns per operation.
#include <chrono>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "foundation/hash_map.h"

#ifdef QEVM_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

using qevm::Word;

namespace {

// Gives absl::flat_hash_map and std::unordered_map the same qevm::keyHash that HashMap uses, so
// the timings differ by table design and not by hash.
struct Hasher {
    template <int N>
    size_t operator()(const LongKey<N>& k) const { return qevm::keyHash(k); }
};

// An empty asm takes v's address as input and clobbers memory, so the compiler must assume v is
// read and cannot drop the work that produced it.
template <class T>
inline void keep(T const& v) { __asm__ volatile("" : : "g"(&v) : "memory"); }

// Unlike the per-call loops of the other benchmarks, f runs its whole batch once per round. The
// best of five rounds is divided by ops.
template <class F>
double timeNs(int ops, F&& f) {
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / ops);
    }
    return best;
}

template <class K>
std::vector<K> randomKeys(size_t n, uint64_t seed) {
    // Every 64-bit word of each key is filled from the generator. With a fixed seed the same keys
    // come back on every run.
    std::mt19937_64 rng(seed);
    std::vector<K> keys(n);
    for (auto& k : keys)
        for (auto& w : k.w) w = rng();
    for (auto& k : keys)
        if constexpr (sizeof(k.w) == 24) k.w[2] &= 0xffffffffULL;  // 20-byte addresses
    return keys;
}

struct Row {
    double insert, hit, miss, remove;
};

template <class K, class V>
Row ours(const std::vector<K>& keys, const std::vector<K>& absent) {
    Row r{};
    const int n = int(keys.size());
    // The map is built from scratch inside every round, so its construction and destruction are
    // part of the insert time.
    r.insert = timeNs(n, [&] {
        HashMap<K, V> m(16);
        for (auto& k : keys) m.put(k, V());
        keep(m);
    });
    HashMap<K, V> m(16);
    for (auto& k : keys) m.put(k, V());
    r.hit = timeNs(n, [&] { for (auto& k : keys) keep(m.getPtr(k)); });
    r.miss = timeNs(n, [&] { for (auto& k : absent) keep(m.getPtr(k)); });
    // Each round copies the full map and then drops every key from the copy. The copy's cost is
    // therefore included in the remove time, and m stays full for the next round.
    r.remove = timeNs(n, [&] {
        HashMap<K, V> c(m);
        for (auto& k : keys) c.drop(k);
    });
    return r;
}

template <class Map, class K>
Row theirs(const std::vector<K>& keys, const std::vector<K>& absent) {
    Row r{};
    const int n = int(keys.size());
    r.insert = timeNs(n, [&] {
        Map m;
        for (auto& k : keys) m[k];
        keep(m);
    });
    Map m;
    for (auto& k : keys) m[k];
    r.hit = timeNs(n, [&] { for (auto& k : keys) keep(m.find(k)); });
    r.miss = timeNs(n, [&] { for (auto& k : absent) keep(m.find(k)); });
    r.remove = timeNs(n, [&] {
        Map c(m);
        for (auto& k : keys) c.erase(k);
    });
    return r;
}

void print(const char* what, const char* impl, size_t n, const Row& r) {
    std::printf("%-28s %-20s %7zu %9.1f %9.1f %9.1f %9.1f\n", what, impl, n, r.insert, r.hit, r.miss, r.remove);
}

template <class K, class V>
void suite(const char* what) {
    for (size_t n : {size_t(1000), size_t(100000)}) {
        // The seed 1 keys are inserted and looked up as hits; the separately generated seed 2 keys
        // are the miss lookups.
        auto keys = randomKeys<K>(n, 1), absent = randomKeys<K>(n, 2);
        Row o = ours<K, V>(keys, absent);
        print(what, "HashMap", n, o);
#ifdef QEVM_HAVE_ABSL
        Row a = theirs<absl::flat_hash_map<K, V, Hasher>>(keys, absent);
        print(what, "absl::flat_hash_map", n, a);
        // A ratio below 1 means HashMap took less time per operation than absl.
        std::printf("%-28s %-20s %7s %9.2f %9.2f %9.2f %9.2f\n", "", "ratio ours/absl", "",
                    o.insert / a.insert, o.hit / a.hit, o.miss / a.miss, o.remove / a.remove);
#endif
        print(what, "std::unordered_map", n, theirs<std::unordered_map<K, V, Hasher>>(keys, absent));
    }
}

}  // namespace

int main() {
    std::printf("%-28s %-20s %7s %9s %9s %9s %9s   (ns/op)\n", "map", "implementation", "keys", "insert",
                "lookup", "miss", "remove");
    suite<LongKey<160>, uint64_t>("LongKey<160> -> u64");
    suite<LongKey<256>, Word>("LongKey<256> -> U256");
    return 0;
}
