// Tracer, StateProvider, MockChain and EVM, and the runs they start: the
// interpreter lock is released for the engine and taken again for every
// Python callback.
#include <cmath>
#include <mutex>
#include <vector>

#include "python/bindings.h"
#include "python/providers.h"
#include "python/records.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

namespace {

block_info_t defaultCallBlock() {
    block_info_t b;
    b.number = 1;
    b.timestamp = 1700000000;
    b.gas_limit = 30000000;
    b.chain_id = 1;
    return b;
}

uint32_t gasFromObject(py::handle gas) {
    constexpr double kMax = 4294967295.0;
    if (PyFloat_Check(gas.ptr())) {
        const double v = PyFloat_AsDouble(gas.ptr());
        if (!(v >= 0)) throw py::value_error("gas must be a non-negative number");
        const double rounded = std::round(v);  // halves away from zero
        if (!(rounded <= kMax)) throw py::value_error("gas exceeds uint32 range");
        return uint32_t(rounded);
    }
    if (PyLong_Check(gas.ptr())) {
        const long long v = gas.cast<long long>();  // outside int64: conversion error
        if (v < 0) throw py::value_error("gas must be non-negative");
        if (v > 4294967295LL) throw py::value_error("gas exceeds uint32 range");
        return uint32_t(v);
    }
    throw py::type_error("gas must be int or float");
}

SimulationResult toResult(bool success, const Bytes& data, const char* reason, uint64_t gas) {
    SimulationResult r;
    r.success = success;
    r.return_data = toPyBytes(data);
    r.reason = reason ? reason : "";
    r.gas_used = gas;
    return r;
}

// The MockChains whose shared lock this thread holds for a run in progress:
// a run started from a tracer of such a run must not wait for the exclusive
// lock its own thread keeps from being granted.
thread_local std::vector<const LockedMockChain*> chainsReadHere;

struct ReadingHere {
    explicit ReadingHere(const LockedMockChain* c) { chainsReadHere.push_back(c); }
    ~ReadingHere() { chainsReadHere.pop_back(); }
};

bool readingHere(const LockedMockChain* c) {
    for (const LockedMockChain* held : chainsReadHere)
        if (held == c) return true;
    return false;
}

// One run over a provider, with the lock released; a MockChain is read under
// its shared lock and written back under its exclusive lock.
SimulationResult run(StateProvider& provider, const EthereumTransaction& tx, const block_info_t& blockIn,
                     EVMTracer* tracer, bool writeBack) {
    const block_info_t block = blockIn;  // copied before the lock is released
    SimulationOutcome out;
    {
        py::gil_scoped_release release;
        EVM evm(&provider);
        FrameEnvironment env = EVM::topEnvironment(tx, block);
        EVMSimulationContext ctx(&provider, nullptr, &env);
        if (auto* chain = dynamic_cast<LockedMockChain*>(&provider)) {
            if (writeBack && readingHere(chain))
                throw std::runtime_error("MockChain cannot be changed while a simulation is running on it");
            {
                std::shared_lock reading(chain->lock);
                ReadingHere mark(chain);
                EVM::prepareTopContext(ctx, tx, tracer);
                out = evm.simulate(ctx);
            }
            if (writeBack && out.success) {
                std::unique_lock writing(chain->lock);
                ctx.writeChangesTo(provider);
            }
        } else {
            EVM::prepareTopContext(ctx, tx, tracer);
            out = evm.simulate(ctx);
            if (writeBack && out.success) ctx.writeChangesTo(provider);
        }
    }
    return toResult(out.success, out.returnData, out.reason, out.gasUsed);
}

EthereumTransaction transactionOf(py::handle obj) {
    if (py::isinstance<EthereumTransaction>(obj)) return obj.cast<EthereumTransaction>();
    if (py::isinstance<EthereumTransactionBuilder>(obj))
        return transactionFromBuilder(obj.cast<const EthereumTransactionBuilder&>(), LongKey<160>());
    throw py::type_error("Expected Transaction or TransactionBuilder");
}


SimulationResult callForm(StateProvider& self, py::object dst, py::object src, py::object data, py::object value,
                          py::object block, py::object gas, EVMTracer* trace, bool writeBack) {
    EthereumTransaction::Fields f;
    f.gas_limit = gasFromObject(gas);
    Bytes calldata = bytesFromObject(data);
    f.value = u256FromObject(value);  // all 256 bits
    f.recipient = addressFromObject(dst);
    f.sender = addressFromObject(src);
    EthereumTransaction tx(f, calldata.data(), calldata.size());
    block_info_t b = block.is_none() ? defaultCallBlock() : block.cast<block_info_t>();
    return run(self, tx, b, trace, writeBack);
}

template <class Class>
void addRunMethods(Class& cls) {
    for (const char* name : {"simulate", "execute"}) {
        const bool writeBack = std::string(name) == "execute";
        cls.def(
            name,
            [writeBack](StateProvider& self, py::object transaction, const block_info_t& block, EVMTracer* tracer) {
                EthereumTransaction tx = transactionOf(transaction);
                return run(self, tx, block, tracer, writeBack);
            },
            py::arg("transaction"), py::arg("block"), py::arg("tracer") = py::none());
        cls.def(
            name,
            [writeBack](StateProvider& self, py::object dst, py::object src, py::object data, py::object value,
                        py::object block, py::object gas, EVMTracer* trace) {
                return callForm(self, dst, src, data, value, block, gas, trace, writeBack);
            },
            py::arg("dst"), py::arg("src"), py::arg("data") = py::bytes(""), py::arg("value") = 0,
            py::arg("block") = py::none(), py::arg("gas") = 3000000, py::arg("trace") = py::none());
    }
}

// Python reads of a MockChain wait for a write-back in progress.
struct ReadGuard {
    explicit ReadGuard(StateProvider& p) : chain(dynamic_cast<LockedMockChain*>(&p)) {
        if (chain) chain->lock.lock_shared();
    }
    ~ReadGuard() {
        if (chain) chain->lock.unlock_shared();
    }
    LockedMockChain* chain;
};

struct PyEVM {
    std::shared_ptr<StateProvider> chain;
};

}  // namespace

