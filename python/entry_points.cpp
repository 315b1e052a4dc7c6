// Tracer, StateProvider, MockChain and EVM, and the runs they start: the
// interpreter lock is released for the engine and taken again for every
// Python callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "evm/caching_provider.h"
#include "evm/overlay_state.h"
#include "evm/state_hash.h"
#include "foundation/thread_pool.h"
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

// Runs a conversion of one argument; an exception it raises gets a note
// naming the argument (its message stays as the conversion wrote it).
template <class F>
auto naming(const std::string& what, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    }
    py::error_already_set error;
    error.value().attr("add_note")(what);
    throw error;
}

// A result as Python gets it: one block for the object and its count, where
// returning it by value costs pybind11 a copy and a count of its own.
std::shared_ptr<SimulationResult> shared(SimulationResult&& r) {
    return std::make_shared<SimulationResult>(std::move(r));
}

unsigned long mainThreadId = 0;  // set at registration, from threading.main_thread()

// The host of a run started from Python. A run starts holding the
// interpreter lock: most runs take microseconds, and handing the lock to
// another thread and getting it back costs more than that. Once the run has
// gone on for a while, or is about to wait for a chain's lock, it lets the
// interpreter lock go so that other threads proceed. A run on Python's main
// thread also handles pending signals (Ctrl-C) every 50 ms; their exception
// stops the run.
// The coarse clock: a fraction of the precise one's cost, and fine enough
// for the pace at which runs look for signals.
int64_t coarseNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr int64_t kSignalEveryNs = 50'000'000;

