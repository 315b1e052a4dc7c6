#pragma once
// What a run leaves for its reader: the call tree with each frame's logs, the
// logs that were kept, and the balances and slots it changed. The engine
// fills it as it goes (a node per frame, a copy per log, a note per value it
// loads from the provider) and finishes it when the top frame ends.
#include <memory>
#include <vector>

#include "evm/host.h"
#include "evm/journal.h"
#include "evm/revision.h"
#include "evm/status.h"
#include "tx/transaction.h"

enum class FrameKind : uint8_t { Call, CallCode, DelegateCall, StaticCall, Create, Create2 };
namespace qevm {
const char* frameKindName(FrameKind kind);
}

struct FrameRecord {
    FrameKind kind = FrameKind::Call;
    int depth = 0;
    LongKey<160> src, dst, codeAddress;
    Word value;
    Bytes input, output;
    uint64_t gasUsed = 0;
    uint64_t gasLimit = 0;            // the gas the frame was given
    qevm::Failure failure;            // Status::Success when the frame succeeded
    FrameRecord* parent = nullptr;
    uint32_t parentLogsBefore = 0;    // the parent's own logs emitted before this frame began
    std::vector<uint32_t> logs;       // this frame's own logs, kept or not: indexes into RunRecord::logs
    std::vector<std::unique_ptr<FrameRecord>> children;  // in call order

    FrameRecord* addChild(FrameKind kind);
    // Whether this frame and every frame above it succeeded.
    bool kept() const;
};

struct StorageChange {
    LongKey<160> address;
    LongKey<256> slot;
    Word before, after;
};

struct BalanceChange {
    LongKey<160> address;
    Word before, after;
};

// An account a run looked at, as it was before the run and after it.
struct TouchedAccount {
    struct State {
        Word balance;
        uint64_t nonce = 0;
        Bytes code;
    };
    LongKey<160> address;
    State before, after;
    bool created = false;    // a creation's address (the transaction's or CREATE's), made or not
    bool destroyed = false;  // removed by SELFDESTRUCT
    std::vector<StorageChange> slots;  // the slots looked at, in key order
};

struct RunRecord {
    FrameRecord root;
    struct Log {
        event_trace_t log;
        FrameRecord* frame;
    };
    std::vector<Log> logs;  // every log, in emission order
    std::vector<StorageChange> storageChanges;  // filled by finish, for a successful run
    std::vector<BalanceChange> balanceChanges;

    // Values as the provider gave them, noted by the journal as it reads them.
    std::vector<BalanceChange> balancesLoaded;
    std::vector<StorageChange> slotsLoaded;

    void addLog(FrameRecord* frame, const event_trace_t& log);
    // The kept logs in emission order.
    std::vector<const event_trace_t*> keptLogs() const;
    // Compares what the journal holds at the end with what it loaded.
    void finish(const qevm::Journal& state, bool success);

    // What the instructions looked at (Journal::accesses), when asked for,
    // and from it, by finishAccess: the accounts with their state before
    // and after (by address), and the access list geth's access-list
    // tracer builds (the accounts named, less the sender, the recipient
    // and the precompiles, and every slot named; by address and key).
    std::vector<qevm::StateAccess> accesses;
    bool accessRecorded = false;
    std::vector<TouchedAccount> touched;
    std::vector<AccessListItem> accessList;
    void finishAccess(qevm::Journal& state, qevm::Rules rules, const LongKey<160>& sender,
                      const LongKey<160>& recipient);
};
