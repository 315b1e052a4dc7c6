#pragma once
// Precompiled contracts: ecrecover (1), SHA-256 (2) and identity (4).
#include <cstddef>
#include <atomic>
#include <cstdint>

#include "evm/revision.h"
#include "evm/status.h"
#include "foundation/bytes.h"

namespace qevm {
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

// Whether the engine has Ethereum's precompile at this address under the rules.
bool hasEthereumPrecompile(Rules rules, int address);

// The same with 64-bit gas and lengths; also gives the contract's whole
// output (what RETURNDATASIZE then reads): empty for a failed call and for
// an ecrecover that recovered nothing. Success, OutOfGas or UnknownPrecompile.
Failure runPrecompiled(int address, const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen,
                       uint64_t& gas, Bytes* output);
}  // namespace qevm