// Raises the exception of a pending signal (Ctrl-C), looking at most every
// 50 ms; `next` is the caller's clock of the next look.
void checkSignalsEvery50ms(int64_t& next) {
    const int64_t now = coarseNanos();
    if (now < next) return;
    next = now + kSignalEveryNs;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A bound on the runs a thread starts while the limit is entered there (a
// `with` block): a time limit, and a flag any thread may set to stop them.
// Runs look at it at their checkpoints (about every 32,768 gas, each nested
// frame, each precompile and inside long ones), so a stopped run ends within
// microseconds of the deadline or the cancel.
struct RunLimit {
    double seconds = 0;  // 0: no time limit
    int64_t deadline = 0;  // on the coarse clock; 0: none
    std::atomic<bool> cancelled{false};
    RunLimit* saved = nullptr;  // the limit this one's `with` block replaced
    unsigned long thread = 0;  // the thread that entered it, 0 when not entered

    void check() const {
        if (cancelled.load(std::memory_order_relaxed)) throw RunCancelled("run cancelled");
        if (deadline && coarseNanos() >= deadline) throw RunTimedOut(timeoutText());
    }
    std::string timeoutText() const {
        char text[80];
        std::snprintf(text, sizeof text, "run stopped at its time limit of %g s", seconds);
        return text;
    }
};
thread_local RunLimit* currentLimit = nullptr;

class PyRunHost : public qevm::RunHost {
    using Clock = std::chrono::steady_clock;
    static constexpr auto kHoldFor = std::chrono::microseconds(3);

public:
    PyRunHost()
        : start_(Clock::now()), nextSignals_(coarseNanos() + kSignalEveryNs), saved_(qevm::runHost),
          limit_(currentLimit), onMain_(PyThread_get_thread_ident() == mainThreadId) {
        qevm::runHost = this;
    }
    ~PyRunHost() override {
        if (released_) PyEval_RestoreThread(released_);
        qevm::runHost = saved_;
    }
    PyRunHost(const PyRunHost&) = delete;
    PyRunHost& operator=(const PyRunHost&) = delete;

    void check() override {
        if (!released_) {
            if (Clock::now() - start_ < kHoldFor) return;
            release();
        }
        // Once the lock is let go only signals and the limit remain.
        if (onMain_) checkSignalsEvery50ms(nextSignals_);
        if (limit_) limit_->check();
    }
    void willWait() override { release(); }

private:
    // Only the interpreter lock this thread holds can be let go: a callback
    // that reads a chain has already let it go while it waits.
    void release() {
        if (!released_ && PyGILState_Check()) released_ = PyEval_SaveThread();
    }
    Clock::time_point start_;
    int64_t nextSignals_;
    qevm::RunHost* saved_;
    const RunLimit* limit_;
    bool onMain_;
    PyThreadState* released_ = nullptr;
};

// One run over a provider; the engine takes a MockChain's lock itself.
// How an EVM object runs: its rules and whether contract creation is on.
struct EngineOptions {
    bool contractCreation = false;
    qevm::Rules rules = qevm::Rules::Own;
    bool validation = true;
    void applyTo(EVM& evm) const {
        evm.contractCreation = contractCreation;
        evm.rules = rules;
        evm.validateTransactions = validation;
    }
};

SimulationResult run(StateProvider& provider, const EthereumTransaction& tx, const block_info_t& blockIn,
                     EVMTracer* tracer, bool writeBack, EngineOptions options) {
    const block_info_t block = blockIn;  // the run may let the interpreter lock go
    EVM evm(&provider);
    options.applyTo(evm);
    PyRunHost host;
    if (writeBack) return evm.execute(tx, block, tracer);
    return evm.simulate(tx, block, tracer);
}

// Thrown into the runs of a batch that another thread has stopped; never
// reported, since it is not the batch's failure.
struct BatchStopped {};

// The host of a batch's runs on one thread: a run stops at its next
// checkpoint once the batch is stopped, and on Python's main thread a
// pending signal stops the batch.
class BatchHost : public qevm::RunHost {
public:
    BatchHost(std::atomic<bool>& stop, bool handlesSignals, const RunLimit* limit)
        : stop_(stop), signals_(handlesSignals), limit_(limit), saved_(qevm::runHost) {
        qevm::runHost = this;
    }
    ~BatchHost() override { qevm::runHost = saved_; }
    BatchHost(const BatchHost&) = delete;
    BatchHost& operator=(const BatchHost&) = delete;

    void check() override {
        if (stop_.load(std::memory_order_relaxed)) throw BatchStopped();
        if (signals_) checkSignalsEvery50ms(nextSignals_);
        if (limit_) limit_->check();
    }
    void willWait() override {}  // the batch runs without the interpreter lock

private:
    std::atomic<bool>& stop_;
    bool signals_;
    const RunLimit* limit_;
    qevm::RunHost* saved_;
    int64_t nextSignals_ = 0;
};

// One simulate_many call: the transactions in chunks of kChunk, claimed in
// order by the threads that run them (the calling one among them), and each
// chunk's state once its runs end.
struct Batch {
    static constexpr size_t kChunk = 16;  // fewer trips to the shared counter; results on lines of their own
    enum ChunkState : uint8_t { Pending, Done, CutShort };

    StateProvider* provider;
    MockChain* chain;  // the provider as a MockChain, when it is one
    const std::vector<EthereumTransaction>* txs;
    const block_info_t* block;
    EngineOptions options;
    size_t chunks;
    std::vector<RunOutcome> outs;
    std::vector<std::exception_ptr> errors;
    std::unique_ptr<std::atomic<uint8_t>[]> states;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;  // with progress: wakes the thread that waits for a chunk
    std::condition_variable progress;
    // The last chunk the waiting thread waits for (see await): the workers
    // notify only when that wait may be over, since every wake-up of a
    // thread that then finds nothing to do costs a context switch on a core
    // a worker needs.
    std::atomic<size_t> wakeAt{SIZE_MAX};

    const RunLimit* limit = currentLimit;  // the calling thread's, for every thread of the batch

    Batch(StateProvider& p, const std::vector<EthereumTransaction>& t, const block_info_t& b, EngineOptions o)
        : provider(&p), chain(dynamic_cast<MockChain*>(&p)), txs(&t), block(&b), options(o),
          chunks((t.size() + kChunk - 1) / kChunk), outs(t.size()), errors(t.size()),
          states(new std::atomic<uint8_t>[chunks]) {
        for (size_t c = 0; c < chunks; ++c) states[c].store(Pending, std::memory_order_relaxed);
    }

    // Runs chunks until none are left or the batch stops.
    void work(bool handlesSignals) {
        BatchHost host(stop, handlesSignals, limit);
        EVM evm(provider);
        options.applyTo(evm);
        for (size_t c; (c = claim()) < chunks;)
            if (!runChunk(evm, c)) return;
    }

    // The next chunk nobody has taken, or `chunks` when none is left or the
    // batch has stopped.
    size_t claim() {
        if (stop.load(std::memory_order_relaxed)) return chunks;
        const size_t c = next.fetch_add(1, std::memory_order_relaxed);
        return c < chunks ? c : chunks;
    }

    // Runs chunk c on this thread and marks it ended; false when the batch
    // stopped in it.
    bool runChunk(EVM& evm, size_t c) {
        uint8_t state = Done;
        const size_t n = txs->size();
        for (size_t i = c * kChunk; i < n && i < (c + 1) * kChunk; ++i) {
            try {
                outs[i] = evm.simulate((*txs)[i], *block, nullptr);
            } catch (const qevm::InvalidTransaction& e) {
                // One refused transaction is that entry's result, not the batch's failure.
                outs[i] = RunOutcome();
                outs[i].failure = qevm::refusal(e.what());
            } catch (const BatchStopped&) {
                state = CutShort;
                break;
            } catch (...) {
                errors[i] = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
                state = CutShort;
                break;
            }
        }
        states[c].store(state);  // sequentially consistent with wakeAt: see await
        const size_t until = wakeAt.load();
        if (c >= until || (until < chunks && states[until].load() != Pending) || state == CutShort) {
            {
                std::lock_guard<std::mutex> guard(lock);
            }
            progress.notify_all();
        }
        return state != CutShort;
    }

    static void worker(void* arg) {
        Batch& b = *static_cast<Batch*>(arg);
        std::optional<ChainLock::Borrowed> borrowed;
        if (b.chain) borrowed.emplace(b.chain->lock);
        b.work(false);
    }

    // Waits, without the interpreter lock, until chunk c ends or the batch
    // stops; handles Ctrl-C on Python's main thread meanwhile. Once it has to
    // wait, it waits for many chunks more (until c and chunk `until` are
    // done), so that it wakes rarely and then has a run of results to turn
    // into objects. A worker that ends a chunk notifies when it is `until` or
    // later, or when `until` is done already (c may end last). wakeAt is set
    // before the states are read and a worker stores its chunk's state
    // before it reads wakeAt, all sequentially consistent: either the worker
    // sees the new wakeAt and notifies, or this thread sees the chunk done.
    uint8_t await(size_t c, bool handlesSignals) {
        constexpr size_t kAhead = 64;
        uint8_t state;
        while ((state = states[c].load(std::memory_order_acquire)) == Pending && !stop.load()) {
            const size_t until = std::min(c + kAhead, chunks - 1);
            {
                py::gil_scoped_release released;
                std::unique_lock<std::mutex> waiting(lock);
                wakeAt.store(until);
                progress.wait_for(waiting, std::chrono::milliseconds(50), [&] {
                    return (states[c].load() != Pending && states[until].load() != Pending) || stop.load();
                });
            }
            if (handlesSignals && PyErr_CheckSignals() != 0) {
                stop.store(true);
                throw py::error_already_set();
            }
        }
        return state;
    }
};

// The Python exception type pybind11 gives a standard C++ exception.
PyObject* pythonTypeOf(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::length_error*>(&e) ||
        dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return PyExc_ValueError;
    return PyExc_RuntimeError;
}

// Runs every transaction of the list against one starting state on `threads`
// native threads, the calling thread among them, and hands each outcome, in
// list order, to take(outcome) on the calling thread, which holds the
// interpreter lock for it. The calling thread turns each chunk into Python
// objects as soon as it has ended and runs chunks nobody has taken in
// between, so a batch on N threads has N threads to schedule, not N + 1 of
// which one mostly waits. A MockChain is held for reading by the calling
// thread for the whole batch and the other threads run under that hold, so
// no execute or setter lands between two entries. The first exception, in
// list order, is raised once all threads are done; it stops the runs still
// going on the other threads, and so does Ctrl-C.
template <class Take>
void simulateMany(StateProvider& provider, const std::vector<EthereumTransaction>& txs, const block_info_t& block,
                  unsigned threads, EngineOptions options, Take take) {
    Batch batch(provider, txs, block, options);
    const bool handlesSignals = PyThread_get_thread_ident() == mainThreadId;
    if (threads > batch.chunks) threads = unsigned(batch.chunks);
    std::optional<ChainLock::Reading> hold;
    {
        py::gil_scoped_release released;
        if (batch.chain) hold.emplace(batch.chain->lock);
        if (threads <= 1) batch.work(handlesSignals);  // all on this thread, then the objects
    }
    // The other threads, from the pool (see ThreadPool).
    qevm::ThreadPool::Job helpers{&Batch::worker, &batch, threads > 1 ? threads - 1 : 0};
    qevm::ThreadPool::post(helpers);
    std::exception_ptr interrupted;
    try {
        std::optional<EVM> evm;  // this thread's, for the chunks it runs
        for (size_t c = 0; c < batch.chunks; ++c) {
            uint8_t state;
            while ((state = batch.states[c].load(std::memory_order_acquire)) == Batch::Pending) {
                const size_t mine = batch.claim();
                if (mine == batch.chunks) {  // every chunk is taken: chunk c is another thread's
                    state = batch.await(c, handlesSignals);
                    break;
                }
                py::gil_scoped_release released;
                if (!evm) {
                    evm.emplace(&provider);
                    options.applyTo(*evm);
                }
                BatchHost host(batch.stop, handlesSignals, batch.limit);
                batch.runChunk(*evm, mine);
            }
            if (state != Batch::Done) break;
            for (size_t i = c * Batch::kChunk; i < txs.size() && i < (c + 1) * Batch::kChunk; ++i)
                take(std::move(batch.outs[i]));
        }
    } catch (...) {
        interrupted = std::current_exception();
    }
    batch.stop.store(true);
    {
        py::gil_scoped_release released;
        qevm::ThreadPool::finish(helpers);
        hold.reset();
    }
    if (interrupted) std::rethrow_exception(interrupted);
    for (size_t i = 0; i < batch.errors.size(); ++i) {
        if (!batch.errors[i]) continue;
        // Which entry failed, for the caller and for batches cut in chunks.
        auto noted = [i](py::error_already_set& e) {
            py::object error = e.value();
            if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception)) {  // not for Ctrl-C
                error.attr("add_note")("simulate_many: transaction " + std::to_string(i));
                if (PyObject_SetAttrString(error.ptr(), "transaction_index", py::int_(i).ptr()) != 0) PyErr_Clear();
            }
        };
        try {
            std::rethrow_exception(batch.errors[i]);
        } catch (py::error_already_set& e) {
            noted(e);
            throw;
        } catch (const RunCancelled&) {
            throw;  // the batch's, not an entry's
        } catch (const RunTimedOut&) {
            throw;
        } catch (py::builtin_exception& e) {  // a C++ failure with a Python type of its own
            e.set_error();
        } catch (const std::exception& e) {
            PyErr_SetString(pythonTypeOf(e), e.what());
        }
        py::error_already_set error;
        noted(error);
        throw error;
    }
}

