/*
 * Builds the transaction record the engine shares: one malloc'd block holds the fixed Record,
 * followed directly by the calldata. Handles copying the pointer share it through the atomic
 * count, which starts at 1. release frees the lists and the block once the last handle drops it.
 * fields() rebuilds the Fields a record was made from, turning the stored type back into its
 * flags.
 */
#include "tx/transaction.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

EthereumTransaction::EthereumTransaction(const Fields& f, const unsigned char* calldata, size_t length) {
    // calldataLength is 32 bits wide, so a longer length would not fit in it.
    if (length > UINT32_MAX) throw std::length_error("calldata too long");
    void* block = std::malloc(sizeof(Record) + length);
    if (!block) throw std::bad_alloc();
    std::memset(block, 0, sizeof(Record));
    rec_ = static_cast<Record*>(block);
    new (&rec_->hash) LongKey<256>(f.hash);
    new (&rec_->sender) LongKey<160>(f.sender);
    new (&rec_->recipient) LongKey<160>(f.recipient);
    rec_->gas_limit = f.gas_limit;
    new (&rec_->gas_price) Word(f.gas_price);
    new (&rec_->max_fee_per_gas) Word(f.max_fee_per_gas);
    new (&rec_->max_priority_fee_per_gas) Word(f.max_priority_fee_per_gas);
    new (&rec_->max_fee_per_blob_gas) Word(f.max_fee_per_blob_gas);
    rec_->nonce = f.nonce;
    new (&rec_->value) Word(f.value);
    new (&rec_->refs) std::atomic<int32_t>(1);
    rec_->calldataLength = uint32_t(length);
    rec_->creation = f.creation;
    rec_->has_gas_price = f.has_gas_price;
    const bool lists = !f.lists.accessList.empty() || !f.lists.blobHashes.empty() || !f.lists.authorizations.empty();
    // Earlier tests win. A call with a gas price and an access list is type 1. Without a gas price
    // it is type 2, even with that list. Any blob hash makes it 3 whether or not a gas price is
    // set.
    rec_->type = f.setCode || !f.lists.authorizations.empty() ? 4
                 : f.blob || !f.lists.blobHashes.empty()       ? 3
                 : !f.has_gas_price                            ? 2
                 : lists || f.accessListType                   ? 1
                                                               : 0;
    rec_->lists = nullptr;
    // The lists are only allocated when one of them has entries. An access-list transaction with
    // an empty list keeps null here, and the Record counts then read 0.
    if (lists) {
        try {
            rec_->lists = new TransactionLists(f.lists);
        } catch (...) {
            // A throwing constructor runs no destructor, so the block must be freed here before
            // rethrowing.
            std::free(block);
            throw;
        }
    }
    // Record::calldata() reads from rec_ + 1, which is exactly where these bytes go.
    if (length) std::memcpy(reinterpret_cast<unsigned char*>(rec_ + 1), calldata, length);
}

// Only types 1, 3 and 4 set a flag back. A type 2 or 0 record gives all three false, with
// has_gas_price telling them apart.
EthereumTransaction::Fields EthereumTransaction::fields() const {
    Fields f;
    f.sender = rec_->sender;
    f.recipient = rec_->recipient;
    f.gas_limit = rec_->gas_limit;
    f.gas_price = rec_->gas_price;
    f.max_fee_per_gas = rec_->max_fee_per_gas;
    f.max_priority_fee_per_gas = rec_->max_priority_fee_per_gas;
    f.max_fee_per_blob_gas = rec_->max_fee_per_blob_gas;
    f.nonce = rec_->nonce;
    f.value = rec_->value;
    f.creation = rec_->creation != 0;
    f.has_gas_price = rec_->has_gas_price != 0;
    f.accessListType = rec_->type == 1;
    f.blob = rec_->type == 3;
    f.hash = rec_->hash;
    f.setCode = rec_->type == 4;
    if (rec_->lists) f.lists = *rec_->lists;
    return f;
}

void EthereumTransaction::release() {
    // fetch_sub returns the count before the decrement, so 1 means this handle was the last one.
    if (rec_ && rec_->refs.fetch_sub(1) == 1) {
        delete rec_->lists;
        std::free(rec_);
    }
    // Nulling the pointer makes a later release, such as the destructor after a move-out, do
    // nothing.
    rec_ = nullptr;
}
