// Transactions as they come from elsewhere: the signed bytes a wallet
// sends (Transaction.from_raw) and a node's JSON (Transaction.from_rpc).
#include <cctype>
#include <cstring>
#include <string>

#include "python/bindings.h"
#include "python/conversions.h"
#include "tx/raw_transaction.h"

namespace qevm::py_bind {
namespace {
using namespace qevm::py_conv;

// Every from_rpc refusal has the form "from_rpc: field: reason", for example "from_rpc: nonce:
// missing".
[[noreturn]] void refuse(const std::string& field, const std::string& what) {
    throw py::value_error("from_rpc: " + field + ": " + what);
}

// A JSON-RPC field: a hex string, as nodes write them.
std::string hexField(const py::dict& obj, const char* field) {
    if (!obj.contains(field)) refuse(field, "missing");
    const py::handle v = obj[field];
    if (!py::isinstance<py::str>(v)) refuse(field, "expected a hex string");
    std::string s = v.cast<std::string>();
    // The prefix may be 0x or 0X. The digits that follow may be empty: "0x" passes this check and
    // returns an empty string.
    if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) refuse(field, "expected a hex string with 0x");
    for (size_t i = 2; i < s.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) refuse(field, "not hexadecimal");
    return s.substr(2);
}

// This relies on hexField having already checked isxdigit. OR-ing with 0x20 lowercases letters, so
// 'B' becomes 'b' and gives 11.
int digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A quantity: at least one digit, no leading zero (but "0x0"), up to 256 bits.
Word quantity(const py::dict& obj, const char* field, unsigned bits = 256) {
    const std::string h = hexField(obj, field);
    // Quantities reject "0x" and allow "0x0". Leading zeros are refused, so "0x01" fails.
    if (h.empty()) refuse(field, "a quantity needs a digit");
    if (h.size() > 1 && h[0] == '0') refuse(field, "a quantity with a leading zero");
    // The limit is counted in digits, bits/4 of them. For type (8 bits), "0xff" passes and "0x100"
    // fails. For nonce (64 bits) the limit is 16 digits.
    if (h.size() > bits / 4) refuse(field, "more than " + std::to_string(bits) + " bits");
    Word w;
    // Four bits are shifted in per digit, most significant first: "0x1f" goes 1, then 0x1f = 31.
    for (char c : h) w = (w << 4) | Word(uint64_t(digit(c)));
    return w;
}

Bytes data(const py::dict& obj, const char* field) {
    const std::string h = hexField(obj, field);
    // Unlike quantities, data may be empty: "0x" gives zero bytes.
    if (h.size() % 2) refuse(field, "an odd number of hex digits");
    std::string out(h.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(digit(h[2 * i]) << 4 | digit(h[2 * i + 1]));
    return Bytes(reinterpret_cast<const unsigned char*>(out.data()), out.size());
}

template <int Bits>
LongKey<Bits> fixed(const py::dict& obj, const char* field) {
    const Bytes b = data(obj, field);
    if (b.size() != Bits / 8) refuse(field, "expected " + std::to_string(Bits / 8) + " bytes");
    LongKey<Bits> k;
    // JSON lists the bytes most significant first, and the key stores them reversed. So the last
    // byte in the JSON, such as 0xab in an address ending "ab", lands at bytes()[0].
    for (int i = 0; i < Bits / 8; ++i) k.bytes()[i] = b.data()[Bits / 8 - 1 - i];
    return k;
}

py::dict entryAt(py::handle list, size_t i, const std::string& field) {
    const py::handle e = list.cast<py::list>()[i];
    // The message names the index, for example "accessList[2]: expected an object".
    if (!py::isinstance<py::dict>(e)) refuse(field + "[" + std::to_string(i) + "]", "expected an object");
    return e.cast<py::dict>();
}

py::list listField(const py::dict& obj, const char* field) {
    if (!obj.contains(field)) refuse(field, "missing");
    if (!py::isinstance<py::list>(obj[field])) refuse(field, "expected a list");
    return obj[field].cast<py::list>();
}

EthereumTransaction fromRpc(const py::dict& obj) {
    // A missing type means legacy (0). The 8-bit bound refuses anything longer than two digits
    // before the range test.
    const uint64_t type = obj.contains("type") ? quantity(obj, "type", 8).low64() : 0;
    if (type > 4) refuse("type", "unknown transaction type " + std::to_string(type));
    EthereumTransaction::Fields f;
    f.sender = fixed<160>(obj, "from");
    f.hash = fixed<256>(obj, "hash");
    f.nonce = quantity(obj, "nonce", 64).low64();
    f.gas_limit = quantity(obj, "gas", 64).low64();
    f.value = quantity(obj, "value");
    // Types 0 and 1 read gasPrice and set has_gas_price. Types 2 to 4 read the two fee caps
    // instead.
    if (type <= 1) {
        f.gas_price = quantity(obj, "gasPrice");
        f.has_gas_price = true;
    } else {
        f.max_fee_per_gas = quantity(obj, "maxFeePerGas");
        f.max_priority_fee_per_gas = quantity(obj, "maxPriorityFeePerGas");
    }
    // A missing or null "to" marks a creation, which types 3 and 4 refuse.
    if (!obj.contains("to") || obj["to"].is_none()) {
        if (type >= 3) refuse("to", "a blob or set-code transaction needs a recipient");
        f.creation = true;
    } else {
        f.recipient = fixed<160>(obj, "to");
    }
    // Input is required for every type, because hexField refuses a missing field.
    const Bytes calldata = data(obj, "input");
    if (type >= 1) {
        const py::list entries = listField(obj, "accessList");
        for (size_t i = 0; i < entries.size(); ++i) {
            const py::dict e = entryAt(entries, i, "accessList");
            AccessListItem item;
            item.address = fixed<160>(e, "address");
            const py::list keys = listField(e, "storageKeys");
            for (size_t k = 0; k < keys.size(); ++k) {
                py::dict wrapped;
                // Each storage key is wrapped in a one-entry dict so that fixed<256> checks it
                // with the same rules. Errors therefore name the field "storageKeys" without an
                // index.
                wrapped["storageKeys"] = keys[k];
                item.keys.push_back(fixed<256>(wrapped, "storageKeys"));
            }
            f.lists.accessList.push_back(std::move(item));
        }
    }
    // Only type 1 sets this flag, although types 2 to 4 read an access list too.
    f.accessListType = type == 1;
    if (type == 3) {
        f.blob = true;
        f.max_fee_per_blob_gas = quantity(obj, "maxFeePerBlobGas");
        const py::list hashes = listField(obj, "blobVersionedHashes");
        for (size_t i = 0; i < hashes.size(); ++i) {
            py::dict wrapped;
            wrapped["blobVersionedHashes"] = hashes[i];
            const LongKey<256> h = fixed<256>(wrapped, "blobVersionedHashes");
            Word w;
            // The key's 32 bytes are copied in the order fixed<256> stored them.
            std::memcpy(w.bytes(), h.bytes(), 32);
            f.lists.blobHashes.push_back(w);
        }
    }
    if (type == 4) {
        f.setCode = true;
        const py::list auths = listField(obj, "authorizationList");
        for (size_t i = 0; i < auths.size(); ++i) {
            const py::dict e = entryAt(auths, i, "authorizationList");
            Authorization a;
            a.chainId = quantity(e, "chainId");
            a.address = fixed<160>(e, "address");
            a.nonce = quantity(e, "nonce", 64).low64();
            // yParity is read when present, otherwise v. Either must fit in 8 bits.
            a.yParity = uint8_t(quantity(e, e.contains("yParity") ? "yParity" : "v", 8).low64());
            a.r = quantity(e, "r");
            a.s = quantity(e, "s");
            f.lists.authorizations.push_back(a);
        }
    }
    return EthereumTransaction(f, calldata.data(), calldata.size());
}

}  // namespace

void registerWireForms(py::module_& m) {
    // This reopens the already-registered Transaction class to add static methods. Transaction
    // must be registered on the module before this is called, or the attribute lookup fails.
    auto transaction = py::reinterpret_borrow<py::class_<EthereumTransaction, py::smart_holder>>(m.attr("Transaction"));
    transaction.def_static(
        "from_raw",
        [](py::buffer raw) {
            const BufferView view(raw);
            // Only RlpError becomes ValueError with a "from_raw: " prefix. Other exceptions pass
            // through unchanged.
            try {
                return decodeSignedTransaction(view.data(), view.size()).transaction;
            } catch (const RlpError& e) {
                throw py::value_error(std::string("from_raw: ") + e.what());
            }
        },
        py::arg("raw"),
        "A signed transaction as sent to a node (eth_sendRawTransaction's bytes): legacy, with or without "
        "EIP-155's chain id, or typed 1 (access list), 2 (EIP-1559), 3 (blob, plain or with its blobs) or 4 (set "
        "code). The sender is recovered from the signature and the hash kept. A fault in the encoding or the "
        "signature raises ValueError naming the field.");
    transaction.def_static(
        "from_rpc", [](const py::dict& obj) { return fromRpc(obj); }, py::arg("obj"),
        "A transaction from a node's JSON (the object eth_getTransactionByHash returns): its type, sender "
        "('from'), hash, fees, recipient, value, input and lists. ValueError names a missing or malformed field.");
}

}  // namespace qevm::py_bind
