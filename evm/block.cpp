/*
 * Validates and executes Ethereum blocks against a MockChain, and assembles simulated blocks from
 * unsigned calls. applyBlock first checks the header against its fork and its parent. A Builder
 * then runs every step on a copy of the chain: the opening system calls, each transaction through
 * add, withdrawals, pre-merge rewards, Prague's requests, and seal for the roots. Only when every
 * computed value matches the header does the copy replace the chain's state through swapState; any
 * mismatch throws InvalidBlock before that. SimulatedBlock drives the same Builder lazily and
 * fills its header from what it computed, while BlockHeader and decodeBlock convert between blocks
 * and their RLP.
 */
#include "evm/block.h"

#include <cstring>

#include "crypto/keccak.h"
#include "crypto/sha256.h"
#include "evm/state_hash.h"
#include "tx/rlp_encoder.h"

namespace qevm {

namespace {

using Rlp = rlp::Text;

// Word bytes are kept least significant first, so the big-endian digest is reversed into them;
// rootOf, chainRoot, hex and the address parsers follow the same order. An empty string is hashed
// from a pointer to a local zero byte with length 0 rather than from the string's data.
Word keccakWord(const std::string& s) {
    static const unsigned char kNothing = 0;
    unsigned char digest[32];
    keccack_256(digest, 32, s.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(s.data()), s.size());
    Word w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = digest[31 - i];
    return w;
}

// Ordered trie root over values in list order, reversed into a Word the same way.
Word rootOf(const std::vector<std::string>& values) {
    unsigned char out[32];
    orderedTrieRoot(values, out);
    Word w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = out[31 - i];
    return w;
}

Word chainRoot(const MockChain& chain) {
    unsigned char out[32];
    stateRoot(chain, out);
    Word w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = out[31 - i];
    return w;
}

// Sets three bits of the 2048-bit bloom. Each bit comes from one of the first three byte pairs of
// the Keccak hash, keeping its low 11 bits, and bit numbers count from the end of the 256-byte
// array. For example, the pair 0x12, 0x34 gives 0x234 = 564, which sets bit 4 of byte 255 - 70 =
// 185.
void addToBloom(Bloom& bloom, const unsigned char* data, size_t length) {
    unsigned char h[32];
    keccack_256(h, 32, data, length);
    for (int i = 0; i < 6; i += 2) {
        const unsigned bit = ((unsigned(h[i]) << 8) | h[i + 1]) & 2047;
        bloom[255 - bit / 8] |= uint8_t(1u << (bit % 8));
    }
}

// The log's address and each topic are hashed in big-endian form, reversed from the key's stored
// byte order.
void addLogToBloom(Bloom& bloom, const event_trace_t& log) {
    unsigned char be[32];
    for (int i = 0; i < 20; ++i) be[i] = log.src.bytes()[19 - i];
    addToBloom(bloom, be, 20);
    for (uint32_t t = 0; t < log.num_topics; ++t) {
        for (int i = 0; i < 32; ++i) be[i] = log.topics[t].bytes()[31 - i];
        addToBloom(bloom, be, 32);
    }
}

// The receipt's RLP list starts with the status 1 or 0 from Byzantium on, and with the
// post-transaction state root before it. It then holds cumulative gas, the bloom and the logs. A
// typed receipt is its type byte followed by that list; type 0 is the bare list.
Rlp encodeReceipt(const Receipt& r, bool byzantium) {
    Rlp logs;
    for (const event_trace_t& log : r.logs) {
        Rlp topics;
        for (uint32_t t = 0; t < log.num_topics; ++t) topics += rlp::hash(log.topics[t]);
        logs += rlp::list(rlp::address(log.src) + rlp::list(topics) + rlp::bytes(log.data.data(), log.data.size()));
    }
    const Rlp first = byzantium ? rlp::number(r.success ? 1 : 0) : rlp::hash(r.postState);
    const Rlp body = rlp::list(first + rlp::number(r.cumulativeGasUsed) + rlp::bytes(r.bloom.data(), 256) + rlp::list(logs));
    return r.type ? std::string(1, char(r.type)) + body : body;
}

Rlp encodeWithdrawal(const Withdrawal& w) {
    return rlp::list(rlp::number(w.index) + rlp::number(w.validator) + rlp::address(w.address) + rlp::number(w.amount));
}

// Every block rule failure goes through here as an InvalidBlock carrying its reason.
[[noreturn]] void invalid(const std::string& why) { throw InvalidBlock(why); }

// Used in error messages: "0x" and then 64 lowercase digits, most significant byte first.
std::string hex(const Word& w) {
    static const char* digits = "0123456789abcdef";
    std::string s = "0x";
    for (int i = 31; i >= 0; --i) {
        s.push_back(digits[w.bytes()[i] >> 4]);
        s.push_back(digits[w.bytes()[i] & 15]);
    }
    return s;
}

void expectEqual(const char* field, const Word& computed, const Word& given) {
    if (computed != given) invalid(std::string(field) + " mismatch: computed " + hex(computed) + ", header has " + hex(given));
}

// Keccak of the RLP empty list; a block with no ommers must carry this value.
const Word kEmptyOmmersHash = keccakWord(rlp::list(""));

// The system contracts of EIP-4788 and EIP-2935.
LongKey<160> addressOf(const char* hexText) {
    // Parses 40 hex digits, most significant first, into the key's reversed byte order. The | 0x20
    // lower-cases letters, so mixed-case text parses.
    LongKey<160> a;
    for (int i = 0; i < 20; ++i) {
        auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        a.bytes()[19 - i] = uint8_t(nib(hexText[2 * i]) << 4 | nib(hexText[2 * i + 1]));
    }
    return a;
}
const LongKey<160> kBeaconRoots = addressOf("000F3df6D732807Ef1319fB7B8bB8522d0Beac02");
const LongKey<160> kHistoryStorage = addressOf("0000F90827F1C53a10cb7A02335B175320002935");
// EIP-6110's deposit contract (mainnet's) and its DepositEvent; EIP-7002's
// and EIP-7251's request contracts.
const LongKey<160> kDepositContract = addressOf("00000000219ab540356cBB839Cbe05303d7705Fa");
const LongKey<160> kWithdrawalRequests = addressOf("00000961Ef480Eb55e80D19ad83579A64c007002");
const LongKey<160> kConsolidationRequests = addressOf("0000BBdDc7CE488642fb579F8B00f3a590007251");
// The DepositEvent topic, parsed as addressOf does but from 64 lowercase digits into a Word.
Word depositEventTopic() {
    Word w;
    const char* hexText = "649bbc62d0e31342afea4e5cd82d4049e7e1ee912fc0889aa790803be39038c5";
    for (int i = 0; i < 32; ++i) {
        auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        w.bytes()[31 - i] = uint8_t(nib(hexText[2 * i]) << 4 | nib(hexText[2 * i + 1]));
    }
    return w;
}

// A DepositEvent's data: five ABI-encoded byte strings (pubkey 48,
// withdrawal credentials 32, amount 8, signature 96, index 8) at their fixed
// offsets; the request is the five run together (EIP-6110).
std::string depositRequest(const Bytes& data) {
    // The first five words of data are the fields' offsets, and each must equal its entry in
    // kOffsets. At each offset, a length word must equal the matching entry in kSizes, and the
    // field's bytes follow 32 bytes later. The pubkey's offset word is 160, its length word at 160
    // says 48, and its bytes run from 192 to 239. The index's length word at 512 puts its bytes at
    // 544 to 551, within the 576 bytes.
    constexpr size_t kOffsets[5] = {160, 256, 320, 384, 512}, kSizes[5] = {48, 32, 8, 96, 8};
    if (data.size() != 576) invalid("deposit event: data of " + std::to_string(data.size()) + " bytes, not 576");
    // Reads a 32-byte big-endian word. A value that does not fit in 64 bits comes back as all
    // ones, which matches no offset or size.
    auto wordAt = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 32; ++i) {
            if (i < 24 && data.data()[at + i]) return ~uint64_t(0);
            if (i >= 24) v = (v << 8) | data.data()[at + i];
        }
        return v;
    };
    std::string out;
    for (int k = 0; k < 5; ++k) {
        if (wordAt(32 * size_t(k)) != kOffsets[k] || wordAt(kOffsets[k]) != kSizes[k])
            invalid("deposit event: a field not at its offset or of its size");
        out.append(reinterpret_cast<const char*>(data.data() + kOffsets[k] + 32), kSizes[k]);
    }
    return out;
}

