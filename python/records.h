#pragma once
// The Python-side records and the conversions the entry points share.
#include <pybind11/pybind11.h>

#include <string>

#include "evm/evm.h"
#include "python/conversions.h"

namespace qevm::py_bind {

// What a run hands back to Python.
struct SimulationResult {
    bool success = false;
    py::bytes return_data;
    std::string reason;
    uint64_t gas_used = 0;
};

// Python None or any buffer, copied.
Bytes bytesFromObject(py::handle value);

// A transaction from a builder, with the given sender.
EthereumTransaction transactionFromBuilder(const EthereumTransactionBuilder& builder, const LongKey<160>& sender);

// Python bytes of an engine byte string.
inline py::bytes toPyBytes(const Bytes& b) {
    return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qevm::py_bind
