#include "evm/run_record.h"

#include "evm/journal.h"

const char* qevm::frameKindName(FrameKind kind) {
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
        if (f->failure.failed()) return false;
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

void RunRecord::finish(const qevm::Journal& state, bool success) {
    // What was loaded is needed only here: let it go now, on the thread that
    // made it, rather than with the result on whichever thread drops it.
    const std::vector<BalanceChange> balances = std::move(balancesLoaded);
    const std::vector<StorageChange> slots = std::move(slotsLoaded);
    if (!success) return;  // a failed run changes nothing
    // Room for the rest at the first change, and none when nothing changed.
    for (size_t i = 0; i < balances.size(); ++i) {
        const BalanceChange& loaded = balances[i];
        const qevm::AccountEntry* now = state.find(loaded.address);
        if (!now || now->info.balance == loaded.before) continue;
        if (balanceChanges.empty()) balanceChanges.reserve(balances.size() - i);
        balanceChanges.push_back({loaded.address, loaded.before, now->info.balance});
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        const StorageChange& loaded = slots[i];
        const qevm::AccountEntry* account = state.find(loaded.address);
        const qevm::SlotEntry* now = account && account->slots ? account->slots->getPtr(loaded.slot) : nullptr;
        if (!now || now->value == loaded.before) continue;
        if (storageChanges.empty()) storageChanges.reserve(slots.size() - i);
        storageChanges.push_back({loaded.address, loaded.slot, loaded.before, now->value});
    }
}
