#include "evm/run_record.h"

#include "evm/simulation_context.h"

const char* frameKindName(FrameKind kind) {
    switch (kind) {
        case FrameKind::Call: return "CALL";
        case FrameKind::CallCode: return "CALLCODE";
        case FrameKind::DelegateCall: return "DELEGATECALL";
        case FrameKind::StaticCall: return "STATICCALL";
        case FrameKind::Create: return "CREATE";
        case FrameKind::Create2: return "CREATE2";
    }
    return "CALL";
}

FrameRecord* FrameRecord::addChild(FrameKind k) {
    children.push_back(std::make_unique<FrameRecord>());
    FrameRecord* child = children.back().get();
    child->kind = k;
    child->depth = depth + 1;
    child->parent = this;
    child->parentLogsBefore = uint32_t(logs.size());
    return child;
}

bool FrameRecord::kept() const {
    for (const FrameRecord* f = this; f; f = f->parent)
        if (!f->success) return false;
    return true;
}

void RunRecord::addLog(FrameRecord* frame, const event_trace_t& log) {
    frame->logs.push_back(uint32_t(logs.size()));
    logs.push_back(Log{log, frame});
}

std::vector<const event_trace_t*> RunRecord::keptLogs() const {
    std::vector<const event_trace_t*> out;
    for (const Log& l : logs)
        if (l.frame->kept()) out.push_back(&l.log);
    return out;
}

void RunRecord::finish(const EVMSimulationContext& top, bool success) {
    if (!success) return;  // a failed run changes nothing
    balanceChanges.reserve(balancesLoaded.size());
    storageChanges.reserve(slotsLoaded.size());
    for (const BalanceChange& loaded : balancesLoaded) {
        const EthereumAccountInfo* now = top.accounts.getPtr(loaded.address);
        if (now && now->balance != loaded.before) balanceChanges.push_back({loaded.address, loaded.before, now->balance});
    }
    for (const StorageChange& loaded : slotsLoaded) {
        SlotMap* const* slots = top.storage.getPtr(loaded.address);
        const Word* now = slots && *slots ? (*slots)->getPtr(loaded.slot) : nullptr;
        if (now && *now != loaded.before) storageChanges.push_back({loaded.address, loaded.slot, loaded.before, *now});
    }
}
