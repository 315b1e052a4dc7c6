#pragma once
// The Python face of CachingStateProvider: a subclass answers each account,
// code and slot once through its get_* methods (with the interpreter lock);
// every later read is served natively. The subclass's update methods are
// never called.
#include <pybind11/pybind11.h>

#include "evm/caching_provider.h"

namespace py = pybind11;

namespace qevm::py_bind {

// Fetches through the Python methods of the subclass.
class PyCachingStateProvider : public CachingStateProvider, public py::trampoline_self_life_support {
public:
    Word getBlockHash(uint64_t number) override;

protected:
    EthereumAccountInfo fetchAccount(const LongKey<160>& address, unsigned long blockNumber) override;
    Bytes fetchCode(const LongKey<160>& address) override;
    ArrayList<Word> fetchSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                               unsigned long blockNumber) override;
};

void registerCachingStateProvider(py::module_& m);

}  // namespace qevm::py_bind