// Returns the raw 32-byte digest as a string, so request hashes can be concatenated.
std::string sha256Of(const std::string& s) {
    unsigned char out[32];
    sha256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
    return std::string(reinterpret_cast<const char*>(out), 32);
}

// A Word as 32 big-endian bytes, the calldata form the system calls here take.
Bytes wordBytes(const Word& w) {
    unsigned char be[32];
    for (int i = 0; i < 32; ++i) be[i] = w.bytes()[31 - i];
    return Bytes(be, 32);
}

// Block rewards before Paris: 5 ether, 3 from Byzantium, 2 from Constantinople.
Word blockReward(Rules rules) {
    // The reward is counted in finney, each 10^15 wei, so 2000 finney is 2 ether.
    const uint64_t finney = rules >= Rules::Constantinople ? 2000 : rules >= Rules::Byzantium ? 3000 : 5000;
    return Word(finney) * Word(uint64_t(1000000000000000ull));
}

// The steps a block takes on a copy of the chain, shared by applying a
// block and simulating one: the system calls, a receipt per transaction,
// withdrawals, Prague's requests, and the roots.
class Builder {
public:
    // Builds on a copy of chain, so the caller's state is untouched until a swapState. The block
    // info is filled once here and shared by every transaction. randao takes the header's mixHash
    // from Paris on and its difficulty before that.
    Builder(MockChain& chain, Rules rules, const BlockHeader& header, uint64_t chainId)
        : work(chain.copy()), evm(work.get()), rules_(rules) {
        evm.rules = rules;
        evm.contractCreation = true;
        block.number = header.number;
        block.timestamp = header.timestamp;
        block.gas_limit = header.gasLimit;
        block.coinbase = header.coinbase;
        block.base_fee = header.baseFee ? header.baseFee->low64() : 0;
        block.randao = rules >= Rules::Paris ? header.mixHash : header.difficulty;
        block.excess_blob_gas = header.excessBlobGas.value_or(0);
        block.chain_id = chainId;
        // A base fee that does not fit in 64 bits is rejected, since block.base_fee holds only 64
        // bits.
        if (header.baseFee && !header.baseFee->fitsU64()) invalid("header: base fee past 64 bits");
    }

