#pragma once
// A MockChain's whole state as Python values, and back.
#include <pybind11/pybind11.h>

#include <memory>

#include "evm/mock_chain.h"
#include "python/bindings.h"

namespace qevm::py_bind {

// The whole state of a chain as Python values ({Address: {"nonce", "balance",
// "code", "storage"}}, non-zero slots only), read under the chain's lock.
py::dict dumpChain(MockChain& self);

// A new chain from the form dumpChain gives.
std::shared_ptr<MockChain> loadChain(py::dict dump);

}  // namespace qevm::py_bind
