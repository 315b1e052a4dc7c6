/*
 * Builds a run's record and finishes it: addChild grows the frame tree, addLog files each log in
 * the run's list and, by index, in its frame, and whether a frame's logs count is decided only
 * when read, by walking up its parents. finish keeps just the loaded balances and slots whose
 * final journal value differs, and finishAccess turns the instructions' access notes into
 * per-account before and after states and an access list.
 */
#include "evm/run_record.h"

#include <algorithm>

#include "evm/journal.h"
#include "evm/precompiles.h"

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
    // The parent's own logs so far: a call made after the parent emitted two logs gets 2, which
    // places it between them.
    child->parentLogsBefore = uint32_t(logs.size());
    return child;
}

bool FrameRecord::kept() const {
    // A successful frame under a failed one is dropped too, so every ancestor is checked, not just
    // this frame.
    for (const FrameRecord* f = this; f; f = f->parent)
        if (f->failure.failed()) return false;
    return true;
}

void RunRecord::addLog(FrameRecord* frame, const event_trace_t& log) {
    // Taken before the push, the index is the new log's position in logs.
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
        // Ten loaded balances with the first change at index 3 reserve 7, an upper bound on the
        // changes still to come.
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

namespace {
// Strict less-than, decided at the highest word index that differs; equal keys give false, as
// std::stable_sort requires.
template <int N>
bool numericallyBefore(const LongKey<N>& a, const LongKey<N>& b) {
    for (int i = LongKey<N>::WORDS - 1; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    return false;
}
}  // namespace

void RunRecord::finishAccess(qevm::Journal& state, qevm::Rules rules, const LongKey<160>& sender,
                             const LongKey<160>& recipient) {
    using qevm::StateAccess;
    accessRecorded = true;
    std::vector<StateAccess> notes = std::move(accesses);
    // By address, then slot; a slot note after its account's notes.
    // (As numbers: the order of their hex, which is how geth's JSON lists them.)
    std::stable_sort(notes.begin(), notes.end(), [](const StateAccess& a, const StateAccess& b) {
        if (a.address != b.address) return numericallyBefore(a.address, b.address);
        // Within one address, non-slot notes sort before slot notes and slot notes go by key;
        // stable_sort keeps equal notes in the order they were taken.
        if ((a.kind == StateAccess::Slot) != (b.kind == StateAccess::Slot)) return b.kind == StateAccess::Slot;
        return a.kind == StateAccess::Slot && numericallyBefore(a.slot, b.slot);
    });
    StateProvider& below = *state.below();
    for (size_t i = 0; i < notes.size();) {
        const LongKey<160> address = notes[i].address;
        TouchedAccount t;
        t.address = address;
        // The state before the run comes from the provider under the journal at the journal's
        // block; the journal's loaded info and code, where present, give the state after.
        const EthereumAccountInfo info = below.getAccountInfo(address, state.blockNumber());
        t.before = {info.balance, info.next_nonce, below.getContractCode(address)};
        t.after = t.before;
        if (const qevm::AccountEntry* e = state.find(address)) {
            if (e->infoLoaded) t.after.balance = e->info.balance, t.after.nonce = e->info.next_nonce;
            if (e->codeLoaded) t.after.code = e->code;
        }
        t.destroyed = state.destroying(address);
        bool named = false;  // by an instruction, for the access list
        std::vector<LongKey<256>> keys;
        for (; i < notes.size() && notes[i].address == address; ++i) {
            const StateAccess& n = notes[i];
            t.created |= n.kind == StateAccess::Created;
            named |= n.kind == StateAccess::Account;
            // Sorting put equal keys side by side, so skipping a repeat of the last key lists each
            // slot once in keys and in t.slots.
            if (n.kind != StateAccess::Slot || (!keys.empty() && keys.back() == n.slot)) continue;
            keys.push_back(n.slot);
            const qevm::AccountEntry* e = state.find(address);
            const qevm::SlotEntry* slot = e && e->slots ? e->slots->getPtr(n.slot) : nullptr;
            StorageChange c{address, n.slot, Word(), Word()};
            // A slot the journal loaded keeps its value from before the run in original; any other
            // is read from the provider and taken as unchanged.
            if (slot && slot->loaded) {
                c.before = slot->original;
                c.after = slot->value;
            } else {
                below.getStorageSlot(address, n.slot, c.before, state.blockNumber());
                c.after = c.before;
            }
            if (t.destroyed) c.after = Word();
            t.slots.push_back(c);
        }
        const bool excluded = address == sender || address == recipient || qevm::isPrecompile(rules, address);
        // An account with any slot named is listed even when it is the sender, the recipient or a
        // precompile; one named only as an account is listed unless excluded.
        if ((named && !excluded) || !keys.empty()) accessList.push_back(AccessListItem{address, std::move(keys)});
        touched.push_back(std::move(t));
    }
}
