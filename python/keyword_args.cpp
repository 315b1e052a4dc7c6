/*
 * Binds a Python call's positional and keyword arguments to a fixed, ordered parameter list, and
 * converts integer arguments, raising TypeErrors worded the way Python words them. The constructor
 * interns each parameter name once. bindInto copies the positional arguments into the leading
 * slots, maps each keyword to its slot through indexOf, and then checks the required prefix.
 * bind<N> passes a value-initialised array, so slots that are never filled read as null.
 */
#include "python/keyword_args.h"

#include <stdexcept>

namespace qevm::py_bind {

KeywordSignature::KeywordSignature(const char* function, std::initializer_list<const char*> names, size_t required)
    : function_(function), required_(required) {
    // names_ and keys_ are appended together, so one index names the same parameter in both.
    for (const char* n : names) {
        names_.emplace_back(n);
        keys_.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(n)));
        // A null result means Python has set an error, and error_already_set carries that error
        // out.
        if (!keys_.back()) throw py::error_already_set();
    }
}

size_t KeywordSignature::indexOf(PyObject* key) const {
    // Call sites pass interned names: an identity test finds them.
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].ptr() == key) return i;
    // Fallback for keys that are equal but not the same object, such as a str built at run time;
    // an error from the comparison propagates.
    for (size_t i = 0; i < keys_.size(); ++i) {
        const int same = PyObject_RichCompareBool(key, keys_[i].ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return i;
    }
    return keys_.size();
}

void KeywordSignature::fail(const std::string& what) const { throw py::type_error(function_ + "() " + what); }

void KeywordSignature::bindInto(const py::args& args, const py::kwargs& kwargs, py::handle* out, size_t n) const {
    if (n != names_.size()) throw std::logic_error("KeywordSignature bound to the wrong number of parameters");
    const size_t given = size_t(PyTuple_GET_SIZE(args.ptr()));
    // Example: with n = 3 and four positionals, the message reads "takes at most 3 arguments (4
    // given)".
    if (given > n)
        fail("takes at most " + std::to_string(n) + " arguments (" + std::to_string(given) + " given)");
    for (size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args.ptr(), Py_ssize_t(i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            const size_t i = indexOf(key);
            if (i == names_.size())
                fail("got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
            // Slots below given were already filled from the positional tuple.
            if (i < given) fail("got multiple values for argument '" + names_[i] + "'");
            out[i] = value;
        }
    }
    // Only the first required_ slots are checked; later slots stay null when their argument is
    // absent.
    for (size_t i = 0; i < required_; ++i)
        if (!out[i]) fail("missing required argument '" + names_[i] + "'");
}

uint64_t KeywordSignature::toUint64(py::handle value, size_t index) const {
    py::detail::make_caster<uint64_t> caster;
    if (!caster.load(value, true)) fail("argument '" + names_[index] + "' must be an int in [0, 2**64)");
    return py::detail::cast_op<uint64_t>(caster);
}

uint32_t KeywordSignature::toUint32(py::handle value, size_t index) const {
    py::detail::make_caster<uint32_t> caster;
    if (!caster.load(value, true)) fail("argument '" + names_[index] + "' must be an int in [0, 2**32)");
    return py::detail::cast_op<uint32_t>(caster);
}

}  // namespace qevm::py_bind
