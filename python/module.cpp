// Module entry: attributes first, then the classes in registration order.
#include <string>

#include "crypto/keccak.h"
#include "evm/precompiles.h"
#include "evm/block.h"
#include "evm/evm.h"
#include "python/bindings.h"
#include "python/caching_provider.h"

namespace {

// The point evaluation precompile's check, by quorvelevm._kzg (ckzg). Reasons
// are interned: results hold them by pointer.
const char* pythonPointEvaluation(const unsigned char* in) {
    // Declared outside the GIL scope so that the reason outlives it and internText runs after the
    // GIL has been released.
    std::string reason;
    {
        py::gil_scoped_acquire gil;
        try {
            // Each slice copies n bytes starting at offset at. The slices used reach byte 192 (144
            // + 48), and the first 32 bytes are never passed.
            auto bytes = [in](size_t at, size_t n) { return py::bytes(reinterpret_cast<const char*>(in + at), n); };
            py::object r = py::module_::import("quorvelevm._kzg")
                               .attr("verify")(bytes(96, 48), bytes(32, 32), bytes(64, 32), bytes(144, 48));
            // A None result means the check passed, and a null reason reports success to the
            // caller.
            if (r.is_none()) return nullptr;
            reason = py::str(r).cast<std::string>();
        } catch (py::error_already_set& e) {
            // Python errors from the import or from verify become a reason string instead of
            // escaping into the C++ caller.
            reason = std::string("KZG point evaluation failed: ") + e.what();
        }
    }
    return qevm::internText(reason);
}

}  // namespace

PYBIND11_MODULE(_quorvelevm, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quorvel EVM Python bindings";
    m.attr("__version__") = QEVM_VERSION;
    qevm::py_bind::registerValueTypes(m);
    qevm::py_bind::registerRecords(m);
    qevm::py_bind::registerWireForms(m);
    // Every exception of the package derives from one root, beside the
    // built-in class it has always had (a handler of either catches it).
    const py::object root = py::exception<qevm::py_bind::QuorvelevmError>(m, "QuorvelevmError");
    root.attr("__doc__") = "The root of every exception the package raises itself.";
    // Builds the bases tuple (builtin, root), so an except clause for either class catches the
    // derived exception.
    auto under = [&root](PyObject* builtin) { return py::make_tuple(py::handle(builtin), root); };
    py::register_exception<qevm::InvalidTransaction>(m, "InvalidTransaction", under(PyExc_ValueError))
        .doc() = "A transaction that Ethereum's rules refuse before it runs (rules='cancun'): nonce, fees, balance, "
                 "intrinsic gas, gas limit, init code size or blob fields. Nothing is written and no result is "
                 "returned; the message is Ethereum's reason.";
    py::register_exception<qevm::InvalidBlock>(m, "InvalidBlock", under(PyExc_ValueError)).doc() =
        "A block that its parent, its header or its transactions forbid (EVM.apply_block); nothing was written. "
        "The message names the reason.";
    py::register_exception<qevm::py_bind::ExecutionRevertedTag>(m, "ExecutionReverted", under(PyExc_RuntimeError))
        .doc() = "A transaction whose estimate cannot be made: it fails even with all the block's gas. "
                 "data holds the revert data.";
    py::register_exception<qevm::py_bind::RunCancelled>(m, "RunCancelled", under(PyExc_RuntimeError)).doc() =
        "A run stopped because its RunLimit was cancelled from another thread; nothing was written.";
    py::register_exception<qevm::py_bind::RunTimedOut>(m, "RunTimedOut", under(PyExc_TimeoutError)).doc() =
        "A run stopped because its RunLimit's time ran out; nothing was written.";
    qevm::py_bind::registerEntryPoints(m);
    qevm::py_bind::registerBlocks(m);
    qevm::py_bind::registerCallFrame(m);
    qevm::py_bind::registerCachingStateProvider(m);
    // The hook is stored after every class is registered, so point evaluation can only reach
    // Python once the module is fully built.
    qevm::pointEvaluationHook.store(&pythonPointEvaluation);
    m.def(
        "fork_at",
        [](uint64_t chainId, uint64_t number, uint64_t timestamp) {
            // Example: fork_at(5, ...) raises ValueError, while chain id 1 picks rules from
            // mainnet's schedule for that number and timestamp.
            if (chainId != 1)
                throw py::value_error("no fork schedule for chain id " + std::to_string(chainId) +
                                      ": only mainnet's (chain id 1) is known; name the rules instead");
            return std::string(qevm::rulesName(qevm::mainnetRulesAt(number, timestamp)));
        },
        py::arg("chain_id"), py::arg("number"), py::arg("timestamp"),
        "The rule set (its name, as EVM's rules= takes it) that mainnet ran at the block with this number and "
        "timestamp, from the published activation blocks and times; ValueError for another chain.");
    m.def(
        "keccak256",
        [](py::buffer data) {
            const py::buffer_info info = data.request();
            // Only zero- or one-dimensional buffers with packed items are accepted; a memoryview
            // slice taken with step 2 has a stride of twice its itemsize and is refused.
            if (info.ndim > 1 || (info.ndim == 1 && info.strides[0] != info.itemsize))
                throw py::type_error("keccak256 takes a contiguous bytes-like object");
            static const unsigned char kNothing = 0;
            unsigned char digest[32];
            // The byte count is the item count times the item size; for example, an array of two
            // 4-byte items hashes 8 bytes.
            const size_t n = size_t(info.size * info.itemsize);
            // For an empty input, the address of kNothing replaces info.ptr, so the hash function
            // receives a non-null pointer together with a length of 0.
            keccack_256(digest, 32, n ? static_cast<const unsigned char*>(info.ptr) : &kNothing, n);
            return py::bytes(reinterpret_cast<const char*>(digest), 32);
        },
        py::arg("data"), "The Keccak-256 digest (Ethereum's) of a bytes-like object, 32 bytes.");
}
