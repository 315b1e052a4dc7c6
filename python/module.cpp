// Module entry: attributes first, then the classes in registration order.
#include "python/bindings.h"
#include "python/caching_provider.h"

PYBIND11_MODULE(_quorvelevm, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quorvel EVM Python bindings";
    m.attr("__version__") = QEVM_VERSION;
    qevm::py_bind::registerValueTypes(m);
    qevm::py_bind::registerRecords(m);
    qevm::py_bind::registerEntryPoints(m);
    qevm::py_bind::registerCallFrame(m);
    qevm::py_bind::registerCachingStateProvider(m);
}
