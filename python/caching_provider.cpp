/*
 * Binds CachingStateProvider to Python. PyCachingStateProvider's fetch methods pass each account,
 * code or slot request to the Python subclass through the python* helpers, while block hashes go
 * to the subclass on every call. The registered class adds cache_counts and clear_cache, which do
 * their cache work with the interpreter lock released.
 */
#include "python/caching_provider.h"

#include <mutex>

#include "python/conversions.h"
#include "python/providers.h"
#include "python/records.h"

namespace qevm::py_bind {

// Block hashes come from the subclass each time (RpcStateProvider keeps its own cache).
Word PyCachingStateProvider::getBlockHash(uint64_t number) { return pythonBlockHash(this, number); }

EthereumAccountInfo PyCachingStateProvider::fetchAccount(const LongKey<160>& address, unsigned long blockNumber) {
    return pythonAccountInfo(this, address, blockNumber);
}

Bytes PyCachingStateProvider::fetchCode(const LongKey<160>& address) { return pythonContractCode(this, address); }

// Passes the whole key list and block number to the subclass in one call to pythonStorageSlots.
ArrayList<Word> PyCachingStateProvider::fetchSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                                   unsigned long blockNumber) {
    return pythonStorageSlots(this, address, keys, blockNumber);
}

void registerCachingStateProvider(py::module_& m) {
    py::class_<CachingStateProvider, StateProvider, PyCachingStateProvider, py::smart_holder>(
        m, "CachingStateProvider",
        "A StateProvider whose subclass answers each account, code and slot once: the first read calls the "
        "subclass's get_account_info, get_contract_code or get_storage_slots, later reads are served from a "
        "native cache (no Python, no interpreter lock). execute writes into the cache, which later runs see; "
        "the subclass's update methods are not called. Safe to share between threads.")
        .def(py::init<>(), "A subclass __init__ must call CachingStateProvider.__init__(self).")
        .def(
            "cache_counts",
            [](CachingStateProvider& self) {
                CachingStateProvider::Counts c;
                {
                    // The counts are read without the interpreter lock. The scope closes before
                    // make_tuple because building Python objects needs the lock held again.
                    py::gil_scoped_release release;
                    c = self.counts();
                }
                return py::make_tuple(c.accounts, c.codes, c.slots);
            },
            "(accounts, codes, slots) held in the cache.")
        .def(
            "clear_cache",
            [](CachingStateProvider& self) {
                // The lock is released for the whole clear and taken back when the lambda returns.
                py::gil_scoped_release release;
                self.clear();
            },
            "Forgets every cached answer and every write kept in the cache.");
}

}  // namespace qevm::py_bind
