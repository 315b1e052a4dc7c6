// BlockInfo, AccountInfo, AccessListEntry, Transaction, TransactionBuilder,
// SimulationResult, CallTraceEntry and EventTrace.
#include "python/records.h"

#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/ecdsa.h"
#include "crypto/secp256k1.h"
#include "evm/evm.h"
#include "python/bindings.h"
#include "python/keyword_args.h"

namespace qevm::py_bind {

namespace {
// The items of a list that may be absent (null), each made a Python object.
template <class T, class F>
py::list pyList(const std::vector<T>* items, F&& convert) {
    py::list out;
    // A null pointer, passed when a transaction has no list storage, yields an empty list rather
    // than None.
    if (items)
        for (const T& x : *items) out.append(convert(x));
    return out;
}
}  // namespace

using namespace qevm::py_conv;

namespace {
// Declared ahead because applyTransactionOptions, defined before it, uses it to convert
// authorization lists.
std::vector<Authorization> authorizationsFrom(py::handle entries);
}

Bytes bytesFromObject(py::handle value) {
    // None, the default of several data arguments, reads as empty bytes; any other object must
    // expose a buffer.
    if (value.is_none()) return Bytes();
    BufferView buf(value);
    return Bytes(buf.data(), buf.size());
}

// Options are applied first, then nonce, init code, value, sender and gas limit; with several bad
// arguments the first conversion in that order is the one that raises. The recipient is never set,
// and creation marks the transaction as a deployment.
EthereumTransaction deploymentOf(py::handle sender, py::handle initCode, py::handle value, uint64_t gasLimit,
                                 uint64_t nonce, const TransactionOptions& options) {
    EthereumTransaction::Fields f;
    applyTransactionOptions(f, options);
    f.nonce = nonce;
    Bytes code = bytesFromObject(initCode);
    f.value = u256FromObject(value);
    f.sender = addressFromObject(sender);
    f.gas_limit = gasLimit;
    f.creation = true;
    return EthereumTransaction(f, code.data(), code.size());
}

void applyTransactionOptions(EthereumTransaction::Fields& f, const TransactionOptions& o) {
    // An absent handle or None reads as zero, so unset fee fields come out as zero words.
    auto word = [](py::handle v) { return v && !v.is_none() ? u256FromObject(v) : Word(); };
    // Max fees of zero are the defaults: only non-zero ones conflict with a gas price.
    const bool maxFees = !word(o.maxFee).isZero() || !word(o.maxPriorityFee).isZero();
    // A gas price together with a non-zero max fee raises; with both max fees zero it is stored
    // and has_gas_price is set. E.g. gas_price=10 with max_fee_per_gas=0 passes, while
    // gas_price=10 with max_fee_per_gas=5 raises ValueError.
    if (o.gasPrice && !o.gasPrice.is_none()) {
        if (maxFees)
            throw py::value_error("gas_price is a legacy or access-list transaction's fee; give it or "
                                  "max_fee_per_gas/max_priority_fee_per_gas, not both");
        f.gas_price = word(o.gasPrice);
        f.has_gas_price = true;
    }
    // The max fees are stored whether or not a gas price was given; when absent they are zero.
    f.max_fee_per_gas = word(o.maxFee);
    f.max_priority_fee_per_gas = word(o.maxPriorityFee);
    f.max_fee_per_blob_gas = word(o.maxFeePerBlobGas);
    if (o.accessList && !o.accessList.is_none()) {
        // str and bytes are iterable, so they are refused up front instead of being walked item by
        // item.
        if (PyUnicode_Check(o.accessList.ptr()) || PyBytes_Check(o.accessList.ptr()))
            throw py::type_error("access_list must be a list of AccessListEntry");
        for (py::handle e : py::iter(o.accessList)) {
            if (!py::isinstance<EthereumAccessListEntry>(e))
                throw py::type_error("access_list must hold AccessListEntry objects, not " +
                                     std::string(Py_TYPE(e.ptr())->tp_name));
            // Each entry is copied into the engine's AccessListItem form: its address and its
            // storage keys in order.
            const auto& entry = e.cast<const EthereumAccessListEntry&>();
            AccessListItem item;
            item.address = entry.address;
            for (const LongKey<256>& k : entry.storage_keys) item.keys.push_back(k);
            f.lists.accessList.push_back(std::move(item));
        }
    }
    if (o.authorizations && !o.authorizations.is_none()) {
        // Giving authorization_list at all, even as an empty list, marks the transaction set-code.
        f.setCode = true;
        f.lists.authorizations = authorizationsFrom(o.authorizations);
    }
    if (o.blobHashes && !o.blobHashes.is_none()) {
        // Authorizations are handled before blob hashes, so this is where the two meet: blob
        // hashes together with any authorization_list raise ValueError.
        if (f.setCode) throw py::value_error("a transaction carries blobs or authorizations, not both");
        f.blob = true;
        if (PyUnicode_Check(o.blobHashes.ptr()) || PyBytes_Check(o.blobHashes.ptr()))
            throw py::type_error("blob_versioned_hashes must be a list of 32-byte values");
        for (py::handle h : py::iter(o.blobHashes)) {
            // An int is taken as the hash's numeric value directly; only items that are not ints
            // go through the 32-byte buffer check.
            if (PyLong_Check(h.ptr())) {
                f.lists.blobHashes.push_back(u256FromObject(h));
                continue;
            }
            BufferView buf(h);
            if (buf.size() != 32)
                throw py::value_error("a blob versioned hash is 32 bytes, not " + std::to_string(buf.size()));
            Word w;
            // The buffer is big-endian into the word: its first byte lands in w.bytes()[31], so a
            // 0x01 byte followed by 31 zero bytes sets only the top byte.
            for (int i = 0; i < 32; ++i) w.bytes()[i] = buf.data()[31 - i];
            f.lists.blobHashes.push_back(w);
        }
    }
}

// Copies the builder's fields into a transaction from the given sender: creation is not set, each
// access-list entry becomes an AccessListItem with its keys in order, the authorization list is
// copied whole and the builder's data becomes the calldata.
EthereumTransaction transactionFromBuilder(const EthereumTransactionBuilder& b, const LongKey<160>& sender) {
    EthereumTransaction::Fields f;
    f.sender = sender;
    f.recipient = b.to;
    f.gas_limit = b.gas_limit;
    f.gas_price = b.gas_price;
    f.max_fee_per_gas = b.max_fee_per_gas;
    f.max_priority_fee_per_gas = b.max_priority_fee_per_gas;
    f.nonce = b.nonce;
    f.value = b.value;  // all 256 bits
    for (const EthereumAccessListEntry& e : b.access_list) {
        AccessListItem item;
        item.address = e.address;
        for (const LongKey<256>& k : e.storage_keys) item.keys.push_back(k);
        f.lists.accessList.push_back(std::move(item));
    }
    f.lists.authorizations = b.authorization_list;
    return EthereumTransaction(f, b.data.data(), size_t(b.data.size()));
}

namespace {

// Goes through a Python int, so the full 256-bit value prints exactly in base 10; like any Python
// call it needs the interpreter lock.
std::string decimal(const UnsignedFixedWidthBigInt<4>& w) { return py::str(u256ToInt(w)).cast<std::string>(); }

// The most significant byte is bytes()[31], so the loop runs from 31 down to 0 with two hex digits
// per byte, giving "0x" followed by 64 digits.
std::string hashText(const LongKey<256>& h) {
    std::string s = "0x";
    for (int i = 31; i >= 0; --i) {
        s.push_back(hexDigits[h.bytes()[i] >> 4]);
        s.push_back(hexDigits[h.bytes()[i] & 15]);
    }
    return s;
}

// Python's spelling of booleans, for the reprs.
std::string boolText(bool b) { return b ? "True" : "False"; }

// (target, max, update_fraction): counts of blobs and a positive fraction.
void setBlobSchedule(block_info_t& b, py::handle v) {
    // Only a real tuple of three items passes; a list such as [3, 6, 1] raises TypeError.
    if (!py::isinstance<py::tuple>(v) || py::len(v) != 3)
        throw py::type_error("blob_schedule must be a tuple (target, max, update_fraction)");
    const py::tuple t = py::reinterpret_borrow<py::tuple>(v);
    uint64_t f[3];
    for (int i = 0; i < 3; ++i) {
        const char* error = "blob_schedule's target, max and update_fraction must be integers in [0, 2**60]";
        // bool is a subclass of int in Python, so True and False are refused explicitly.
        if (!PyLong_Check(t[i].ptr()) || PyBool_Check(t[i].ptr())) throw py::type_error(error);
        int overflow = 0;
        // A value past long long sets overflow instead of raising, and lands in the same
        // ValueError as negatives and values above 2**60.
        const long long v = PyLong_AsLongLongAndOverflow(t[i].ptr(), &overflow);
        if (overflow || v < 0 || v > (1LL << 60)) throw py::value_error(error);
        f[i] = uint64_t(v);
    }
    // Example: (3, 6, 3338477) is accepted; (7, 6, 1) raises because the target exceeds the max,
    // and (3, 6, 0) because the fraction is zero.
    if (f[0] > f[1]) throw py::value_error("blob_schedule's target must not exceed its max");
    if (f[2] == 0) throw py::value_error("blob_schedule's update_fraction must be positive");
    b.blob_schedule = qevm::BlobSchedule{f[0], f[1], f[2]};
    // The flag records that the block set its own schedule; the blob_schedule getter and pickling
    // report None while it is false.
    b.blob_schedule_set = true;
}

ArrayList<LongKey<256>> slotKeysFromIterable(py::handle keys) {
    // A str or bytes would iterate as characters or byte values, so it is refused with its type's
    // name.
    if (PyUnicode_Check(keys.ptr()) || PyBytes_Check(keys.ptr()))
        throw py::type_error("storage_keys must be a sequence of slot keys, not " +
                             std::string(Py_TYPE(keys.ptr())->tp_name));
    ArrayList<LongKey<256>> out(0);
    // Each key goes through u256FromObject in order; an empty iterable gives an empty list.
    for (py::handle k : py::iter(keys)) out.push(u256FromObject(k));
    return out;
}

// The signed transaction's export buffer; the checks and errors of the
// Python signing methods.
ArrayList<unsigned char> signBuilder(const EthereumTransactionBuilder& b, py::handle privateKey) {
    BufferView key(privateKey);
    // A key of the wrong length raises RuntimeError, as sign_and_encode's docstring states;
    // Authorization.sign raises ValueError for the same case.
    if (key.size() != 32) throw std::runtime_error("Private key must be 32 bytes");
    Word d;
    // The key bytes are big-endian: key byte 0 becomes the word's top byte d.bytes()[31].
    for (int i = 0; i < 32; ++i) d.bytes()[i] = key.data()[31 - i];
    // A key at or above the curve order wraps around instead of being refused: a key equal to the
    // order reduces to zero and raises ValueError, while the order plus one signs as key 1.
    d = d % SECP256K1_CURVE_N;
    if (d.isZero()) throw py::value_error("invalid private key");
    try {
        return b.signAndExport(Secp256k1PrivateKey(d), Word());
    } catch (const std::length_error&) {
        // Turns the std::length_error raised by encoding an oversized payload into ValueError.
        throw py::value_error("transaction too large to encode (payload of 2^24 bytes or more)");
    }
}

ArrayList<EthereumAccessListEntry> accessListFrom(py::handle entries) {
    ArrayList<EthereumAccessListEntry> out(64);
    // Every element must be an AccessListEntry; the entries are copied in iteration order.
    for (py::handle e : py::iter(entries)) {
        if (!py::isinstance<EthereumAccessListEntry>(e))
            throw py::type_error("access_list must hold AccessListEntry objects, not " +
                                 std::string(Py_TYPE(e.ptr())->tp_name));
        out.push(e.cast<const EthereumAccessListEntry&>());
    }
    return out;
}

std::vector<Authorization> authorizationsFrom(py::handle entries) {
    std::vector<Authorization> out;
    // None means no authorizations and gives an empty list.
    if (entries.is_none()) return out;
    // A str or bytes would iterate item by item, so it is refused before iteration.
    if (PyUnicode_Check(entries.ptr()) || PyBytes_Check(entries.ptr()))
        throw py::type_error("authorization_list must be a list of Authorization");
    for (py::handle e : py::iter(entries)) {
        if (!py::isinstance<Authorization>(e))
            throw py::type_error("authorization_list must hold Authorization objects, not " +
                                 std::string(Py_TYPE(e.ptr())->tp_name));
        out.push_back(e.cast<const Authorization&>());
    }
    return out;
}

}  // namespace

py::tuple eventState(const event_trace_t& e) {
    py::list topics;
    // Topics are capped at four even if num_topics says more, matching the fixed array
    // eventFromState fills.
    for (uint32_t i = 0; i < e.num_topics && i < 4; ++i) topics.append(u256ToInt(e.topics[i]));
    // The state is (address bytes, topic ints, data bytes), the shape eventFromState reads back by
    // position.
    return py::make_tuple(addressToBytes(e.src), topics, toPyBytes(e.data));
}

event_trace_t eventFromState(const py::tuple& t) {
    event_trace_t e;
    e.src = addressFromObject(t[0]);
    py::list topics = t[1].cast<py::list>();
    // The count is checked before any write, so no more than four topics ever reach the fixed
    // array.
    if (py::len(topics) > 4) throw py::value_error("a log has at most 4 topics");
    // num_topics advances with each topic stored, so it ends equal to the number of topics given.
    for (py::handle topic : topics) e.topics[e.num_topics++] = u256FromObject(topic);
    e.data = bytesFromObject(t[2]);
    return e;
}

// A transaction's fields and calldata as bytes appended to `out`, and back
// from `view` at `at` (which it moves past them).
void writeTransaction(std::string& out, const EthereumTransaction& t) {
    // Integers are copied as they lie in memory, so readTransaction must run with the same integer
    // layout. The order is sender 20 bytes, recipient 20, gas limit, four 32-byte fees, nonce,
    // value 32, three one-byte flags (creation, has_gas_price, type), hash 32, three counted
    // lists, then the calldata length and bytes.
    auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    auto put32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    put(t->sender.bytes(), 20);
    put(t->recipient.bytes(), 20);
    put(&t->gas_limit, sizeof t->gas_limit);
    for (const Word* w : {&t->gas_price, &t->max_fee_per_gas, &t->max_priority_fee_per_gas, &t->max_fee_per_blob_gas})
        put(w->bytes(), 32);
    put(&t->nonce, sizeof t->nonce);
    put(t->value.bytes(), 32);
    put(&t->creation, 1);
    put(&t->has_gas_price, 1);
    // Only the type byte is stored; readTransaction derives the access-list, blob and set-code
    // flags from it.
    put(&t->type, 1);
    put(t->hash.bytes(), 32);
    // Each access-list item is a 20-byte address, a 4-byte key count and 32 bytes per key, so an
    // item with no keys takes 24 bytes, the minimum readTransaction's count(24) assumes.
    put32(uint32_t(t->accessListSize()));
    if (t->lists)
        for (const AccessListItem& item : t->lists->accessList) {
            put(item.address.bytes(), 20);
            put32(uint32_t(item.keys.size()));
            for (const LongKey<256>& k : item.keys) put(k.bytes(), 32);
        }
    put32(uint32_t(t->blobCount()));
    if (t->lists)
        for (const Word& h : t->lists->blobHashes) put(h.bytes(), 32);
    put32(uint32_t(t->authorizationCount()));
    if (t->lists)
        for (const Authorization& a : t->lists->authorizations) {
            put(a.chainId.bytes(), 32);
            put(a.address.bytes(), 20);
            put(&a.nonce, 8);
            put(&a.yParity, 1);
            put(a.r.bytes(), 32);
            put(a.s.bytes(), 32);
        }
    put(&t->calldataLength, sizeof t->calldataLength);
    put(t->calldata(), t->calldataLength);
}

EthereumTransaction readTransaction(std::string_view view, size_t& at) {
    // Every read first checks the bytes left after `at`; since `at` never moves past the view's
    // end, view.size() - at cannot wrap.
    auto get = [&](void* p, size_t n) {
        if (view.size() - at < n) throw py::value_error("truncated transactions");
        std::memcpy(p, view.data() + at, n);
        at += n;
    };
    // A count is refused when that many items of the smallest possible size would not fit in what
    // is left, before any vector is resized: with 100 bytes left, 5 items of 24 bytes fail because
    // 100 / 24 is 4.
    auto count = [&](size_t itemSize) {
        uint32_t n = 0;
        get(&n, 4);
        if ((view.size() - at) / itemSize < n) throw py::value_error("truncated transactions");
        return n;
    };
    EthereumTransaction::Fields f;
    uint8_t creation = 0, hasGasPrice = 0, type = 0;
    uint32_t length = 0;
    get(f.sender.bytes(), 20);
    get(f.recipient.bytes(), 20);
    get(&f.gas_limit, sizeof f.gas_limit);
    for (Word* w : {&f.gas_price, &f.max_fee_per_gas, &f.max_priority_fee_per_gas, &f.max_fee_per_blob_gas})
        get(w->bytes(), 32);
    get(&f.nonce, sizeof f.nonce);
    get(f.value.bytes(), 32);
    get(&creation, 1);
    get(&hasGasPrice, 1);
    get(&type, 1);
    get(f.hash.bytes(), 32);
    // The type byte decides the kind: 1 sets the access-list flag, 3 the blob flag and 4 (below)
    // the set-code flag; any other value leaves all three false.
    f.accessListType = type == 1;
    f.blob = type == 3;
    for (uint32_t i = 0, n = count(24); i < n; ++i) {
        AccessListItem item;
        get(item.address.bytes(), 20);
        item.keys.resize(count(32));
        for (LongKey<256>& k : item.keys) get(k.bytes(), 32);
        f.lists.accessList.push_back(std::move(item));
    }
    f.lists.blobHashes.resize(count(32));
    for (Word& h : f.lists.blobHashes) get(h.bytes(), 32);
    f.setCode = type == 4;
    f.lists.authorizations.resize(count(125));
    for (Authorization& a : f.lists.authorizations) {
        get(a.chainId.bytes(), 32);
        get(a.address.bytes(), 20);
        get(&a.nonce, 8);
        get(&a.yParity, 1);
        get(a.r.bytes(), 32);
        get(a.s.bytes(), 32);
    }
    get(&length, sizeof length);
    f.creation = creation != 0;
    f.has_gas_price = hasGasPrice != 0;
    // The calldata length is checked against the bytes left before the transaction is built
    // straight from the view.
    if (view.size() - at < length) throw py::value_error("truncated transactions");
    EthereumTransaction tx(f, reinterpret_cast<const unsigned char*>(view.data() + at), length);
    at += length;
    return tx;
}

std::vector<EthereumTransaction> unpackTransactions(std::string_view view) {
    uint64_t n = 0;
    // The header is a uint64 count as _pack_many writes it, in the host's byte order.
    if (view.size() < sizeof n) throw py::value_error("truncated transactions");
    std::memcpy(&n, view.data(), sizeof n);
    // Each transaction takes more than one byte, so a count above the view's size can never be
    // met; refusing it here also bounds the reserve below.
    if (n > view.size()) throw py::value_error("truncated transactions");
    size_t at = sizeof n;
    std::vector<EthereumTransaction> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) out.push_back(readTransaction(view, at));
    // Every byte must be consumed: extra bytes after the last transaction are refused rather than
    // ignored.
    if (at != view.size()) throw py::value_error("trailing bytes after the transactions");
    return out;
}