// The threads argument of a batch: None (one per core) or an int >= 1, at
// most 256.
unsigned threadCount(py::handle threads) {
    unsigned count = std::thread::hardware_concurrency();
    if (!threads.is_none()) {
        if (!PyLong_Check(threads.ptr()))
            throw py::type_error(std::string("threads must be an int or None, not ") + Py_TYPE(threads.ptr())->tp_name);
        int overflow = 0;
        const long long asked = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
        if (overflow < 0 || (!overflow && asked < 1)) throw py::value_error("threads must be at least 1");
        count = overflow > 0 || asked > 256 ? 256 : unsigned(asked);
    }
    return count == 0 ? 1 : count;
}

// The tracer argument of a run: a Tracer or None. Taken as a plain object:
// pybind11 turns None into a null pointer only after a failed first pass
// over every argument, which costs more than a short run.
EVMTracer* tracerOf(py::handle obj) {
    if (obj.is_none()) return nullptr;
    if (!py::isinstance<EVMTracer>(obj))
        throw py::type_error(std::string("tracer must be a Tracer or None, not ") + Py_TYPE(obj.ptr())->tp_name);
    return obj.cast<EVMTracer*>();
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
    Bytes calldata = naming("argument 'data' (bytes-like or None)", [&] { return bytesFromObject(data); });
    f.value = naming("argument 'value'", [&] { return u256FromObject(value); });  // all 256 bits
    f.recipient = naming("argument 'dst'", [&] { return addressFromObject(dst); });
    f.sender = naming("argument 'src'", [&] { return addressFromObject(src); });
    EthereumTransaction tx(f, calldata.data(), calldata.size());
    block_info_t b = block.is_none() ? defaultCallBlock() : block.cast<block_info_t>();
    return run(self, tx, b, trace, writeBack, EngineOptions());
}

