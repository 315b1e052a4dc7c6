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

// The chain as a JSON file ({"root", "accounts": {address: {"balance",
// "nonce", "code", "storage"}}}, numbers as 0x-hex), and a chain from such
// a file or from geth's state dump (balances in decimal), its root checked
// against the file's "root" when there is one.
void saveChain(MockChain& self, py::object path);
std::shared_ptr<MockChain> openChain(py::object path);

}  // namespace qevm::py_bind