    // The system calls that open a block (EIP-4788, EIP-2935).
    void open(const BlockHeader& header) {
        // Needs parentBeaconBlockRoot to be set from Cancun on; applyBlock checks this before it
        // builds.
        if (rules_ >= Rules::Cancun) evm.systemCall(kBeaconRoots, wordBytes(*header.parentBeaconBlockRoot), block);
        if (rules_ >= Rules::Prague) evm.systemCall(kHistoryStorage, wordBytes(header.parentHash), block);
    }

    // A transaction's outcome into the block: its receipt, its logs in the
    // bloom (and its deposits), its bytes in the transactions' trie.
    void add(const RunOutcome& r, uint8_t type, std::string encoded, uint64_t blobGas) {
        // out.gasUsed accumulates, so each receipt's cumulative gas is the block's total up to and
        // including this transaction.
        out.gasUsed += r.gasUsed;
        out.blobGasUsed += blobGas;
        Receipt receipt;
        receipt.type = type;
        receipt.success = r.ok();
        receipt.cumulativeGasUsed = out.gasUsed;
        // Only logs kept by the run's record enter the receipt; a run without a record yields a
        // receipt with no logs.
        if (r.record)
            for (const event_trace_t* log : r.record->keptLogs()) {
                receipt.logs.push_back(*log);
                addLogToBloom(receipt.bloom, *log);
                // From Prague on, each log from the deposit contract whose first topic is the
                // DepositEvent topic appends its request bytes, in log order.
                if (rules_ >= Rules::Prague && log->src == kDepositContract && log->num_topics > 0 &&
                    log->topics[0] == depositTopic_)
                    deposits_ += depositRequest(log->data);
            }
        // The block's bloom is the bitwise OR of every receipt's bloom.
        for (int b = 0; b < 256; ++b) out.logsBloom[b] |= receipt.bloom[b];
        // Before Byzantium each receipt holds the state root after its transaction, so the whole
        // state is hashed once per transaction.
        if (rules_ < Rules::Byzantium) receipt.postState = chainRoot(*work);
        encodedTxs_.push_back(std::move(encoded));
        encodedReceipts_.push_back(encodeReceipt(receipt, rules_ >= Rules::Byzantium));
        out.receipts.push_back(std::move(receipt));
    }

    // Withdrawals credit their amounts in gwei (EIP-4895).
    void withdraw(const std::vector<Withdrawal>& withdrawals) {
        std::vector<std::string> encoded;
        for (const Withdrawal& w : withdrawals) {
            if (w.amount) {
                // Converts gwei to wei: an amount of 2 credits 2 000 000 000 wei. A zero amount
                // leaves the account untouched but is still encoded into the root.
                const Word wei = Word(w.amount) * Word(uint64_t(1000000000));
                EthereumAccountInfo info = work->getAccountInfo(w.address, 0);
                info.address = w.address;
                info.balance += wei;
                work->updateAccount(w.address, info);
            }
            encoded.push_back(encodeWithdrawal(w));
        }
        // Root over all withdrawals in list order, zero-amount ones included.
        out.withdrawalsRoot = rootOf(encoded);
    }

