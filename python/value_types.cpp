// Address and U256: the module's value classes.
#include "python/bindings.h"
#include "python/conversions.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

void registerValueTypes(py::module_& m) {
    // Every accepted input goes through addressFromObject. Pickling stores the 20 bytes and
    // rebuilds through that same function, so an unpickled address compares equal to the original.
    // __hash__ and __eq__ both depend only on the 20 bytes, so equal addresses hash alike as dict
    // keys.
    py::class_<LongKey<160>, py::smart_holder>(m, "Address", "A 160-bit account address.")
        .def(py::init([](py::object value) { return addressFromObject(value); }), py::arg("value"), "An account address (160 bits) from an Address, None (the zero address), 20 bytes (any buffer) or hex text of exactly 40 digits, with or without a 0x prefix. Raises ValueError for text or bytes of another length or non-hex digits, TypeError for other types.")
        .def("to_bytes", &addressToBytes, "The 20 address bytes, most significant first.")
        .def("__bytes__", &addressToBytes, "The 20 address bytes, most significant first.")
        .def("to_hex", &addressToHex, "The address as 0x and 40 hex digits.")
        .def("to_checksum_hex", &addressToChecksumHex, "The address as 0x and 40 hex digits with EIP-55's checksum capitals, as wallets and explorers print it.")
        .def("__str__", &addressToHex, "The address as 0x and 40 hex digits.")
        .def("__repr__", [](const LongKey<160>& a) { return "Address('" + addressToHex(a) + "')"; }, "Address('0x...').")
        // Ordinary methods, not declinable operators: a value that is not an
        // address (nor convertible to one) raises TypeError.
        .def("__eq__", [](const LongKey<160>& a, const LongKey<160>& b) { return a == b; }, py::arg("other"), "Whether both hold the same 20 bytes.")
        .def("__ne__", [](const LongKey<160>& a, const LongKey<160>& b) { return a != b; }, py::arg("other"), "Whether the two differ.")
        .def("__hash__", [](const LongKey<160>& a) { return py::int_(qevm::keyHash(a)); }, "A hash of the 20 bytes, so addresses can be dict keys.")
        .def(py::pickle([](const LongKey<160>& a) { return py::make_tuple(addressToBytes(a)); },
                        [](const py::tuple& state) { return addressFromObject(state[0]); }));
    // These let any bound function that takes an Address accept str or bytes directly. The
    // conversion calls the constructor above, so the same ValueError and TypeError rules apply.
    // This is also why `==` against a hex string compares rather than failing.
    py::implicitly_convertible<py::str, LongKey<160>>();
    py::implicitly_convertible<py::bytes, LongKey<160>>();

    py::class_<UnsignedFixedWidthBigInt<4>, py::smart_holder>(m, "U256", "A 256-bit unsigned word.")
        .def(py::init([](py::object value) { return u256FromObject(value); }), py::arg("value") = 0, "A 256-bit unsigned word from an int (a float is truncated) or hex text (text is always hex, 0x optional: '1000' is 4096; digits past the 64th are ignored). Raises ValueError for a negative or too large value, TypeError for other types (bytes and U256 included).")
        .def("to_int", &u256ToInt, "The word as a Python int.")
        .def("__int__", &u256ToInt, "The word as a Python int.")
        .def("__repr__", [](const UnsignedFixedWidthBigInt<4>& w) {
            // The word is printed through a Python int, so values wider than 64 bits still show
            // their full decimal form.
            return "U256(" + py::str(u256ToInt(w)).cast<std::string>() + ")";
        }, "U256(decimal value).")
        .def(py::pickle([](const UnsignedFixedWidthBigInt<4>& w) { return py::make_tuple(u256ToInt(w)); },
                        [](const py::tuple& state) { return u256FromObject(state[0]); }));
    // Only int converts implicitly, so hex text for a U256 argument has to be wrapped in
    // U256(...). Pickling stores the word as a Python int and rebuilds it through u256FromObject.
    py::implicitly_convertible<py::int_, UnsignedFixedWidthBigInt<4>>();
}

}  // namespace qevm::py_bind
