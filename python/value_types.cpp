// Address and U256: the module's value classes.
#include "python/bindings.h"
#include "python/conversions.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

void registerValueTypes(py::module_& m) {
    py::class_<LongKey<160>, py::smart_holder>(m, "Address")
        .def(py::init([](py::object value) { return addressFromObject(value); }), py::arg("value"))
        .def("to_bytes", &addressToBytes)
        .def("__bytes__", &addressToBytes)
        .def("to_hex", &addressToHex)
        .def("__str__", &addressToHex)
        .def("__repr__", [](const LongKey<160>& a) { return "Address('" + addressToHex(a) + "')"; })
        // Ordinary methods, not declinable operators: a value that is not an
        // address (nor convertible to one) raises TypeError.
        .def("__eq__", [](const LongKey<160>& a, const LongKey<160>& b) { return a == b; })
        .def("__ne__", [](const LongKey<160>& a, const LongKey<160>& b) { return a != b; })
        .def("__hash__", [](const LongKey<160>& a) { return py::int_(qevm::keyHash(a)); });
    py::implicitly_convertible<py::str, LongKey<160>>();
    py::implicitly_convertible<py::bytes, LongKey<160>>();

    py::class_<UnsignedFixedWidthBigInt<4>, py::smart_holder>(m, "U256")
        .def(py::init([](py::object value) { return u256FromObject(value); }), py::arg("value") = 0)
        .def("to_int", &u256ToInt)
        .def("__int__", &u256ToInt)
        .def("__repr__", [](const UnsignedFixedWidthBigInt<4>& w) {
            return "U256(" + py::str(u256ToInt(w)).cast<std::string>() + ")";
        });
    py::implicitly_convertible<py::int_, UnsignedFixedWidthBigInt<4>>();
}

}  // namespace qevm::py_bind
