/*
 * Keeps distinct plain-value keys in one malloc'd block, the key array first and then a bitmap
 * with one occupancy bit per slot. A key starts at its hash slot and probes forward, wrapping to
 * slot 0. add doubles the capacity only after probing all the way around, and resize re-adds every
 * old key into the new block. remove re-adds the keys that follow the freed slot so later probes
 * still reach them. Iterators walk slots in index order through nextOccupied, with slot -1 as the
 * end.
 */
#pragma once
// Open-addressing hash set with linear probing over one malloc'd block of
// keys and occupancy words. It fills every slot before doubling.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "foundation/container.h"
#include "foundation/hash_map.h"

template <class K, class Iter, class ConstIter>
class Set : public Container<K, K&, Iter, ConstIter> {
public:
    // True when the key was already present.
    virtual bool add(const K& key) = 0;
    virtual void addMany(const K* keys, int n) = 0;
    virtual bool contains(const K& key) const = 0;
    // True when the key was present and has been removed.
    virtual bool remove(const K& key) = 0;
};

template <class K>
class HashSet;

template <class K>
class HashSetIterator {
public:
    // Slot -1 is the end position, and ++ moves to the next occupied slot or to -1.
    HashSetIterator(HashSet<K>* set, long slot) : set_(set), slot_(slot) {}
    K& operator*() const { return set_->keys_[slot_]; }
    HashSetIterator& operator++() {
        slot_ = set_->nextOccupied(slot_);
        return *this;
    }
    bool operator==(const HashSetIterator& o) const { return set_ == o.set_ && slot_ == o.slot_; }
    bool operator!=(const HashSetIterator& o) const { return !(*this == o); }

private:
    HashSet<K>* set_;
    long slot_;
};

template <class K>
class HashSetConstIterator {
public:
    HashSetConstIterator(const HashSet<K>* set, long slot) : set_(set), slot_(slot) {}
    const K& operator*() const { return set_->keys_[slot_]; }
    HashSetConstIterator& operator++() {
        slot_ = set_->nextOccupied(slot_);
        return *this;
    }
    bool operator==(const HashSetConstIterator& o) const { return set_ == o.set_ && slot_ == o.slot_; }
    bool operator!=(const HashSetConstIterator& o) const { return !(*this == o); }

private:
    const HashSet<K>* set_;
    long slot_;
};

template <class K>
class HashSet final : public Set<K, HashSetIterator<K>, HashSetConstIterator<K>> {
public:
    // Capacity 0 allocates nothing; the first add then resizes to one slot.
    explicit HashSet(unsigned capacity = 16) : capacity_(0), count_(0), keys_(nullptr), occupancy_(nullptr) {
        adopt(allocateBlock(capacity), capacity);
    }
    // Copies at the same capacity, slot for slot, so each key keeps its probe position and nothing
    // is rehashed.
    HashSet(const HashSet& other) : capacity_(0), count_(0), keys_(nullptr), occupancy_(nullptr) {
        adopt(allocateBlock(other.capacity_), other.capacity_);
        for (uint32_t i = 0; i < other.capacity_; ++i) {
            if (!other.occupied(i)) continue;
            new (&keys_[i]) K(other.keys_[i]);
            setBit(i);
        }
        count_ = other.count_;
    }
    HashSet& operator=(const HashSet& other) {
        if (this == &other) return *this;
        // The copy is built before anything changes, so a throwing allocation leaves this set as
        // it was.
        HashSet copy(other);
        swapWith(copy);
        return *this;
    }
    // Starts empty with no block and swaps, so the source ends with capacity 0 and no block.
    HashSet(HashSet&& other) noexcept : capacity_(0), count_(0), keys_(nullptr), occupancy_(nullptr) { swapWith(other); }
    HashSet& operator=(HashSet&& other) noexcept {
        if (this != &other) {
            // This set's old contents pass to the local, which frees them when it goes out of
            // scope.
            HashSet gone(std::move(other));
            swapWith(gone);
        }
        return *this;
    }
    ~HashSet() override {
        // Keys are trivially copyable, so dropping the bits destroys nothing; the keys and bitmap
        // go in the single free.
        clear();
        std::free(keys_);
    }

    HashSetIterator<K> begin() override { return HashSetIterator<K>(this, nextOccupied(-1)); }
    HashSetIterator<K> end() override { return HashSetIterator<K>(this, -1); }
    HashSetConstIterator<K> begin() const override { return HashSetConstIterator<K>(this, nextOccupied(-1)); }
    HashSetConstIterator<K> end() const override { return HashSetConstIterator<K>(this, -1); }
    int size() const override { return int(count_); }
    unsigned capacity() const { return capacity_; }

    void clear() override {
        // An empty set skips the memset, which also keeps a set with no block from touching a null
        // bitmap.
        if (count_ == 0) return;
        std::memset(occupancy_, 0, occupancyBytes(capacity_));
        count_ = 0;
    }

