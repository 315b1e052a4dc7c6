#include "python/bundles.h"

#include <algorithm>

#include "python/conversions.h"
#include "python/records.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

// geth's state overrides of eth_call: {address: {balance, nonce, code, state, stateDiff}}.
namespace {
// "state" replaces all of an account's storage: an overlay forgets what is
// below; a chain drops the account and takes its balance, nonce and code back.
void replaceStorage(StateProvider& state, const LongKey<160>& a) {
    if (auto* overlay = dynamic_cast<OverlayState*>(&state)) return overlay->replaceStorage(a);
    EthereumAccountInfo info = state.getAccountInfo(a, 0);
    info.address = a;
    const Bytes code = state.getContractCode(a);
    state.deleteAccount(a);
    state.updateAccount(a, info);
    if (!code.empty()) state.saveContractCode(a, code);
}
}  // namespace

void applyStateOverrides(StateProvider& state, py::handle overrides, qevm::PrecompileMap* precompiles,
                         qevm::Rules rules) {
    if (overrides.is_none()) return;
    if (!py::isinstance<py::dict>(overrides)) throw py::type_error("state_overrides must be a dict of address: override");
    const py::dict all = py::reinterpret_borrow<py::dict>(overrides);
    if (rules == qevm::Rules::Own) precompiles = nullptr;  // the engine's own precompiles stay where they are
    // First the fields and the precompiles, as geth has them: an overridden
    // precompile's address runs its code, movePrecompileToAddress puts the
    // precompile elsewhere (not onto an address overridden too, nor twice).
    // A refused move writes nothing.
    std::vector<LongKey<160>> addresses;
    for (auto item : all) addresses.push_back(addressFromObject(item.first));
    qevm::PrecompileMap moved = precompiles ? *precompiles : qevm::PrecompileMap();
    std::vector<LongKey<160>> destinations;
    size_t index = 0;
    for (auto item : all) {
        const LongKey<160> a = addresses[index++];
        if (!py::isinstance<py::dict>(item.second))
            throw py::type_error("the override of " + addressToHex(a) + " must be a dict");
        const py::dict o = py::reinterpret_borrow<py::dict>(item.second);
        for (auto field : o) {
            const std::string name = py::str(field.first);
            if (name != "balance" && name != "nonce" && name != "code" && name != "state" && name != "stateDiff" &&
                name != "movePrecompileToAddress")
                throw py::value_error("unknown state override field '" + name + "' for " + addressToHex(a));
        }
        if (std::find(destinations.begin(), destinations.end(), a) != destinations.end())
            throw py::value_error("account " + addressToHex(a) + " has already been overridden by a precompile");
        const int number = precompiles ? qevm::precompileAt(rules, &moved, a) : 0;
        if (o.contains("movePrecompileToAddress")) {
            if (!precompiles) throw py::value_error("movePrecompileToAddress needs Ethereum's rules");
            if (!number) throw py::value_error("account " + addressToHex(a) + " is not a precompile");
            const LongKey<160> to = addressFromObject(o["movePrecompileToAddress"]);
            if (std::find(addresses.begin(), addresses.end(), to) != addresses.end())
                throw py::value_error("account " + addressToHex(to) + " is already overridden");
            moved.set(to, number);
            destinations.push_back(to);
        }
        if (number) moved.set(a, 0);
    }
    index = 0;
    for (auto item : all) {
        const LongKey<160> a = addresses[index++];
        const py::dict o = py::reinterpret_borrow<py::dict>(item.second);
        if (o.contains("state") && o.contains("stateDiff"))
            throw py::value_error("the override of " + addressToHex(a) + " has both state and stateDiff");
        if (o.contains("balance") || o.contains("nonce")) {
            EthereumAccountInfo info = state.getAccountInfo(a, 0);
            info.address = a;
            if (o.contains("balance")) info.balance = u256FromObject(o["balance"]);
            if (o.contains("nonce")) {
                const Word n = u256FromObject(o["nonce"]);
                if (!n.fitsU64()) throw py::value_error("nonce override above 2**64 - 1 for " + addressToHex(a));
                info.next_nonce = n.low64();
            }
            state.updateAccount(a, info);
        }
        if (o.contains("code")) state.saveContractCode(a, bytesOrHex(o["code"]));
        for (const char* key : {"state", "stateDiff"}) {
            if (!o.contains(key)) continue;
            if (std::string(key) == "state") replaceStorage(state, a);
            py::handle slots = o[key];
            if (!py::isinstance<py::dict>(slots)) throw py::type_error(std::string(key) + " must be a dict of slot: value");
            SlotMap map(16);
            for (auto slot : py::reinterpret_borrow<py::dict>(slots))
                map.put(u256FromObject(slot.first), u256FromObject(slot.second));
            state.updateStorageSlots(a, map);
        }
    }
    if (precompiles) *precompiles = std::move(moved);
}

