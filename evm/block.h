#pragma once
// Whole blocks: the header with its RLP form and hash, a block's decoding,
// and its application as a client does it (checks against the parent, the
// system calls, the transactions with their receipts, withdrawals, rewards,
// and every root and hash of the header rebuilt and compared).
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "evm/evm.h"
#include "evm/mock_chain.h"
#include "tx/raw_transaction.h"

namespace qevm {

// A block its parent, its own header or its transactions forbid; nothing
// of it was written.
class InvalidBlock : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

using Bloom = std::array<unsigned char, 256>;

struct BlockHeader {
    Word parentHash, ommersHash;
    LongKey<160> coinbase;
    Word stateRoot, transactionsRoot, receiptsRoot;
    Bloom logsBloom{};
    Word difficulty;
    uint64_t number = 0, gasLimit = 0, gasUsed = 0, timestamp = 0;
    Bytes extraData;
    Word mixHash;  // PREVRANDAO from Paris on
    uint64_t nonce = 0;
    // The fields later forks added, present from their fork on.
    std::optional<Word> baseFee;                // London
    std::optional<Word> withdrawalsRoot;        // Shanghai
    std::optional<uint64_t> blobGasUsed;        // Cancun
    std::optional<uint64_t> excessBlobGas;      // Cancun
    std::optional<Word> parentBeaconBlockRoot;  // Cancun
    std::optional<Word> requestsHash;           // Prague

    Bytes encode() const;
    Word hash() const;
    // The header in an RLP list; faults throw RlpError naming the field.
    static BlockHeader decode(const RlpItem& list);
};

struct Withdrawal {
    uint64_t index = 0, validator = 0;
    LongKey<160> address;
    uint64_t amount = 0;  // gwei
};

// A block as it travels: header, signed transactions (their bytes as in the
// block), ommers and withdrawals.
struct DecodedBlock {
    BlockHeader header;
    std::vector<Bytes> transactions;
    std::vector<BlockHeader> ommers;
    std::optional<std::vector<Withdrawal>> withdrawals;
};
DecodedBlock decodeBlock(const unsigned char* data, size_t length);

struct Receipt {
    uint8_t type = 0;
    bool success = false;
    uint64_t cumulativeGasUsed = 0;
    Bloom bloom{};
    std::vector<event_trace_t> logs;
    Word postState;  // before Byzantium, the state root after the transaction
};

struct BlockResult {
    std::vector<Receipt> receipts;
    uint64_t gasUsed = 0, blobGasUsed = 0;
    Bloom logsBloom{};
    Word receiptsRoot, transactionsRoot, withdrawalsRoot, stateRoot, requestsHash;
    BlockHeader header;  // the given header with every computed field in place
    Word hash;
};

// Applies a block of chain `chainId` to the chain's state under the rules:
// the header is checked against the parent (when given) and its own fields,
// the block runs, and the header's roots, bloom and gas used must be what
// the block gives; on success the chain holds the new state, on
// InvalidBlock it is as it was.
BlockResult applyBlock(MockChain& chain, Rules rules, const BlockHeader& header, const BlockHeader* parent,
                       const std::vector<Bytes>& transactions, const std::vector<BlockHeader>& ommers,
                       const std::optional<std::vector<Withdrawal>>& withdrawals, uint64_t chainId = 1);

// A block eth_simulateV1 builds on a chain, call by call, as geth does:
// made with its header (parent hash, number, time, gas limit, coinbase,
// mix hash, base fee, excess blob gas, parent beacon root) on a copy of the
// chain; the system calls; then each call, unsigned with its
// sender as given (checked as a block's transaction only with `validate`);
// then finish: the withdrawals, Prague's requests (none from a request
// contract the state lacks), the roots, bloom and gas
// used in the header, and the chain given the block's state. Until finish
// (and when a call is refused or the block fails) the chain is as it was.
class SimulatedBlock {
public:
    SimulatedBlock(MockChain& chain, Rules rules, const BlockHeader& header, uint64_t chainId, bool validate);
    ~SimulatedBlock();
    SimulatedBlock(const SimulatedBlock&) = delete;
    SimulatedBlock& operator=(const SimulatedBlock&) = delete;

    // The state the calls see (the copy), to read, and to override before
    // the first call (the system calls run then).
    MockChain& state();
    // Runs a call with the base fee it sees (0 for one that pays no gas
    // price, outside validation); InvalidTransaction when refused.
    RunOutcome run(const EthereumTransaction& call, uint64_t baseFee, const std::optional<Word>& blobBaseFee);
    uint64_t gasUsed() const;
    // Ends the block; the chain takes its state.
    void finish(const std::vector<Withdrawal>& withdrawals);
    MockChain& chain() { return chain_; }

    Rules rules() const { return rules_; }
    PrecompileMap precompiles;  // as state overrides leave them
    BlockHeader header;  // complete after finish
    Word hash;
    uint64_t size = 0;  // the block's RLP length
    std::vector<Word> transactionHashes;  // of the calls as unsigned transactions
    std::vector<Bytes> transactions;      // their encodings

private:
    void open();
    struct Work;
    std::unique_ptr<Work> work_;
    MockChain& chain_;
    Rules rules_;
    uint64_t chainId_;
};

// The base fee a child of this header must have (EIP-1559); the excess blob
// gas likewise (EIP-4844, with the fork's schedule; EIP-7918 from Osaka).
Word expectedBaseFee(const BlockHeader& parent, bool forkBlock);
uint64_t expectedExcessBlobGas(const BlockHeader& parent, const BlobSchedule& schedule, Rules rules);

}  // namespace qevm
