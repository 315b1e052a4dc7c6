#pragma once
// Bundles and gas estimates: runs on an overlay of the EVM's provider, with
// geth's state and block overrides.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "evm/chain_lock.h"
#include "evm/overlay_state.h"
#include "python/run_host.h"

namespace qevm::py_bind {

// geth's state overrides of eth_call: {address: {balance, nonce, code, state, stateDiff,
// movePrecompileToAddress}}, on an overlay or on a chain. Under Ethereum's
// rules `precompiles` takes the moves (an overridden precompile's address
// runs its code); null refuses them.
void applyStateOverrides(StateProvider& state, py::handle overrides, qevm::PrecompileMap* precompiles = nullptr,
                         qevm::Rules rules = qevm::Rules::Own);

// eth_simulateV1's block overrides, on a copy of the block.
block_info_t overriddenBlock(const block_info_t& block, py::handle overrides, bool validation);

// The chain's read lock for a bundle over a MockChain (the runs themselves
// see only the overlay). The interpreter lock is let go only when the chain's
// lock must be waited for: giving it up for every short call would cost each
// one a handoff in a busy process.
void readHold(StateProvider& provider, std::optional<ChainLock::Reading>& hold);

EthereumTransaction withGasLimit(const EthereumTransaction& tx, uint64_t gas);

py::list simulateBundle(PyEVM& self, py::iterable transactions, const block_info_t& block, py::handle stateOverrides,
                        py::handle blockOverrides, bool validation, bool recordAccess = false);

// geth's estimate: the least gas limit with which the transaction succeeds
// (raises ExecutionReverted when it fails at the cap).
uint64_t estimateGas(PyEVM& self, const EthereumTransaction& tx, const block_info_t& block, py::handle stateOverrides,
                     py::handle blockOverrides, std::optional<uint64_t> gasCap);

// A bundle in progress: runs on one overlay of the engine's provider, each
// seeing the state the previous left.
struct PyBundle {
    std::shared_ptr<StateProvider> chain;
    EngineOptions options;
    std::unique_ptr<OverlayState> overlay;
    // One call at a time on the overlay: a run lets the interpreter lock go,
    // and another thread's call on the same bundle must not write under it.
    std::mutex lock;

    std::unique_lock<std::mutex> exclusive() {
        std::unique_lock<std::mutex> held(lock, std::try_to_lock);
        if (!held.owns_lock()) {
            py::gil_scoped_release released;
            held.lock();
        }
        return held;
    }

    SimulationResult runOne(const EthereumTransaction& tx, const block_info_t& block, bool validation,
                            EVMTracer* tracer = nullptr, bool recordAccess = false) {
        EngineOptions o = options;
        o.validation = validation;
        o.recordAccess = recordAccess;
        auto mine = exclusive();
        std::optional<ChainLock::Reading> hold;
        readHold(*chain, hold);
        return run(*overlay, tx, block, tracer, true, o);
    }
};

}  // namespace qevm::py_bind
