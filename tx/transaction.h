#pragma once
// Transactions as the engine runs them (a shared, immutable record) and as
// a signer builds them, with their access lists and EIP-7702 authorizations.
#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/array_list.h"
#include "foundation/bytes.h"
#include "foundation/long_key.h"

using Word = UnsignedFixedWidthBigInt<4>;

struct AccessListItem {
    LongKey<160> address;
    std::vector<LongKey<256>> keys;
};

// An EIP-7702 authorization as signed: its authority lets the account run
// `address`'s code (the zero address: its own code again).
struct Authorization {
    Word chainId;  // 0: any chain
    LongKey<160> address;
    uint64_t nonce = 0;
    uint8_t yParity = 0;
    Word r, s;
    // keccak256(0x05 || rlp([chain_id, address, nonce])), the hash signed.
    Word signingHash() const;
    // The signer; false when the signature is not one EIP-7702 accepts
    // (y parity 0 or 1, 0 < r < n, 0 < s <= n / 2) or recovers nothing.
    bool authority(LongKey<160>& out) const;
};

// The variable-length fields of a transaction besides its calldata.
struct TransactionLists {
    std::vector<AccessListItem> accessList;
    std::vector<Word> blobHashes;  // EIP-4844 versioned hashes
    std::vector<Authorization> authorizations;  // EIP-7702
};

// A shared, immutable transaction record: fixed fields followed by the
// calldata in one block, freed with its last handle.
class EthereumTransaction {
public:
    struct Record {
        LongKey<256> hash;
        LongKey<160> sender;
        LongKey<160> recipient;
        uint64_t gas_limit;
        Word gas_price;  // a legacy or access-list transaction's (has_gas_price)
        Word max_fee_per_gas;
        Word max_priority_fee_per_gas;
        Word max_fee_per_blob_gas;
        uint64_t nonce;
        Word value;  // all 256 bits: transfers above 2^64 wei are real
        const TransactionLists* lists;  // null: no access list and no blob hashes
        std::atomic<int32_t> refs;
        uint32_t calldataLength;  // any length the caller gives
        uint8_t type;  // 0 legacy, 1 access list, 2 EIP-1559, 3 blob, 4 set code
        uint8_t creation;  // a deployment: no recipient, the calldata is the init code
        uint8_t has_gas_price;
        const unsigned char* calldata() const { return reinterpret_cast<const unsigned char*>(this + 1); }
        size_t accessListSize() const { return lists ? lists->accessList.size() : 0; }
        size_t blobCount() const { return lists ? lists->blobHashes.size() : 0; }
        size_t authorizationCount() const { return lists ? lists->authorizations.size() : 0; }
    };

    struct Fields {
        LongKey<160> sender, recipient;
        uint64_t gas_limit = 0;
        Word gas_price, max_fee_per_gas, max_priority_fee_per_gas, max_fee_per_blob_gas;
        uint64_t nonce = 0;
        Word value;
        bool creation = false;
        bool has_gas_price = false;
        bool accessListType = false;  // an EIP-2930 transaction, even with an empty list
        bool blob = false;  // an EIP-4844 transaction, even with no hashes (which Ethereum refuses)
        bool setCode = false;  // an EIP-7702 transaction, even with no authorizations (likewise)
        TransactionLists lists;
        LongKey<256> hash;  // a decoded transaction's; zero for one built here
    };

    EthereumTransaction() = default;
    // A new record (count 1) with a copy of the calldata; its type follows
    // from the fields.
    EthereumTransaction(const Fields& fields, const unsigned char* calldata, size_t length);
    EthereumTransaction(const EthereumTransaction& o) noexcept : rec_(o.rec_) {
        if (rec_) rec_->refs.fetch_add(1);
    }
    EthereumTransaction(EthereumTransaction&& o) noexcept : rec_(o.rec_) { o.rec_ = nullptr; }
    EthereumTransaction& operator=(EthereumTransaction o) noexcept {
        std::swap(rec_, o.rec_);
        return *this;
    }
    ~EthereumTransaction() { release(); }

    const Record* operator->() const { return rec_; }
    // The fields this record was made from (the calldata apart).
    Fields fields() const;
    const Record* record() const { return rec_; }
    explicit operator bool() const { return rec_ != nullptr; }

private:
    void release();
    Record* rec_ = nullptr;
};

struct EthereumAccessListEntry {
    LongKey<160> address;
    ArrayList<LongKey<256>> storage_keys;
};

struct Secp256k1PrivateKey;

struct EthereumTransactionBuilder {
    LongKey<160> to;
    Word value;
    uint64_t nonce = 0;
    uint32_t gas_limit = 0;
    uint64_t gas_price = 0;
    uint64_t max_fee_per_gas = 0;
    uint64_t max_priority_fee_per_gas = 0;
    ArrayList<unsigned char> data{64};
    ArrayList<EthereumAccessListEntry> access_list{64};
    uint64_t chain_id = 1;
    std::vector<Authorization> authorization_list;  // non-empty: an EIP-7702 transaction (type 4)

    // The signed EIP-1559 transaction (EIP-7702 with authorizations): an
    // offset byte t, t - 1 zero bytes, the type byte 0x02 (0x04) at index t
    // and the RLP list of the fields and the signature. nonce is the ECDSA nonce (0: derived, see sign). Throws
    // std::length_error for payloads of 2^24 bytes or more.
    ArrayList<unsigned char> signAndExport(const Secp256k1PrivateKey& key, const Word& nonce) const;
    // Enough gas for the data and access list, and max fee >= priority fee.
    explicit operator bool() const;
};
