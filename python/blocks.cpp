// Whole blocks from Python: BlockHeader, Block (a block's RLP decoded),
// Withdrawal, BlockResult, InvalidBlock and EVM.apply_block.
#include <pybind11/stl.h>

#include "evm/block.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/providers.h"
#include "python/bundles.h"
#include "python/run_host.h"

namespace qevm::py_bind {
namespace {
using namespace qevm::py_conv;

// Reverses the Word's bytes, so its storage byte 0 becomes the last of the 32 returned; every
// hash, root and 32-byte field below goes to Python through this one order.
py::bytes wordBytes(const Word& w) {
    unsigned char be[32];
    for (int i = 0; i < 32; ++i) be[i] = w.bytes()[31 - i];
    return py::bytes(reinterpret_cast<const char*>(be), 32);
}
// None when the field is absent; asBytes picks the 32-byte form for hashes (requests_hash) or a
// Python int for amounts (base_fee), so one helper serves both kinds of optional field.
py::object optionalWord(const std::optional<Word>& w, bool asBytes) {
    if (!w) return py::none();
    return asBytes ? py::object(wordBytes(*w)) : py::object(u256ToInt(*w));
}
// Copies all of b into a new Python bytes object of the same length; an empty Bytes gives an empty
// bytes.
py::bytes rawBytes(const Bytes& b) { return py::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

// Runs f and turns only an RlpError into a ValueError prefixed with `what`, e.g. "Block.from_rlp:
// " and the reader's message; any other exception passes through unchanged.
template <class F>
auto decoding(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const RlpError& e) {
        throw py::value_error(std::string(what) + ": " + e.what());
    }
}

// The view is declared outside the lambda, which captures it by reference, so the buffer stays
// readable for the whole decode.
BlockHeader headerFromRlp(py::buffer raw) {
    const BufferView view(raw);
    // The input must be exactly one RLP list: expectEnd refuses bytes left after it, so a header
    // followed by anything else is a ValueError, not a silent truncation.
    return decoding("BlockHeader.from_rlp", [&] {
        RlpReader in(view.data(), view.size());
        const RlpItem list = in.nextList("header");
        in.expectEnd("header");
        return BlockHeader::decode(list);
    });
}

// The header as JSON-RPC's block getters give it (geth's field set).
py::dict headerJson(const BlockHeader& h) {
    // Numbers go out through quantityHex and 32-byte fields through wordHex, so headerFromJson,
    // which reads the same names, can take this dict back.
    py::dict d;
    d["number"] = quantityHex(Word(h.number));
    d["hash"] = wordHex(h.hash());
    d["parentHash"] = wordHex(h.parentHash);
    // The 64-bit nonce as 8 big-endian bytes: a nonce of 0x0102030405060708 gives 01 02 … 08, the
    // order headerFromJson folds back.
    unsigned char nonce[8];
    for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(h.nonce >> (56 - 8 * i));
    d["nonce"] = hex0x(nonce, 8);
    d["mixHash"] = wordHex(h.mixHash);
    d["sha3Uncles"] = wordHex(h.ommersHash);
    d["logsBloom"] = hex0x(h.logsBloom.data(), 256);
    d["stateRoot"] = wordHex(h.stateRoot);
    // The coinbase is reversed the same way wordBytes reverses a Word, storage byte 0 last.
    unsigned char coinbase[20];
    for (int i = 0; i < 20; ++i) coinbase[i] = h.coinbase.bytes()[19 - i];
    d["miner"] = hex0x(coinbase, 20);
    d["difficulty"] = quantityHex(h.difficulty);
    d["extraData"] = hex0x(h.extraData.data(), h.extraData.size());
    d["gasLimit"] = quantityHex(Word(h.gasLimit));
    d["gasUsed"] = quantityHex(Word(h.gasUsed));
    d["timestamp"] = quantityHex(Word(h.timestamp));
    d["transactionsRoot"] = wordHex(h.transactionsRoot);
    d["receiptsRoot"] = wordHex(h.receiptsRoot);
    // Later forks' fields appear only when the header has them, so a header without a base fee
    // gives no baseFeePerGas key at all.
    if (h.baseFee) d["baseFeePerGas"] = quantityHex(*h.baseFee);
    if (h.withdrawalsRoot) d["withdrawalsRoot"] = wordHex(*h.withdrawalsRoot);
    if (h.blobGasUsed) d["blobGasUsed"] = quantityHex(Word(*h.blobGasUsed));
    if (h.excessBlobGas) d["excessBlobGas"] = quantityHex(Word(*h.excessBlobGas));
    if (h.parentBeaconBlockRoot) d["parentBeaconBlockRoot"] = wordHex(*h.parentBeaconBlockRoot);
    if (h.requestsHash) d["requestsHash"] = wordHex(*h.requestsHash);
    return d;
}

// A header from its JSON-RPC form (headerJson's fields); ValueError names a missing or malformed one.
BlockHeader headerFromJson(const py::dict& j) {
    // A missing key is a ValueError naming it; optional keys are tested with contains() before
    // they are read, so they never come here absent.
    auto field = [&](const char* name) -> py::object {
        if (!j.contains(name)) throw py::value_error(std::string("BlockHeader.from_rpc: no field '") + name + "'");
        return j[name];
    };
    // size 0 accepts any length (extraData); otherwise the decoded bytes must be exactly that
    // long, e.g. 8 for nonce and 256 for logsBloom.
    auto bytesOf = [&](const char* name, size_t size) {
        const Bytes b = naming(std::string("BlockHeader.from_rpc: ") + name, [&] { return bytesOrHex(field(name)); });
        if (size && b.size() != size)
            throw py::value_error(std::string("BlockHeader.from_rpc: ") + name + " must be " + std::to_string(size) +
                                  " bytes");
        return b;
    };
    // Hash and root fields must decode to exactly 32 bytes before they become a Word.
    auto word = [&](const char* name) { return Word(LongKey<256>(bytesOf(name, 32).data(), true)); };
    // Quantity fields pass through u256FromObject and must then fit 64 bits: a gasLimit of 2^64 is
    // a ValueError "past 64 bits", not a wrapped number.
    auto number = [&](const char* name) {
        const Word w = naming(std::string("BlockHeader.from_rpc: ") + name, [&] { return u256FromObject(field(name)); });
        if (!w.fitsU64()) throw py::value_error(std::string("BlockHeader.from_rpc: ") + name + " past 64 bits");
        return w.low64();
    };
    // The JSON's hash field is never read; the header's hash is computed from the fields set
    // below.
    BlockHeader h;
    h.parentHash = word("parentHash");
    h.ommersHash = word("sha3Uncles");
    h.coinbase = addressFromObject(field("miner"));
    h.stateRoot = word("stateRoot");
    h.transactionsRoot = word("transactionsRoot");
    h.receiptsRoot = word("receiptsRoot");
    // logsBloom must be 256 bytes, checked by bytesOf, before it is copied into the fixed array.
    const Bytes bloom = bytesOf("logsBloom", 256);
    std::memcpy(h.logsBloom.data(), bloom.data(), 256);
    h.difficulty = u256FromObject(field("difficulty"));
    h.number = number("number");
    h.gasLimit = number("gasLimit");
    h.gasUsed = number("gasUsed");
    h.timestamp = number("timestamp");
    h.extraData = bytesOf("extraData", 0);
    h.mixHash = word("mixHash");
    const Bytes nonce = bytesOf("nonce", 8);
    // Folds the 8 nonce bytes most significant first, the inverse of headerJson: 01 … 08 gives
    // 0x0102030405060708.
    for (int i = 0; i < 8; ++i) h.nonce = (h.nonce << 8) | nonce.data()[i];
    // Each later-fork field is set only when its key is present, so a pre-London JSON leaves
    // baseFee and the fields after it empty, and to_rpc then leaves them out.
    if (j.contains("baseFeePerGas")) h.baseFee = u256FromObject(j["baseFeePerGas"]);
    if (j.contains("withdrawalsRoot")) h.withdrawalsRoot = word("withdrawalsRoot");
    if (j.contains("blobGasUsed")) h.blobGasUsed = number("blobGasUsed");
    if (j.contains("excessBlobGas")) h.excessBlobGas = number("excessBlobGas");
    if (j.contains("parentBeaconBlockRoot")) h.parentBeaconBlockRoot = word("parentBeaconBlockRoot");
    if (j.contains("requestsHash")) h.requestsHash = word("requestsHash");
    return h;
}

// Python bytes must be exactly 32 long, taken as the word's bytes; anything else, e.g. the int 0
// that mix_hash defaults to, goes through u256FromObject.
Word wordOf(py::handle v) {
    if (PyBytes_Check(v.ptr())) {
        const BufferView b(v);
        if (b.size() != 32) throw py::value_error("expected 32 bytes");
        return Word(LongKey<256>(b.data(), true));
    }
    return u256FromObject(v);
}

}  // namespace

// Holds the whole decoded block so Python sees one object; its properties read header,
// transactions, ommers and withdrawals from it.
struct Block {
    DecodedBlock decoded;
};

// m must already have its EVM class, since apply_block and simulate_block are added to it below;
// the attribute lookup fails otherwise.
void registerBlocks(py::module_& m) {
    py::class_<Withdrawal, py::smart_holder>(m, "Withdrawal", "A validator withdrawal (EIP-4895); amount in gwei.")
        .def(py::init([](uint64_t index, uint64_t validator_index, py::object address, uint64_t amount) {
                 // The address goes through addressFromObject, so any form it accepts works; the
                 // three numbers are taken as given, the amount in gwei.
                 Withdrawal w;
                 w.index = index;
                 w.validator = validator_index;
                 w.address = addressFromObject(address);
                 w.amount = amount;
                 return w;
             }),
             py::arg("index"), py::arg("validator_index"), py::arg("address"), py::arg("amount"))
        .def_readonly("index", &Withdrawal::index)
        .def_readonly("validator_index", &Withdrawal::validator)
        .def_property_readonly("address", [](const Withdrawal& w) { return w.address; })
        .def_readonly("amount", &Withdrawal::amount, "In gwei.");

    py::class_<BlockHeader, py::smart_holder>(m, "BlockHeader", "A block header as Ethereum hashes it.")
        .def_static("from_rlp", &headerFromRlp, py::arg("raw"),
                    "The header from its RLP encoding; ValueError names a malformed field.")
        .def_property_readonly("rlp", [](const BlockHeader& h) { return rawBytes(h.encode()); }, "Its RLP encoding.")
        .def_property_readonly("hash", [](const BlockHeader& h) { return wordBytes(h.hash()); },
                               "keccak256 of its RLP encoding, 32 bytes.")
        .def_property_readonly("parent_hash", [](const BlockHeader& h) { return wordBytes(h.parentHash); })
        .def_property_readonly("coinbase", [](const BlockHeader& h) { return h.coinbase; })
        .def_property_readonly("state_root", [](const BlockHeader& h) { return wordBytes(h.stateRoot); })
        .def_property_readonly("number", [](const BlockHeader& h) { return h.number; })
        .def_property_readonly("timestamp", [](const BlockHeader& h) { return h.timestamp; })
        .def_property_readonly("gas_limit", [](const BlockHeader& h) { return h.gasLimit; })
        .def_property_readonly("gas_used", [](const BlockHeader& h) { return h.gasUsed; })
        .def_property_readonly("difficulty", [](const BlockHeader& h) { return u256ToInt(h.difficulty); })
        .def_property_readonly("base_fee", [](const BlockHeader& h) { return optionalWord(h.baseFee, false); })
        .def_property_readonly("requests_hash", [](const BlockHeader& h) { return optionalWord(h.requestsHash, true); })
        .def(
            "child_base_fee", [](const BlockHeader& h) { return u256ToInt(expectedBaseFee(h, !h.baseFee)); },
            "EIP-1559's base fee of the block after this one (1 gwei after a header without one).")
        .def(
            "child_excess_blob_gas",
            [](const BlockHeader& h, const std::string& rules) {
                // An unknown fork name and Rules::Own are both a ValueError here, before any blob
                // schedule is looked up.
                const auto r = qevm::rulesNamed(rules);
                if (!r || *r == Rules::Own) throw py::value_error("unknown fork '" + rules + "'");
                return expectedExcessBlobGas(h, blobScheduleOf(*r), *r);
            },
            py::arg("rules"),
            "The excess blob gas of the block after this one under a fork's blob schedule (EIP-4844; EIP-7918 "
            "from Osaka).")
        .def(
            "blob_base_fee",
            [](const BlockHeader& h, const std::string& rules) -> py::object {
                const auto r = qevm::rulesNamed(rules);
                if (!r || *r == Rules::Own) throw py::value_error("unknown fork '" + rules + "'");
                // A header without excessBlobGas counts as 0; blobBaseFee gives no value past 256
                // bits, which comes back as None.
                const std::optional<Word> fee = blobBaseFee(h.excessBlobGas.value_or(0), blobScheduleOf(*r).updateFraction);
                if (!fee) return py::none();
                return u256ToInt(*fee);
            },
            py::arg("rules"),
            "The blob base fee of this block under a fork's blob schedule (None past 256 bits).")
        .def_static("from_rpc", &headerFromJson, py::arg("header"),
                    "The header from eth_getBlockByNumber's JSON (its fields as 0x-hex); its hash is computed, "
                    "not read. ValueError names a missing or malformed field.")
        .def("to_rpc", &headerJson,
             "The header as eth_getBlockByNumber gives it: number, hash, parentHash, nonce, mixHash, sha3Uncles, "
             "logsBloom, stateRoot, miner, difficulty, extraData, gasLimit, gasUsed, timestamp, transactionsRoot, "
             "receiptsRoot and the later forks' fields it has, as 0x-hex.");

    py::class_<Block, py::smart_holder>(m, "Block", "A block decoded from its RLP encoding.")
        .def_static(
            "from_rlp",
            [](py::buffer raw) {
                const BufferView view(raw);
                // The block is built inside decoding, so a malformed field is a ValueError
                // prefixed "Block.from_rlp".
                return decoding("Block.from_rlp", [&] { return Block{decodeBlock(view.data(), view.size())}; });
            },
            py::arg("raw"), "The block from its RLP encoding; ValueError names a malformed field.")
        .def_property_readonly("header", [](const Block& b) { return b.decoded.header; })
        .def_property_readonly("transactions",
                               [](const Block& b) {
                                   // Each transaction as its raw bytes in block order, not
                                   // decoded; Transaction.from_raw turns one into an object.
                                   py::list out;
                                   for (const Bytes& t : b.decoded.transactions) out.append(rawBytes(t));
                                   return out;
                               },
                               "The signed transactions as they appear in the block (Transaction.from_raw reads them).")
        .def_property_readonly("ommers", [](const Block& b) { return b.decoded.ommers; })
        .def_property_readonly("withdrawals", [](const Block& b) -> py::object {
            // None for a block that has no withdrawals list, so it differs from a block with an
            // empty one.
            if (!b.decoded.withdrawals) return py::none();
            return py::cast(*b.decoded.withdrawals);
        });

    py::class_<Receipt, py::smart_holder>(m, "Receipt", "A transaction's receipt in a block.")
        .def_readonly("type", &Receipt::type)
        .def_readonly("success", &Receipt::success)
        .def_readonly("cumulative_gas_used", &Receipt::cumulativeGasUsed)
        .def_property_readonly("bloom", [](const Receipt& r) {
            // The 256-byte bloom copied out as bytes.
            return py::bytes(reinterpret_cast<const char*>(r.bloom.data()), 256);
        })
        .def_property_readonly("logs", [](const Receipt& r) { return py::cast(r.logs); });

    py::class_<BlockResult, py::smart_holder>(m, "BlockResult", "What applying a block gave.")
        .def_readonly("receipts", &BlockResult::receipts)
        .def_readonly("gas_used", &BlockResult::gasUsed)
        .def_readonly("blob_gas_used", &BlockResult::blobGasUsed)
        .def_property_readonly("logs_bloom", [](const BlockResult& r) {
            return py::bytes(reinterpret_cast<const char*>(r.logsBloom.data()), 256);
        })
        .def_property_readonly("receipts_root", [](const BlockResult& r) { return wordBytes(r.receiptsRoot); })
        .def_property_readonly("transactions_root", [](const BlockResult& r) { return wordBytes(r.transactionsRoot); })
        .def_property_readonly("withdrawals_root", [](const BlockResult& r) { return wordBytes(r.withdrawalsRoot); })
        .def_property_readonly("state_root", [](const BlockResult& r) { return wordBytes(r.stateRoot); })
        .def_property_readonly("requests_hash", [](const BlockResult& r) { return wordBytes(r.requestsHash); },
                               "Prague's requests hash (EIP-7685); zero before Prague.")
        .def_property_readonly("header", [](const BlockResult& r) { return r.header; })
        .def_property_readonly("hash", [](const BlockResult& r) { return wordBytes(r.hash); });

    // Borrows the EVM class already registered on m, so the methods defined on it below join its
    // existing ones.
    auto evm = py::reinterpret_borrow<py::class_<PyEVM, py::smart_holder>>(m.attr("EVM"));
    evm.def(
        "apply_block",
        [](PyEVM& self, const BlockHeader& header, const py::list& transactions, py::object withdrawals,
           py::object parent, const std::vector<BlockHeader>& ommers, uint64_t chain_id) {
            // Only an engine over a MockChain can apply a block; any other provider is a TypeError
            // before anything is read.
            auto* chain = dynamic_cast<MockChain*>(self.chain.get());
            if (!chain) throw py::type_error("apply_block needs an EVM over a MockChain");
            std::vector<Bytes> raw;
            // Every transaction is converted to bytes before the chain is locked, so a bad entry
            // raises with nothing written.
            for (py::handle t : transactions) raw.push_back(bytesFromObject(t));
            std::optional<std::vector<Withdrawal>> ws;
            if (!withdrawals.is_none()) ws = withdrawals.cast<std::vector<Withdrawal>>();
            std::optional<BlockHeader> parentHeader;
            if (!parent.is_none()) parentHeader = parent.cast<BlockHeader>();
            // Write access is held for the whole application and for setBlockHash, so the block
            // and its hash reach the chain under one hold.
            ChainAccess access(*chain, ChainAccess::Write);
            BlockResult r = applyBlock(*chain, self.options.rules, header, parentHeader ? &*parentHeader : nullptr, raw,
                                       ommers, ws, chain_id);
            // Records the applied block's hash under its number on the chain.
            chain->setBlockHash(header.number, r.hash);
            return r;
        },
        py::arg("header"), py::arg("transactions"), py::kw_only(), py::arg("withdrawals") = py::none(),
        py::arg("parent") = py::none(), py::arg("ommers") = std::vector<BlockHeader>(), py::arg("chain_id") = 1,
        "Applies a block of chain chain_id to the MockChain as a client does, under the engine's rules (a fork's): "
        "the header "
        "checked against its parent (when given) and its fork, the system calls (EIP-4788, EIP-2935), the signed "
        "transactions (their bytes, as in the block) with their receipts, the withdrawals (EIP-4895) and, before "
        "Paris, the block and ommer rewards; the header's state, transactions, receipts and withdrawals roots, "
        "bloom and gas used must be what the block gives. Returns a BlockResult; InvalidBlock, with nothing "
        "written, names what the block breaks.");
    py::class_<SimulatedBlock, py::smart_holder>(
        m, "SimulatedBlock",
        "A block built call by call on a copy of a MockChain, as eth_simulateV1 builds one (EVM.simulate_block).")
        .def(
            "override_state",
            [](SimulatedBlock& b, py::object overrides) {
                // Applies the overrides to the block's own state, passing the block's precompiles
                // and rules; the docstring asks for this before the first call.
                applyStateOverrides(b.state(), overrides, &b.precompiles, b.rules());
            },
            py::arg("state_overrides"),
            "geth's state overrides on the block's state, before its first call (EVM.simulate_bundle's form).")
        .def(
            "account",
            [](SimulatedBlock& b, py::object address) {
                const LongKey<160> a = addressFromObject(address);
                // The account as the block's state holds it, with the address set on the record
                // that is returned.
                EthereumAccountInfo info = b.state().getAccountInfo(a, 0);
                info.address = a;
                return info;
            },
            py::arg("address"), "An account as the block's state holds it now.")
        .def(
            "run",
            [](SimulatedBlock& b, py::object transaction, uint64_t baseFee, py::object blobBaseFee) {
                const EthereumTransaction tx = transactionOf(transaction);
                // The blob base fee is passed on only when given; None leaves it empty.
                std::optional<Word> blobFee;
                if (!blobBaseFee.is_none()) blobFee = u256FromObject(blobBaseFee);
                // The host stays alive for the whole b.run call and goes when it returns.
                PyRunHost host;
                return b.run(tx, baseFee, blobFee);
            },
            py::arg("transaction"), py::arg("base_fee"), py::arg("blob_base_fee") = py::none(),
            "Runs a call (unsigned: its sender as given) with the base fee it sees (and blob base fee, when "
            "given); InvalidTransaction when the block's checks refuse it.")
        .def_property_readonly("gas_used", &SimulatedBlock::gasUsed, "Gas used by the calls so far.")
        .def(
            "finish",
            [](SimulatedBlock& b, const std::vector<Withdrawal>& withdrawals) {
                PyRunHost host;
                // Write access, since finishing hands the block's state to the MockChain.
                ChainAccess access(b.chain(), ChainAccess::Write);
                b.finish(withdrawals);
            },
            py::arg("withdrawals") = std::vector<Withdrawal>(),
             "Ends the block: withdrawals, Prague's requests, the roots, and the MockChain given its state.")
        .def_readonly("header", &SimulatedBlock::header, "The header, complete once finished.")
        .def_property_readonly("hash", [](const SimulatedBlock& b) { return wordBytes(b.hash); })
        .def_readonly("size", &SimulatedBlock::size, "The block's RLP length.")
        .def_property_readonly("transaction_hashes",
                               [](const SimulatedBlock& b) {
                                   py::list out;
                                   // Each call's hash as 32 bytes, in the order the calls ran.
                                   for (const Word& w : b.transactionHashes) out.append(wordBytes(w));
                                   return out;
                               },
                               "The calls' hashes as unsigned transactions (geth's in eth_simulateV1).")
        .def_property_readonly("transactions", [](const SimulatedBlock& b) {
            py::list out;
            for (const Bytes& t : b.transactions) out.append(rawBytes(t));
            return out;
        });

    evm.def(
        "simulate_block",
        [](PyEVM& self, const BlockHeader& parent, uint64_t number, uint64_t timestamp, uint64_t gasLimit,
           py::object coinbase, py::object mixHash, py::object baseFee, py::object parentBeaconBlockRoot,
           bool validation, uint64_t chainId) {
            auto* chain = dynamic_cast<MockChain*>(self.chain.get());
            if (!chain) throw py::type_error("simulate_block needs an EVM over a MockChain");
            const Rules rules = self.options.rules;
            // Rules::Own is refused; simulate_block needs one of Ethereum's forks.
            if (rules == Rules::Own) throw py::value_error("simulate_block needs Ethereum's rules");
            BlockHeader h;
            // The parent hash is computed from the parent's fields.
            h.parentHash = parent.hash();
            h.number = number;
            h.timestamp = timestamp;
            h.gasLimit = gasLimit;
            h.coinbase = addressFromObject(coinbase);
            h.mixHash = wordOf(mixHash);
            // Difficulty is taken from the parent unchanged.
            h.difficulty = parent.difficulty;
            // Without an override, validation takes EIP-1559's base fee after the parent; otherwise 0.
            if (rules >= Rules::London)
                h.baseFee = !baseFee.is_none() ? Word(u256FromObject(baseFee))
                            : validation      ? expectedBaseFee(parent, !parent.baseFee)
                                              : Word();
            // From Cancun: the excess blob gas is 0 when the parent has none, else the parent's
            // child value under the fork's schedule; a missing beacon root becomes the zero word.
            if (rules >= Rules::Cancun) {
                h.excessBlobGas = parent.excessBlobGas ? expectedExcessBlobGas(parent, blobScheduleOf(rules), rules) : 0;
                h.parentBeaconBlockRoot = parentBeaconBlockRoot.is_none() ? Word() : wordOf(parentBeaconBlockRoot);
            }
            // Read access while the SimulatedBlock is built; keep_alive keeps this EVM, and so its
            // chain, alive as long as the returned block.
            ChainAccess access(*chain, ChainAccess::Read);
            return std::make_unique<SimulatedBlock>(*chain, rules, h, chainId, validation);
        },
        py::arg("parent"), py::kw_only(), py::arg("number"), py::arg("timestamp"), py::arg("gas_limit"),
        py::arg("coinbase"), py::arg("mix_hash") = 0, py::arg("base_fee") = py::none(),
        py::arg("parent_beacon_block_root") = py::none(), py::arg("validation") = false, py::arg("chain_id") = 1,
        // The block holds the chain until it is dropped.
        py::keep_alive<0, 1>(),
        "A SimulatedBlock after `parent` on this engine's MockChain, as eth_simulateV1 builds one: its base fee "
        "base_fee, else EIP-1559's after the parent with validation, else 0; its excess blob gas the parent's "
        "child's; its calls checked as a block's transactions only with validation. The chain takes the block's "
        "state at SimulatedBlock.finish(), not before.");
}

}  // namespace qevm::py_bind
