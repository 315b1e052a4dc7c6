#pragma once
// The engine's host interface: the world state it reads and writes
// (StateProvider), the events it reports (EVMTracer), and the records that
// cross it (accounts, the block, call and log events).
#include <cstdint>

#include "evm/revision.h"
#include "foundation/array_list.h"
#include "foundation/bytes.h"
#include "foundation/hash_map.h"
#include "foundation/long_key.h"

using Word = UnsignedFixedWidthBigInt<4>;
using SlotMap = HashMap<LongKey<256>, Word>;

struct EthereumAccountInfo {
    Word balance;
    LongKey<160> address;
    uint64_t next_nonce = 0;
    uint8_t populated = 0;
};

struct block_info_t {
    Word randao;
    LongKey<160> coinbase;
    uint64_t number = 0;
    uint64_t timestamp = 0;
    uint64_t gas_limit = 0;
    uint64_t base_fee = 0;
    uint64_t chain_id = 0;
    uint64_t excess_blob_gas = 0;  // EIP-4844: the blob base fee follows from it
    // An override of that blob base fee (eth_simulateV1's blockOverrides).
    bool blob_base_fee_set = false;
    Word blob_base_fee;
    // The block's blob parameters when they are not its rules' own (a
    // blob-parameter-only fork, another chain).
    bool blob_schedule_set = false;
    qevm::BlobSchedule blob_schedule;
};

struct call_trace_t {
    LongKey<160> src;
    LongKey<160> dst;
    Bytes calldata;
    Bytes returndata;
    uint64_t gas_used = 0;
    bool success = false;
};

struct event_trace_t {
    LongKey<160> src;
    Word topics[4];
    Bytes data;
    uint32_t num_topics = 0;
};

class StateProvider {
public:
    virtual EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) = 0;
    virtual EthereumAccountInfo fetchAccountInfo(const LongKey<160>& address, unsigned long blockNumber) {
        return getAccountInfo(address, blockNumber);
    }
    virtual Bytes getContractCode(const LongKey<160>& address) = 0;
    virtual Bytes fetchContractCode(const LongKey<160>& address) { return getContractCode(address); }
    virtual ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                            unsigned long blockNumber) = 0;
    virtual ArrayList<Word> fetchStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                              unsigned long blockNumber) {
        return getStorageSlots(address, keys, blockNumber);
    }
    // True and value set when the slot could be read; built on getStorageSlots.
    virtual bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                                unsigned long blockNumber);
    virtual bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) = 0;
    virtual bool saveContractCode(const LongKey<160>& address, Bytes code) = 0;
    virtual bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) = 0;
    virtual long auxiliaryQuery() { return 0; }
    // The hash of block `number` (BLOCKHASH under Ethereum's rules); zero
    // when unknown.
    virtual Word getBlockHash(uint64_t number) { return Word(); }
    // Whether the account has a non-zero storage slot (a creation there
    // collides, EIP-7610); a provider that cannot tell answers false.
    virtual bool hasStorage(const LongKey<160>& address) { return false; }
    // Whether the account exists, even empty (the forks before Spurious
    // Dragon tell the two apart); a provider that cannot tell answers
    // whether it has a nonce, a balance or code.
    virtual bool accountExists(const LongKey<160>& address);
    // Removes an account that a run emptied or destroyed (Ethereum's rules):
    // by default it is written back empty, with no code.
    virtual void deleteAccount(const LongKey<160>& address);
    virtual ~StateProvider() = default;
};

class EVMTracer {
public:
    virtual void on_contract_call(StateProvider& state, const call_trace_t& call) {}
    virtual void on_event_log(StateProvider& state, const event_trace_t& log) {}
    virtual ~EVMTracer() = default;
};

namespace qevm {
// Whether a tracer replaces the do-nothing default of a callback; the engine
// builds no event for a callback that would do nothing.
bool tracesCalls(EVMTracer* tracer);
bool tracesLogs(EVMTracer* tracer);
}  // namespace qevm