// Registers the record classes on the module; each gets its Python properties and a repr, and
// every one except CallTraceEntry also gets pickle support.
void registerRecords(py::module_& m) {
    // Kept for the module's life (never destroyed after the interpreter).
    static const auto* blockArgs = new KeywordSignature(
        "BlockInfo",
        {"number", "timestamp", "base_fee", "gas_limit", "chain_id", "coinbase", "randao", "excess_blob_gas",
         "blob_schedule"},
        0);
    py::class_<block_info_t, py::smart_holder> blockInfo(m, "BlockInfo", "The block a transaction runs in.");
    {
        py::options plain;  // the signature is spelled out in the docstring
        plain.disable_function_signatures();
        blockInfo.def(
            py::init([](const py::args& args, const py::kwargs& kwargs) {
                // bind returns nine handles in the signature's order; an empty handle means the
                // argument was not given, which is how each default below is chosen.
                const auto a = blockArgs->bind<9>(args, kwargs);
                block_info_t b;
                b.number = a[0] ? blockArgs->toUint64(a[0], 0) : 0;
                b.timestamp = a[1] ? blockArgs->toUint64(a[1], 1) : 0;
                b.base_fee = a[2] ? blockArgs->toUint64(a[2], 2) : 0;
                // Defaults when not given: number, timestamp, base fee and excess blob gas 0, gas
                // limit 30000000, chain id 1.
                b.gas_limit = a[3] ? blockArgs->toUint64(a[3], 3) : 30000000;
                b.chain_id = a[4] ? blockArgs->toUint64(a[4], 4) : 1;
                // An absent or None coinbase or randao becomes zero.
                b.coinbase = !a[5] || a[5].is_none() ? LongKey<160>() : addressFromObject(a[5]);
                b.randao = !a[6] || a[6].is_none() ? UnsignedFixedWidthBigInt<4>() : u256FromObject(a[6]);
                b.excess_blob_gas = a[7] ? blockArgs->toUint64(a[7], 7) : 0;
                // The schedule is set only when given and not None; otherwise blob_schedule_set
                // stays false.
                if (a[8] && !a[8].is_none()) setBlobSchedule(b, a[8]);
                return b;
            }),
            "__init__(self, number: int = 0, timestamp: int = 0, base_fee: int = 0, gas_limit: int = 30000000, "
            "chain_id: int = 1, coinbase: object = None, randao: object = None, excess_blob_gas: int = 0, "
            "blob_schedule: tuple[int, int, int] | None = None) -> None\n\n"
            "The block a transaction runs in: number, timestamp, base fee, gas limit, chain id, coinbase (an address, "
            "None for zero), randao (a word, None for zero) and excess blob gas (EIP-4844; the blob base fee "
            "follows from it). blob_schedule: (target, max, update_fraction) for a block whose blob parameters "
            "are not its fork's (mainnet's blob-parameter-only forks, other chains); None: the rules' own.");
    }
    blockInfo
        .def_readwrite("number", &block_info_t::number, "Block number; state is read at number - 1.")
        .def_readwrite("timestamp", &block_info_t::timestamp, "Block timestamp (seconds).")
        .def_readwrite("base_fee", &block_info_t::base_fee, "Base fee per gas (wei).")
        .def_readwrite("gas_limit", &block_info_t::gas_limit, "Block gas limit.")
        .def_readwrite("chain_id", &block_info_t::chain_id, "Chain id (CHAINID).")
        .def_readwrite("excess_blob_gas", &block_info_t::excess_blob_gas,
                       "Excess blob gas (EIP-4844); BLOBBASEFEE and the blob fee follow from it.")
        .def_property_readonly(
            "blob_base_fee",
            [](const block_info_t& b) {
                // The fraction comes from blob_schedule even when blob_schedule_set is false, in
                // which case it is the default-constructed schedule's.
                return u256ToInt(qevm::blobBaseFeeWord(b.excess_blob_gas, b.blob_schedule.updateFraction));
            },
            "The blob base fee EIP-4844 computes from excess_blob_gas, with blob_schedule's update fraction "
            "(Cancun's 3,338,477 when the block gives none; an engine under later rules uses its fork's).")
        .def_property(
            "blob_schedule",
            [](const block_info_t& b) -> py::object {
                // An unset schedule reads as None even though its fields hold the defaults.
                if (!b.blob_schedule_set) return py::none();
                return py::make_tuple(b.blob_schedule.target, b.blob_schedule.max, b.blob_schedule.updateFraction);
            },
            [](block_info_t& b, py::object v) {
                if (v.is_none()) {
                    // Assigning None clears the flag and restores the default schedule, so
                    // blob_base_fee goes back to the default fraction.
                    b.blob_schedule_set = false;
                    b.blob_schedule = qevm::BlobSchedule{};
                } else {
                    setBlobSchedule(b, v);
                }
            },
            "(target, max, update_fraction) when the block sets its own blob parameters, else None.")
        .def_property(
            "coinbase", [](const block_info_t& b) { return b.coinbase; },
            [](block_info_t& b, const LongKey<160>& a) { b.coinbase = a; }, "Coinbase address.")
        .def_property(
            "randao", [](const block_info_t& b) { return u256ToInt(b.randao); },
            [](block_info_t& b, py::object v) { b.randao = u256FromObject(v); }, "PREVRANDAO value, as an int.")
        .def("__repr__", [](const block_info_t& b) {
            // Only the scalar fields appear; coinbase, randao and the blob fields are left out.
            return "BlockInfo(number=" + std::to_string(b.number) + ", timestamp=" + std::to_string(b.timestamp) +
                   ", base_fee=" + std::to_string(b.base_fee) + ", gas_limit=" + std::to_string(b.gas_limit) +
                   ", chain_id=" + std::to_string(b.chain_id) + ")";
        }, "BlockInfo(number=..., ...).")
        .def(py::pickle(
            [](const block_info_t& b) {
                // The state has nine items: number, timestamp, base fee, gas limit, chain id,
                // coinbase bytes, randao int, excess blob gas, and the schedule tuple or None.
                py::object schedule = py::none();
                if (b.blob_schedule_set)
                    schedule = py::make_tuple(b.blob_schedule.target, b.blob_schedule.max,
                                              b.blob_schedule.updateFraction);
                return py::make_tuple(b.number, b.timestamp, b.base_fee, b.gas_limit, b.chain_id,
                                      addressToBytes(b.coinbase), u256ToInt(b.randao), b.excess_blob_gas, schedule);
            },
            [](const py::tuple& t) {
                block_info_t b;
                b.number = t[0].cast<uint64_t>();
                b.timestamp = t[1].cast<uint64_t>();
                b.base_fee = t[2].cast<uint64_t>();
                b.gas_limit = t[3].cast<uint64_t>();
                b.chain_id = t[4].cast<uint64_t>();
                b.coinbase = addressFromObject(t[5]);
                b.randao = u256FromObject(t[6]);
                // Shorter states of seven or eight items are accepted, with the missing fields
                // left at their defaults.
                if (t.size() > 7) b.excess_blob_gas = t[7].cast<uint64_t>();
                // The schedule is checked again through setBlobSchedule, so a state with an
                // invalid schedule raises on unpickling.
                if (t.size() > 8 && !t[8].is_none()) setBlobSchedule(b, t[8]);
                return b;
            }));

    py::class_<EthereumAccountInfo, py::smart_holder>(m, "AccountInfo", "An account record: address, balance and next nonce.")
        .def(py::init([](py::object address, py::object balance, uint64_t next_nonce) {
                 EthereumAccountInfo info;
                 info.balance = u256FromObject(balance);  // balance first, then address
                 info.address = addressFromObject(address);
                 info.next_nonce = next_nonce;
                 // populated = 1 marks the record as filled in; pickling carries the flag through
                 // as it is.
                 info.populated = 1;
                 return info;
             }),
             py::arg("address"), py::arg("balance") = 0, py::arg("next_nonce") = 0, "An account record: address, balance (wei) and next nonce.")
        .def_property_readonly("address", [](const EthereumAccountInfo& i) { return i.address; }, "The account's address.")
        .def_property(
            "balance", [](const EthereumAccountInfo& i) { return u256ToInt(i.balance); },
            [](EthereumAccountInfo& i, py::object v) { i.balance = u256FromObject(v); }, "Balance in wei.")
        .def_readwrite("next_nonce", &EthereumAccountInfo::next_nonce, "The nonce of the account's next transaction.")
        .def("__repr__", [](const EthereumAccountInfo& i) {
            return "AccountInfo(address='" + addressToHex(i.address) + "', balance=" + decimal(i.balance) +
                   ", next_nonce=" + std::to_string(i.next_nonce) + ")";
        }, "AccountInfo(address=..., balance=..., next_nonce=...).")
        .def(py::pickle(
            [](const EthereumAccountInfo& i) {
                return py::make_tuple(addressToBytes(i.address), u256ToInt(i.balance), i.next_nonce, i.populated);
            },
            [](const py::tuple& t) {
                EthereumAccountInfo info;
                info.address = addressFromObject(t[0]);
                info.balance = u256FromObject(t[1]);
                info.next_nonce = t[2].cast<uint64_t>();
                info.populated = t[3].cast<uint8_t>();
                return info;
            }));

    py::class_<Authorization, py::smart_holder>(
        m, "Authorization",
        "An EIP-7702 authorization: its signer (the authority) lets its account run the code at `address`.")
        .def(py::init([](py::object chain_id, py::object address, uint64_t nonce, int y_parity, py::object r,
                         py::object s) {
                 // Checked first because y_parity is stored in one byte; the other values are
                 // taken as given.
                 if (y_parity < 0 || y_parity > 255) throw py::value_error("y_parity must be in [0, 255]");
                 Authorization a;
                 a.chainId = u256FromObject(chain_id);
                 a.address = addressFromObject(address);
                 a.nonce = nonce;
                 a.yParity = uint8_t(y_parity);
                 a.r = u256FromObject(r);
                 a.s = u256FromObject(s);
                 return a;
             }),
             py::arg("chain_id"), py::arg("address"), py::arg("nonce"), py::arg("y_parity"), py::arg("r"),
             py::arg("s"),
             "An authorization as signed: chain id (0 for any chain), the address whose code the authority's "
             "account runs (the zero address clears a delegation), the authority's nonce and the signature "
             "(y_parity, r, s). Values are not checked here: one that does not hold is skipped when the "
             "transaction runs, as EIP-7702 says.")
        .def_static(
            "sign",
            [](py::object key, py::object chain_id, py::object address, uint64_t nonce) {
                BufferView k(key);
                // Unlike signBuilder, a wrong length raises ValueError here.
                if (k.size() != 32) throw py::value_error("a private key is 32 bytes, not " + std::to_string(k.size()));
                Word d;
                for (int i = 0; i < 32; ++i) d.bytes()[i] = k.data()[31 - i];
                // A key at or above the curve order is refused here rather than reduced as
                // signBuilder does.
                if (d.isZero() || !(d < SECP256K1_CURVE_N)) throw py::value_error("invalid private key");
                Authorization a;
                a.chainId = u256FromObject(chain_id);
                a.address = addressFromObject(address);
                a.nonce = nonce;
                const Word hash = a.signingHash();
                LongKey<256> digest;
                // The signing hash word becomes big-endian digest bytes: hash byte 31 is digest
                // byte 0.
                for (int i = 0; i < 32; ++i) digest.bytes()[i] = hash.bytes()[31 - i];
                Secp256k1Signature sig;
                {
                    // The interpreter lock is let go for the signature computation, which touches
                    // only native values.
                    py::gil_scoped_release release;
                    sig = Secp256k1PrivateKey(d).sign(digest, Word());
                }
                // The signature's v is stored as the y parity.
                a.yParity = sig.v;
                a.r = sig.r;
                a.s = sig.s;
                return a;
            },
            py::arg("key"), py::arg("chain_id"), py::arg("address"), py::arg("nonce"),
            "The authorization signed with a 32-byte secp256k1 private key (low s, RFC 6979 nonce with fresh "
            "randomness).")
        .def("authority",
             [](const Authorization& a) -> py::object {
                 LongKey<160> out;
                 bool ok;
                 {
                     py::gil_scoped_release release;
                     // Recovery also runs without the interpreter lock; a false result gives None.
                     ok = a.authority(out);
                 }
                 return ok ? py::cast(out) : py::none();
             },
             "The signer's address, or None when the signature is not one EIP-7702 accepts (y_parity 0 or 1, "
             "0 < r < n, 0 < s <= n/2) or recovers no key.")
        .def_property_readonly("chain_id", [](const Authorization& a) { return u256ToInt(a.chainId); }, "The chain id (0: any).")
        .def_property_readonly("address", [](const Authorization& a) { return a.address; }, "The delegate's address.")
        .def_property_readonly("nonce", [](const Authorization& a) { return a.nonce; }, "The authority's nonce.")
        .def_property_readonly("y_parity", [](const Authorization& a) { return int(a.yParity); }, "The signature's y parity.")
        .def_property_readonly("r", [](const Authorization& a) { return u256ToInt(a.r); }, "The signature's r.")
        .def_property_readonly("s", [](const Authorization& a) { return u256ToInt(a.s); }, "The signature's s.")
        .def("__eq__",
             [](const Authorization& a, py::object other) {
                 // Anything that is not an Authorization compares unequal instead of raising.
                 if (!py::isinstance<Authorization>(other)) return false;
                 const auto& b = other.cast<const Authorization&>();
                 return a.chainId == b.chainId && a.address == b.address && a.nonce == b.nonce &&
                        a.yParity == b.yParity && a.r == b.r && a.s == b.s;
             },
             py::arg("other"), "Equal fields.")
        .def("__hash__", [](const Authorization& a) {
            // Hashes the same six fields __eq__ compares, so equal authorizations hash equal.
            return py::hash(py::make_tuple(u256ToInt(a.chainId), addressToBytes(a.address), a.nonce, int(a.yParity),
                                           u256ToInt(a.r), u256ToInt(a.s)));
        }, "A hash of the fields.")
        .def("__repr__", [](const Authorization& a) {
            return "Authorization(chain_id=" + decimal(a.chainId) + ", address='" + addressToHex(a.address) +
                   "', nonce=" + std::to_string(a.nonce) + ", y_parity=" + std::to_string(a.yParity) + ")";
        }, "Authorization(...).")
        .def(py::pickle(
            [](const Authorization& a) {
                return py::make_tuple(u256ToInt(a.chainId), addressToBytes(a.address), a.nonce, int(a.yParity),
                                      u256ToInt(a.r), u256ToInt(a.s));
            },
            [](const py::tuple& t) {
                // The state must have exactly the six fields the pickle getter packs.
                if (t.size() != 6) throw py::value_error("an Authorization's state has 6 fields");
                Authorization a;
                a.chainId = u256FromObject(t[0]);
                a.address = addressFromObject(t[1]);
                a.nonce = t[2].cast<uint64_t>();
                a.yParity = t[3].cast<uint8_t>();
                a.r = u256FromObject(t[4]);
                a.s = u256FromObject(t[5]);
                return a;
            }));

    py::class_<EthereumAccessListEntry, py::smart_holder>(m, "AccessListEntry", "An EIP-2930 access list entry.")
        .def(py::init([](py::object address, py::object storage_keys) {
                 EthereumAccessListEntry e;
                 e.address = addressFromObject(address);
                 // Keys go through slotKeysFromIterable, so a str or bytes raises TypeError.
                 e.storage_keys = slotKeysFromIterable(storage_keys);
                 return e;
             }),
             py::arg("address"), py::arg("storage_keys") = py::list(), "An EIP-2930 access list entry: an address and a list of storage keys.")
        .def_property_readonly(
            "address", [](const EthereumAccessListEntry& e) { return e.address; }, "The account.")
        .def_property_readonly(
            "storage_keys",
            [](const EthereumAccessListEntry& e) {
                py::list keys;
                for (const LongKey<256>& k : e.storage_keys) keys.append(u256ToInt(Word(k)));
                return keys;
            },
            "Its storage keys (ints), in order.")
        .def("__eq__",
             [](const EthereumAccessListEntry& a, py::object other) {
                 if (!py::isinstance<EthereumAccessListEntry>(other)) return false;
                 const auto& b = other.cast<const EthereumAccessListEntry&>();
                 // Equal means the same address and the same keys in the same order; an object
                 // that is not an entry is unequal.
                 if (a.address != b.address || a.storage_keys.size() != b.storage_keys.size()) return false;
                 for (int i = 0; i < int(a.storage_keys.size()); ++i)
                     if (a.storage_keys[i] != b.storage_keys[i]) return false;
                 return true;
             },
             py::arg("other"))
        .def("__repr__",
             [](const EthereumAccessListEntry& e) {
                 // The address shows its own Python repr, and the keys the storage_keys property's
                 // list of ints.
                 return "AccessListEntry(" + py::repr(py::cast(e.address)).cast<std::string>() + ", " +
                        py::repr(py::cast(e).attr("storage_keys")).cast<std::string>() + ")";
             })
        .def(py::pickle(
            [](const EthereumAccessListEntry& e) {
                py::list keys;
                for (const LongKey<256>& k : e.storage_keys) keys.append(u256ToInt(Word(k)));
                return py::make_tuple(addressToBytes(e.address), keys);
            },
            [](const py::tuple& t) {
                EthereumAccessListEntry e;
                e.address = addressFromObject(t[0]);
                // Unpickling checks the keys exactly as the constructor does.
                e.storage_keys = slotKeysFromIterable(t[1]);
                return e;
            }));

    static const auto* callArgs = new KeywordSignature(
        "call",
        {"from_", "to", "data", "nonce", "gas_limit", "value", "max_fee_per_gas", "max_priority_fee_per_gas",
         "gas_price", "access_list", "blob_versioned_hashes", "max_fee_per_blob_gas", "authorization_list"},
        2);
    py::class_<EthereumTransaction, py::smart_holder> transaction(
        m, "Transaction", "A transaction to run: sender, recipient, gas limit, value and calldata.");
    {
        py::options plain;  // the signature is spelled out in the docstring
        plain.disable_function_signatures();
        transaction.def_static(
            "call",
            [](const py::args& args, const py::kwargs& kwargs) {
                // Thirteen handles in the signature's order; from_ and to are at indices 0 and 1.
                const auto a = callArgs->bind<13>(args, kwargs);
                EthereumTransaction::Fields f;
                f.nonce = a[3] ? callArgs->toUint64(a[3], 3) : 0;
                // Defaults when not given: nonce 0, gas limit 1000000, and further down value zero
                // and empty calldata.
                f.gas_limit = a[4] ? callArgs->toUint64(a[4], 4) : 1000000;
                // The options are listed in the order deploy also uses (gas_price, the two max
                // fees, the blob fee cap, access_list, blob hashes), with authorization_list added
                // last.
                applyTransactionOptions(f, TransactionOptions{a[8], a[6], a[7], a[11], a[9], a[10], a[12]});
                // Options are converted first, then value, calldata, recipient and sender, so fee
                // and list errors raise before address errors.
                f.value = a[5] ? u256FromObject(a[5]) : Word();
                Bytes calldata = a[2] ? bytesFromObject(a[2]) : Bytes();
                f.recipient = addressFromObject(a[1]);
                f.sender = addressFromObject(a[0]);
                return EthereumTransaction(f, calldata.data(), calldata.size());
            },
            "call(from_: object, to: object, data: object = None, nonce: int = 0, gas_limit: int = 1000000, "
            "value: object = 0, max_fee_per_gas: object = 0, max_priority_fee_per_gas: object = 0, "
            "gas_price: object = None, access_list: object = None, blob_versioned_hashes: object = None, "
            "max_fee_per_blob_gas: object = 0, authorization_list: object = None) -> Transaction\n\n"
            "A message-call transaction from from_ to `to` with calldata, gas limit (< 2**64) and value (up to "
            "2**256 - 1 wei). Addresses take the forms Address accepts; data is any bytes-like object or None. "
            "Fees are 256-bit: max_fee_per_gas and max_priority_fee_per_gas (EIP-1559), or gas_price alone (a "
            "legacy or access-list transaction; with the max fees it raises ValueError). access_list is a list of "
            "AccessListEntry; blob_versioned_hashes a list of 32-byte values with max_fee_per_blob_gas (EIP-4844); "
            "authorization_list a list of Authorization, which makes it a set-code transaction (EIP-7702, type 4). "
            "The engine's own rules refuse at run time what does not fit their widths (gas limit >= 2**32, fees "
            ">= 2**64, calldata over 65,535 bytes).");
    }
    transaction
        .def_static(
            "deploy",
            [](py::object sender, py::object init_code, py::object value, uint64_t gas_limit, uint64_t nonce,
               py::object max_fee_per_gas, py::object max_priority_fee_per_gas, py::object gas_price,
               py::object access_list, py::object blob_versioned_hashes, py::object max_fee_per_blob_gas) {
                // No authorization list is passed, so a deployment built here never becomes
                // set-code.
                return deploymentOf(sender, init_code, value, gas_limit, nonce,
                                    TransactionOptions{gas_price, max_fee_per_gas, max_priority_fee_per_gas,
                                                       max_fee_per_blob_gas, access_list, blob_versioned_hashes});
            },
            py::arg("sender"), py::arg("init_code"), py::arg("value") = 0, py::arg("gas_limit") = 3000000,
            py::kw_only(), py::arg("nonce") = 0, py::arg("max_fee_per_gas") = 0,
            py::arg("max_priority_fee_per_gas") = 0, py::arg("gas_price") = py::none(),
            py::arg("access_list") = py::none(), py::arg("blob_versioned_hashes") = py::none(),
            py::arg("max_fee_per_blob_gas") = 0,
            "A deployment transaction: runs init_code (bytes-like) from sender with value and gas_limit; the code "
            "it returns becomes the new contract's code. Needs an engine with contract creation on "
            "(EVM(provider, contract_creation=True) or rules='cancun'); the new address is "
            "keccak256(rlp([sender, nonce]))[12:]. The keywords are those of Transaction.call.")
        .def_property_readonly("hash", [](const EthereumTransaction& t) { return hashText(t->hash); }, "The transaction hash field (zero for transactions built here).")
        .def_property_readonly("sender", [](const EthereumTransaction& t) { return t->sender; }, "The sender address.")
        .def_property_readonly("from_", [](const EthereumTransaction& t) { return t->sender; }, "The sender address (alias of sender).")
        .def_property_readonly(
            "recipient",
            [](const EthereumTransaction& t) -> py::object {
                // A deployment has no recipient, so whatever its recipient field holds is shown as
                // None.
                return t->creation ? py::none() : py::cast(t->recipient);
            },
            "The recipient address; None for a deployment.")
        .def_property_readonly(
            "to",
            [](const EthereumTransaction& t) -> py::object {
                return t->creation ? py::none() : py::cast(t->recipient);
            },
            "The recipient address (alias of recipient); None for a deployment.")
        .def_property_readonly(
            "is_deployment", [](const EthereumTransaction& t) { return bool(t->creation); },
            "Whether the transaction deploys a contract (it has no recipient).")
        .def_property_readonly("nonce", [](const EthereumTransaction& t) { return t->nonce; }, "The nonce field.")
        .def_property_readonly("gas_limit", [](const EthereumTransaction& t) { return t->gas_limit; }, "The gas limit.")
        .def_property_readonly("value", [](const EthereumTransaction& t) { return u256ToInt(t->value); }, "The value in wei.")
        .def_property_readonly(
            "gas_price",
            [](const EthereumTransaction& t) -> py::object {
                // has_gas_price, set only when gas_price was given, decides between a number and
                // None.
                if (!t->has_gas_price) return py::none();
                return u256ToInt(t->gas_price);
            },
            "The gas price of a legacy or access-list transaction; None for an EIP-1559 one.")
        .def_property_readonly(
            "max_fee_per_gas", [](const EthereumTransaction& t) { return u256ToInt(t->max_fee_per_gas); },
            "The EIP-1559 fee cap (wei per gas).")
        .def_property_readonly(
            "max_priority_fee_per_gas",
            [](const EthereumTransaction& t) { return u256ToInt(t->max_priority_fee_per_gas); },
            "The EIP-1559 priority fee cap (wei per gas).")
        .def_property_readonly(
            "max_fee_per_blob_gas", [](const EthereumTransaction& t) { return u256ToInt(t->max_fee_per_blob_gas); },
            "The EIP-4844 blob fee cap (wei per blob gas).")
        .def_property_readonly(
            "access_list",
            [](const EthereumTransaction& t) {
                // Each access builds new AccessListEntry objects from the stored items.
                return pyList(t->lists ? &t->lists->accessList : nullptr, [](const AccessListItem& item) {
                    EthereumAccessListEntry e;
                    e.address = item.address;
                    for (const LongKey<256>& k : item.keys) e.storage_keys.push(k);
                    return py::cast(std::move(e));
                });
            },
            "The access list, as AccessListEntry objects.")
        .def_property_readonly(
            "blob_versioned_hashes",
            [](const EthereumTransaction& t) {
                return pyList(t->lists ? &t->lists->blobHashes : nullptr, [](const Word& h) {
                    unsigned char be[32];
                    // Stored words are turned back into big-endian bytes, the reverse of how
                    // applyTransactionOptions read them.
                    for (int i = 0; i < 32; ++i) be[i] = h.bytes()[31 - i];
                    return py::bytes(reinterpret_cast<const char*>(be), 32);
                });
            },
            "The EIP-4844 versioned hashes, as 32-byte bytes.")
        .def_property_readonly(
            "type", [](const EthereumTransaction& t) { return int(t->type); },
            "The transaction type: 0 legacy, 1 access list, 2 EIP-1559, 3 blob, 4 set code (EIP-7702).")
        .def_property_readonly(
            "authorization_list",
            [](const EthereumTransaction& t) {
                return pyList(t->lists ? &t->lists->authorizations : nullptr,
                              [](const Authorization& a) { return py::cast(a); });
            },
            "The EIP-7702 authorizations, as Authorization objects.")
        .def_property_readonly("calldata",
                               [](const EthereumTransaction& t) {
                                   return py::bytes(reinterpret_cast<const char*>(t->calldata()),
                                                    t->calldataLength);
                               }, "The calldata as bytes.")
        .def("__repr__", [](const EthereumTransaction& t) {
            // A deployment shows recipient=None, a call its quoted hex address.
            const std::string recipient = t->creation ? "None" : "'" + addressToHex(t->recipient) + "'";
            return "Transaction(sender='" + addressToHex(t->sender) + "', recipient=" + recipient +
                   ", nonce=" + std::to_string(t->nonce) + ", gas_limit=" + std::to_string(t->gas_limit) +
                   ", value=" + decimal(t->value) + ", calldata_len=" + std::to_string(t->calldataLength) + ")";
        }, "Transaction(...).")
        // One transaction or many as bytes, in one native pass: a batch's chunk
        // carries its transactions to a worker this way.
        .def(py::pickle(
            [](const EthereumTransaction& t) {
                // The state is a one-item tuple holding writeTransaction's bytes.
                std::string out;
                writeTransaction(out, t);
                return py::make_tuple(py::bytes(out));
            },
            [](const py::tuple& t) {
                const std::string_view view = t[0].cast<py::bytes>();
                size_t at = 0;
                EthereumTransaction tx = readTransaction(view, at);
                // A single transaction's state must be consumed exactly.
                if (at != view.size()) throw py::value_error("trailing bytes after the transaction");
                return tx;
            }))
        .def_static(
            "_pack_many",
            [](const py::list& transactions) {
                std::string out;
                // Packed as an 8-byte count followed by each transaction's writeTransaction bytes,
                // the format unpackTransactions reads.
                const uint64_t n = py::len(transactions);
                out.append(reinterpret_cast<const char*>(&n), sizeof n);
                // An element that is not a Transaction raises a cast error.
                for (py::handle h : transactions) writeTransaction(out, h.cast<const EthereumTransaction&>());
                return py::bytes(out);
            },
            py::arg("transactions"), "The transactions as one string of bytes (for Transaction._unpack_many).")
        .def_static(
            "_unpack_many",
            [](const py::bytes& packed) {
                std::vector<EthereumTransaction> txs = unpackTransactions(packed);
                // The list is made at full length and filled by index.
                py::list out(txs.size());
                for (size_t i = 0; i < txs.size(); ++i) out[i] = py::cast(std::move(txs[i]));
                return out;
            },
            py::arg("packed"), "The transactions Transaction._pack_many packed, in order.");

    py::class_<EthereumTransactionBuilder, py::smart_holder>(m, "TransactionBuilder", "The fields of an EIP-1559 transaction, to sign or to run.")
        .def(py::init([](py::object to, uint64_t nonce, uint32_t gas_limit, py::object value, uint64_t gas_price,
                         uint64_t max_fee_per_gas, uint64_t max_priority_fee_per_gas, py::object data,
                         uint64_t chain_id, py::object access_list, py::object authorization_list) {
                 // gas_limit is taken as uint32, so the Python int must fit 32 bits.
                 EthereumTransactionBuilder b;
                 b.to = addressFromObject(to);
                 b.value = u256FromObject(value);
                 Bytes bytes = bytesFromObject(data);
                 // The data is appended with its size as an int.
                 b.data.append(bytes.data(), int(bytes.size()));
                 b.nonce = nonce;
                 b.gas_limit = gas_limit;
                 b.gas_price = gas_price;
                 b.max_fee_per_gas = max_fee_per_gas;
                 b.max_priority_fee_per_gas = max_priority_fee_per_gas;
                 b.chain_id = chain_id;
                 // Every access-list element must be an AccessListEntry; a None authorization_list
                 // gives an empty list and so a plain EIP-1559 builder.
                 b.access_list = accessListFrom(access_list);
                 b.authorization_list = authorizationsFrom(authorization_list);
                 return b;
             }),
             py::arg("to"), py::arg("nonce") = 0, py::arg("gas_limit") = 21000, py::arg("value") = 0,
             py::arg("gas_price") = 0, py::arg("max_fee_per_gas") = 0, py::arg("max_priority_fee_per_gas") = 0,
             py::arg("data") = py::none(), py::arg("chain_id") = 1, py::arg("access_list") = py::list(),
             py::arg("authorization_list") = py::none(),
             "The fields of an EIP-1559 transaction to sign: recipient, nonce, gas limit, value, fees, data, chain "
             "id and access list; with an authorization_list (a list of Authorization) it is an EIP-7702 set-code "
             "transaction (type 4).")
        .def_readwrite("chain_id", &EthereumTransactionBuilder::chain_id, "Chain id signed into the transaction.")
        .def_property(
            "access_list",
            [](const EthereumTransactionBuilder& b) {
                py::list out;
                for (const EthereumAccessListEntry& e : b.access_list) out.append(e);
                return out;
            },
            [](EthereumTransactionBuilder& b, py::object entries) { b.access_list = accessListFrom(entries); }, "The access list (list of AccessListEntry).")
        .def_property(
            "authorization_list",
            [](const EthereumTransactionBuilder& b) -> py::object {
                // An empty authorization list reads as None, matching the constructor's default.
                if (b.authorization_list.empty()) return py::none();
                py::list out;
                for (const Authorization& a : b.authorization_list) out.append(a);
                return out;
            },
            [](EthereumTransactionBuilder& b, py::object entries) {
                b.authorization_list = authorizationsFrom(entries);
            },
            "The EIP-7702 authorizations (a list of Authorization; None or empty: an EIP-1559 transaction).")
        .def(
            "sign_and_encode",
            [](const EthereumTransactionBuilder& b, py::object private_key) {
                // signBuilder does the key checks and the signing; the whole export buffer is
                // returned, offset byte included.
                ArrayList<unsigned char> out = signBuilder(b, private_key);
                return py::bytes(reinterpret_cast<const char*>(out.data()), size_t(out.size()));
            },
            py::arg("private_key"), "Signs with a 32-byte private key and returns the export buffer: an offset byte t, t - 1 zero bytes, then the typed transaction (0x02, or 0x04 with authorizations, and its RLP). Raises RuntimeError for a key of the wrong length, ValueError for an invalid key.")
        .def(
            "sign_raw",
            [](const EthereumTransactionBuilder& b, py::object private_key) {
                ArrayList<unsigned char> out = signBuilder(b, private_key);
                // The first byte is the offset t of the typed transaction: a buffer starting 3, 0,
                // 0, 0x02 yields the bytes from 0x02 on.
                const int t = out.data()[0];
                return py::bytes(reinterpret_cast<const char*>(out.data() + t), size_t(out.size() - t));
            },
            py::arg("private_key"), "Signs with a 32-byte private key and returns the raw typed transaction (0x02, or 0x04 with authorizations, followed by its RLP), ready for eth_sendRawTransaction.")
        .def_property(
            "dst", [](const EthereumTransactionBuilder& b) { return b.to; },
            [](EthereumTransactionBuilder& b, const LongKey<160>& a) { b.to = a; }, "The recipient address.")
        .def_readwrite("nonce", &EthereumTransactionBuilder::nonce, "The transaction nonce.")
        .def(
            "build",
            [](const EthereumTransactionBuilder& b, py::object from_) {
                return transactionFromBuilder(b, addressFromObject(from_));
            },
            py::arg("from_") = py::none(), "A Transaction with these fields and the given sender (None: the zero address), for simulate and execute.")
        .def(py::pickle(
            [](const EthereumTransactionBuilder& b) {
                py::list entries;
                for (const EthereumAccessListEntry& e : b.access_list) entries.append(e);
                // The state has eleven items; the authorization list is None when empty, as the
                // property reports it.
                return py::make_tuple(addressToBytes(b.to), u256ToInt(b.value), b.nonce, b.gas_limit, b.gas_price,
                                      b.max_fee_per_gas, b.max_priority_fee_per_gas,
                                      py::bytes(reinterpret_cast<const char*>(b.data.data()), size_t(b.data.size())),
                                      b.chain_id, entries,
                                      b.authorization_list.empty() ? py::object(py::none())
                                                                   : py::object(py::cast(b.authorization_list)));
            },
            [](const py::tuple& t) {
                EthereumTransactionBuilder b;
                b.to = addressFromObject(t[0]);
                b.value = u256FromObject(t[1]);
                b.nonce = t[2].cast<uint64_t>();
                // gas_limit is read back as uint32, as the constructor takes it.
                b.gas_limit = t[3].cast<uint32_t>();
                b.gas_price = t[4].cast<uint64_t>();
                b.max_fee_per_gas = t[5].cast<uint64_t>();
                b.max_priority_fee_per_gas = t[6].cast<uint64_t>();
                const Bytes data = bytesFromObject(t[7]);
                b.data.append(data.data(), int(data.size()));
                b.chain_id = t[8].cast<uint64_t>();
                b.access_list = accessListFrom(t[9]);
                // Ten-item states without an authorization list are accepted and leave the list
                // empty.
                if (t.size() > 10) b.authorization_list = authorizationsFrom(t[10]);
                return b;
            }));

    registerSimulationResult(m);

    // No constructor is bound, so Python code cannot create these; they come with tracer callbacks
    // and have no pickle support.
    py::class_<call_trace_t, py::smart_holder>(m, "CallTraceEntry", "A completed nested call, as a Tracer receives it.")
        .def_property_readonly("src", [](const call_trace_t& c) { return c.src; }, "The caller.")
        .def_property_readonly("dst", [](const call_trace_t& c) { return c.dst; }, "The address whose context ran.")
        .def_property_readonly("calldata", [](const call_trace_t& c) { return toPyBytes(c.calldata); }, "The call's input.")
        .def_property_readonly("returndata", [](const call_trace_t& c) { return toPyBytes(c.returndata); }, "The call's output.")
        .def_property_readonly("gas_used", [](const call_trace_t& c) { return c.gas_used; }, "Gas the call used.")
        .def_property_readonly("success", [](const call_trace_t& c) { return c.success; }, "Whether the call succeeded.")
        .def("__repr__", [](const call_trace_t& c) {
            return "CallTraceEntry(src='" + addressToHex(c.src) + "', dst='" + addressToHex(c.dst) +
                   "', gas_used=" + std::to_string(c.gas_used) + ", success=" + boolText(c.success) +
                   ", calldata_len=" + std::to_string(c.calldata.size()) +
                   ", returndata_len=" + std::to_string(c.returndata.size()) + ")";
        }, "CallTraceEntry(...).");

    // Topics are capped at four, as in eventState, and pickling reuses eventState and
    // eventFromState.
    py::class_<event_trace_t, py::smart_holder>(m, "EventTrace", "A log: emitting address, topics and data.")
        .def_property_readonly("src", [](const event_trace_t& e) { return e.src; }, "The address that emitted the log.")
        .def_property_readonly("topics",
                               [](const event_trace_t& e) {
                                   py::list out;
                                   // Capped at four topics even if num_topics says more.
                                   for (uint32_t i = 0; i < e.num_topics && i < 4; ++i) out.append(u256ToInt(e.topics[i]));
                                   return out;
                               }, "The log's topics as ints.")
        .def_property_readonly("data", [](const event_trace_t& e) { return toPyBytes(e.data); }, "The log's data.")
        .def("__repr__", [](const event_trace_t& e) {
            return "EventTrace(src='" + addressToHex(e.src) + "', num_topics=" + std::to_string(e.num_topics) +
                   ", data_len=" + std::to_string(e.data.size()) + ")";
        }, "EventTrace(...).")
        .def(py::pickle(&eventState, &eventFromState));
}

}  // namespace qevm::py_bind