void registerEntryPoints(py::module_& m) {
    py::class_<EVMTracer, PyEVMTracer, py::smart_holder>(m, "Tracer")
        .def(py::init<>())
        .def("on_contract_call",
             [](EVMTracer& self, StateProvider& state, const call_trace_t& trace) { self.on_contract_call(state, trace); })
        .def("on_event_log",
             [](EVMTracer& self, StateProvider& state, const event_trace_t& log) { self.on_event_log(state, log); });

    py::class_<StateProvider, PyStateProvider, py::smart_holder> provider(m, "StateProvider");
    provider.def(py::init<>())
        .def(
            "get_account_info",
            [](StateProvider& self, const LongKey<160>& address, uint64_t block_number) {
                ReadGuard guard(self);
                return self.getAccountInfo(address, block_number);
            },
            py::arg("address"), py::arg("block_number") = 0)
        .def(
            "get_contract_code",
            [](StateProvider& self, const LongKey<160>& address) {
                Bytes code;
                {
                    ReadGuard guard(self);
                    code = self.getContractCode(address);
                }
                return toPyBytes(code);
            },
            py::arg("address"))
        .def(
            "get_storage_slots",
            [](StateProvider& self, const LongKey<160>& address, py::list slot_keys, uint64_t block_number) {
                ArrayList<LongKey<256>> keys(int(py::len(slot_keys)));
                for (py::handle k : slot_keys) keys.push(u256FromObject(k));
                ArrayList<Word> values(0);
                {
                    ReadGuard guard(self);
                    values = self.getStorageSlots(address, keys, block_number);
                }
                py::list out;
                for (const Word& v : values) out.append(u256ToInt(v));
                return out;
            },
            py::arg("address"), py::arg("slot_keys"), py::arg("block_number") = 0)
        .def(
            "update_account",
            [](StateProvider& self, const LongKey<160>& address, const EthereumAccountInfo& info) {
                MutationGuard guard(self);
                return self.updateAccount(address, info);
            },
            py::arg("address"), py::arg("info"))
        .def(
            "save_contract_code",
            [](StateProvider& self, const LongKey<160>& address, py::object code) {
                Bytes c = bytesFromObject(code);
                MutationGuard guard(self);
                return self.saveContractCode(address, c);
            },
            py::arg("address"), py::arg("code"))
        .def(
            "update_storage_slots",
            [](StateProvider& self, const LongKey<160>& address, py::dict entries) {
                SlotMap slots(16);
                for (auto item : entries) {
                    const LongKey<256> key = u256FromObject(item.first);
                    slots.put(key, u256FromObject(item.second));
                }
                MutationGuard guard(self);
                return self.updateStorageSlots(address, slots);
            },
            py::arg("address"), py::arg("entries"));
    addRunMethods(provider);

    py::class_<LockedMockChain, StateProvider, py::smart_holder>(m, "MockChain")
        .def(py::init<>())
        .def(
            "set_balance",
            [](LockedMockChain& self, py::object address, py::object balance) {
                const Word b = u256FromObject(balance);
                const LongKey<160> a = addressFromObject(address);
                MutationGuard guard(self);
                self.setBalance(a, b);
            },
            py::arg("address"), py::arg("balance"))
        .def(
            "set_code",
            [](LockedMockChain& self, py::object address, py::object code) {
                Bytes c = bytesFromObject(code);
                const LongKey<160> a = addressFromObject(address);
                MutationGuard guard(self);
                self.setCode(a, c);
            },
            py::arg("address"), py::arg("code"))
        .def(
            "set_storage",
            [](LockedMockChain& self, py::object address, py::object slot, py::object value) {
                const Word v = u256FromObject(value);
                const LongKey<256> s = u256FromObject(slot);
                const LongKey<160> a = addressFromObject(address);
                MutationGuard guard(self);
                self.setStorage(a, s, v);
            },
            py::arg("address"), py::arg("slot"), py::arg("value"));

    py::class_<PyEVM, py::smart_holder> evm(m, "EVM");
    evm.def(py::init([](std::shared_ptr<StateProvider> chain) {
                if (!chain) throw py::type_error("EVM needs a StateProvider");
                return PyEVM{std::move(chain)};
            }),
            py::arg("chain"));
    for (const char* name : {"simulate", "execute"}) {
        const bool writeBack = std::string(name) == "execute";
        evm.def(
            name,
            [writeBack](PyEVM& self, const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer) {
                return run(*self.chain, tx, block, tracer, writeBack);
            },
            py::arg("transaction"), py::arg("block"), py::arg("tracer") = py::none());
        evm.def(
            name,
            [writeBack](PyEVM& self, const EthereumTransactionBuilder& builder, const block_info_t& block,
                        EVMTracer* tracer) {
                return run(*self.chain, transactionFromBuilder(builder, LongKey<160>()), block, tracer, writeBack);
            },
            py::arg("builder"), py::arg("block"), py::arg("tracer") = py::none());
    }
    evm.def_static(
        "initial_gas_cost", [](py::object calldata) { return EVM::getInitialGasCost(bytesFromObject(calldata)); },
        py::arg("calldata"));
}

}  // namespace qevm::py_bind
