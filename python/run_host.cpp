/*
 * Connects Python calls to one EVM run. `run` builds an EVM over the given provider and applies
 * the object's options. When the provider is an overlay with precompile overrides, it points the
 * EVM at them. It then keeps a PyRunHost installed for the length of the run, and that host lets
 * the interpreter lock go and watches signals and the thread's RunLimit. The remaining functions
 * turn Python arguments into engine values: a tracer or None, a transaction or builder, and bytes
 * or hex text.
 */
#include "python/run_host.h"

#include <ctime>

#include "evm/overlay_state.h"
#include "python/conversions.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

unsigned long mainThreadId = 0;
thread_local RunLimit* currentLimit = nullptr;

// Reads a monotonic clock, so the value never goes backwards when the wall clock is set, and
// returns whole nanoseconds from an unspecified start.
int64_t coarseNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void checkSignalsEvery50ms(int64_t& next) {
    const int64_t now = coarseNanos();
    if (now < next) return;
    // The next look is scheduled from now, not from the old `next`, so a long pause between calls
    // gives one look rather than a burst of catch-up looks.
    next = now + kSignalEveryNs;
    // PyErr_CheckSignals needs the interpreter lock, which the host may have let go. The lock is
    // taken here only after the time test and is released again when the scope ends.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

SimulationResult run(StateProvider& provider, const EthereumTransaction& tx, const block_info_t& blockIn,
                     EVMTracer* tracer, bool writeBack, EngineOptions options) {
    const block_info_t block = blockIn;  // the run may let the interpreter lock go
    EVM evm(&provider);
    options.applyTo(evm);
    // Precompiles state overrides moved, on the overlay they were written to.
    if (auto* overlay = dynamic_cast<OverlayState*>(&provider); overlay && !overlay->precompiles.at.empty())
        evm.precompiles = &overlay->precompiles;
    // The host is destroyed when the function returns or throws. Its destructor takes back the
    // interpreter lock and restores the previous runHost, so the result or exception reaches
    // Python with the lock held.
    PyRunHost host;
    if (writeBack) return evm.execute(tx, block, tracer);
    return evm.simulate(tx, block, tracer);
}

EVMTracer* tracerOf(py::handle obj) {
    if (obj.is_none()) return nullptr;
    // For example, passing a dict raises "tracer must be a Tracer or None, not dict".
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

// Bytes from bytes-like objects or 0x-hex text (JSON-RPC's form).
Bytes bytesOrHex(py::handle v) {
    // Example: "0x0102" gives two bytes, 01 and 02. "0x" gives empty Bytes. "0xabc" leaves three
    // digits and raises ValueError. Non-text objects go to bytesFromObject.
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

}  // namespace qevm::py_bind