enum class RunForm { Transaction, Builder, TransactionOrBuilder, Call };

// The docstring of one form of simulate or execute.
const char* runDoc(bool writeBack, RunForm form) {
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
    for (const char* name : {"simulate", "execute"}) {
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

// Bytes from bytes-like objects or 0x-hex text (JSON-RPC's form).
Bytes bytesOrHex(py::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        std::string text = v.cast<std::string>();
        if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
        if (text.size() % 2) throw py::value_error("hex data of odd length: " + v.cast<std::string>());
        std::vector<unsigned char> out(text.size() / 2);
        for (size_t i = 0; i < out.size(); ++i) {
            const int hi = qevm::hexNibble(text[2 * i]), lo = qevm::hexNibble(text[2 * i + 1]);
            if (hi < 0 || lo < 0) throw py::value_error("invalid hex data: " + v.cast<std::string>());
            out[i] = uint8_t(hi << 4 | lo);
        }
        return Bytes(out.data(), out.size());
    }
    return bytesFromObject(v);
}

// The whole state of a chain as Python values ({Address: {"nonce", "balance",
// "code", "storage"}}, non-zero slots only), read under the chain's lock.
py::dict dumpChain(MockChain& self) {
    struct Account {
        LongKey<160> address;
        EthereumAccountInfo info;
        Bytes code;
        std::vector<std::pair<LongKey<256>, Word>> slots;
    };
    const std::vector<Account> accounts = whileReading(self, [&] {
        std::vector<Account> out;
        for (const LongKey<160>& a : self.addresses()) {
            Account acc{a, self.getAccountInfo(a, 0), self.getContractCode(a), {}};
            if (const SlotMap* slots = self.storageOf(a))
                for (uint32_t i = 0; i < slots->capacity(); ++i)
                    if (slots->occupied(i) && !slots->valueAt(i).isZero())
                        acc.slots.emplace_back(slots->keyAt(i), slots->valueAt(i));
            out.push_back(std::move(acc));
        }
        return out;
    });
    py::dict out;
    for (const Account& acc : accounts) {
        py::dict storage;
        for (const auto& [slot, value] : acc.slots) storage[u256ToInt(Word(slot))] = u256ToInt(value);
        py::dict entry;
        entry["nonce"] = py::int_(acc.info.next_nonce);
        entry["balance"] = u256ToInt(acc.info.balance);
        entry["code"] = toPyBytes(acc.code);
        entry["storage"] = storage;
        out[py::cast(acc.address)] = entry;
    }
    return out;
}

// A new chain from the form dumpChain gives.
std::shared_ptr<MockChain> loadChain(py::dict dump) {
    auto chain = std::make_shared<MockChain>();
    for (auto item : dump) {
        const LongKey<160> address =
            naming("MockChain.load: an account's address", [&] { return addressFromObject(item.first); });
        const std::string where = "MockChain.load: account " + addressToHex(address);
        if (!py::isinstance<py::dict>(item.second))
            throw py::type_error("each account of a dump must be a dict, not " +
                                 std::string(Py_TYPE(item.second.ptr())->tp_name) + " (account " +
                                 addressToHex(address) + ")");
        py::dict account = py::reinterpret_borrow<py::dict>(item.second);
        for (auto field : account) {
            const std::string name = py::str(field.first);
            if (name != "nonce" && name != "balance" && name != "code" && name != "storage")
                throw py::value_error("unknown account field '" + name + "' for " + addressToHex(address));
        }
        auto field = [&](const char* name, auto&& convert) {
            return naming(where + ", field '" + name + "'", [&] { return convert(account[name]); });
        };
        EthereumAccountInfo info;
        info.address = address;
        info.populated = 1;
        if (account.contains("balance")) info.balance = field("balance", u256FromObject);
        if (account.contains("nonce")) {
            const Word nonce = field("nonce", u256FromObject);
            if (!nonce.fitsU64()) throw py::value_error("nonce of " + addressToHex(address) + " exceeds 64 bits");
            info.next_nonce = nonce.low64();
        }
        chain->updateAccount(address, info);
        // Code as bytes or as hex text, the form JSON dumps (geth's among them) carry.
        if (account.contains("code")) chain->setCode(address, field("code", bytesOrHex));
        if (account.contains("storage")) {
            py::object storage = account["storage"];
            if (!py::isinstance<py::dict>(storage))
                throw py::type_error("storage must be a dict of slot: value (account " + addressToHex(address) + ")");
            for (auto slot : py::reinterpret_borrow<py::dict>(storage)) {
                const std::string at = where + ", storage slot " + py::repr(slot.first).cast<std::string>();
                chain->setStorage(address, naming(at, [&] { return u256FromObject(slot.first); }),
                                  naming(at, [&] { return u256FromObject(slot.second); }));
            }
        }
    }
    return chain;
}

struct PyEVM {
    std::shared_ptr<StateProvider> chain;
    EngineOptions options;
};

// ---------------------------------------------------------------- bundles and estimates

// geth's state overrides of eth_call: {address: {balance, nonce, code, state, stateDiff}}.
void applyStateOverrides(OverlayState& state, py::handle overrides) {
    if (overrides.is_none()) return;
    if (!py::isinstance<py::dict>(overrides)) throw py::type_error("state_overrides must be a dict of address: override");
    for (auto item : py::reinterpret_borrow<py::dict>(overrides)) {
        const LongKey<160> a = addressFromObject(item.first);
        if (!py::isinstance<py::dict>(item.second))
            throw py::type_error("the override of " + addressToHex(a) + " must be a dict");
        const py::dict o = py::reinterpret_borrow<py::dict>(item.second);
        for (auto field : o) {
            const std::string name = py::str(field.first);
            if (name != "balance" && name != "nonce" && name != "code" && name != "state" && name != "stateDiff")
                throw py::value_error("unknown state override field '" + name + "' for " + addressToHex(a));
        }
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
            if (std::string(key) == "state") state.replaceStorage(a);
            py::handle slots = o[key];
            if (!py::isinstance<py::dict>(slots)) throw py::type_error(std::string(key) + " must be a dict of slot: value");
            SlotMap map(16);
            for (auto slot : py::reinterpret_borrow<py::dict>(slots))
                map.put(u256FromObject(slot.first), u256FromObject(slot.second));
            state.updateStorageSlots(a, map);
        }
    }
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

    SimulationResult runOne(const EthereumTransaction& tx, const block_info_t& block, bool validation) {
        EngineOptions o = options;
        o.validation = validation;
        auto mine = exclusive();
        std::optional<ChainLock::Reading> hold;
        readHold(*chain, hold);
        return run(*overlay, tx, block, nullptr, true, o);
    }
};