    bool add(const K& key) override {
        if (capacity_ == 0) resize(1);
        const uint32_t start = startSlot(key);
        uint32_t s = start;
        while (occupied(s)) {
            if (keys_[s] == key) return true;
            s = s + 1 == capacity_ ? 0 : s + 1;
            // Returning to the start slot means every slot holds another key: at capacity 4 with 4
            // keys, a new key resizes to 8 and retries.
            if (s == start) {  // completely full: double, then insert
                resize(2 * capacity_);
                return add(key);
            }
        }
        new (&keys_[s]) K(key);
        setBit(s);
        ++count_;
        return false;
    }
    void addMany(const K* keys, int n) override {
        for (int i = 0; i < n; ++i) add(keys[i]);
    }
    bool contains(const K& key) const override {
        if (capacity_ == 0) return false;
        const uint32_t start = startSlot(key);
        uint32_t s = start;
        while (occupied(s)) {
            if (keys_[s] == key) return true;
            s = s + 1 == capacity_ ? 0 : s + 1;
            // A full lap with no match also means absent, since a full table has no free slot to
            // stop at.
            if (s == start) return false;
        }
        return false;
    }
    bool remove(const K& key) override {
        if (capacity_ == 0) return false;
        const uint32_t start = startSlot(key);
        uint32_t s = start;
        while (occupied(s)) {
            if (keys_[s] == key) {
                clearBit(s);
                --count_;
                // Each key in the occupied run after the freed slot is taken out and re-added.
                // Example: at capacity 8, A and B both hash to 3, so A sits at 3 and B at 4;
                // removing A frees 3, then B is re-added and lands at 3.
                uint32_t i = s + 1 == capacity_ ? 0 : s + 1;
                while (occupied(i)) {
                    // The key is copied out before its bit is cleared, since add may construct it
                    // back into this same slot.
                    K k = keys_[i];
                    clearBit(i);
                    --count_;
                    add(k);
                    i = i + 1 == capacity_ ? 0 : i + 1;
                }
                return true;
            }
            s = s + 1 == capacity_ ? 0 : s + 1;
            if (s == start) return false;
        }
        return false;
    }

    void resize(unsigned n) {
        void* block = allocateBlock(n);
        K* oldKeys = keys_;
        uint64_t* oldOcc = occupancy_;
        const uint32_t oldCap = capacity_, oldCount = count_;
        // adopt resets count_ to 0, so the loop below rebuilds it by re-adding each old key.
        adopt(block, n);
        for (uint32_t i = 0; i < oldCap; ++i)
            if ((oldOcc[i >> 6] >> (i & 63)) & 1) add(oldKeys[i]);
        // Old keys are distinct, so re-adding them must give back the same count; any difference
        // aborts.
        if (count_ != oldCount) std::abort();
        // The old bitmap sits inside the old block, so this single free releases both.
        std::free(oldKeys);
    }

    long nextOccupied(long cursor) const {
        for (long i = cursor + 1; i < long(capacity_); ++i)
            if (occupied(uint32_t(i))) return i;
        return -1;
    }
    // Slot i is bit i & 63 of word i >> 6: slot 70 is bit 6 of word 1.
    bool occupied(uint32_t i) const { return (occupancy_[i >> 6] >> (i & 63)) & 1; }
    const K& keyAt(uint32_t i) const { return keys_[i]; }

private:
    void swapWith(HashSet& o) noexcept {
        std::swap(capacity_, o.capacity_);
        std::swap(count_, o.count_);
        std::swap(keys_, o.keys_);
        std::swap(occupancy_, o.occupancy_);
        std::swap(mask_, o.mask_);
    }
    friend class HashSetIterator<K>;
    friend class HashSetConstIterator<K>;
    static_assert(std::is_trivially_copyable_v<K>, "set keys are plain values");

    // Rounded up to whole 64-bit words: 16 slots take one word, 65 slots take two.
    static size_t occupancyBytes(uint32_t cap) { return size_t((cap + 63) / 64) * sizeof(uint64_t); }
    // Rounded up to a multiple of 8 so the bitmap words that follow are 8-byte aligned: three
    // 4-byte keys take 16 bytes.
    static size_t keysBytes(uint32_t cap) { return (size_t(cap) * sizeof(K) + 7) / 8 * 8; }
    // A set of capacity 0 holds no block: one that may stay empty costs no allocation.
    static void* allocateBlock(unsigned n) {
        if (n == 0) return nullptr;
        if (n > 0x80000000u) throw std::length_error("hash table too large");
        size_t total = keysBytes(n) + occupancyBytes(n);
        void* p = std::malloc(total ? total : 1);
        if (!p) throw std::bad_alloc();
        // Only the bitmap is zeroed; key storage stays raw until add constructs a key into it.
        std::memset(static_cast<char*>(p) + keysBytes(n), 0, occupancyBytes(n));
        return p;
    }
    // Frees nothing: callers either pass on a null block or keep the old one to free themselves.
    void adopt(void* block, unsigned n) {
        keys_ = static_cast<K*>(block);
        occupancy_ = block ? reinterpret_cast<uint64_t*>(static_cast<char*>(block) + keysBytes(n)) : nullptr;
        capacity_ = n;
        count_ = 0;
        // A power-of-two capacity reduces the hash with a mask, any other with a modulo: capacity
        // 16 gives mask 15, while capacity 12 gives mask 0 and h % 12.
        mask_ = (n && (n & (n - 1)) == 0) ? n - 1 : 0;
    }
    uint32_t startSlot(const K& key) const {
        using qevm::tableHash;  // also finds overloads by argument lookup
        uint32_t h = tableHash(key);
        return mask_ ? (h & mask_) : h % capacity_;
    }
    void setBit(uint32_t i) { occupancy_[i >> 6] |= uint64_t(1) << (i & 63); }
    void clearBit(uint32_t i) { occupancy_[i >> 6] &= ~(uint64_t(1) << (i & 63)); }

    uint32_t capacity_;
    uint32_t count_;
    K* keys_;
    uint64_t* occupancy_;
    uint32_t mask_ = 0;
};
