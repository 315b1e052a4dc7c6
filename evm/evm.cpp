#include "evm/evm.h"

#include <optional>

#include "evm/interpreter.h"
#include "evm/mock_chain.h"

namespace gas = qevm::gas;

unsigned EVM::getInitialGasCost(const unsigned char* data, size_t length) {
    uint64_t cost = gas::kTxBase;
    for (size_t i = 0; i < length; ++i) cost += data[i] ? gas::kTxDataNonZero : gas::kTxDataZero;
    return cost > qevm::kGasMax ? qevm::kGasMax : unsigned(cost);
}

unsigned EVM::getInitialGasCost(Bytes calldata) { return getInitialGasCost(calldata.data(), calldata.size()); }

unsigned EVM::getInitialGasCost(const ArrayList<unsigned char>& calldata) {
    return getInitialGasCost(calldata.data(), size_t(calldata.size()));
}

FrameEnvironment EVM::topEnvironment(const EthereumTransaction& tx, const block_info_t& block) {
    FrameEnvironment env;
    const uint64_t limit = uint64_t(tx->gas_limit) + gas::kFrameAllowance;
    env.gasLimit = limit > qevm::kGasMax ? qevm::kGasMax : uint32_t(limit);
    env.gasPrice = tx->gas_price;
    env.maxFeePerGas = tx->max_fee_per_gas;
    env.maxPriorityFeePerGas = tx->max_priority_fee_per_gas;
    env.block = block;
    env.stateBlockNumber = block.number - 1;
    env.depth = 0;
    return env;
}

void EVM::prepareTopContext(EVMSimulationContext& ctx, const EthereumTransaction& tx, EVMTracer* tracer) {
    ctx.origin = ctx.caller = tx->sender;
    ctx.address = tx->recipient;
    ctx.value = tx->value;
    ctx.calldata = Bytes(tx->calldata(), tx->calldataLength);
    ctx.accessedAddresses.add(ctx.caller);
    ctx.accessedAddresses.add(ctx.address);
    ctx.accessedAddresses.add(ctx.environment->block.coinbase);
    ctx.code = ctx.getContractCode(ctx.address);  // warm: no charge
    ctx.gasUsed = EVM::getInitialGasCost(tx->calldata(), tx->calldataLength);
    ctx.tracer = tracer;
}

namespace {

// The run's record with its root frame, attached to the top context.
std::shared_ptr<RunRecord> startRecord(EVMSimulationContext& ctx) {
    auto record = std::make_shared<RunRecord>();
    // Room for a typical run's loads, so the lists do not grow step by step.
    record->balancesLoaded.reserve(4);
    record->slotsLoaded.reserve(8);
    FrameRecord& root = record->root;
    root.src = ctx.caller;
    root.dst = root.codeAddress = ctx.address;
    root.value = ctx.value;
    root.input = ctx.calldata;
    ctx.run = record.get();
    ctx.frame = &root;
    return record;
}

template <class Outcome>
void fillOutcome(Outcome& out, const FrameResult& r, const EVMSimulationContext& ctx,
                 std::shared_ptr<RunRecord> record) {
    out.success = r.success;
    out.returnData = r.data && r.length ? Bytes(r.data, r.length) : Bytes();
    out.reason = r.message;
    out.gasUsed = ctx.gasUsed;
    if (!record) return;
    FrameRecord& root = record->root;
    root.output = out.returnData;
    root.gasUsed = ctx.gasUsed;
    root.success = r.success;
    root.reason = r.success ? nullptr : r.message;
    record->finish(ctx, r.success);
    out.record = std::move(record);
}

}  // namespace

// A MockChain is read under its shared lock; an execute holds it alone from
// the first read to the last write, so concurrent runs are serializable.
SimulationOutcome EVM::simulate(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer) {
    auto* chain = dynamic_cast<MockChain*>(provider);
    std::optional<ChainLock::Reading> hold;
    if (chain) hold.emplace(chain->lock);
    FrameEnvironment env = topEnvironment(tx, block);
    EVMSimulationContext ctx(provider, nullptr, &env);
    prepareTopContext(ctx, tx, tracer);
    auto record = recordRuns ? startRecord(ctx) : nullptr;
    SimulationOutcome out;
    fillOutcome(out, runFrame(ctx, true), ctx, std::move(record));
    return out;
}

ExecutionOutcome EVM::execute(const EthereumTransaction& tx, const block_info_t& block, EVMTracer* tracer) {
    auto* chain = dynamic_cast<MockChain*>(provider);
    std::optional<ChainLock::Writing> hold;
    if (chain) hold.emplace(chain->lock);
    FrameEnvironment env = topEnvironment(tx, block);
    EVMSimulationContext ctx(provider, nullptr, &env);
    prepareTopContext(ctx, tx, tracer);
    auto record = recordRuns ? startRecord(ctx) : nullptr;
    const FrameResult r = runFrame(ctx, true);
    ExecutionOutcome out;
    fillOutcome(out, r, ctx, std::move(record));  // copies the output before anything else runs
    if (r.success) ctx.writeChangesTo(*provider);
    return out;
}