py::list simulateBundle(PyEVM& self, py::iterable transactions, const block_info_t& block, py::handle stateOverrides,
                        py::handle blockOverrides, bool validation) {
    std::vector<EthereumTransaction> txs;
    for (py::handle t : transactions) txs.push_back(transactionOf(t));
    const block_info_t b = overriddenBlock(block, blockOverrides, validation);
    EngineOptions options = self.options;
    options.validation = validation;
    std::optional<ChainLock::Reading> hold;
    readHold(*self.chain, hold);
    OverlayState overlay(self.chain.get());
    applyStateOverrides(overlay, stateOverrides);
    py::list results;
    for (const EthereumTransaction& tx : txs) results.append(run(overlay, tx, b, nullptr, true, options));
    return results;
}

// One probe of an estimate: the transaction with `gas` on a fresh overlay.
SimulationResult probe(PyEVM& self, const EthereumTransaction& tx, uint64_t gas, const block_info_t& b,
                       py::handle stateOverrides, const EngineOptions& options) {
    OverlayState overlay(self.chain.get());
    applyStateOverrides(overlay, stateOverrides);
    return run(overlay, withGasLimit(tx, gas), b, nullptr, false, options);
}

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

// The rule sets by name; None is the engine's own.
qevm::Rules rulesNamed(py::handle rules) {
    if (rules.is_none()) return qevm::Rules::Own;
    if (py::isinstance<py::str>(rules))
        if (const auto r = qevm::rulesNamed(rules.cast<std::string>())) return *r;
    throw py::value_error("unknown rules " + py::repr(rules).cast<std::string>() +
                          "; known: None (the engine's own rules), 'cancun', 'prague', 'osaka'");
}

}  // namespace

