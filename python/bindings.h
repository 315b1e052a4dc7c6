#pragma once
// Registration of the module's classes, one function per group, called in
// the module's registration order.
#include <pybind11/pybind11.h>

#include <stdexcept>

namespace py = pybind11;

namespace qevm::py_bind {
// The root of the package's exceptions (made in Python, never thrown as such).
struct QuorvelevmError {};
// The C++ side of the module's ExecutionReverted exception (raised from
// Python objects with their data attribute set; never thrown as such).
struct ExecutionRevertedTag {
    const char* what() const noexcept { return "execution reverted"; }
};
// A run stopped by a RunLimit: its time ran out (RunTimedOut, a TimeoutError
// in Python), or another thread cancelled it (RunCancelled).
struct RunTimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct RunCancelled : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void registerValueTypes(py::module_& m);
void registerRecords(py::module_& m);
void registerWireForms(py::module_& m);
void registerBlocks(py::module_& m);
void registerEntryPoints(py::module_& m);
void registerCallFrame(py::module_& m);
}  // namespace qevm::py_bind
