// Whole blocks from Python: BlockHeader, Block (a block's RLP decoded),
// Withdrawal, BlockResult, InvalidBlock and EVM.apply_block.
#include <pybind11/stl.h>

#include "evm/block.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/providers.h"
#include "python/run_host.h"

namespace qevm::py_bind {
namespace {
using namespace qevm::py_conv;

py::bytes wordBytes(const Word& w) {
    unsigned char be[32];
    for (int i = 0; i < 32; ++i) be[i] = w.bytes()[31 - i];
    return py::bytes(reinterpret_cast<const char*>(be), 32);
}
py::object optionalWord(const std::optional<Word>& w, bool asBytes) {
    if (!w) return py::none();
    return asBytes ? py::object(wordBytes(*w)) : py::object(u256ToInt(*w));
}
py::bytes rawBytes(const Bytes& b) { return py::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

template <class F>
auto decoding(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const RlpError& e) {
        throw py::value_error(std::string(what) + ": " + e.what());
    }
}

BlockHeader headerFromRlp(py::buffer raw) {
    const BufferView view(raw);
    return decoding("BlockHeader.from_rlp", [&] {
        RlpReader in(view.data(), view.size());
        const RlpItem list = in.nextList("header");
        in.expectEnd("header");
        return BlockHeader::decode(list);
    });
}

}  // namespace

struct Block {
    DecodedBlock decoded;
};

void registerBlocks(py::module_& m) {
    py::class_<Withdrawal, py::smart_holder>(m, "Withdrawal", "A validator withdrawal (EIP-4895); amount in gwei.")
        .def(py::init([](uint64_t index, uint64_t validator_index, py::object address, uint64_t amount) {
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
        .def_property_readonly("requests_hash", [](const BlockHeader& h) { return optionalWord(h.requestsHash, true); });

    py::class_<Block, py::smart_holder>(m, "Block", "A block decoded from its RLP encoding.")
        .def_static(
            "from_rlp",
            [](py::buffer raw) {
                const BufferView view(raw);
                return decoding("Block.from_rlp", [&] { return Block{decodeBlock(view.data(), view.size())}; });
            },
            py::arg("raw"), "The block from its RLP encoding; ValueError names a malformed field.")
        .def_property_readonly("header", [](const Block& b) { return b.decoded.header; })
        .def_property_readonly("transactions",
                               [](const Block& b) {
                                   py::list out;
                                   for (const Bytes& t : b.decoded.transactions) out.append(rawBytes(t));
                                   return out;
                               },
                               "The signed transactions as they appear in the block (Transaction.from_raw reads them).")
        .def_property_readonly("ommers", [](const Block& b) { return b.decoded.ommers; })
        .def_property_readonly("withdrawals", [](const Block& b) -> py::object {
            if (!b.decoded.withdrawals) return py::none();
            return py::cast(*b.decoded.withdrawals);
        });

    py::class_<Receipt, py::smart_holder>(m, "Receipt", "A transaction's receipt in a block.")
        .def_readonly("type", &Receipt::type)
        .def_readonly("success", &Receipt::success)
        .def_readonly("cumulative_gas_used", &Receipt::cumulativeGasUsed)
        .def_property_readonly("bloom", [](const Receipt& r) {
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

    auto evm = py::reinterpret_borrow<py::class_<PyEVM, py::smart_holder>>(m.attr("EVM"));
    evm.def(
        "apply_block",
        [](PyEVM& self, const BlockHeader& header, const py::list& transactions, py::object withdrawals,
           py::object parent, const std::vector<BlockHeader>& ommers, uint64_t chain_id) {
            auto* chain = dynamic_cast<MockChain*>(self.chain.get());
            if (!chain) throw py::type_error("apply_block needs an EVM over a MockChain");
            std::vector<Bytes> raw;
            for (py::handle t : transactions) raw.push_back(bytesFromObject(t));
            std::optional<std::vector<Withdrawal>> ws;
            if (!withdrawals.is_none()) ws = withdrawals.cast<std::vector<Withdrawal>>();
            std::optional<BlockHeader> parentHeader;
            if (!parent.is_none()) parentHeader = parent.cast<BlockHeader>();
            ChainAccess access(*chain, ChainAccess::Write);
            BlockResult r = applyBlock(*chain, self.options.rules, header, parentHeader ? &*parentHeader : nullptr, raw,
                                       ommers, ws, chain_id);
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
}

}  // namespace qevm::py_bind
