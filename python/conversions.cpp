/*
 * Converts between Python values and the engine's addresses, 256-bit words and hex text. The
 * readers accept several forms (None, Address objects, hex text or 20-byte buffers for addresses;
 * ints, floats or hex text for words) and raise ValueError or TypeError on malformed or
 * out-of-range input instead of producing a different value. Words and keys keep their bytes
 * little-endian, while Ethereum's hex text and bytes are big-endian, so each writer reverses the
 * byte order. BufferView holds an object's buffer for the length of a scope and releases it when
 * it goes out of scope.
 */
#include "python/conversions.h"

#include "crypto/keccak.h"

#include <cmath>

namespace qevm::py_conv {

const char hexDigits[17] = "0123456789AbCdeF";

namespace {

constexpr const char* kNotU256 = "expected int or hex string for uint256";
constexpr const char* kTooBig = "integer does not fit in uint256";

// hexNibble returns a negative number for any character that is not a hex digit.
bool isHexDigit(char c) { return qevm::hexNibble(c) >= 0; }

UnsignedFixedWidthBigInt<4> u256FromInt(py::handle value) {
    int overflow = 0;
    // Fast path: any value that fits in a long long is converted without going through Python's
    // bytes.
    long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is both a valid result and the error marker, so PyErr_Occurred tells the two apart.
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
        // A negative value that fits in a long long is refused with the same message as an
        // oversized one.
        if (small < 0) throw py::value_error(kTooBig);
        return UnsignedFixedWidthBigInt<4>(uint64_t(small));
    }
    // overflow < 0 means the value is below the long long range, so it is negative as well.
    if (overflow < 0) throw py::value_error(kTooBig);
    // Large positive value: at most 256 bits, written little-endian.
    size_t bits = py::reinterpret_borrow<py::int_>(value).attr("bit_length")().cast<size_t>();
    // bit_length enforces the width: 2**256 - 1 has 256 bits and is accepted, while 2**256 has 257
    // bits and is refused.
    if (bits > 256) throw py::value_error(kTooBig);
    // Little-endian order matches the word's byte layout, so the 32 bytes are copied in directly.
    py::bytes raw = py::reinterpret_borrow<py::object>(value).attr("to_bytes")(32, "little");
    UnsignedFixedWidthBigInt<4> w;
    std::memcpy(w.bytes(), PyBytes_AS_STRING(raw.ptr()), 32);
    return w;
}

}  // namespace

BufferView::BufferView(py::handle obj) {
    if (!PyObject_CheckBuffer(obj.ptr())) throwNotBuffer(obj);
    // PyBUF_SIMPLE asks for contiguous bytes. If the constructor throws, the destructor does not
    // run, so PyBuffer_Release only ever pairs with a successful PyObject_GetBuffer.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

BufferView::~BufferView() { PyBuffer_Release(&view_); }

void throwNotBuffer(py::handle obj) {
    throw py::type_error(std::string("Object of type '") + Py_TYPE(obj.ptr())->tp_name +
                         "' is not an instance of 'buffer'");
}

LongKey<160> addressFromObject(py::handle value) {
    // None becomes the default LongKey<160>.
    if (value.is_none()) return LongKey<160>();
    if (py::isinstance<LongKey<160>>(value)) return value.cast<LongKey<160>>();
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
        if (!text) throw py::error_already_set();
        constexpr const char* kNoPrefix = "Ethereum address hex string without prefix must be 40 characters long";
        // The n < 2 guard keeps the read of text[1] inside the string.
        if (n < 2) throw py::value_error(kNoPrefix);
        const char* digits = text;
        // Only a lower-case "0x" counts as a prefix; a 42-character "0X…" falls into the
        // unprefixed branch and fails its 40-character check.
        if (text[0] == '0' && text[1] == 'x') {
            if (n != 42)
                throw py::value_error("Ethereum address hex string with 0x prefix must be 42 characters long");
            digits += 2;
        } else if (n != 40) {
            throw py::value_error(kNoPrefix);
        }
        for (int i = 0; i < 40; ++i)
            if (!isHexDigit(digits[i])) throw py::value_error("Ethereum address contains invalid hex characters");
        return LongKey<160>(digits);
    }
    BufferView buf(value);
    if (buf.size() != 20) throw py::value_error("Address must be 20 bytes or a hex string");
    return LongKey<160>(buf.data(), true);
}

