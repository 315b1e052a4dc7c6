#include "python/batches.h"

#include <stdexcept>

namespace qevm::py_bind {

// The Python exception type pybind11 gives a standard C++ exception.
PyObject* pythonTypeOf(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::length_error*>(&e) ||
        dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return PyExc_ValueError;
    return PyExc_RuntimeError;
}

// The threads argument of a batch: None (one per core) or an int >= 1, at
// most 256.
unsigned threadCount(py::handle threads) {
    unsigned count = std::thread::hardware_concurrency();
    if (!threads.is_none()) {
        if (!PyLong_Check(threads.ptr()))
            throw py::type_error(std::string("threads must be an int or None, not ") + Py_TYPE(threads.ptr())->tp_name);
        int overflow = 0;
        const long long asked = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
        if (overflow < 0 || (!overflow && asked < 1)) throw py::value_error("threads must be at least 1");
        count = overflow > 0 || asked > 256 ? 256 : unsigned(asked);
    }
    return count == 0 ? 1 : count;
}

}  // namespace qevm::py_bind
