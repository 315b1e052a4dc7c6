#pragma once
// Conversions between Python values and the engine's keys, words and bytes.
#include <pybind11/pybind11.h>

#include <string>

#include "foundation/bytes.h"
#include "foundation/long_key.h"

namespace py = pybind11;

namespace qevm::py_conv {

// Digits of every hexadecimal text the module prints.
extern const char hexDigits[17];

// Read-only, contiguous view of an object's buffer; raises the module's
// TypeError for objects without the buffer protocol.
class BufferView {
public:
    explicit BufferView(py::handle obj);
    ~BufferView();
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    size_t size() const { return size_t(view_.len); }

private:
    Py_buffer view_{};
};

[[noreturn]] void throwNotBuffer(py::handle obj);

LongKey<160> addressFromObject(py::handle value);
UnsignedFixedWidthBigInt<4> u256FromObject(py::handle value);
std::string addressToHex(const LongKey<160>& key);
// JSON-RPC's hex forms: data as 0x and its bytes, a 32-byte word in full,
// a quantity without leading zeros.
std::string hex0x(const unsigned char* p, size_t n);
inline std::string hex0x(const Bytes& b) { return hex0x(b.data(), b.size()); }
std::string wordHex(const Word& w);
std::string quantityHex(const Word& w);
// "0x" and the 40 digits with EIP-55's checksum capitals.
std::string addressToChecksumHex(const LongKey<160>& key);
py::bytes addressToBytes(const LongKey<160>& key);
py::int_ u256ToInt(const UnsignedFixedWidthBigInt<4>& word);

// Runs a conversion of one argument; an exception it raises gets a note
// naming the argument (its message stays as the conversion wrote it).
template <class F>
auto naming(const std::string& what, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    }
    py::error_already_set error;
    error.value().attr("add_note")(what);
    throw error;
}

}  // namespace qevm::py_conv
