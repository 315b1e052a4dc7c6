#pragma once
// Precompiled contracts: one table per rule set, indexed by address. The
// engine's own have ecrecover (1), SHA-256 (2) and identity (4); Ethereum's
// are each fork's.
#include <cstddef>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "evm/revision.h"
#include "evm/status.h"
#include "foundation/bytes.h"
#include "foundation/long_key.h"

namespace qevm {
// The number of an address below 2^16 (where precompiles live), else -1.
inline int smallAddress(const LongKey<160>& a) {
    uint64_t rest[3] = {};
    std::memcpy(rest, a.bytes() + 2, 18);
    if ((rest[0] | rest[1] | rest[2]) != 0) return -1;
    return a.bytes()[0] | a.bytes()[1] << 8;
}
inline bool isPrecompile(Rules r, const LongKey<160>& a) { return isPrecompile(r, smallAddress(a)); }

// Precompiles that state overrides moved or took away for the runs over
// them (geth's movePrecompileToAddress, and an overridden precompile's
// address, which then runs its code): the number each listed address holds,
// 0 for none; every other address as the rules say.
struct PrecompileMap {
    std::vector<std::pair<LongKey<160>, int>> at;
    int find(const LongKey<160>& a) const {
        for (const auto& [address, number] : at)
            if (address == a) return number;
        return -1;
    }
    void set(const LongKey<160>& a, int number) {
        for (auto& entry : at)
            if (entry.first == a) {
                entry.second = number;
                return;
            }
        at.emplace_back(a, number);
    }
};

// The number of the precompile at `a` (0: none) under the rules and the
// map, when there is one.
inline int precompileAt(Rules r, const PrecompileMap* moved, const LongKey<160>& a) {
    if (moved) {
        const int n = moved->find(a);
        if (n >= 0) return n;
    }
    return isPrecompile(r, a) ? smallAddress(a) : 0;
}

// A precompile under Ethereum's rules: the whole output in `output` (the
// caller copies what fits), gas as runPrecompiled. Success, OutOfGas,
// UnknownPrecompile for one the engine does not have, or the precompile's
// own failure.
Failure runEthereumPrecompile(Rules rules, int address, const unsigned char* in, size_t inLen, uint64_t& gas,
                              Bytes& output);
// KZG point evaluation (0x0a) is verified by the host: given the 192-byte
// input (versioned hash, z, y, commitment, proof), null when the proof holds,
// else the reason. Set once by the host that can do it (the Python module);
// while unset the call fails.
using PointEvaluation = const char* (*)(const unsigned char* input);
extern std::atomic<PointEvaluation> pointEvaluationHook;

// Whether the engine can run the precompile at this address under the rules
// (isPrecompile says whether one is there).
bool hasPrecompile(Rules rules, int address);

// A precompile under the engine's own rules, writing what fits into the
// output area; also gives the contract's whole output (what RETURNDATASIZE
// then reads): empty for a failed call and for an ecrecover that recovered
// nothing. Success, OutOfGas or UnknownPrecompile.
Failure runPrecompiled(int address, const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen,
                       uint64_t& gas, Bytes* output);
}  // namespace qevm
