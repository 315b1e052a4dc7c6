/*
 * Reads check this layer's MockChain first, then whether the address was deleted or its storage
 * replaced here, and only then ask the provider below; writes go only to the MockChain. Two sets,
 * deleted addresses and replaced storage, stop reads from falling through, so a value below cannot
 * reappear once this layer has hidden it.
 */
#include "evm/overlay_state.h"

EthereumAccountInfo OverlayState::getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) {
    if (const EthereumAccountInfo* mine = writes_.findAccount(address)) return *mine;
    // A deleted address is answered by this layer, which holds no account for it, and never by the
    // provider below.
    if (hidden(address)) return writes_.getAccountInfo(address, blockNumber);
    return below_->getAccountInfo(address, blockNumber);
}

Bytes OverlayState::getContractCode(const LongKey<160>& address) {
    if (const Bytes* mine = writes_.findCode(address)) return *mine;
    if (hidden(address)) return Bytes();
    return below_->getContractCode(address);
}

bool OverlayState::getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                                  unsigned long blockNumber) {
    if (const SlotMap* mine = writes_.storageOf(address))
        if (const Word* hit = mine->getPtr(key)) {
            value = *hit;
            return true;
        }
    // A slot this layer lacks reads as zero, with success, once the account was deleted or its
    // storage replaced here.
    if (hidden(address) || storageReplaced_.contains(address)) {
        value = Word();
        return true;
    }
    return below_->getStorageSlot(address, key, value, blockNumber);
}

ArrayList<Word> OverlayState::getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                              unsigned long blockNumber) {
    ArrayList<Word> out(keys.size());
    for (const LongKey<256>& key : keys) {
        Word v;
        // A failed read ends the list, so the result can hold fewer words than there are keys.
        if (!getStorageSlot(address, key, v, blockNumber)) break;
        out.push(v);
    }
    return out;
}

bool OverlayState::updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) {
    return writes_.updateAccount(address, info);
}

bool OverlayState::saveContractCode(const LongKey<160>& address, Bytes code) {
    return writes_.saveContractCode(address, std::move(code));
}

bool OverlayState::updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) {
    return writes_.updateStorageSlots(address, slots);
}

bool OverlayState::hasStorage(const LongKey<160>& address) {
    if (writes_.hasStorage(address)) return true;
    // This layer's writes are checked before the sets, so storage written after a deletion or
    // replacement still counts.
    if (hidden(address) || storageReplaced_.contains(address)) return false;
    return below_->hasStorage(address);
}

bool OverlayState::accountExists(const LongKey<160>& address) {
    if (writes_.accountExists(address)) return true;
    return !hidden(address) && below_->accountExists(address);
}

void OverlayState::deleteAccount(const LongKey<160>& address) {
    writes_.deleteAccount(address);
    // The address stays hidden after deletion, so an account re-created here sees nothing from
    // below.
    gone_.add(address);
}

void OverlayState::replaceStorage(const LongKey<160>& address) {
    SlotMap empty(1);
    writes_.updateStorageSlots(address, empty);  // keeps an entry: the address's storage is this layer's
    // Slots this layer set before the call are zeroed too, so only slots written afterwards read
    // as non-zero.
    if (const SlotMap* mine = writes_.storageOf(address))
        for (uint32_t i = 0; i < mine->capacity(); ++i)
            if (mine->occupied(i)) writes_.setStorage(address, mine->keyAt(i), Word());
    storageReplaced_.add(address);
}
