#pragma once
#include <string>
#include <string_view>
#include <vector>
// The Python-side records and the conversions the entry points share.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "evm/evm.h"
#include "python/conversions.h"

namespace qevm::py_bind {

// What a run hands back to Python is the engine's outcome as it is; its
// record (call tree, logs, state changes) becomes Python objects only when
// asked for.
using SimulationResult = RunOutcome;

// The decoded revert of a result (SimulationResult.revert_reason).
py::object revertReason(const SimulationResult& r);

// Registers SimulationResult (in the module's class order) and CallFrame.
void registerSimulationResult(py::module_& m);
void registerCallFrame(py::module_& m);

// Python None or any buffer, copied.
Bytes bytesFromObject(py::handle value);

// A log as plain Python values (source bytes, topic ints, data), and back.
py::tuple eventState(const event_trace_t& e);
event_trace_t eventFromState(const py::tuple& t);

// A transaction from a builder, with the given sender.
EthereumTransaction transactionFromBuilder(const EthereumTransactionBuilder& builder, const LongKey<160>& sender);

// The fee, access-list and blob fields Transaction.call and deploy take as
// keywords (null or None: not given).
struct TransactionOptions {
    py::handle gasPrice, maxFee, maxPriorityFee, maxFeePerBlobGas, accessList, blobHashes, authorizations;
};
void applyTransactionOptions(EthereumTransaction::Fields& f, const TransactionOptions& options);

// A deployment transaction (no recipient; the calldata is the init code),
// its arguments converted in the order options, init code, value, sender.
EthereumTransaction deploymentOf(py::handle sender, py::handle initCode, py::handle value, uint64_t gasLimit,
                                 uint64_t nonce = 0, const TransactionOptions& options = {});

// What Transaction._pack_many packs, read back without Python objects.
std::vector<EthereumTransaction> unpackTransactions(std::string_view packed);
// Results packed one by one as SimulationResult._pack_many packs them, so
// that each can be let go once written.
class ResultPacker {
public:
    explicit ResultPacker(size_t count);
    void add(const SimulationResult& result);
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Python bytes of an engine byte string.
inline py::bytes toPyBytes(const Bytes& b) {
    return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qevm::py_bind
