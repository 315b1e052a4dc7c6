#pragma once
// State providers for Python: the override hook of StateProvider subclasses,
// the guards of MockChain calls from Python, and the tracer hook.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "evm/mock_chain.h"
#include "evm/host.h"
#include "evm/simulation_context.h"

namespace py = pybind11;

namespace qevm::py_bind {

// The engine's reads answered by the Python methods a subclass of
// StateProvider defines on its type (the pure-virtual RuntimeError when the
// type has none; zeros for get_storage_slots), with the results checked.
EthereumAccountInfo pythonAccountInfo(const StateProvider* self, const LongKey<160>& address,
                                      unsigned long blockNumber);
Bytes pythonContractCode(const StateProvider* self, const LongKey<160>& address);
ArrayList<Word> pythonStorageSlots(const StateProvider* self, const LongKey<160>& address,
                                   const ArrayList<LongKey<256>>& keys, unsigned long blockNumber);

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
    Word getBlockHash(uint64_t number) override;
    void deleteAccount(const LongKey<160>& address) override;
};

// A provider object's get_block_hash, as its Python type defines it (zero
// when it does not).
Word pythonBlockHash(const StateProvider* self, uint64_t number);

// A MockChain call from Python: the interpreter lock is released while the
// chain's lock is awaited and held, so a run on another thread whose tracer
// needs the interpreter lock can finish. Other providers take no lock.
class ChainAccess {
public:
    enum Mode { Read, Write };
    ChainAccess(StateProvider& provider, Mode mode);
    ChainAccess(const ChainAccess&) = delete;
    ChainAccess& operator=(const ChainAccess&) = delete;

private:
    std::optional<py::gil_scoped_release> released_;
    std::optional<ChainLock::Reading> reading_;
    std::optional<ChainLock::Writing> writing_;
};

// What read() returns, computed under the chain's read lock with the
// interpreter lock let go; the caller turns it into Python objects after.
template <class Read>
auto whileReading(StateProvider& provider, Read read) {
    ChainAccess access(provider, ChainAccess::Read);
    return read();
}

// The state a tracer callback sees. Reads observe the running frame without
// changing it (no gas, no warming, no caching); writes go to the frame as
// they always did. Valid for the duration of the callback only: any use
// afterwards raises RuntimeError instead of reaching freed engine state.
class TracerStateView : public StateProvider {
public:
    explicit TracerStateView(StateProvider* target)
        : target_(target), frame_(dynamic_cast<EVMSimulationContext*>(target)) {}
    void invalidate() { target_ = nullptr; }

    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override;
    Bytes getContractCode(const LongKey<160>& address) override;
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override;
    bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                        unsigned long blockNumber) override;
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
    EVMSimulationContext* frame_;  // the target as a frame, when it is one
};

// Forwards call and log events to the Python methods a subclass defines.
class PyEVMTracer : public EVMTracer, public py::trampoline_self_life_support {
public:
    void on_contract_call(StateProvider& state, const call_trace_t& call) override;
    void on_event_log(StateProvider& state, const event_trace_t& log) override;
};

}  // namespace qevm::py_bind
