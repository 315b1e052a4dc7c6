// The registration of Tracer, StateProvider, MockChain, EVM, Bundle and
// RunLimit, and of the runs they start. The runs' host is in run_host.h,
// simulate_many's scheduler in batches.h, bundles and estimates in
// bundles.h, a chain's dump and load in chain_dump.h.

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "evm/caching_provider.h"
#include "evm/overlay_state.h"
#include "evm/state_hash.h"
#include "python/batches.h"
#include "python/bindings.h"
#include "python/bundles.h"
#include "python/chain_dump.h"
#include "python/providers.h"
#include "python/records.h"
#include "python/run_host.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

namespace {

// The block used by the call form when block is None and by deploy; every field not set here keeps
// block_info_t's default.
block_info_t defaultCallBlock() {
    block_info_t b;
    b.number = 1;
    b.timestamp = 1700000000;
    b.gas_limit = 30000000;
    b.chain_id = 1;
    return b;
}

// Gas as a uint32. A float is rounded half away from zero, so 2.5 gives 3, and NaN or a negative
// value is refused. An int passes PyLong_Check, True included as 1.
uint32_t gasFromObject(py::handle gas) {
    constexpr double kMax = 4294967295.0;
    if (PyFloat_Check(gas.ptr())) {
        const double v = PyFloat_AsDouble(gas.ptr());
        if (!(v >= 0)) throw py::value_error("gas must be a non-negative number");
        const double rounded = std::round(v);  // halves away from zero
        // 4294967295.4 rounds down and is accepted, while 4294967295.5 rounds up past kMax and is
        // refused.
        if (!(rounded <= kMax)) throw py::value_error("gas exceeds uint32 range");
        return uint32_t(rounded);
    }
    if (PyLong_Check(gas.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(gas.ptr(), &overflow);
        // Outside the signed 64-bit range it stays a RuntimeError, as it always was, but says why.
        if (overflow) throw std::runtime_error(overflow < 0 ? "gas must be non-negative" : "gas exceeds uint32 range");
        if (v < 0) throw py::value_error("gas must be non-negative");
        if (v > 4294967295LL) throw py::value_error("gas exceeds uint32 range");
        return uint32_t(v);
    }
    throw py::type_error("gas must be int or float");
}


// A result as Python gets it: one block for the object and its count, where
// returning it by value costs pybind11 a copy and a count of its own.
std::shared_ptr<SimulationResult> shared(SimulationResult&& r) {
    // The result is moved into its shared block rather than copied.
    return std::make_shared<SimulationResult>(std::move(r));
}

// Arguments are converted in the order gas, data, value, dst, src; the first one that fails
// raises, with a note naming that argument. A block that is not None must cast to block_info_t.
SimulationResult callForm(StateProvider& self, py::object dst, py::object src, py::object data, py::object value,
                          py::object block, py::object gas, EVMTracer* trace, bool writeBack) {
    EthereumTransaction::Fields f;
    f.gas_limit = gasFromObject(gas);
    Bytes calldata = naming("argument 'data' (bytes-like or None)", [&] { return bytesFromObject(data); });
    f.value = naming("argument 'value'", [&] { return u256FromObject(value); });  // all 256 bits
    f.recipient = naming("argument 'dst'", [&] { return addressFromObject(dst); });
    f.sender = naming("argument 'src'", [&] { return addressFromObject(src); });
    // The transaction is built from calldata's pointer and size; calldata stays alive until run
    // returns.
    EthereumTransaction tx(f, calldata.data(), calldata.size());
    block_info_t b = block.is_none() ? defaultCallBlock() : block.cast<block_info_t>();
    // The provider's own methods run with default EngineOptions, unlike EVM's methods, which pass
    // the engine's options.
    return run(self, tx, b, trace, writeBack, EngineOptions());
}

// The order of the values is the order of runDoc's table columns; a new form needs its docstrings
// in both rows at the same position.
enum class RunForm { Transaction, Builder, TransactionOrBuilder, Call };

// The docstring of one form of simulate or execute.
const char* runDoc(bool writeBack, RunForm form) {
    // Row 0 holds simulate's docstrings and row 1 execute's, indexed by writeBack.
    static const char* const docs[2][4] = {
        {
            "Runs a Transaction in a BlockInfo and returns a SimulationResult; writes nothing. tracer: a Tracer "
            "(or None) that receives the run's nested calls and logs. A failed transaction is a result with "
            "success False, not an exception; an exception raised by the provider or the tracer stops the run "
            "and reaches the caller.",
            "Runs the transaction a TransactionBuilder describes (sender: the zero address) in a BlockInfo and "
            "returns a SimulationResult; writes nothing.",
            "Runs a Transaction or TransactionBuilder in a BlockInfo on this provider and returns a "
            "SimulationResult; writes nothing. Raises TypeError for another kind of transaction.",
            "Runs a call from src to dst with calldata `data` (bytes-like or None), `value` in wei and `gas` "
            "(int or float, at most 2**32 - 1) in `block` (None: block 1 at timestamp 1700000000, chain 1) and "
            "returns a SimulationResult; writes nothing. Addresses are Address objects, 20 bytes or hex text."
            " trace: a Tracer or None.",
        },
        {
            "As simulate, then writes every account and storage slot the run read or wrote back to the "
            "provider when the run succeeded (nothing when it failed or raised). On a MockChain the run holds "
            "the chain alone from first read to last write.",
            "As simulate with a TransactionBuilder, then writes the run's state back when it succeeded.",
            "As simulate, then writes the run's state back to this provider when it succeeded.",
            "As simulate in its call form, then writes the run's state back when it succeeded.",
        },
    };
    return docs[writeBack][int(form)];
}

template <class Class>
void addRunMethods(Class& cls) {
    // Each name gets two overloads, and pybind11 tries them in registration order. A call that
    // names dst or passes a block that is not a BlockInfo fails the first overload and falls
    // through to the call form.
    for (const char* name : {"simulate", "execute"}) {
        // writeBack is captured by value, so each registered lambda keeps its own setting after
        // the loop moves on.
        const bool writeBack = std::string(name) == "execute";
        cls.def(
            name,
            [writeBack](StateProvider& self, py::object transaction, const block_info_t& block, py::object tracer) {
                EthereumTransaction tx = transactionOf(transaction);
                return run(self, tx, block, tracerOf(tracer), writeBack, EngineOptions());
            },
            py::arg("transaction"), py::arg("block"), py::arg("tracer") = py::none(),
            runDoc(writeBack, RunForm::TransactionOrBuilder));
        cls.def(
            name,
            [writeBack](StateProvider& self, py::object dst, py::object src, py::object data, py::object value,
                        py::object block, py::object gas, py::object trace) {
                return callForm(self, dst, src, data, value, block, gas, tracerOf(trace), writeBack);
            },
            py::arg("dst"), py::arg("src"), py::arg("data") = py::bytes(""), py::arg("value") = 0,
            py::arg("block") = py::none(), py::arg("gas") = 3000000, py::arg("trace") = py::none(),
            runDoc(writeBack, RunForm::Call));
    }
}


// The rule sets by name; None is the engine's own.
qevm::Rules rulesNamed(py::handle rules) {
    // Both a non-string and a string that qevm::rulesNamed does not know fall through to the
    // ValueError below.
    if (rules.is_none()) return qevm::Rules::Own;
    if (py::isinstance<py::str>(rules))
        if (const auto r = qevm::rulesNamed(rules.cast<std::string>())) return *r;
    std::string known = "None (the engine's own rules)";
    // The message lists every rule set from Frontier to kLatestRules, taken from the enum's
    // numeric range.
    for (int r = int(qevm::Rules::Frontier); r <= int(qevm::kLatestRules); ++r)
        known += std::string(", '") + qevm::rulesName(qevm::Rules(r)) + "'";
    throw py::value_error("unknown rules " + py::repr(rules).cast<std::string>() + "; known: " + known);
}

}  // namespace

void registerEntryPoints(py::module_& m) {
    // The main thread's ident is recorded once, when the module registers its classes.
    mainThreadId = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::class_<EVMTracer, PyEVMTracer, py::smart_holder>(m, "Tracer", "Receives the nested calls and logs of a run; subclass it.")
        .def(py::init<>(), "A tracer; subclass it and define on_contract_call and/or on_event_log to receive events of a run.")
        .def("on_contract_call",
             [](EVMTracer& self, StateProvider& state, const call_trace_t& trace) { self.on_contract_call(state, trace); },
             py::arg("state"), py::arg("trace"), py::pos_only(), "Called after each nested call into contract code ends, with the calling frame's state (valid during the callback only; reads through it do not change the run) and a CallTraceEntry.")
        .def("on_event_log",
             [](EVMTracer& self, StateProvider& state, const event_trace_t& log) { self.on_event_log(state, log); },
             py::arg("state"), py::arg("log"), py::pos_only(), "Called for each LOG instruction, with the emitting frame's state (valid during the callback only) and an EventTrace.");

    py::class_<RunLimit, py::smart_holder>(
        m, "RunLimit",
        "A bound on the runs this thread starts inside a `with` block: they must end within `timeout` seconds "
        "of entering it (None: no time limit), and cancel() from any thread stops them. A run past the time "
        "raises TimeoutError, a cancelled one RunCancelled; either way nothing is written. Every run of "
        "simulate, execute, simulate_many, bundles and estimate_gas looks at it.")
        .def(py::init([](py::object timeout) {
                 // A bool passes PyLong_Check, so True becomes a one-second timeout. Zero,
                 // negative, NaN and infinite values are refused. Without a timeout, seconds keeps
                 // its default, and the timeout property reports None unless seconds > 0.
                 auto limit = std::make_unique<RunLimit>();
                 if (!timeout.is_none()) {
                     if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr()))
                         throw py::type_error("timeout must be a number of seconds or None");
                     const double seconds = timeout.cast<double>();
                     if (!(seconds > 0) || !std::isfinite(seconds))
                         throw py::value_error("timeout must be a positive number of seconds or None");
                     limit->seconds = seconds;
                 }
                 return limit;
             }),
             py::arg("timeout") = py::none())
        .def(
            "__enter__",
            [](py::object self) {
                RunLimit& limit = self.cast<RunLimit&>();
                // A nonzero thread means the limit is already entered, so one RunLimit cannot be
                // entered twice at a time.
                if (limit.thread) throw std::runtime_error("this RunLimit is entered already");
                limit.thread = PyThread_get_thread_ident();
                // The outer limit is saved here and restored on exit, so nested with blocks form a
                // stack.
                limit.saved = currentLimit;
                // The clock starts at entry, not at construction: 1.5 seconds gives coarseNanos()
                // + 1,500,000,000, and 0 means no deadline.
                limit.deadline = limit.seconds > 0 ? coarseNanos() + int64_t(limit.seconds * 1e9) : 0;
                currentLimit = &limit;
                // Alive while this thread may use it, even if the caller lets go of it without leaving.
                self.inc_ref();
                return self;
            })
        .def(
            "__exit__",
            [](py::object self, py::args) {
                RunLimit& limit = self.cast<RunLimit&>();
                // Leaving on the wrong thread, or leaving an outer limit before an inner one,
                // raises and changes nothing.
                if (limit.thread != PyThread_get_thread_ident() || currentLimit != &limit)
                    throw std::runtime_error("a RunLimit is left on the thread that entered it, innermost first");
                currentLimit = limit.saved;
                limit.thread = 0;
                // Balances the inc_ref taken in __enter__.
                self.dec_ref();
                // Returning False lets an exception raised inside the with block propagate.
                return false;
            })
        .def(
            "cancel", [](RunLimit& self) { self.cancelled.store(true); },
            "Stops the runs under this limit at their next checkpoint, and every later one; safe from any thread.")
        .def_property_readonly(
            "cancelled", [](const RunLimit& self) { return self.cancelled.load(); }, "Whether cancel() was called.")
        .def_property_readonly(
            "timeout", [](const RunLimit& self) -> py::object {
                // seconds > 0 only when a timeout was given.
                return self.seconds > 0 ? py::object(py::float_(self.seconds)) : py::none();
            },
            "The time the block's runs have, in seconds, or None.");

    py::class_<StateProvider, PyStateProvider, py::smart_holder> provider(m, "StateProvider", "World state for the engine; subclass it to serve state from anywhere.");
    provider.def(py::init<>(), "A provider of world state; subclass it and define get_account_info, get_contract_code, get_storage_slots (and update_account, save_contract_code, update_storage_slots for execute). A subclass __init__ must call StateProvider.__init__(self).")
        .def(
            "get_account_info",
            [](StateProvider& self, const LongKey<160>& address, uint64_t block_number) {
                // The read access is held only for the call; pybind11 converts the record after
                // the lambda returns.
                ChainAccess access(self, ChainAccess::Read);
                return self.getAccountInfo(address, block_number);
            },
            py::arg("address"), py::arg("block_number") = 0, "The account record of an address (AccountInfo).")
        .def(
            "get_contract_code",
            [](StateProvider& self, const LongKey<160>& address) {
                // whileReading returns the code, which is turned into bytes after the read hold
                // ends.
                return toPyBytes(whileReading(self, [&] { return self.getContractCode(address); }));
            },
            py::arg("address"), "The code of an address (bytes, empty when none).")
        .def(
            "get_storage_slots",
            [](StateProvider& self, const LongKey<160>& address, py::list slot_keys, uint64_t block_number) {
                // Every key is converted before the read hold is taken, so a bad key raises before
                // any read.
                ArrayList<LongKey<256>> keys(int(py::len(slot_keys)));
                for (py::handle k : slot_keys) keys.push(u256FromObject(k));
                const ArrayList<Word> values =
                    whileReading(self, [&] { return self.getStorageSlots(address, keys, block_number); });
                py::list out;
                for (const Word& v : values) out.append(u256ToInt(v));
                return out;
            },
            py::arg("address"), py::arg("slot_keys"), py::arg("block_number") = 0, "The values of the given slots of an address, one int per key in key order. A subclass must return exactly one value per key; another length makes the run fail with ValueError.")
        .def(
            "update_account",
            [](StateProvider& self, const LongKey<160>& address, const EthereumAccountInfo& info) {
                ChainAccess access(self, ChainAccess::Write);
                return self.updateAccount(address, info);
            },
            py::arg("address"), py::arg("info"), "Stores an account record; True when stored.")
        .def(
            "save_contract_code",
            [](StateProvider& self, const LongKey<160>& address, py::object code) {
                // The code is converted before the write access is taken, so a conversion error
                // never holds the chain.
                Bytes c = bytesFromObject(code);
                ChainAccess access(self, ChainAccess::Write);
                return self.saveContractCode(address, c);
            },
            py::arg("address"), py::arg("code"), "Stores code at an address; True when stored.")
        .def(
            "update_storage_slots",
            [](StateProvider& self, const LongKey<160>& address, py::dict entries) {
                // Starts with a capacity of 16; every key and value is converted before the write
                // access, so a bad entry writes nothing.
                SlotMap slots(16);
                for (auto item : entries) {
                    const LongKey<256> key = u256FromObject(item.first);
                    slots.put(key, u256FromObject(item.second));
                }
                ChainAccess access(self, ChainAccess::Write);
                return self.updateStorageSlots(address, slots);
            },
            py::arg("address"), py::arg("entries"), "Stores {slot: value} for an address; True when stored.")
        .def(
            "get_block_hash",
            [](StateProvider& self, uint64_t number) {
                // A subclass's super() call gets the base answer, not its own override again.
                if (dynamic_cast<PyStateProvider*>(&self) || dynamic_cast<CachingStateProvider*>(&self))
                    return py::bytes(std::string(32, '\0'));
                // Reached only for native providers; the word is read under a read hold.
                const Word h = whileReading(self, [&] { return self.getBlockHash(number); });
                unsigned char be[32];
                // The word's bytes are little-endian, so they are reversed to give Python
                // big-endian bytes.
                for (int i = 0; i < 32; ++i) be[i] = h.bytes()[31 - i];
                return py::bytes(reinterpret_cast<const char*>(be), 32);
            },
            py::arg("number"),
            "The hash of block `number` (32 bytes) for BLOCKHASH under Ethereum's rules; zero when unknown. "
            "Override it to serve block hashes.")
        .def(
            "delete_account",
            [](StateProvider& self, const LongKey<160>& address) {
                ChainAccess access(self, ChainAccess::Write);
                // On a Python subclass a virtual call would go back to its own override, so the
                // base implementation is called by name instead.
                if (dynamic_cast<PyStateProvider*>(&self))
                    self.StateProvider::deleteAccount(address);  // a subclass's super() call
                else
                    self.deleteAccount(address);
            },
            py::arg("address"),
            "Removes an account a run emptied or destroyed (Ethereum's rules: EIP-161, EIP-6780). A MockChain "
            "drops the account, its code and its storage; the default writes the account back empty with no code.");
    // StateProvider gets simulate and execute in both of their forms; MockChain inherits them.
    addRunMethods(provider);

    py::class_<MockChain, StateProvider, py::smart_holder>(m, "MockChain", "World state in memory, filled from Python.")
        .def(py::init<>(), "An empty in-memory chain. Runs on it from several threads are serializable; setters called while runs go on wait for them.")
        .def(
            "set_balance",
            [](MockChain& self, py::object address, py::object balance) {
                // Balance is converted before address, so a call with both wrong reports the
                // balance. The write access is taken only after both conversions succeed.
                const Word b = naming("MockChain.set_balance: argument 'balance'", [&] { return u256FromObject(balance); });
                const LongKey<160> a =
                    naming("MockChain.set_balance: argument 'address'", [&] { return addressFromObject(address); });
                ChainAccess access(self, ChainAccess::Write);
                self.setBalance(a, b);
            },
            py::arg("address"), py::arg("balance"), "Sets an account's balance (and resets its nonce to 0).")
        .def(
            "exists",
            [](MockChain& self, py::object address) {
                const LongKey<160> a =
                    naming("MockChain.exists: argument 'address'", [&] { return addressFromObject(address); });
                // exists reads under a read access, so it waits for any write in progress.
                ChainAccess access(self, ChainAccess::Read);
                return self.accountExists(a);
            },
            py::arg("address"),
            "Whether the chain holds the account, even empty (an account record, code or storage): the forks "
            "before Spurious Dragon keep an empty account apart from none.")
        .def(
            "set_code",
            [](MockChain& self, py::object address, py::object code) {
                // None is accepted as code and means no code; the address is converted only after
                // the code.
                Bytes c = naming("MockChain.set_code: argument 'code' (bytes-like or None)",
                                 [&] { return bytesFromObject(code); });
                const LongKey<160> a =
                    naming("MockChain.set_code: argument 'address'", [&] { return addressFromObject(address); });
                ChainAccess access(self, ChainAccess::Write);
                self.setCode(a, c);
            },
            py::arg("address"), py::arg("code"), "Sets the code at an address (None: no code).")
        .def(
            "set_storage",
            [](MockChain& self, py::object address, py::object slot, py::object value) {
                // Conversions run value, slot, address, each with its own note; the write access
                // is taken after all three succeed.
                const Word v = naming("MockChain.set_storage: argument 'value'", [&] { return u256FromObject(value); });
                const LongKey<256> s =
                    naming("MockChain.set_storage: argument 'slot'", [&] { return u256FromObject(slot); });
                const LongKey<160> a =
                    naming("MockChain.set_storage: argument 'address'", [&] { return addressFromObject(address); });
                ChainAccess access(self, ChainAccess::Write);
                self.setStorage(a, s, v);
            },
            py::arg("address"), py::arg("slot"), py::arg("value"), "Writes one storage slot.")
        .def(
            "get_balance",
            [](MockChain& self, py::object address) {
                // Unlike the setters, the getters convert without naming, so their errors carry no
                // note about which argument failed.
                const LongKey<160> a = addressFromObject(address);
                return u256ToInt(whileReading(self, [&] { return self.getAccountInfo(a, 0).balance; }));
            },
            py::arg("address"), "The balance of an address, in wei (0 for an unknown address).")
        .def(
            "get_code",
            [](MockChain& self, py::object address) {
                const LongKey<160> a = addressFromObject(address);
                return toPyBytes(whileReading(self, [&] { return self.getContractCode(a); }));
            },
            py::arg("address"), "The code at an address (empty bytes when there is none).")
        .def(
            "get_storage",
            [](MockChain& self, py::object address, py::object slot) {
                // The slot is converted before the address.
                const LongKey<256> s = u256FromObject(slot);
                const LongKey<160> a = addressFromObject(address);
                return u256ToInt(whileReading(self, [&] {
                    Word value;
                    // value starts as a default Word and getStorageSlot writes the slot into it.
                    self.getStorageSlot(a, s, value, 0);
                    return value;
                }));
            },
            py::arg("address"), py::arg("slot"), "The value of one storage slot (0 when never written).")
        .def(
            "deploy",
            [](MockChain& self, py::object src, py::object init_code, py::object value, py::object gas) {
                // Gas is checked before the deployment transaction is built; the run always writes
                // back, has no tracer and turns on contract creation whatever else is set.
                const uint32_t limit = gasFromObject(gas);
                EngineOptions options;
                options.contractCreation = true;
                return run(self, deploymentOf(src, init_code, value, limit), defaultCallBlock(), nullptr, true, options);
            },
            py::arg("src"), py::arg("init_code"), py::arg("value") = 0, py::arg("gas") = 3000000,
            "Deploys a contract: executes init_code from src (with value and gas) on an engine with contract "
            "creation on, in the default call block, and writes the result back. The result's created_address "
            "is the new contract's address (None when the deployment failed).")
        .def("dump", &dumpChain,
             "The whole state as {Address: {'nonce': int, 'balance': int, 'code': bytes, 'storage': {int: int}}}, "
             "non-zero slots only; MockChain.load takes the same form.")
        .def_static("load", &loadChain, py::arg("dump"),
                    "A new MockChain holding the state of a dump (the form MockChain.dump returns).")
        .def(
            "prove",
            [](MockChain& self, py::object address, py::iterable slots) {
                const LongKey<160> a = addressFromObject(address);
                std::vector<LongKey<256>> keys;
                for (py::handle slot : slots) keys.push_back(u256FromObject(slot));
                // The proof is computed under a read hold; the Python lists are built after it
                // ends.
                const qevm::AccountProof proof = whileReading(self, [&] { return qevm::proveAccount(self, a, keys); });
                // Turns each RLP-encoded node string into bytes, keeping the list's root-first
                // order.
                auto nodes = [](const std::vector<std::string>& list) {
                    py::list out;
                    for (const std::string& n : list) out.append(py::bytes(n));
                    return out;
                };
                py::list storage;
                // One node list per requested slot, in the order the slots were given.
                for (const auto& p : proof.storage) storage.append(nodes(p));
                py::dict out;
                out["account_proof"] = nodes(proof.account);
                out["storage_hash"] = py::bytes(proof.storageHash);
                out["storage_proofs"] = storage;
                return out;
            },
            py::arg("address"), py::arg("slots") = py::tuple(),
            "The Merkle proof of an account and some of its slots against state_root(), as eth_getProof gives "
            "it (EIP-1186): {'account_proof': [node, ...], 'storage_hash': bytes, 'storage_proofs': [[node, ...] "
            "per slot]}, each list of RLP-encoded trie nodes root first; an absent account or slot gets the "
            "nodes that show its absence.")
        .def("save", &saveChain, py::arg("path"),
             "Writes the state to a JSON file: {'root': state root, 'accounts': {address: {'balance', 'nonce', "
             "'code', 'storage'}}} with numbers as 0x-hex (block hashes are not saved).")
        .def_static("open", &openChain, py::arg("path"),
                    "A new MockChain from a JSON file MockChain.save wrote, or from geth's state dump (geth dump); "
                    "ValueError when the state's root differs from the file's 'root'.")
        .def(
            "state_root",
            [](MockChain& self) {
                // Same computation as rootHex in chain_dump.cpp, but returns the 32 raw bytes
                // instead of hex text.
                unsigned char root[32];
                whileReading(self, [&] {
                    qevm::stateRoot(self, root);
                    return 0;
                });
                return py::bytes(reinterpret_cast<const char*>(root), 32);
            },
            "The state root of every account the chain holds, as Ethereum computes it (32 bytes): the "
            "Merkle-Patricia trie of keccak256(address) -> rlp([nonce, balance, storage root, code hash]).")
        .def(
            "set_block_hash",
            [](MockChain& self, uint64_t number, py::object hash) {
                Word h;
                // An int is taken by value; anything else must be 32 bytes big-endian and is
                // reversed into the word's layout, so bytes ending in 0x01 with zeros before them
                // equal the int 1.
                if (PyLong_Check(hash.ptr())) {
                    h = u256FromObject(hash);
                } else {
                    const Bytes b = bytesFromObject(hash);
                    if (b.size() != 32) throw py::value_error("a block hash is 32 bytes, not " + std::to_string(b.size()));
                    for (int i = 0; i < 32; ++i) h.bytes()[i] = b.data()[31 - i];
                }
                // The write access is taken after conversion, so a malformed hash changes nothing.
                ChainAccess access(self, ChainAccess::Write);
                self.setBlockHash(number, h);
            },
            py::arg("number"), py::arg("hash"),
            "Sets the hash of block `number` (32 bytes or an int) that BLOCKHASH reads under Ethereum's rules; "
            "any other number answers zero.")
        .def(
            "copy",
            [](MockChain& self) {
                // The copy is made under a read hold, so it is one consistent state even while
                // runs go on.
                return std::shared_ptr<MockChain>(whileReading(self, [&] { return self.copy(); }));
            },
            "An independent MockChain with the same state: change either and the other stays as it was.")
        // A chain travels as its state, in the form dump returns.
        .def(py::pickle([](MockChain& self) { return py::make_tuple(dumpChain(self)); },
                        [](const py::tuple& t) { return loadChain(t[0].cast<py::dict>()); }));

    py::class_<PyEVM, py::smart_holder> evm(m, "EVM", "An engine bound to one StateProvider.");
    // The engine keeps the provider's shared_ptr, so the provider lives at least as long as the
    // engine.
    evm.def(py::init([](std::shared_ptr<StateProvider> chain, py::object rules, bool contract_creation) {
                // Passing None gives an empty pointer, which is refused here.
                if (!chain) throw py::type_error("EVM needs a StateProvider");
                EngineOptions options;
                options.rules = rulesNamed(rules);
                // Ethereum's rules include contract creation.
                options.contractCreation = contract_creation || options.rules != qevm::Rules::Own;
                return PyEVM{std::move(chain), options};
            }),
            py::arg("chain"), py::kw_only(), py::arg("rules") = py::none(), py::arg("contract_creation") = false,
            "An engine bound to a StateProvider (a subclass instance or a MockChain), which it keeps alive. "
            "rules: the rule set, None for the engine's own, or Ethereum's as of a fork, from 'frontier', "
            "'homestead', 'tangerine_whistle', 'spurious_dragon', 'byzantium', 'constantinople', 'petersburg', "
            "'istanbul', 'berlin' (EIP-2929 warm sets), 'london' (EIP-1559 fees, EIP-3529 refunds), 'paris' and "
            "'shanghai' (PUSH0, the init code limit) to 'cancun' (blobs, "
            "transient storage, MCOPY, SELFDESTRUCT only in the creating transaction), 'prague' (EIP-7702 "
            "delegations, the calldata floor, BLS12-381, more blobs) or 'osaka' (CLZ, P256VERIFY, the 2**24 gas cap "
            "per transaction, MODEXP's new prices); under them nonces, fees, refunds, EIP-2929 warm sets per "
            "transaction and 64-bit gas apply, and a refused transaction raises InvalidTransaction. Another name "
            "raises ValueError listing the known ones. "
            "contract_creation=True turns on CREATE, CREATE2, SELFDESTRUCT (EIP-6780) and deployment "
            "transactions under the engine's own rules; off (the default) they fail 'Not implemented' and a "
            "deployment raises ValueError. Ethereum's rules always include them.");
    evm.def_property_readonly(
        "rules",
        [](const PyEVM& self) -> py::object {
            // rulesName returns null for the engine's own rules, which become None.
            if (const char* name = qevm::rulesName(self.options.rules)) return py::str(name);
            return py::none();
        },
        "The rule set's name: None for the engine's own rules, else the fork whose rules it follows "
        "('frontier' to 'osaka').");
    evm.def_property_readonly(
        "max_transaction_gas",
        [](const PyEVM& self) -> py::object {
            const uint64_t cap = qevm::maxTransactionGas(self.options.rules);
            // An all-ones cap means no limit under these rules.
            if (cap == ~uint64_t(0)) return py::none();
            return py::int_(cap);
        },
        "The most gas a transaction may ask for under these rules (2**24 from 'osaka' on, EIP-7825), or None.");
    evm.def_property_readonly(
        "contract_creation", [](const PyEVM& self) { return self.options.contractCreation; },
        "Whether this engine runs contract creation.");
    for (const char* name : {"simulate", "execute"}) {
        const bool writeBack = std::string(name) == "execute";
        evm.def(
            name,
            [writeBack](PyEVM& self, const EthereumTransaction& tx, const block_info_t& block, py::object tracer) {
                // EVM's methods pass the engine's rules and contract-creation setting to run.
                return shared(run(*self.chain, tx, block, tracerOf(tracer), writeBack, self.options));
            },
            py::arg("transaction"), py::arg("block"), py::arg("tracer") = py::none(), runDoc(writeBack, RunForm::Transaction));
        evm.def(
            name,
            [writeBack](PyEVM& self, const EthereumTransactionBuilder& builder, const block_info_t& block,
                        py::object tracer) {
                // A builder becomes a transaction with the zero address as its sender.
                return shared(run(*self.chain, transactionFromBuilder(builder, LongKey<160>()), block,
                                  tracerOf(tracer), writeBack, self.options));
            },
            py::arg("builder"), py::arg("block"), py::arg("tracer") = py::none(), runDoc(writeBack, RunForm::Builder));
    }
    evm.def(
        "simulate_many",
        [](PyEVM& self, py::iterable transactions, const block_info_t& block, py::object threads) {
            // Every transaction is converted before any run, so a bad entry raises before anything
            // is simulated.
            std::vector<EthereumTransaction> txs;
            for (py::handle t : transactions) txs.push_back(transactionOf(t));
            const unsigned count = threadCount(threads);
            const block_info_t b = block;
            py::list results;
            simulateMany(*self.chain, txs, b, count, self.options,
                         [&](RunOutcome&& o) { results.append(shared(std::move(o))); });
            return results;
        },
        py::arg("transactions"), py::arg("block"), py::arg("threads") = py::none(), "Simulates every transaction (Transaction or TransactionBuilder, from any iterable) against the same starting state on `threads` native threads (None: one per core) without the interpreter lock; returns the SimulationResults in order. Writes nothing. On a MockChain the batch holds the chain for reading throughout, so an execute or setter on another thread waits for it. A transaction that Ethereum's rules refuse is that entry's result, not an error: success False, gas_used 0, reason 'Invalid transaction: ' and Ethereum's reason (nothing ran for it). The first exception of a provider, in list order, stops the batch and is raised once all threads are done, with the entry's index as its transaction_index attribute and in a note.");
    evm.def(
        "_simulate_packed",
        [](PyEVM& self, const py::bytes& packed, const block_info_t& block, py::object threads) {
            const std::vector<EthereumTransaction> txs = unpackTransactions(packed);
            const unsigned count = threadCount(threads);
            const block_info_t b = block;
            // Sized for the number of transactions; the packed results are taken out as bytes once
            // the batch is done.
            ResultPacker packer(txs.size());
            simulateMany(*self.chain, txs, b, count, self.options,
                         [&](RunOutcome&& o) { packer.add(std::move(o)); });
            return py::bytes(packer.take());
        },
        py::arg("packed"), py::arg("block"), py::arg("threads") = py::none(),
        "simulate_many from and to packed bytes (Transaction._pack_many in, SimulationResult._pack_many out), "
        "with no Python object per transaction: a batch chunk's path on a worker.");
    evm.def(
        "simulate_bundle",
        [](PyEVM& self, py::iterable transactions, const block_info_t& block, py::object state_overrides,
           py::object block_overrides, bool validation, bool recordAccess) {
            return simulateBundle(self, transactions, block, state_overrides, block_overrides, validation,
                                  recordAccess);
        },
        py::arg("transactions"), py::arg("block"), py::kw_only(), py::arg("state_overrides") = py::none(),
        py::arg("block_overrides") = py::none(), py::arg("validation") = false, py::arg("record_access") = false,
        "Runs the transactions one after another, each on the state the previous left, over the provider's "
        "state with state_overrides ({address: {'balance', 'nonce', 'code', 'state', 'stateDiff'}}, as geth's "
        "eth_call) and block_overrides ({'number', 'time', 'gasLimit', 'feeRecipient', 'prevRandao', "
        "'baseFeePerGas', 'blobBaseFee'}); writes nothing to the provider. validation=False behaves like "
        "eth_call under rules='cancun': no nonce or fee-cap checks, and a base fee of 0 unless overridden. "
        "record_access=True keeps what each run looked at, for SimulationResult.to_prestate_tracer and "
        "access_list (Ethereum's rules).");
    evm.def(
        "bundle",
        [](PyEVM& self, py::object state_overrides) {
            // The bundle keeps the chain's shared_ptr alongside an overlay that points at the same
            // chain, so the chain outlives the overlay.
            auto b = std::make_unique<PyBundle>();
            b->chain = self.chain;
            b->options = self.options;
            b->overlay = std::make_unique<OverlayState>(self.chain.get());
            std::optional<ChainLock::Reading> hold;
            // Whatever readHold puts in hold is released when the lambda returns, after the
            // initial overrides are written into the overlay.
            readHold(*self.chain, hold);
            applyStateOverrides(*b->overlay, state_overrides, &b->overlay->precompiles, self.options.rules);
            return b;
        },
        py::kw_only(), py::arg("state_overrides") = py::none(),
        "A Bundle over this engine's provider: transactions run one after another with Bundle.run, each on the "
        "state the previous left, with state overrides added with Bundle.override_state between them; nothing "
        "is written to the provider. simulate_bundle is one bundle run in one call.");

    py::class_<PyBundle, py::smart_holder>(m, "Bundle", "Transactions run in order over one overlay of a provider.")
        .def(
            "run",
            [](PyBundle& self, py::object transaction, const block_info_t& block, py::object block_overrides,
               bool validation, py::object tracer, bool recordAccess) {
                // Block overrides are applied to a copy of the block before the run.
                const block_info_t b = overriddenBlock(block, block_overrides, validation);
                return self.runOne(transactionOf(transaction), b, validation, tracerOf(tracer), recordAccess);
            },
            py::arg("transaction"), py::arg("block"), py::kw_only(), py::arg("block_overrides") = py::none(),
            py::arg("validation") = false, py::arg("tracer") = py::none(), py::arg("record_access") = false,
            "Runs one transaction on the bundle's state and keeps its changes there; a Tracer gets its calls and "
            "logs; record_access=True keeps what it looked at (to_prestate_tracer, access_list).")
        .def(
            "system_call",
            [](PyBundle& self, py::object address, py::object data, const block_info_t& block) {
                // System calls are refused under the engine's own rules.
                if (self.options.rules == qevm::Rules::Own)
                    throw py::value_error("a system call needs Ethereum's rules");
                const LongKey<160> to = addressFromObject(address);
                const Bytes input = bytesFromObject(data);
                // The bundle's own exclusive access is taken before the chain's read hold;
                // override_state and account take them in the same order.
                auto mine = self.exclusive();
                std::optional<ChainLock::Reading> hold;
                readHold(*self.chain, hold);
                // A fresh engine over the overlay, so the system call's writes stay in the
                // bundle's state; recordRuns is off for it.
                EVM evm(self.overlay.get());
                evm.rules = self.options.rules;
                evm.contractCreation = true;
                evm.recordRuns = false;
                return evm.systemCall(to, input, block).ok();
            },
            py::arg("address"), py::arg("data"), py::arg("block"),
            "A block's system call on the bundle's state (as EIP-4788 and EIP-2935 make them before a block's "
            "transactions): from the system address with 30,000,000 gas, no checks, no fee. True when it succeeded.")
        .def(
            "override_state",
            [](PyBundle& self, py::object overrides) {
                auto mine = self.exclusive();
                std::optional<ChainLock::Reading> hold;
                readHold(*self.chain, hold);
                applyStateOverrides(*self.overlay, overrides, &self.overlay->precompiles, self.options.rules);
            },
            py::arg("state_overrides"), "Writes state overrides (as EVM.simulate_bundle takes them) into the bundle's state.")
        .def(
            "account",
            [](PyBundle& self, py::object address) {
                const LongKey<160> a = addressFromObject(address);
                auto mine = self.exclusive();
                std::optional<ChainLock::Reading> hold;
                readHold(*self.chain, hold);
                EthereumAccountInfo info = self.overlay->getAccountInfo(a, 0);
                // The returned record always carries the address asked for, whatever the overlay's
                // record holds in that field.
                info.address = a;
                return info;
            },
            py::arg("address"), "The account as the bundle's state has it now (balance and next nonce).");
    evm.def(
        "estimate_gas",
        [](PyEVM& self, py::object transaction, const block_info_t& block, py::object state_overrides,
           py::object block_overrides, py::object gas_cap) {
            std::optional<uint64_t> cap;
            if (!gas_cap.is_none()) {
                // A bool passes PyLong_Check but is refused here, so True is never read as a cap
                // of 1.
                if (!PyLong_Check(gas_cap.ptr()) || PyBool_Check(gas_cap.ptr()))
                    throw py::type_error("gas_cap must be an int or None");
                const Word w = u256FromObject(gas_cap);  // refuses a negative one
                // A cap wider than 64 bits becomes the largest uint64; for example 2**70 leaves
                // the block's gas limit as the bound.
                cap = w.fitsU64() ? w.low64() : ~uint64_t(0);
            }
            return estimateGas(self, transactionOf(transaction), block, state_overrides, block_overrides, cap);
        },
        py::arg("transaction"), py::arg("block"), py::kw_only(), py::arg("state_overrides") = py::none(),
        py::arg("block_overrides") = py::none(), py::arg("gas_cap") = py::none(),
        "Under rules='cancun' only: the smallest gas limit with which the transaction succeeds (validation off, "
        "as eth_estimateGas), by geth's search from the gas a run at the cap uses. The cap is the block's gas "
        "limit, or gas_cap when that is lower (eth_estimateGas's `gas`, a service's limit), and never more than "
        "2**24 under rules='osaka' (EIP-7825's cap per transaction). A transaction that "
        "fails even at the cap raises ExecutionReverted: 'execution reverted: ' and its reason for a revert, "
        "'gas required exceeds allowance (CAP)' when it runs out of gas; the revert data is its data attribute.");
    evm.def_static(
        "initial_gas_cost", [](py::object calldata) { return EVM::getInitialGasCost(bytesFromObject(calldata)); },
        py::arg("calldata"), "The intrinsic gas of calldata: 21000 plus 16 per non-zero and 4 per zero byte.");
}

}  // namespace qevm::py_bind
