#include "evm/evm.h"

#include <optional>

#include <stdexcept>
#include <string>
#include <vector>

#include "evm/creation.h"
#include "evm/interpreter.h"
#include "evm/mock_chain.h"

namespace gas = qevm::gas;

unsigned EVM::getInitialGasCost(const unsigned char* data, size_t length) { return gas::calldataGas(data, length); }

unsigned EVM::getInitialGasCost(Bytes calldata) { return getInitialGasCost(calldata.data(), calldata.size()); }

unsigned EVM::getInitialGasCost(const ArrayList<unsigned char>& calldata) {
    return getInitialGasCost(calldata.data(), size_t(calldata.size()));
}

FrameEnvironment EVM::topEnvironment(const EthereumTransaction& tx, const block_info_t& block) {
    FrameEnvironment env;
    const uint64_t limit = uint64_t(tx->gas_limit) + gas::kFrameAllowance;
    env.gasLimit = limit > qevm::kGasMax ? qevm::kGasMax : limit;
    env.gasPrice = tx->gas_price;
    env.block = block;
    env.stateBlockNumber = block.number - 1;
    env.depth = 0;
    return env;
}

void EVM::prepareTopContext(EVMSimulationContext& ctx, const EthereumTransaction& tx, EVMTracer* tracer) {
    ctx.origin = ctx.caller = tx->sender;
    ctx.value = tx->value;
    ctx.warmAddress(ctx.caller);
    ctx.warmAddress(ctx.environment->block.coinbase);
    ctx.gasUsed = EVM::getInitialGasCost(tx->calldata(), tx->calldataLength);
    ctx.tracer = tracer;
    if (tx->creation) {  // the calldata is the init code; the address comes with the run
        ctx.code = Bytes(tx->calldata(), tx->calldataLength);
        const uint64_t words = (uint64_t(tx->calldataLength) + 31) / 32;
        ctx.charge(gas::kCreate + gas::kInitCodeWord * words);
        return;
    }
    ctx.address = tx->recipient;
    ctx.calldata = Bytes(tx->calldata(), tx->calldataLength);
    ctx.warmAddress(ctx.address);
    ctx.code = ctx.getContractCode(ctx.address);  // warm: no charge
}

namespace {
// This thread's journals of finished runs, reused (a run inside a tracer's
// callback takes another): their maps and lists stay allocated.
thread_local std::vector<std::unique_ptr<qevm::Journal>> journalPool;
struct PooledJournal {
    std::unique_ptr<qevm::Journal> journal;
    PooledJournal() {
        if (journalPool.empty()) {
            journal = std::make_unique<qevm::Journal>();
        } else {
            journal = std::move(journalPool.back());
            journalPool.pop_back();
        }
    }
    ~PooledJournal() {
        journal->reset();
        if (journalPool.size() < 4) journalPool.push_back(std::move(journal));
    }
};

// The engine's own rules keep 32-bit gas, 64-bit fees and calldata of at
// most 65,535 bytes; a transaction beyond them is refused before it runs.
void checkOwnWidths(const EthereumTransaction& tx) {
    const auto& t = *tx.record();
    if (t.gas_limit > qevm::kGasMax)
        throw std::invalid_argument("gas_limit " + std::to_string(t.gas_limit) +
                                    " does not fit the engine's own rules (at most 2**32 - 1); use rules='cancun'");
    const struct {
        const char* name;
        const Word& value;
    } fees[] = {{"gas_price", t.gas_price},
                {"max_fee_per_gas", t.max_fee_per_gas},
                {"max_priority_fee_per_gas", t.max_priority_fee_per_gas}};
    for (const auto& f : fees)
        if (!f.value.fitsU64())
            throw std::invalid_argument(std::string(f.name) +
                                        " does not fit the engine's own rules (at most 2**64 - 1); use rules='cancun'");
    if (t.calldataLength > 65535)
        throw std::invalid_argument("calldata of " + std::to_string(t.calldataLength) +
                                    " bytes does not fit the engine's own rules (at most 65535); use rules='cancun'");
}
}  // namespace