void registerEntryPoints(py::module_& m) {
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
                if (limit.thread) throw std::runtime_error("this RunLimit is entered already");
                limit.thread = PyThread_get_thread_ident();
                limit.saved = currentLimit;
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
                if (limit.thread != PyThread_get_thread_ident() || currentLimit != &limit)
                    throw std::runtime_error("a RunLimit is left on the thread that entered it, innermost first");
                currentLimit = limit.saved;
                limit.thread = 0;
                self.dec_ref();
                return false;
            })
        .def(
            "cancel", [](RunLimit& self) { self.cancelled.store(true); },
            "Stops the runs under this limit at their next checkpoint, and every later one; safe from any thread.")
        .def_property_readonly(
            "cancelled", [](const RunLimit& self) { return self.cancelled.load(); }, "Whether cancel() was called.")
        .def_property_readonly(
            "timeout", [](const RunLimit& self) -> py::object {
                return self.seconds > 0 ? py::object(py::float_(self.seconds)) : py::none();
            },
            "The time the block's runs have, in seconds, or None.");

    py::class_<StateProvider, PyStateProvider, py::smart_holder> provider(m, "StateProvider", "World state for the engine; subclass it to serve state from anywhere.");
    provider.def(py::init<>(), "A provider of world state; subclass it and define get_account_info, get_contract_code, get_storage_slots (and update_account, save_contract_code, update_storage_slots for execute). A subclass __init__ must call StateProvider.__init__(self).")
        .def(
            "get_account_info",
            [](StateProvider& self, const LongKey<160>& address, uint64_t block_number) {
                ChainAccess access(self, ChainAccess::Read);
                return self.getAccountInfo(address, block_number);
            },
            py::arg("address"), py::arg("block_number") = 0, "The account record of an address (AccountInfo).")
        .def(
            "get_contract_code",
            [](StateProvider& self, const LongKey<160>& address) {
                return toPyBytes(whileReading(self, [&] { return self.getContractCode(address); }));
            },
            py::arg("address"), "The code of an address (bytes, empty when none).")
        .def(
            "get_storage_slots",
            [](StateProvider& self, const LongKey<160>& address, py::list slot_keys, uint64_t block_number) {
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
                Bytes c = bytesFromObject(code);
                ChainAccess access(self, ChainAccess::Write);
                return self.saveContractCode(address, c);
            },
            py::arg("address"), py::arg("code"), "Stores code at an address; True when stored.")
        .def(
            "update_storage_slots",
            [](StateProvider& self, const LongKey<160>& address, py::dict entries) {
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
                const Word h = whileReading(self, [&] { return self.getBlockHash(number); });
                unsigned char be[32];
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
                if (dynamic_cast<PyStateProvider*>(&self))
                    self.StateProvider::deleteAccount(address);  // a subclass's super() call
                else
                    self.deleteAccount(address);
            },
            py::arg("address"),
            "Removes an account a run emptied or destroyed (Ethereum's rules: EIP-161, EIP-6780). A MockChain "
            "drops the account, its code and its storage; the default writes the account back empty with no code.");
    addRunMethods(provider);

    py::class_<MockChain, StateProvider, py::smart_holder>(m, "MockChain", "World state in memory, filled from Python.")
        .def(py::init<>(), "An empty in-memory chain. Runs on it from several threads are serializable; setters called while runs go on wait for them.")
        .def(
            "set_balance",
            [](MockChain& self, py::object address, py::object balance) {
                const Word b = naming("MockChain.set_balance: argument 'balance'", [&] { return u256FromObject(balance); });
                const LongKey<160> a =
                    naming("MockChain.set_balance: argument 'address'", [&] { return addressFromObject(address); });
                ChainAccess access(self, ChainAccess::Write);
                self.setBalance(a, b);
            },
            py::arg("address"), py::arg("balance"), "Sets an account's balance (and resets its nonce to 0).")
        .def(
            "set_code",
            [](MockChain& self, py::object address, py::object code) {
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
                const LongKey<256> s = u256FromObject(slot);
                const LongKey<160> a = addressFromObject(address);
                return u256ToInt(whileReading(self, [&] {
                    Word value;
                    self.getStorageSlot(a, s, value, 0);
                    return value;
                }));
            },
            py::arg("address"), py::arg("slot"), "The value of one storage slot (0 when never written).")
        .def(
            "deploy",
            [](MockChain& self, py::object src, py::object init_code, py::object value, py::object gas) {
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
            "state_root",
            [](MockChain& self) {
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
                if (PyLong_Check(hash.ptr())) {
                    h = u256FromObject(hash);
                } else {
                    const Bytes b = bytesFromObject(hash);
                    if (b.size() != 32) throw py::value_error("a block hash is 32 bytes, not " + std::to_string(b.size()));
                    for (int i = 0; i < 32; ++i) h.bytes()[i] = b.data()[31 - i];
                }
                ChainAccess access(self, ChainAccess::Write);
                self.setBlockHash(number, h);
            },
            py::arg("number"), py::arg("hash"),
            "Sets the hash of block `number` (32 bytes or an int) that BLOCKHASH reads under Ethereum's rules; "
            "any other number answers zero.")
        .def(
            "copy",
            [](MockChain& self) {
                return std::shared_ptr<MockChain>(whileReading(self, [&] { return self.copy(); }));
            },
            "An independent MockChain with the same state: change either and the other stays as it was.")
        // A chain travels as its state, in the form dump returns.
        .def(py::pickle([](MockChain& self) { return py::make_tuple(dumpChain(self)); },
                        [](const py::tuple& t) { return loadChain(t[0].cast<py::dict>()); }));

    py::class_<PyEVM, py::smart_holder> evm(m, "EVM", "An engine bound to one StateProvider.");
    evm.def(py::init([](std::shared_ptr<StateProvider> chain, py::object rules, bool contract_creation) {
                if (!chain) throw py::type_error("EVM needs a StateProvider");
                EngineOptions options;
                options.rules = rulesNamed(rules);
                // Ethereum's rules include contract creation.
                options.contractCreation = contract_creation || options.rules != qevm::Rules::Own;
                return PyEVM{std::move(chain), options};
            }),
            py::arg("chain"), py::kw_only(), py::arg("rules") = py::none(), py::arg("contract_creation") = false,
            "An engine bound to a StateProvider (a subclass instance or a MockChain), which it keeps alive. "
            "rules: the rule set, None for the engine's own, or Ethereum's as of a fork: 'cancun', 'prague' (EIP-7702 "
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
            if (const char* name = qevm::rulesName(self.options.rules)) return py::str(name);
            return py::none();
        },
        "The rule set's name: None for the engine's own rules, else the fork whose rules it follows "
        "('cancun', 'prague' or 'osaka').");
    evm.def_property_readonly(
        "max_transaction_gas",
        [](const PyEVM& self) -> py::object {
            const uint64_t cap = qevm::maxTransactionGas(self.options.rules);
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
                return shared(run(*self.chain, tx, block, tracerOf(tracer), writeBack, self.options));
            },
            py::arg("transaction"), py::arg("block"), py::arg("tracer") = py::none(), runDoc(writeBack, RunForm::Transaction));
        evm.def(
            name,
            [writeBack](PyEVM& self, const EthereumTransactionBuilder& builder, const block_info_t& block,
                        py::object tracer) {
                return shared(run(*self.chain, transactionFromBuilder(builder, LongKey<160>()), block,
                                  tracerOf(tracer), writeBack, self.options));
            },
            py::arg("builder"), py::arg("block"), py::arg("tracer") = py::none(), runDoc(writeBack, RunForm::Builder));
    }
    evm.def(
        "simulate_many",
        [](PyEVM& self, py::iterable transactions, const block_info_t& block, py::object threads) {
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
           py::object block_overrides, bool validation) {
            return simulateBundle(self, transactions, block, state_overrides, block_overrides, validation);
        },
        py::arg("transactions"), py::arg("block"), py::kw_only(), py::arg("state_overrides") = py::none(),
        py::arg("block_overrides") = py::none(), py::arg("validation") = false,
        "Runs the transactions one after another, each on the state the previous left, over the provider's "
        "state with state_overrides ({address: {'balance', 'nonce', 'code', 'state', 'stateDiff'}}, as geth's "
        "eth_call) and block_overrides ({'number', 'time', 'gasLimit', 'feeRecipient', 'prevRandao', "
        "'baseFeePerGas', 'blobBaseFee'}); writes nothing to the provider. validation=False behaves like "
        "eth_call under rules='cancun': no nonce or fee-cap checks, and a base fee of 0 unless overridden.");
    evm.def(
        "bundle",
        [](PyEVM& self, py::object state_overrides) {
            auto b = std::make_unique<PyBundle>();
            b->chain = self.chain;
            b->options = self.options;
            b->overlay = std::make_unique<OverlayState>(self.chain.get());
            std::optional<ChainLock::Reading> hold;
            readHold(*self.chain, hold);
            applyStateOverrides(*b->overlay, state_overrides);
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
               bool validation) {
                const block_info_t b = overriddenBlock(block, block_overrides, validation);
                return self.runOne(transactionOf(transaction), b, validation);
            },
            py::arg("transaction"), py::arg("block"), py::kw_only(), py::arg("block_overrides") = py::none(),
            py::arg("validation") = false, "Runs one transaction on the bundle's state and keeps its changes there.")
        .def(
            "override_state",
            [](PyBundle& self, py::object overrides) {
                auto mine = self.exclusive();
                std::optional<ChainLock::Reading> hold;
                readHold(*self.chain, hold);
                applyStateOverrides(*self.overlay, overrides);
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
                if (!PyLong_Check(gas_cap.ptr()) || PyBool_Check(gas_cap.ptr()))
                    throw py::type_error("gas_cap must be an int or None");
                const Word w = u256FromObject(gas_cap);  // refuses a negative one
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
