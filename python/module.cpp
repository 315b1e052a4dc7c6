// Module entry: attributes first, then the classes in registration order.
#include "crypto/keccak.h"
#include "evm/evm.h"
#include "python/bindings.h"
#include "python/caching_provider.h"

PYBIND11_MODULE(_quorvelevm, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quorvel EVM Python bindings";
    m.attr("__version__") = QEVM_VERSION;
    qevm::py_bind::registerValueTypes(m);
    qevm::py_bind::registerRecords(m);
    py::register_exception<qevm::InvalidTransaction>(m, "InvalidTransaction", PyExc_ValueError)
        .doc() = "A transaction that Ethereum's rules refuse before it runs (rules='cancun'): nonce, fees, balance, "
                 "intrinsic gas, gas limit, init code size or blob fields. Nothing is written and no result is "
                 "returned; the message is Ethereum's reason.";
    qevm::py_bind::registerEntryPoints(m);
    qevm::py_bind::registerCallFrame(m);
    qevm::py_bind::registerCachingStateProvider(m);
    m.def(
        "keccak256",
        [](py::buffer data) {
            const py::buffer_info info = data.request();
            if (info.ndim > 1 || (info.ndim == 1 && info.strides[0] != info.itemsize))
                throw py::type_error("keccak256 takes a contiguous bytes-like object");
            static const unsigned char kNothing = 0;
            unsigned char digest[32];
            const size_t n = size_t(info.size * info.itemsize);
            keccack_256(digest, 32, n ? static_cast<const unsigned char*>(info.ptr) : &kNothing, n);
            return py::bytes(reinterpret_cast<const char*>(digest), 32);
        },
        py::arg("data"), "The Keccak-256 digest (Ethereum's) of a bytes-like object, 32 bytes.");
}
