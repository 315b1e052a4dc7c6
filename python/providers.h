#pragma once
// State providers for Python: the override hook of StateProvider subclasses,
// the locked MockChain, and the tracer hook.
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "evm/mock_chain.h"
#include "evm/records.h"

namespace py = pybind11;

namespace qevm::py_bind {

// Forwards each engine request to the Python method of the same name,
// taking the interpreter lock for that one call.
class PyStateProvider : public StateProvider, public py::trampoline_self_life_support {
public:
    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override;
    Bytes getContractCode(const LongKey<160>& address) override;
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override;
    bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) override;
    bool saveContractCode(const LongKey<160>& address, Bytes code) override;
    bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) override;
};

// The Python MockChain: runs read it under a shared lock and write back under
// an exclusive one; setters and updates from Python refuse to run while a
// run holds it, instead of racing with it.
class LockedMockChain : public MockChain {
public:
    std::shared_mutex lock;
};

// Takes the exclusive lock without waiting, or raises RuntimeError.
class MutationGuard {
public:
    explicit MutationGuard(StateProvider& provider);
    ~MutationGuard();
    MutationGuard(const MutationGuard&) = delete;
    MutationGuard& operator=(const MutationGuard&) = delete;

private:
    LockedMockChain* chain_;
};

// The state a tracer callback sees: valid for the duration of the callback
// only; any use afterwards raises RuntimeError instead of reaching freed
// engine state.
class TracerStateView : public StateProvider {
public:
    explicit TracerStateView(StateProvider* target) : target_(target) {}
    void invalidate() { target_ = nullptr; }

    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override {
        return target().getAccountInfo(address, blockNumber);
    }
    Bytes getContractCode(const LongKey<160>& address) override { return target().getContractCode(address); }
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override {
        return target().getStorageSlots(address, keys, blockNumber);
    }
    bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                        unsigned long blockNumber) override {
        return target().getStorageSlot(address, key, value, blockNumber);
    }
    bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) override {
        return target().updateAccount(address, info);
    }
    bool saveContractCode(const LongKey<160>& address, Bytes code) override {
        return target().saveContractCode(address, std::move(code));
    }
    bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) override {
        return target().updateStorageSlots(address, slots);
    }

private:
    StateProvider& target();
    StateProvider* target_;
};

// Forwards call and log events to the Python methods a subclass defines.
class PyEVMTracer : public EVMTracer, public py::trampoline_self_life_support {
public:
    void on_contract_call(StateProvider& state, const call_trace_t& call) override;
    void on_event_log(StateProvider& state, const event_trace_t& log) override;
};

}  // namespace qevm::py_bind
