#pragma once
// World state written over another provider without touching it: reads fall
// through to the provider below unless this layer holds the value, writes
// stay here. A bundle of transactions runs on one (each sees the state the
// previous left), and state overrides are written into it first.
#include "evm/mock_chain.h"
#include "evm/precompiles.h"
#include "foundation/hash_set.h"

class OverlayState : public StateProvider {
public:
    explicit OverlayState(StateProvider* below) : below_(below) {}

    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override;
    Bytes getContractCode(const LongKey<160>& address) override;
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override;
    bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                        unsigned long blockNumber) override;
    bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) override;
    bool saveContractCode(const LongKey<160>& address, Bytes code) override;
    bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) override;
    Word getBlockHash(uint64_t number) override { return below_->getBlockHash(number); }
    bool hasStorage(const LongKey<160>& address) override;
    bool accountExists(const LongKey<160>& address) override;
    void deleteAccount(const LongKey<160>& address) override;

    // The address's storage is what this layer holds, all else zero (a
    // "state" override replaces the whole storage).
    void replaceStorage(const LongKey<160>& address);

    // Precompiles as state overrides left them (under Ethereum's rules).
    qevm::PrecompileMap precompiles;

private:
    bool hidden(const LongKey<160>& address) const { return gone_.contains(address); }
    StateProvider* below_;
    MockChain writes_;
    HashSet<LongKey<160>> gone_{4};            // removed here: nothing below shows through
    HashSet<LongKey<160>> storageReplaced_{4};  // storage below does not show through
};