// The engine's own rules: the top frame (a call, or with contract creation
// a deployment) and its outcome.
RunOutcome EVM::runOwnTransaction(EVMSimulationContext& top, const EthereumTransaction& tx, EVMTracer* tracer,
                                  RunRecord* record) {
    prepareTopContext(top, tx, tracer);
    if (record) {
        FrameRecord& root = record->root;
        root.src = top.caller;
        root.dst = root.codeAddress = top.address;
        root.value = top.value;
        root.input = top.calldata;
        root.gasLimit = top.environment->gasLimit;
        top.frame = &root;
    }
    FrameResult r;
    LongKey<160> deployed;
    if (tx->creation) {
        if (record) record->root.kind = FrameKind::Create;
        r = qevm::runDeployment(top, deployed);
    } else {
        r = qevm::runFrame(top, true);
        if (r.failure.ok()) top.applyDestructions();
    }
    RunOutcome out;
    out.returnData = r.data && r.length ? Bytes(r.data, r.length) : Bytes();  // before anything else runs
    out.failure = r.failure;
    out.gasUsed = top.gasUsed > qevm::kGasMax ? qevm::kGasMax : top.gasUsed;
    out.maxGasUsed = out.gasUsed;
    if (record) {
        FrameRecord& root = record->root;
        root.output = out.returnData;
        root.gasUsed = out.gasUsed;
        root.failure = r.failure;
        record->finish(top.journal(), r.failure.ok());
    }
    if (tx->creation && r.failure.ok()) {
        out.created = true;
        out.createdAddress = deployed;
    }
    return out;
}

// One transaction, under either rule set: the checks that need no state,
// the chain's lock (a MockChain is read under its shared lock; an execute
// holds it alone from the first read to the last write, so concurrent runs
// are serializable), the top frame's context over a fresh journal, the
// rule set's own part, and the changes written back for an execute.
template <class Hold>
RunOutcome EVM::run(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer, bool writeBack) {
    const bool own = rules == qevm::Rules::Own;
    if (own) {
        checkOwnWidths(tx);
        if (tx->creation && !contractCreation)
            throw std::invalid_argument(
                "a deployment transaction needs contract creation: use EVM(provider, contract_creation=True) "
                "or MockChain.deploy");
    }
    auto* chain = dynamic_cast<MockChain*>(provider);
    std::optional<Hold> hold;
    if (chain) hold.emplace(chain->lock);
    FrameEnvironment env = own ? topEnvironment(tx, block) : ethereumEnvironment(block);
    PooledJournal pooled;
    qevm::Journal& journal = *pooled.journal;
    env.journal = &journal;
    std::vector<LongKey<160>> created;
    if (!own || contractCreation) {  // Ethereum's rules always create
        env.contractCreation = true;
        env.createdHere = &created;
    }
    qevm::TransactionScope scope;
    scope.precompiles = precompiles;
    if (!own) env.scope = &scope;
    EVMSimulationContext top(provider, nullptr, &env);
    // Recorded from the first read on: under Ethereum's rules the sender's
    // balance moves with the gas purchase even when nothing else does.
    std::shared_ptr<RunRecord> record = recordRuns ? std::make_shared<RunRecord>() : nullptr;
    if (record) top.run = journal.run = record.get();
    if (record && recordAccess && !own) journal.accesses = &record->accesses;
    std::vector<LongKey<160>> removed;
    RunOutcome out = own ? runOwnTransaction(top, tx, tracer, record.get())
                         : runEthereumTransaction(top, tx, block, tracer, record.get(), removed);
    out.record = std::move(record);
    // A failed run under the engine's own rules changes nothing; under
    // Ethereum's the gas is paid whatever becomes of the frame. Empty
    // accounts are not written there from Spurious Dragon on: those touched
    // (or destroyed) are removed instead, and the others were only read.
    if (writeBack && (!own || out.ok())) {
        journal.writeTo(*provider, !own && rules >= qevm::Rules::SpuriousDragon);
        for (const LongKey<160>& a : removed) provider->deleteAccount(a);
    }
    return out;
}

RunOutcome EVM::systemCall(const LongKey<160>& to, const Bytes& data, const block_info_t& block) {
    EthereumTransaction::Fields f;
    for (int i = 0; i < 20; ++i) f.sender.bytes()[i] = i == 0 ? 0xFE : 0xFF;  // 0xff...fe
    f.recipient = to;
    f.gas_limit = 30000000;
    f.has_gas_price = true;
    const EthereumTransaction tx(f, data.data(), data.size());
    systemRun_ = true;
    try {
        RunOutcome out = run<ChainLock::Writing>(tx, block, nullptr, true);
        systemRun_ = false;
        return out;
    } catch (...) {
        systemRun_ = false;
        throw;
    }
}

RunOutcome EVM::simulate(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer) {
    return run<ChainLock::Reading>(tx, block, tracer, false);
}

RunOutcome EVM::execute(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer) {
    return run<ChainLock::Writing>(tx, block, tracer, true);
}
