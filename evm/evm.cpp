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

// The run's record with its root frame, attached to the top context.
std::shared_ptr<RunRecord> startRecord(EVMSimulationContext& ctx) {
    auto record = std::make_shared<RunRecord>();
    FrameRecord& root = record->root;
    root.src = ctx.caller;
    root.dst = root.codeAddress = ctx.address;
    root.value = ctx.value;
    root.input = ctx.calldata;
    root.gasLimit = ctx.environment->gasLimit;
    ctx.run = record.get();
    ctx.journal().run = record.get();
    ctx.frame = &root;
    return record;
}

void fillOutcome(RunOutcome& out, const FrameResult& r, const EVMSimulationContext& ctx,
                 std::shared_ptr<RunRecord> record) {
    out.returnData = r.data && r.length ? Bytes(r.data, r.length) : Bytes();
    out.failure = r.failure;
    out.gasUsed = ctx.gasUsed > qevm::kGasMax ? qevm::kGasMax : ctx.gasUsed;
    if (!record) return;
    FrameRecord& root = record->root;
    root.output = out.returnData;
    root.gasUsed = out.gasUsed;
    root.failure = r.failure;
    record->finish(ctx.journal(), r.failure.ok());
    out.record = std::move(record);
}

}  // namespace

// One transaction on the top frame: a call, or with contract creation on a
// deployment. A MockChain is read under its shared lock; an execute holds it
// alone from the first read to the last write, so concurrent runs are
// serializable.
namespace {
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

template <class Hold>
RunOutcome EVM::run(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer, bool writeBack) {
    if (rules != qevm::Rules::Own) return runEthereum<Hold>(tx, block, tracer, writeBack);
    checkOwnWidths(tx);
    if (tx->creation && !contractCreation)
        throw std::invalid_argument(
            "a deployment transaction needs contract creation: use EVM(provider, contract_creation=True) "
            "or MockChain.deploy");
    auto* chain = dynamic_cast<MockChain*>(provider);
    std::optional<Hold> hold;
    if (chain) hold.emplace(chain->lock);
    FrameEnvironment env = topEnvironment(tx, block);
    qevm::Journal journal;
    env.journal = &journal;
    std::vector<LongKey<160>> created;
    if (contractCreation) {
        env.contractCreation = true;
        env.createdHere = &created;
    }
    EVMSimulationContext ctx(provider, nullptr, &env);
    prepareTopContext(ctx, tx, tracer);
    auto record = recordRuns ? startRecord(ctx) : nullptr;
    FrameResult r;
    LongKey<160> deployed;
    if (tx->creation) {
        if (record) record->root.kind = FrameKind::Create;
        r = qevm::runDeployment(ctx, deployed);
    } else {
        r = qevm::runFrame(ctx, true);
        if (r.failure.ok()) ctx.applyDestructions();
    }
    RunOutcome out;
    fillOutcome(out, r, ctx, std::move(record));  // copies the output before anything else runs
    if (tx->creation && r.failure.ok()) {
        out.created = true;
        out.createdAddress = deployed;
    }
    if (writeBack && r.failure.ok()) journal.writeTo(*provider, false);
    return out;
}

RunOutcome EVM::simulate(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer) {
    return run<ChainLock::Reading>(tx, block, tracer, false);
}

RunOutcome EVM::execute(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer) {
    return run<ChainLock::Writing>(tx, block, tracer, true);
}