    // Prague's requests (EIP-7685): deposits, then what the withdrawal and
    // consolidation request contracts return to a system call (EIP-7002,
    // EIP-7251), each non-empty list as type byte and data, hashed.
    // A simulation (`lenient`) takes a contract without code as one with no
    // requests: states made for tests seldom hold them.
    void request(bool lenient) {
        std::vector<std::string> requests;
        // The type 0 entry for deposits appears only when at least one deposit was logged.
        if (!deposits_.empty()) requests.push_back(std::string(1, '\0') + deposits_);
        uint8_t type = 0;
        for (const LongKey<160>& contract : {kWithdrawalRequests, kConsolidationRequests}) {
            // type is raised before the code check, so the withdrawal contract is always type 1
            // and the consolidation contract type 2, even when one of them is skipped.
            ++type;
            if (work->getContractCode(contract).empty()) {
                if (lenient) continue;
                invalid("system contract without code");
            }
            // The call's return data is the contract's list of requests; empty return data adds no
            // entry.
            const RunOutcome r = evm.systemCall(contract, Bytes(), block);
            if (!r.ok()) invalid("system contract call failed");
            if (!r.returnData.empty())
                requests.push_back(std::string(1, char(type)) +
                                   std::string(reinterpret_cast<const char*>(r.returnData.data()), r.returnData.size()));
        }
        std::string hashes;
        // requestsHash is the SHA-256 of the concatenated SHA-256 digests of each non-empty
        // request, stored into the Word reversed.
        for (const std::string& request : requests) hashes += sha256Of(request);
        const std::string digest = sha256Of(hashes);
        for (int i = 0; i < 32; ++i) out.requestsHash.bytes()[i] = uint8_t(digest[31 - i]);
    }

    // The roots of the state and of what the block holds.
    void seal() {
        // Called after every state change, so the state root covers system calls, withdrawals and
        // rewards.
        out.stateRoot = chainRoot(*work);
        out.transactionsRoot = rootOf(encodedTxs_);
        out.receiptsRoot = rootOf(encodedReceipts_);
    }

    // work must be declared before evm, which is built on work.get(), because members are
    // initialized in declaration order.
    std::unique_ptr<MockChain> work;
    EVM evm;
    block_info_t block;
    BlockResult out;

private:
    Rules rules_;
    // Parsed once per Builder.
    const Word depositTopic_ = depositEventTopic();
    std::string deposits_;  // EIP-6110's requests, from the deposit contract's logs
    std::vector<std::string> encodedTxs_, encodedReceipts_;
};

}  // namespace