UnsignedFixedWidthBigInt<4> u256FromObject(py::handle value) {
    if (PyFloat_Check(value.ptr())) {
        double v = PyFloat_AsDouble(value.ptr());
        // !(v >= 0) is also true for NaN, so NaN is refused here along with negative values.
        if (!(v >= 0)) throw py::value_error("value must be a non-negative number");
        if (std::isinf(v)) throw py::type_error(kNotU256);
        // PyNumber_Long truncates toward zero, so 2.9 becomes 2.
        py::object asInt = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
        if (!asInt) throw py::error_already_set();
        return u256FromInt(asInt);
    }
    if (PyLong_Check(value.ptr())) return u256FromInt(value);
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
        if (!text) throw py::error_already_set();
        // Validated here: a malformed or oversized text is an error, never a
        // silently different number.
        Py_ssize_t i = (n >= 2 && text[0] == '0' && text[1] == 'x') ? 2 : 0;
        for (Py_ssize_t k = i; k < n; ++k)
            if (!isHexDigit(text[k])) throw py::value_error("invalid hex string for uint256");
        while (i < n && text[i] == '0') ++i;
        if (n - i > 64) throw py::value_error(kTooBig);
        return UnsignedFixedWidthBigInt<4>(LongKey<256>(text + i));
    }
    throw py::type_error(kNotU256);
}

std::string addressToHex(const LongKey<160>& key) {
    std::string s = "0x";
    s.reserve(42);
    const unsigned char* b = key.bytes();
    // Bytes are stored little-endian, so walking from byte 19 down to byte 0 writes the address
    // big-endian.
    for (int i = 19; i >= 0; --i) {
        s.push_back(hexDigits[b[i] >> 4]);
        s.push_back(hexDigits[b[i] & 15]);
    }
    return s;
}

std::string hex0x(const unsigned char* p, size_t n) {
    static const char* const lower = "0123456789abcdef";  // JSON-RPC's hex is lower case
    std::string s = "0x";
    s.reserve(2 + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(lower[p[i] >> 4]);
        s.push_back(lower[p[i] & 15]);
    }
    return s;
}

std::string wordHex(const Word& w) {
    unsigned char be[32];
    // Reversed into big-endian order, the order in which JSON-RPC writes a word.
    for (int i = 0; i < 32; ++i) be[i] = w.bytes()[31 - i];
    return hex0x(be, 32);
}

std::string quantityHex(const Word& w) {
    const std::string full = wordHex(w);
    // For example a word of 255 gives a full form ending in "ff"; the search starts after "0x",
    // finds the first 'f' and returns "0xff". A zero word has no non-'0' digit, so it gives "0x0".
    const size_t nz = full.find_first_not_of('0', 2);
    return nz == std::string::npos ? "0x0" : "0x" + full.substr(nz);
}

std::string addressToChecksumHex(const LongKey<160>& key) {
    static const char* const lower = "0123456789abcdef";
    char digits[40];
    for (int i = 0; i < 20; ++i) {
        const unsigned char b = key.bytes()[19 - i];
        digits[2 * i] = lower[b >> 4];
        digits[2 * i + 1] = lower[b & 15];
    }
    unsigned char hash[32];
    // The hash is taken over the 40 lower-case ASCII digits, without the "0x".
    keccack_256(hash, 32, reinterpret_cast<const unsigned char*>(digits), 40);
    // EIP-55: a letter is upper case where the hash's nibble at its place is 8 or more.
    std::string out = "0x";
    for (int i = 0; i < 40; ++i) {
        // Even positions take the high nibble of a hash byte and odd positions the low nibble:
        // position 0 uses hash[0] >> 4 and position 1 uses hash[0] & 15. Decimal digits are never
        // changed.
        const int nibble = (hash[i / 2] >> (i % 2 ? 0 : 4)) & 15;
        out.push_back(digits[i] >= 'a' && nibble >= 8 ? char(digits[i] - 'a' + 'A') : digits[i]);
    }
    return out;
}

py::bytes addressToBytes(const LongKey<160>& key) {
    char out[20];
    const unsigned char* b = key.bytes();
    // Reversed so that Python gets the 20 bytes big-endian.
    for (int i = 0; i < 20; ++i) out[i] = char(b[19 - i]);
    return py::bytes(out, 20);
}

py::int_ u256ToInt(const UnsignedFixedWidthBigInt<4>& word) {
    // Words that fit in 64 bits skip the byte-array conversion; larger ones are read as 32
    // unsigned little-endian bytes.
    if (word.fitsU64()) return py::int_(word.w[0]);
    PyObject* r = _PyLong_FromByteArray(word.bytes(), 32, /*little_endian=*/1, /*is_signed=*/0);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

}  // namespace qevm::py_conv
