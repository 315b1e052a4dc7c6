#pragma once
// Arguments of the constructors called once per simulation (BlockInfo,
// Transaction.call), matched here by interned name. pybind11 matches each
// declared keyword by building a str from its C name on every call, which
// cost about a microsecond per call as soon as one keyword was given.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;

namespace qevm::py_bind {

class KeywordSignature {
public:
    // `function` names the callable in messages; the first `required`
    // parameters have no default.
    KeywordSignature(const char* function, std::initializer_list<const char*> names, size_t required);

    // The arguments in declaration order (null where not given), with the
    // TypeErrors Python gives for a bad call.
    template <size_t N>
    std::array<py::handle, N> bind(const py::args& args, const py::kwargs& kwargs) const {
        std::array<py::handle, N> out{};
        bindInto(args, kwargs, out.data(), N);
        return out;
    }

    // An integer argument as pybind11 converts one (ints and objects with
    // __index__; no floats), with a TypeError naming the parameter.
    uint64_t toUint64(py::handle value, size_t index) const;
    uint32_t toUint32(py::handle value, size_t index) const;

private:
    void bindInto(const py::args& args, const py::kwargs& kwargs, py::handle* out, size_t n) const;
    size_t indexOf(PyObject* key) const;  // names_.size() when not a parameter
    [[noreturn]] void fail(const std::string& what) const;

    std::string function_;
    std::vector<std::string> names_;
    std::vector<py::object> keys_;  // interned strs
    size_t required_;
};

}  // namespace qevm::py_bind
