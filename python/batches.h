#pragma once
// simulate_many's scheduler: the transactions in chunks, claimed in order by
// native threads (the calling one among them) that run them without the
// interpreter lock, and their outcomes handed back in list order.
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "evm/mock_chain.h"
#include "foundation/thread_pool.h"
#include "python/run_host.h"

namespace qevm::py_bind {

// The Python exception type pybind11 gives a standard C++ exception.
PyObject* pythonTypeOf(const std::exception& e);

// The threads argument of a batch: None (one per core) or an int >= 1, at
// most 256.
unsigned threadCount(py::handle threads);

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

}  // namespace qevm::py_bind