// Encodes the header as RLP in field order, with the nonce as eight big-endian bytes. The optional
// fields are appended only when present, in fork order. A header with a later field must therefore
// have all the earlier ones, or decode would read the fields back into the wrong slots.
Bytes BlockHeader::encode() const {
    Rlp p = rlp::hash(parentHash) + rlp::hash(ommersHash) + rlp::address(coinbase) + rlp::hash(stateRoot) +
            rlp::hash(transactionsRoot) + rlp::hash(receiptsRoot) + rlp::bytes(logsBloom.data(), 256) + rlp::word(difficulty) +
            rlp::number(number) + rlp::number(gasLimit) + rlp::number(gasUsed) + rlp::number(timestamp) +
            rlp::bytes(extraData.data(), extraData.size()) + rlp::hash(mixHash);
    unsigned char n[8];
    for (int i = 0; i < 8; ++i) n[i] = uint8_t(nonce >> (8 * (7 - i)));
    p += rlp::bytes(n, 8);
    if (baseFee) p += rlp::word(*baseFee);
    if (withdrawalsRoot) p += rlp::hash(*withdrawalsRoot);
    if (blobGasUsed) p += rlp::number(*blobGasUsed);
    if (excessBlobGas) p += rlp::number(*excessBlobGas);
    if (parentBeaconBlockRoot) p += rlp::hash(*parentBeaconBlockRoot);
    if (requestsHash) p += rlp::hash(*requestsHash);
    const Rlp encoded = rlp::list(p);
    return Bytes(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
}

// The block hash is the Keccak of the header's RLP.
Word BlockHeader::hash() const {
    const Bytes b = encode();
    return keccakWord(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Reads fields in encode's order. Each optional trailing field is read while items remain, and
// expectEnd rejects anything beyond requestsHash. A bloom or nonce of the wrong length throws
// RlpError.
BlockHeader BlockHeader::decode(const RlpItem& list) {
    RlpReader in(list);
    BlockHeader h;
    h.parentHash = in.nextBytes32("header.parentHash");
    h.ommersHash = in.nextBytes32("header.ommersHash");
    h.coinbase = in.nextAddress("header.coinbase");
    h.stateRoot = in.nextBytes32("header.stateRoot");
    h.transactionsRoot = in.nextBytes32("header.transactionsRoot");
    h.receiptsRoot = in.nextBytes32("header.receiptsRoot");
    const RlpItem bloom = in.nextString("header.logsBloom");
    if (bloom.length != 256) throw RlpError("header.logsBloom: expected 256 bytes");
    std::memcpy(h.logsBloom.data(), bloom.data, 256);
    h.difficulty = in.nextWord("header.difficulty");
    h.number = in.nextU64("header.number");
    h.gasLimit = in.nextU64("header.gasLimit");
    h.gasUsed = in.nextU64("header.gasUsed");
    h.timestamp = in.nextU64("header.timestamp");
    const RlpItem extra = in.nextString("header.extraData");
    h.extraData = Bytes(extra.data, extra.length);
    h.mixHash = in.nextBytes32("header.mixHash");
    const RlpItem nonce = in.nextString("header.nonce");
    if (nonce.length != 8) throw RlpError("header.nonce: expected 8 bytes");
    // The nonce bytes are read big-endian.
    for (int i = 0; i < 8; ++i) h.nonce = (h.nonce << 8) | nonce.data[i];
    if (!in.atEnd()) h.baseFee = in.nextWord("header.baseFeePerGas");
    if (!in.atEnd()) h.withdrawalsRoot = in.nextBytes32("header.withdrawalsRoot");
    if (!in.atEnd()) h.blobGasUsed = in.nextU64("header.blobGasUsed");
    if (!in.atEnd()) h.excessBlobGas = in.nextU64("header.excessBlobGas");
    if (!in.atEnd()) h.parentBeaconBlockRoot = in.nextBytes32("header.parentBeaconBlockRoot");
    if (!in.atEnd()) h.requestsHash = in.nextBytes32("header.requestsHash");
    in.expectEnd("header");
    return h;
}

// A block's RLP is one list holding the header, the transactions, the ommers and an optional
// withdrawals list. outer.expectEnd rejects any bytes after that list.
DecodedBlock decodeBlock(const unsigned char* data, size_t length) {
    RlpReader outer(data, length);
    RlpReader in(outer.nextList("block"));
    outer.expectEnd("block");
    DecodedBlock b;
    b.header = BlockHeader::decode(in.nextList("header"));
    RlpReader txs(in.nextList("transactions"));
    while (!txs.atEnd()) {
        const RlpItem t = txs.next("transactions");
        // A legacy transaction is a list; a typed one a string holding its envelope.
        b.transactions.push_back(t.list ? Bytes(t.start, t.encodedLength) : Bytes(t.data, t.length));
    }
    RlpReader ommers(in.nextList("ommers"));
    while (!ommers.atEnd()) b.ommers.push_back(BlockHeader::decode(ommers.nextList("ommers")));
    if (!in.atEnd()) {
        RlpReader ws(in.nextList("withdrawals"));
        // emplace marks withdrawals as present even when the list is empty; applyBlock treats that
        // differently from absent.
        b.withdrawals.emplace();
        while (!ws.atEnd()) {
            RlpReader w(ws.nextList("withdrawals"));
            Withdrawal x;
            x.index = w.nextU64("withdrawal.index");
            x.validator = w.nextU64("withdrawal.validatorIndex");
            x.address = w.nextAddress("withdrawal.address");
            x.amount = w.nextU64("withdrawal.amount");
            w.expectEnd("withdrawal");
            b.withdrawals->push_back(x);
        }
    }
    in.expectEnd("block");
    return b;
}

// EIP-1559's base fee from the parent. It is 1 gwei at the fork block or after a parent without a
// base fee. Otherwise it moves by at most an eighth, in the direction of the parent's gas use
// against its target, which is half the parent's limit. With base 1000 and limit 30 000 000 the
// target is 15 000 000: a full parent gives 1000 + 125 = 1125, and an empty one 1000 - 125 = 875.
Word expectedBaseFee(const BlockHeader& parent, bool forkBlock) {
    constexpr uint64_t kInitial = 1000000000, kElasticity = 2, kDenominator = 8;
    if (forkBlock || !parent.baseFee) return Word(kInitial);
    const Word base = *parent.baseFee;
    const uint64_t target = parent.gasLimit / kElasticity;
    if (parent.gasUsed == target) return base;
    if (parent.gasUsed > target) {
        Word delta = base * Word(parent.gasUsed - target) / Word(target) / Word(kDenominator);
        // A rise never rounds to zero: any parent above its target raises the fee by at least 1.
        if (delta.isZero()) delta = Word(1);
        return base + delta;
    }
    const Word delta = base * Word(target - parent.gasUsed) / Word(target) / Word(kDenominator);
    // A fall stops at zero.
    return delta < base ? base - delta : Word();
}

// The excess blob gas carried over from the parent. Below the target it resets to zero; otherwise
// it keeps the amount by which excess plus used gas exceeds the target.
uint64_t expectedExcessBlobGas(const BlockHeader& parent, const BlobSchedule& schedule, Rules rules) {
    const uint64_t excess = parent.excessBlobGas.value_or(0), used = parent.blobGasUsed.value_or(0);
    const uint64_t target = schedule.target * gas::eth::kBlobGasPerBlob;
    if (excess + used < target) return 0;
    // EIP-7918 (Osaka): while blobs cost less than their execution would,
    // the excess grows by the used gas's share above the target only.
    constexpr uint64_t kBlobBaseCost = uint64_t(1) << 13;
    if (rules >= Rules::Osaka && parent.baseFee) {
        const std::optional<Word> blobFee = blobBaseFee(excess, schedule.updateFraction);
        // The EIP-7918 rule applies when the parent's base fee times 2^13 exceeds the blob gas per
        // blob times the current blob fee. The excess then grows by used * (max - target) / max;
        // with max 9 and target 6, that is a third of the used gas. Without a blob fee or a parent
        // base fee, the normal rule applies.
        if (blobFee && Word(kBlobBaseCost) * *parent.baseFee > Word(gas::eth::kBlobGasPerBlob) * *blobFee)
            return excess + used * (schedule.max - schedule.target) / schedule.max;
    }
    return excess + used - target;
}

BlockResult applyBlock(MockChain& chain, Rules rules, const BlockHeader& header, const BlockHeader* parent,
                       const std::vector<Bytes>& transactions, const std::vector<BlockHeader>& ommers,
                       const std::optional<std::vector<Withdrawal>>& withdrawals, uint64_t chainId) {
    // Rules::Own is refused before any other check.
    if (rules == Rules::Own) invalid("a block needs Ethereum's rules");
    // The header's own fields: those of its fork, within their bounds.
    if (bool(header.baseFee) != (rules >= Rules::London)) invalid("header: base fee field against the fork");
    if (bool(header.withdrawalsRoot) != (rules >= Rules::Shanghai))
        invalid("header: withdrawals root field against the fork");
    if (bool(header.blobGasUsed) != (rules >= Rules::Cancun) || bool(header.excessBlobGas) != (rules >= Rules::Cancun) ||
        bool(header.parentBeaconBlockRoot) != (rules >= Rules::Cancun))
        invalid("header: blob fields against the fork");
    if (bool(header.requestsHash) != (rules >= Rules::Prague)) invalid("header: requests hash field against the fork");
    if (bool(withdrawals) != (rules >= Rules::Shanghai)) invalid("withdrawals against the fork");
    if (header.extraData.size() > 32) invalid("header: extra data longer than 32 bytes");
    if (header.gasUsed > header.gasLimit) invalid("header: gas used above the gas limit");
    if (header.gasLimit < 5000) invalid("header: gas limit below 5000");
    if (header.gasLimit > (uint64_t(1) << 63) - 1) invalid("header: gas limit above 2^63 - 1");
    if (rules >= Rules::Paris) {
        if (!header.difficulty.isZero()) invalid("header: difficulty not zero after the merge");
        if (header.nonce != 0) invalid("header: nonce not zero after the merge");
        if (header.ommersHash != kEmptyOmmersHash || !ommers.empty()) invalid("header: ommers after the merge");
    }
    // At most two ommers before Paris; from Paris on, any ommer has already failed the check
    // above.
    if (ommers.size() > 2) invalid("more than two ommers");
    const BlobSchedule blobs = blobScheduleOf(rules);
    if (parent) {
        if (header.number != parent->number + 1) invalid("header: number not its parent's plus one");
        if (header.parentHash != parent->hash()) invalid("header: parent hash not the parent's hash");
        if (header.timestamp <= parent->timestamp) invalid("header: timestamp not after its parent's");
        // EIP-1559 doubles the limit's meaning at the fork block.
        const bool londonFork = rules >= Rules::London && !parent->baseFee;
        const uint64_t parentLimit = londonFork ? parent->gasLimit * 2 : parent->gasLimit;
        // The limit must differ from the parent's by less than 1/1024 of it. A parent limit of 30
        // 000 000 gives a bound of 29 296, so changes of up to 29 295 pass.
        const uint64_t bound = parentLimit / 1024;
        const uint64_t diff = header.gasLimit > parentLimit ? header.gasLimit - parentLimit : parentLimit - header.gasLimit;
        if (diff >= bound) invalid("header: gas limit too far from its parent's");
        if (rules >= Rules::London && *header.baseFee != expectedBaseFee(*parent, londonFork))
            invalid("header: base fee not the one its parent gives");
        if (rules >= Rules::Cancun && *header.excessBlobGas != expectedExcessBlobGas(*parent, blobs, rules))
            invalid("header: excess blob gas not the one its parent gives");
    }

    // The block runs on a copy of the chain, which takes its place at the end.
    Builder builder(chain, rules, header, chainId);
    // The opening system calls run before any transaction, on the same working copy.
    builder.open(header);
    BlockResult& out = builder.out;
    // The most blob gas the block may use, from the fork's blob schedule.
    const uint64_t maxBlobGas = blobs.max * gas::eth::kBlobGasPerBlob;
    for (size_t i = 0; i < transactions.size(); ++i) {
        const std::string where = "transaction " + std::to_string(i) + ": ";
        SignedTransaction signedTx;
        // Decode and execution errors are turned into InvalidBlock, prefixed with the
        // transaction's index.
        try {
            signedTx = decodeSignedTransaction(transactions[i].data(), transactions[i].size(), false);
        } catch (const RlpError& e) {
            invalid(where + e.what());
        }
        const EthereumTransaction& tx = signedTx.transaction;
        // EIP-155's chain id, where it is signed, must be the chain's.
        if (!signedTx.chainId.isZero() && signedTx.chainId != Word(chainId)) invalid(where + "chain id not the chain's");
        // Compared against the gas the block has left after the earlier transactions.
        if (tx->gas_limit > header.gasLimit - out.gasUsed) invalid(where + "gas limit above the block's gas left");
        const uint64_t blobGas = tx->blobCount() * gas::eth::kBlobGasPerBlob;
        // Written as a subtraction: out.blobGasUsed only grows by amounts checked here, so it
        // never passes maxBlobGas and the difference cannot wrap.
        if (blobGas > maxBlobGas - out.blobGasUsed) invalid(where + "blob gas above the block's limit");
        RunOutcome r;
        try {
            r = builder.evm.execute(tx, builder.block, nullptr);
        } catch (const InvalidTransaction& e) {
            invalid(where + e.what());
        }
        // The raw transaction bytes enter the transactions trie exactly as given.
        builder.add(r, tx->type, std::string(reinterpret_cast<const char*>(transactions[i].data()), transactions[i].size()),
                    blobGas);
    }
    // The header's blob gas is checked after all transactions, against their sum.
    if (rules >= Rules::Cancun && *header.blobGasUsed != out.blobGasUsed) invalid("header: blob gas used mismatch");

    // Withdrawals (EIP-4895); before Paris the miner and the ommers' miners are rewarded.
    if (withdrawals) builder.withdraw(*withdrawals);
    if (rules < Rules::Paris) {
        MockChain& work = *builder.work;
        const Word reward = blockReward(rules);
        auto credit = [&](const LongKey<160>& a, const Word& amount) {
            EthereumAccountInfo info = work.getAccountInfo(a, 0);
            info.address = a;
            info.balance += amount;
            // An empty miner rewarded nothing is not kept (EIP-161, from Spurious Dragon).
            if (amount.isZero() && rules >= Rules::SpuriousDragon && info.next_nonce == 0 && info.balance.isZero() &&
                work.getContractCode(a).empty())
                return;
            work.updateAccount(a, info);
        };
        for (const BlockHeader& o : ommers) {
            // An ommer must be one to six generations back; the lower bound also keeps 8 +
            // o.number - header.number from wrapping.
            if (o.number >= header.number || header.number - o.number > 6) invalid("ommer: not within six generations");
            // An ommer's miner gets (8 - depth)/8 of the reward; one generation back, that is 7/8.
            credit(o.coinbase, reward * Word(8 + o.number - header.number) / Word(8));
        }
        // The block's miner gets the reward plus 1/32 of it per ommer: 2 ether with two ommers
        // gives 2.125 ether.
        credit(header.coinbase, reward + reward / Word(32) * Word(uint64_t(ommers.size())));
    }
    // Requests come after withdrawals and rewards, so their system calls see that state.
    if (rules >= Rules::Prague) {
        builder.request(false);
        expectEqual("requests hash", out.requestsHash, *header.requestsHash);
    }

    // The roots are computed only now, after every state change.
    builder.seal();
    if (out.gasUsed != header.gasUsed) invalid("gas used mismatch: computed " + std::to_string(out.gasUsed) +
                                              ", header has " + std::to_string(header.gasUsed));
    expectEqual("transactions root", out.transactionsRoot, header.transactionsRoot);
    expectEqual("receipts root", out.receiptsRoot, header.receiptsRoot);
    if (out.logsBloom != header.logsBloom) invalid("logs bloom mismatch");
    if (withdrawals) expectEqual("withdrawals root", out.withdrawalsRoot, *header.withdrawalsRoot);
    expectEqual("state root", out.stateRoot, header.stateRoot);
    {
        Rlp ommerList;
        for (const BlockHeader& o : ommers) {
            const Bytes e = o.encode();
            ommerList.append(reinterpret_cast<const char*>(e.data()), e.size());
        }
        expectEqual("ommers hash", keccakWord(rlp::list(ommerList)), header.ommersHash);
    }
    // out.header and out.hash are filled only once every check has passed.
    out.header = header;
    out.hash = header.hash();
    // The checked working state replaces the chain's only here; any earlier throw leaves the chain
    // as it was.
    chain.swapState(*builder.work);
    return out;
}

// The state SimulatedBlock keeps behind its pointer: the Builder, the body RLP of the transactions
// so far, and whether the opening system calls have run.
struct SimulatedBlock::Work {
    Work(MockChain& chain, Rules rules, const BlockHeader& header, uint64_t chainId)
        : builder(chain, rules, header, chainId) {}
    Builder builder;
    Rlp body;  // the transactions as the block's RLP lists them
    bool opened = false;
};

// Runs the opening system calls once, on the first run or finish, so they always come before any
// transaction.
void SimulatedBlock::open() {
    if (work_->opened) return;
    work_->opened = true;
    work_->builder.open(header);
}

// Runs on a copy of chain. validate sets whether the EVM validates each call, and the EVM uses
// this object's precompiles member.
SimulatedBlock::SimulatedBlock(MockChain& chain, Rules rules, const BlockHeader& h, uint64_t chainId, bool validate)
    : header(h), chain_(chain), rules_(rules), chainId_(chainId) {
    if (rules == Rules::Own) invalid("a block needs Ethereum's rules");
    work_ = std::make_unique<Work>(chain, rules, h, chainId);
    work_->builder.evm.validateTransactions = validate;
    work_->builder.evm.precompiles = &precompiles;
}

SimulatedBlock::~SimulatedBlock() = default;

// Returns the working copy, not the chain passed in; finish swaps the two.
MockChain& SimulatedBlock::state() { return *work_->builder.work; }

uint64_t SimulatedBlock::gasUsed() const { return work_->builder.out.gasUsed; }

// Runs one unsigned call in the block. The shared block info is copied, so the given base fee and
// blob base fee apply to this call only. The call is then encoded unsigned for the chain id, its
// Keccak is pushed to transactionHashes, and it is added as a receipt and a transactions-trie
// entry.
RunOutcome SimulatedBlock::run(const EthereumTransaction& call, uint64_t baseFee,
                               const std::optional<Word>& blobBaseFee) {
    open();
    Builder& builder = work_->builder;
    block_info_t block = builder.block;
    block.base_fee = baseFee;
    if (blobBaseFee) {
        block.blob_base_fee = *blobBaseFee;
        block.blob_base_fee_set = true;
    }
    RunOutcome r = builder.evm.execute(call, block, nullptr);
    const Rlp encoded = rlp::unsignedTransaction(call, chainId_, rules_ >= Rules::London);
    transactionHashes.push_back(keccakWord(encoded));
    // A first byte below 0x7f is a typed envelope's type byte, while a legacy encoding starts with
    // an RLP list header. Typed encodings are wrapped as byte strings in the body, as decodeBlock
    // reads them, and pass their type to the receipt; legacy ones pass type 0.
    const uint8_t first = uint8_t(encoded[0]);
    work_->body += first < 0x7f ? rlp::bytes(encoded) : encoded;  // typed ones as byte strings
    transactions.emplace_back(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
    builder.add(r, first < 0x7f ? first : 0, encoded, call->blobCount() * gas::eth::kBlobGasPerBlob);
    return r;
}

// Completes the block: withdrawals from Shanghai on, then requests from Prague on with code-less
// contracts skipped, then the roots. The computed fields overwrite the header's, the other fields
// keep their given values, and hash is taken after that.
void SimulatedBlock::finish(const std::vector<Withdrawal>& withdrawals) {
    open();
    Builder& builder = work_->builder;
    BlockResult& out = builder.out;
    if (rules_ >= Rules::Shanghai) builder.withdraw(withdrawals);
    if (rules_ >= Rules::Prague) builder.request(true);
    builder.seal();
    header.ommersHash = kEmptyOmmersHash;
    header.stateRoot = out.stateRoot;
    header.transactionsRoot = out.transactionsRoot;
    header.receiptsRoot = out.receiptsRoot;
    header.logsBloom = out.logsBloom;
    header.gasUsed = out.gasUsed;
    if (rules_ >= Rules::Shanghai) header.withdrawalsRoot = out.withdrawalsRoot;
    if (rules_ >= Rules::Cancun) header.blobGasUsed = out.blobGasUsed;
    if (rules_ >= Rules::Prague) header.requestsHash = out.requestsHash;
    hash = header.hash();
    // The block's RLP: header, transactions, no ommers, and the withdrawals from Shanghai on.
    const Bytes headerRlp = header.encode();
    Rlp block = std::string(reinterpret_cast<const char*>(headerRlp.data()), headerRlp.size()) +
                rlp::list(work_->body) + rlp::list("");
    if (rules_ >= Rules::Shanghai) {
        Rlp list;
        for (const Withdrawal& w : withdrawals) list += encodeWithdrawal(w);
        block += rlp::list(list);
    }
    // size is the byte length of the whole block's RLP.
    size = rlp::list(block).size();
    // The simulated state replaces the chain's state.
    chain_.swapState(*builder.work);
}

}  // namespace qevm