// eth_simulateV1's block overrides, on a copy of the block.
block_info_t overriddenBlock(const block_info_t& block, py::handle overrides, bool validation) {
    block_info_t b = block;
    bool baseFee = false;
    if (!overrides.is_none()) {
        if (!py::isinstance<py::dict>(overrides)) throw py::type_error("block_overrides must be a dict");
        for (auto item : py::reinterpret_borrow<py::dict>(overrides)) {
            const std::string name = py::str(item.first);
            auto u64 = [&]() {
                const Word w = u256FromObject(item.second);
                if (!w.fitsU64()) throw py::value_error("block override " + name + " above 2**64 - 1");
                return w.low64();
            };
            if (name == "number") b.number = u64();
            else if (name == "time") b.timestamp = u64();
            else if (name == "gasLimit") b.gas_limit = u64();
            else if (name == "feeRecipient") b.coinbase = addressFromObject(item.second);
            else if (name == "prevRandao") b.randao = u256FromObject(item.second);
            else if (name == "baseFeePerGas") b.base_fee = u64(), baseFee = true;
            else if (name == "blobBaseFee") b.blob_base_fee = u256FromObject(item.second), b.blob_base_fee_set = true;
            else throw py::value_error("unknown block override '" + name + "'");
        }
    }
    if (!validation && !baseFee) b.base_fee = 0;  // as eth_simulateV1 without validation
    return b;
}

// The chain's read lock for a bundle over a MockChain (the runs themselves
// see only the overlay). The interpreter lock is let go only when the chain's
// lock must be waited for: giving it up for every short call would cost each
// one a handoff in a busy process.
void readHold(StateProvider& provider, std::optional<ChainLock::Reading>& hold) {
    if (auto* chain = dynamic_cast<MockChain*>(&provider)) {
        PyRunHost host;
        hold.emplace(chain->lock);
    }
}

EthereumTransaction withGasLimit(const EthereumTransaction& tx, uint64_t gas) {
    EthereumTransaction::Fields f = tx.fields();
    f.gas_limit = gas;
    return EthereumTransaction(f, tx->calldata(), tx->calldataLength);
}

py::list simulateBundle(PyEVM& self, py::iterable transactions, const block_info_t& block, py::handle stateOverrides,
                        py::handle blockOverrides, bool validation, bool recordAccess) {
    std::vector<EthereumTransaction> txs;
    for (py::handle t : transactions) txs.push_back(transactionOf(t));
    const block_info_t b = overriddenBlock(block, blockOverrides, validation);
    EngineOptions options = self.options;
    options.validation = validation;
    options.recordAccess = recordAccess;
    std::optional<ChainLock::Reading> hold;
    readHold(*self.chain, hold);
    OverlayState overlay(self.chain.get());
    applyStateOverrides(overlay, stateOverrides, &overlay.precompiles, self.options.rules);
    py::list results;
    for (const EthereumTransaction& tx : txs) results.append(run(overlay, tx, b, nullptr, true, options));
    return results;
}

namespace {
// One probe of an estimate: the transaction with `gas` on a fresh overlay.
SimulationResult probe(PyEVM& self, const EthereumTransaction& tx, uint64_t gas, const block_info_t& b,
                       py::handle stateOverrides, const EngineOptions& options) {
    OverlayState overlay(self.chain.get());
    applyStateOverrides(overlay, stateOverrides, &overlay.precompiles, options.rules);
    return run(overlay, withGasLimit(tx, gas), b, nullptr, false, options);
}
}  // namespace

uint64_t estimateGas(PyEVM& self, const EthereumTransaction& tx, const block_info_t& block, py::handle stateOverrides,
                     py::handle blockOverrides, std::optional<uint64_t> gasCap) {
    // The engine's own rules add 2,949,120 gas to every limit: no limit is
    // the smallest that works there.
    if (self.options.rules == qevm::Rules::Own)
        throw py::value_error("estimate_gas needs Ethereum's rules: EVM(provider, rules='osaka'), or another fork");
    const block_info_t b = overriddenBlock(block, blockOverrides, false);
    EngineOptions options = self.options;
    options.validation = false;
    std::optional<ChainLock::Reading> hold;
    readHold(*self.chain, hold);
    uint64_t cap = gasCap && *gasCap < b.gas_limit ? *gasCap : b.gas_limit;
    // A limit past the rules' cap per transaction (EIP-7825) would be refused.
    if (cap > qevm::maxTransactionGas(self.options.rules)) cap = qevm::maxTransactionGas(self.options.rules);
    auto succeeds = [&](uint64_t gas) {
        try {
            return probe(self, tx, gas, b, stateOverrides, options).ok();
        } catch (const qevm::InvalidTransaction&) {  // intrinsic gas above this limit
            return false;
        }
    };
    const SimulationResult first = probe(self, tx, cap, b, stateOverrides, options);
    if (!first.ok()) {
        static py::handle reverted = py::module_::import("_quorvelevm").attr("ExecutionReverted");
        py::object reason = revertReason(first);
        const char* failed = qevm::statusText(first.failure);
        const std::string text = reason.is_none() ? std::string(failed ? failed : "failed") : reason.cast<std::string>();
        const std::string allowance = "gas required exceeds allowance (" + std::to_string(cap) + ")";
        const qevm::Status status = first.failure.status;
        py::object error = reverted(status == qevm::Status::Reverted   ? "execution reverted: " + text
                                    : status == qevm::Status::OutOfGas ? allowance
                                                                       : allowance + ": " + text);
        error.attr("data") = toPyBytes(first.returnData);
        PyErr_SetObject(reverted.ptr(), error.ptr());
        throw py::error_already_set();
    }
    // geth's search: from the gas used, first trying enough for the 63/64
    // every call keeps back, then halving the interval down to one.
    uint64_t lo = first.gasUsed > 0 ? first.gasUsed - 1 : 0, hi = cap;
    const uint64_t optimistic = (first.gasUsed + 2300) * 64 / 63;
    if (optimistic < hi) {
        if (succeeds(optimistic))
            hi = optimistic;
        else
            lo = optimistic;
    }
    while (lo + 1 < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (succeeds(mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

}  // namespace qevm::py_bind
