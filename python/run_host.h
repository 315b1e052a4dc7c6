#pragma once
// Runs started from Python: the host that lets the interpreter lock go while
// a run goes on and looks for Ctrl-C and the RunLimit, the options of an EVM
// object, and one run over a provider.
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "evm/evm.h"
#include "evm/run_host.h"
#include "python/bindings.h"
#include "python/records.h"

namespace qevm::py_bind {

extern unsigned long mainThreadId;  // set at registration, from threading.main_thread()

// The coarse clock: a fraction of the precise one's cost, and fine enough
// for the pace at which runs look for signals.
int64_t coarseNanos();
constexpr int64_t kSignalEveryNs = 50'000'000;
// Raises the exception of a pending signal (Ctrl-C), looking at most every
// 50 ms; `next` is the caller's clock of the next look.
void checkSignalsEvery50ms(int64_t& next);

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
// The limit entered on this thread, if any.
extern thread_local RunLimit* currentLimit;

// The host of a run started from Python. A run starts holding the
// interpreter lock: most runs take microseconds, and handing the lock to
// another thread and getting it back costs more than that. Once the run has
// gone on for a while, or is about to wait for a chain's lock, it lets the
// interpreter lock go so that other threads proceed. A run on Python's main
// thread also handles pending signals (Ctrl-C) every 50 ms; their exception
// stops the run.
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

// How an EVM object runs: its rules and whether contract creation is on.
struct EngineOptions {
    bool contractCreation = false;
    qevm::Rules rules = qevm::Rules::Own;
    bool validation = true;
    bool recordAccess = false;  // what the runs look at, for prestate traces and access lists
    void applyTo(EVM& evm) const {
        evm.recordAccess = recordAccess;
        evm.contractCreation = contractCreation;
        evm.rules = rules;
        evm.validateTransactions = validation;
    }
};

// An EVM object: its provider and how it runs.
struct PyEVM {
    std::shared_ptr<StateProvider> chain;
    EngineOptions options;
};

// One run over a provider; the engine takes a MockChain's lock itself.
SimulationResult run(StateProvider& provider, const EthereumTransaction& tx, const block_info_t& block,
                     EVMTracer* tracer, bool writeBack, EngineOptions options);

// The tracer argument of a run: a Tracer or None. Taken as a plain object:
// pybind11 turns None into a null pointer only after a failed first pass
// over every argument, which costs more than a short run.
EVMTracer* tracerOf(py::handle obj);
// A Transaction, or a TransactionBuilder made one (sender: the zero address).
EthereumTransaction transactionOf(py::handle obj);
// Bytes from bytes-like objects or 0x-hex text (JSON-RPC's form).
Bytes bytesOrHex(py::handle v);

}  // namespace qevm::py_bind
