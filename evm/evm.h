#pragma once
// The engine's entry point: runs one transaction over a provider.
#include <memory>
#include <optional>
#include <stdexcept>

#include "evm/interpreter.h"

namespace qevm {
// A transaction Ethereum's rules refuse before it runs (nothing is written).
class InvalidTransaction : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// The blob base fee of a block with this excess blob gas (EIP-4844): exact,
// in a few hundred steps at most, or nullopt when it exceeds 256 bits (an
// excess above about 5.9 * 10^8), a fee no transaction can offer.
std::optional<Word> blobBaseFee(uint64_t excessBlobGas, uint64_t updateFraction = BlobSchedule{}.updateFraction);
// The same where a word is due: 2^256 - 1 when the fee exceeds 256 bits.
Word blobBaseFeeWord(uint64_t excessBlobGas, uint64_t updateFraction = BlobSchedule{}.updateFraction);
// A block's blob parameters under the rules (the block's own when it gives
// them), and its blob base fee (the block's override, else from its excess).
BlobSchedule blobScheduleOf(Rules rules, const block_info_t& block);
std::optional<Word> blobBaseFeeOf(Rules rules, const block_info_t& block);
// Ethereum's intrinsic gas of a transaction (calldata, creation, access
// list, authorizations).
uint64_t intrinsicGas(const EthereumTransaction& tx, Rules rules);
// EIP-7623's least gas a transaction uses from Prague on (0 before).
uint64_t calldataFloorGas(const EthereumTransaction& tx, Rules rules);
}  // namespace qevm

// What a run gives back, from simulate and execute alike.
struct RunOutcome {
    qevm::Failure failure;  // Status::Success when the run succeeded
    Bytes returnData;
    uint64_t gasUsed = 0;
    // Ethereum's rules: the gas the run needed before refunds (EIP-7623's floor
    // at least), the least limit it runs with; gasUsed otherwise.
    uint64_t maxGasUsed = 0;
    std::shared_ptr<RunRecord> record;  // call tree, logs and changes; null when not recorded
    bool created = false;               // a deployment that succeeded, at createdAddress
    LongKey<160> createdAddress;

    bool ok() const { return failure.ok(); }
};

class EVM {
public:
    explicit EVM(StateProvider* provider) : provider(provider) {}

    // 21000 + 16 per non-zero and 4 per zero calldata byte (saturating).
    static unsigned getInitialGasCost(Bytes calldata);
    static unsigned getInitialGasCost(const ArrayList<unsigned char>& calldata);
    static unsigned getInitialGasCost(const unsigned char* data, size_t length);

    RunOutcome simulate(const EthereumTransaction& transaction, const block_info_t& block, EVMTracer* tracer);
    RunOutcome execute(const EthereumTransaction& transaction, const block_info_t& block, EVMTracer* tracer);

    // The parts of simulate and execute that set up the top frame.
    static FrameEnvironment topEnvironment(const EthereumTransaction& transaction, const block_info_t& block);
    // Fills a context made over the provider with the transaction's top frame.
    static void prepareTopContext(EVMSimulationContext& context, const EthereumTransaction& transaction,
                                  EVMTracer* tracer);

    StateProvider* provider;
    // Keep the call tree, logs and state changes of each run (the outcome's
    // record); off, the outcome has no record.
    bool recordRuns = true;
    // Whether the record also keeps what the run looked at (RunRecord::touched, accessList).
    bool recordAccess = false;
    // Ethereum's rules: precompiles as state overrides moved them (null: the rules' own).
    const qevm::PrecompileMap* precompiles = nullptr;
    // CREATE, CREATE2, SELFDESTRUCT and deployment transactions run; off,
    // they fail "Not implemented" (deployments raise std::invalid_argument).
    bool contractCreation = false;
    // The rules runs follow: the engine's own, or Ethereum's (contract
    // creation included, whatever contractCreation says).
    qevm::Rules rules = qevm::Rules::Own;
    // Ethereum's rules: check transactions as a block would (off: as
    // eth_call does, see ethereum_transaction.cpp).
    bool validateTransactions = true;

    // A block's system call (EIP-4788, EIP-2935, EIP-7002, EIP-7251): a call
    // from the system address with 30,000,000 gas, written back, with no
    // checks, no gas bought, no nonce moved and no fee paid.
    RunOutcome systemCall(const LongKey<160>& to, const Bytes& data, const block_info_t& block);

private:
    bool systemRun_ = false;  // the run under way is a system call
    // The parts of a run that differ by rule set, on the top frame's context
    // over a fresh journal: the transaction's top frame and, under
    // Ethereum's rules, its checks, the gas purchase and what it settles
    // (`removed`: the accounts an execute deletes).
    RunOutcome runOwnTransaction(EVMSimulationContext& top, const EthereumTransaction& transaction,
                                 EVMTracer* tracer, RunRecord* record);
    RunOutcome runEthereumTransaction(EVMSimulationContext& top, const EthereumTransaction& transaction,
                                      const block_info_t& block, EVMTracer* tracer, RunRecord* record,
                                      std::vector<LongKey<160>>& removed);
    FrameEnvironment ethereumEnvironment(const block_info_t& block) const;
    template <class Hold>
    RunOutcome run(const EthereumTransaction& transaction, const block_info_t& block, EVMTracer* tracer,
                bool writeBack);
};
