/*
 * HashMap keeps keys, values and occupancy bits in one block from an Allocator. A key's start slot
 * comes from tableHash, taken with a mask for power-of-two capacities and modulo otherwise. From
 * 64 slots up, a SlotIndex built on the separate indexHash maps hashes to slots so that lookups
 * skip the probe scan, while slots and iteration order stay as probing alone would give. An insert
 * that would fill the last free slot doubles the table by re-putting every entry into a new block,
 * so a free slot always ends each probe. Map is the abstract interface, and MapElement iterators
 * walk slots through nextOccupied.
 */
#pragma once
// Open-addressing hash map with linear probing. One allocator block per table
// holds keys, values and occupancy bit words; removal re-inserts the rest of
// the probe cluster, so there are no tombstones. Iteration is in slot order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "foundation/allocator.h"
#include "foundation/container.h"
#include "foundation/long_key.h"

namespace qevm {

// 32-bit hash of every key type in use.
inline uint32_t tableHash(int k) { return uint32_t(k); }
// Sign-extends, so a short key of -1 hashes to 0xffffffff.
inline uint32_t tableHash(short k) { return uint32_t(int32_t(k)); }
// Only the low 32 bits of the address take part.
inline uint32_t tableHash(const void* k) { return uint32_t(reinterpret_cast<uintptr_t>(k)); }
template <int N>
inline uint32_t tableHash(const LongKey<N>& k) { return uint32_t(keyHash(k)); }


// 64-bit hash for the lookup index of large tables (independent of the
// 32-bit start-slot hash for integral keys).
inline uint64_t indexMix(uint64_t x) {
    // Shift-xor and multiply rounds make the top 32 bits, which SlotIndex uses as both fingerprint
    // and home position, depend on the low bits of small integer keys.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}
inline uint64_t indexHash(int k) { return indexMix(uint32_t(k)); }
// Zero-extends through uint16_t, unlike tableHash's sign extension; the two hashes are independent
// anyway.
inline uint64_t indexHash(short k) { return indexMix(uint16_t(k)); }
inline uint64_t indexHash(const void* k) { return indexMix(reinterpret_cast<uintptr_t>(k)); }
template <int N>
inline uint64_t indexHash(const LongKey<N>& k) { return keyHash(k); }
// Fallback for other key types: the 32-bit table hash is mixed to 64 bits.
template <class K>
inline uint64_t indexHash(const K& k) { return indexMix(tableHash(k)); }

// Lookup accelerator of a large table: a half-full linear-probing index from
// key hash to slot. The table's own layout (slots, order) is unaffected, so
// only the speed of lookups changes. Entries hold the top 32 bits of the
// key's hash (which also give the entry's home position) and the slot.
class SlotIndex {
public:
    // An entry equals all ones only if its slot is 0xffffffff. allocateBlock caps a table at 2^31
    // slots, so slots stay below that and a real entry never equals kEmpty.
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    SlotIndex() = default;
    SlotIndex(const SlotIndex&) = delete;
    SlotIndex& operator=(const SlotIndex&) = delete;
    ~SlotIndex() { std::free(entries_); }

    bool active() const { return entries_ != nullptr; }
    // Sized for a table of `tableCapacity` slots; false when memory is short
    // (the table then simply probes without an index).
    bool reset(uint32_t tableCapacity) {
        // Sizing: the smallest power of two that is at least 16 and at least twice the table's
        // capacity. A 64-slot table gets 128 entries and a 100-slot table gets 256, so the index
        // is never more than half full.
        release();
        uint64_t cap = 16;
        while (cap < 2 * uint64_t(tableCapacity)) cap <<= 1;
        entries_ = static_cast<uint64_t*>(std::malloc(cap * sizeof(uint64_t)));
        if (!entries_) return false;
        mask_ = cap - 1;
        clear();
        return true;
    }
    void release() {
        std::free(entries_);
        entries_ = nullptr;
    }
    // Setting every byte to 0xff makes each entry kEmpty.
    void clear() { std::memset(entries_, 0xff, (mask_ + 1) * sizeof(uint64_t)); }
    void swap(SlotIndex& o) noexcept {
        std::swap(entries_, o.entries_);
        std::swap(mask_, o.mask_);
    }

    // Probing starts at the fingerprint's home and stops at the first empty entry, which must
    // exist because the index is at most half full. A matching fingerprint is only a candidate:
    // isKeyAt compares the real key at that slot, since two keys can share the top 32 bits.
    template <class Eq>
    long find(uint64_t h, Eq&& isKeyAt) const {
        const uint32_t fp = uint32_t(h >> 32);
        for (uint64_t i = fp & mask_;; i = (i + 1) & mask_) {
            const uint64_t e = entries_[i];
            if (e == kEmpty) return -1;
            if (uint32_t(e >> 32) == fp && isKeyAt(uint32_t(e))) return long(uint32_t(e));
        }
    }
    // No duplicate check is made, so the caller must know that this slot has no entry yet.
    void insert(uint64_t h, uint32_t slot) {
        uint64_t i = (h >> 32) & mask_;
        while (entries_[i] != kEmpty) i = (i + 1) & mask_;
        entries_[i] = (h & 0xffffffff00000000ULL) | slot;
    }
    // Finds the exact entry for (hash, old slot) and rewrites only its slot part.
    void relocate(uint64_t h, uint32_t from, uint32_t to) {
        entries_[position(h, from)] = (h & 0xffffffff00000000ULL) | to;
    }
    // Precondition: an entry for exactly this hash and slot exists; position loops until it finds
    // one.
    void erase(uint64_t h, uint32_t slot) {
        uint64_t hole = position(h, slot);
        // Backward-shift deletion keeps every entry reachable.
        for (uint64_t i = (hole + 1) & mask_; entries_[i] != kEmpty; i = (i + 1) & mask_) {
            const uint64_t home = (entries_[i] >> 32) & mask_;
            // An entry stays if its home lies cyclically in (hole, i]. With mask 7, hole 2 and i
            // 4: home 3 stays, but home 1 or 2 moves into the hole. In the wrapped case hole 6 and
            // i 1: home 7 stays, home 5 moves.
            const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
            if (!stays) {
                entries_[hole] = entries_[i];
                hole = i;
            }
        }
        entries_[hole] = kEmpty;
    }

private:
    // Matches the whole 64-bit entry, so the right slot is found even when several keys share the
    // fingerprint.
    uint64_t position(uint64_t h, uint32_t slot) const {
        const uint64_t want = (h & 0xffffffff00000000ULL) | slot;
        uint64_t i = (h >> 32) & mask_;
        while (entries_[i] != want) i = (i + 1) & mask_;
        return i;
    }

    uint64_t* entries_ = nullptr;
    uint64_t mask_ = 0;
};

// Byte layout of a table block: keys, then values, then occupancy words.
struct TableLayout {
    size_t valuesOffset, occupancyOffset, total;
    // Example with K = short, V = a pointer and capacity 16: keys take 32 bytes, valuesOffset =
    // 32, values end at 160, occupancyOffset = 160, and one occupancy word makes total 168.
    template <class K, class V>
    static TableLayout of(uint32_t capacity) {
        auto align = [](size_t x, size_t a) { return (x + a - 1) / a * a; };
        TableLayout l;
        l.valuesOffset = align(size_t(capacity) * sizeof(K), alignof(V));
        l.occupancyOffset = align(l.valuesOffset + size_t(capacity) * sizeof(V), alignof(uint64_t));
        l.total = l.occupancyOffset + size_t((capacity + 63) / 64) * sizeof(uint64_t);
        // A zero-slot table would need 0 bytes, and this bumps the request to one byte so the
        // allocator is never asked for zero.
        if (l.total == 0) l.total = 1;
        return l;
    }
};

}  // namespace qevm

template <class K, class V>
class Map;

// A pair of references into a table.
template <class K, class V>
struct MapElement {
    // Both references point into the table's block, so they are valid only until the next insert,
    // removal, resize or clear.
    const K& key;
    V& value;

    // cursor_ is a slot number, and -1 marks the end.
    class Iterator {
    public:
        Iterator(Map<K, V>* map, long cursor) : map_(map), cursor_(cursor) {}
        MapElement operator*() const { return map_->getElementAtIndex(cursor_); }
        Iterator& operator++() {
            cursor_ = map_->nextOccupied(cursor_);
            return *this;
        }
        // The map is compared as well, so cursors from different maps never match.
        bool operator==(const Iterator& o) const { return map_ == o.map_ && cursor_ == o.cursor_; }
        bool operator!=(const Iterator& o) const { return !(*this == o); }
        long cursor() const { return cursor_; }

    private:
        Map<K, V>* map_;
        long cursor_;
    };

    class ConstIterator {
    public:
        ConstIterator(const Map<K, V>* map, long cursor) : map_(map), cursor_(cursor) {}
        const MapElement operator*() const { return map_->getElementAtIndex(cursor_); }
        ConstIterator& operator++() {
            cursor_ = map_->nextOccupied(cursor_);
            return *this;
        }
        bool operator==(const ConstIterator& o) const { return map_ == o.map_ && cursor_ == o.cursor_; }
        bool operator!=(const ConstIterator& o) const { return !(*this == o); }

    private:
        const Map<K, V>* map_;
        long cursor_;
    };
};

template <class K, class V>
class Map : public Container<MapElement<K, V>, MapElement<K, V>, typename MapElement<K, V>::Iterator,
                             typename MapElement<K, V>::ConstIterator> {
public:
    using Element = MapElement<K, V>;
    using Iterator = typename Element::Iterator;
    using ConstIterator = typename Element::ConstIterator;

    // On an empty map nextOccupied(-1) is -1, so begin() equals end().
    Iterator begin() override { return Iterator(this, nextOccupied(-1)); }
    Iterator end() override { return Iterator(this, -1); }
    ConstIterator begin() const override { return ConstIterator(this, nextOccupied(-1)); }
    ConstIterator end() const override { return ConstIterator(this, -1); }

    virtual const V& get(const K& key) const = 0;
    virtual V& get(const K& key) = 0;
    virtual V getOrDefault(const K& key, V fallback) const = 0;
    virtual V& getOrDefault(const K& key, V& fallback) = 0;
    virtual V* getPtr(const K& key) = 0;
    virtual const V* getPtr(const K& key) const = 0;
    virtual bool hasKey(const K& key) const = 0;
    virtual V* putPtr(const K& key, V* value) = 0;
    virtual V* put(const K& key, const V& value) = 0;
    virtual V* put(const K& key, V&& value) = 0;
    virtual V remove(const K& key) = 0;
    virtual bool remove(const K& key, V& out) = 0;
    virtual bool drop(const K& key) = 0;
    virtual Element getFirst(long& cursor) = 0;
    virtual Element getLast(long& cursor) = 0;
    virtual Element getNext(long& cursor) = 0;
    virtual Element getPrevious(long& cursor) = 0;
    virtual Element getElementAtIndex(long index) = 0;
    virtual const Element getFirst(long& cursor) const = 0;
    virtual const Element getLast(long& cursor) const = 0;
    virtual const Element getNext(long& cursor) const = 0;
    virtual const Element getPrevious(long& cursor) const = 0;
    virtual const Element getElementAtIndex(long index) const = 0;
    // Slot of the next occupied slot after cursor (-1: from the start), or -1.
    virtual long nextOccupied(long cursor) const = 0;
};

template <class K, class V>
class HashMap final : public Map<K, V> {
public:
    using Element = MapElement<K, V>;

    explicit HashMap(unsigned capacity = 16, Allocator* allocator = defaultAllocator)
        : capacity_(0), count_(0), keys_(nullptr), values_(nullptr), occupancy_(nullptr), allocator_(allocator) {
        adopt(allocateBlock(capacity), capacity);
        buildIndex();
    }
    HashMap(const HashMap& other) : HashMap(other.capacity_, other.allocator_) {
        copyFrom(other);
        buildIndex();
    }
    HashMap& operator=(const HashMap& other) {
        if (this == &other) return *this;
        void* block = allocateBlock(other.capacity_);  // before anything changes
        clear();
        allocator_->free(keys_);
        adopt(block, other.capacity_);
        copyFrom(other);
        buildIndex();
        return *this;
    }
    // A move takes the block together with the allocator that owns it, so the
    // block is always freed into the allocator it came from.
    HashMap(HashMap&& other) noexcept
        : capacity_(0), count_(0), keys_(nullptr), values_(nullptr), occupancy_(nullptr),
          allocator_(other.allocator_) {
        // allocator_ is copied first so that the taken block is later freed into its own
        // allocator.
        takeFrom(other);
    }
    HashMap& operator=(HashMap&& other) noexcept {
        if (this == &other) return *this;
        // The current elements are destroyed and the block freed into the current allocator before
        // other's allocator replaces it.
        clear();
        if (keys_) allocator_->free(keys_);
        allocator_ = other.allocator_;
        takeFrom(other);
        return *this;
    }
    ~HashMap() override {
        clear();
        // keys_ is null after a move-from, and the guard keeps null from being freed.
        if (keys_) allocator_->free(keys_);
    }

    int size() const override { return int(count_); }
    unsigned capacity() const { return capacity_; }
    Allocator* allocator() const { return allocator_; }

    // The block and capacity are kept, and only the elements, bits and index entries go.
    void clear() override {
        if (count_ == 0) return;
        // For trivially destructible keys and values the per-slot destructor loop is skipped
        // entirely.
        if constexpr (!std::is_trivially_destructible_v<V> || !std::is_trivially_destructible_v<K>) {
            for (uint32_t i = 0; i < capacity_; ++i)
                if (occupied(i)) destroySlot(i);
        }
        std::memset(occupancy_, 0, occupancyBytes(capacity_));
        count_ = 0;
        if (index_.active()) index_.clear();
    }

    const V& get(const K& key) const override {
        long s = findSlot(key);
        if (s < 0) throw std::out_of_range("Key not found in map");
        return values_[s];
    }
    V& get(const K& key) override {
        long s = findSlot(key);
        if (s < 0) throw std::out_of_range("Key not found in map");
        return values_[s];
    }
    // Returns a copy, so fallback comes back by value when the key is missing.
    V getOrDefault(const K& key, V fallback) const override {
        long s = findSlot(key);
        return s < 0 ? fallback : values_[s];
    }
    // When the key is missing, the returned reference is to the caller's own fallback.
    V& getOrDefault(const K& key, V& fallback) override {
        long s = findSlot(key);
        return s < 0 ? fallback : values_[s];
    }
    V* getPtr(const K& key) override {
        long s = findSlot(key);
        return s < 0 ? nullptr : &values_[s];
    }
    const V* getPtr(const K& key) const override {
        long s = findSlot(key);
        return s < 0 ? nullptr : &values_[s];
    }
    bool hasKey(const K& key) const override { return findSlot(key) >= 0; }

    // Takes ownership of value: its contents are moved into the table and then it is deleted, so
    // it must come from new.
    V* putPtr(const K& key, V* value) override {
        V* r = put(key, std::move(*value));
        delete value;
        return r;
    }
    V* put(const K& key, const V& value) override { return insert(key, value); }
    V* put(const K& key, V&& value) override { return insert(key, std::move(value)); }

    // An absent key yields a value-initialised V, which cannot be told apart from a stored one.
    V remove(const K& key) override {
        V out{};
        remove(key, out);
        return out;
    }
    bool remove(const K& key, V& out) override {
        long s = findSlot(key);
        if (s < 0) return false;
        // Moved out before eraseSlot, because erasing destroys the slot and may move later entries
        // into it.
        out = std::move(values_[s]);
        eraseSlot(uint32_t(s));
        return true;
    }
    bool drop(const K& key) override {
        long s = findSlot(key);
        if (s < 0) return false;
        eraseSlot(uint32_t(s));
        return true;
    }

    // Cursors are slot numbers; getNext with a negative cursor starts from the first slot, and
    // running off either end throws out_of_range.
    Element getFirst(long& cursor) override { return elementAt(cursor = firstSlot()); }
    Element getLast(long& cursor) override { return elementAt(cursor = lastSlot()); }
    Element getNext(long& cursor) override { return elementAt(cursor = nextSlot(cursor)); }
    Element getPrevious(long& cursor) override { return elementAt(cursor = previousSlot(cursor)); }
    // index is a slot number, not an ordinal; a slot that is out of range or unoccupied throws.
    Element getElementAtIndex(long index) override {
        checkIndex(index);
        return elementAt(index);
    }
    const Element getFirst(long& cursor) const override { return elementAt(cursor = firstSlot()); }
    const Element getLast(long& cursor) const override { return elementAt(cursor = lastSlot()); }
    const Element getNext(long& cursor) const override { return elementAt(cursor = nextSlot(cursor)); }
    const Element getPrevious(long& cursor) const override { return elementAt(cursor = previousSlot(cursor)); }
    const Element getElementAtIndex(long index) const override {
        checkIndex(index);
        return elementAt(index);
    }
    // Tests one bit per slot, so stepping past a long run of empty slots costs one test per slot.
    long nextOccupied(long cursor) const override {
        for (long i = cursor + 1; i < long(capacity_); ++i)
            if (occupied(uint32_t(i))) return i;
        return -1;
    }

    // Rebuilds the table with n slots.
    void resize(unsigned n) { rebuildInto(allocateBlock(n), n); }

    // Puts every element of another map, in its iteration order.
    template <class Other>
    void putFrom(Other& other) {
        // Values are copied by put, and a key already present is overwritten by the later element.
        for (auto it = other.begin(), e = other.end(); it != e; ++it) {
            auto el = *it;
            put(el.key, el.value);
        }
    }

    // Slot-level access for fast iteration without iterator objects.
    bool occupied(uint32_t i) const { return (occupancy_[i >> 6] >> (i & 63)) & 1; }
    // Example: slot 70 is bit 6 of occupancy word 1.
    const K& keyAt(uint32_t i) const { return keys_[i]; }
    V& valueAt(uint32_t i) { return values_[i]; }
    const V& valueAt(uint32_t i) const { return values_[i]; }

private:
    // Example: 65 slots need 2 words, which is 16 bytes.
    static size_t occupancyBytes(uint32_t cap) { return size_t((cap + 63) / 64) * sizeof(uint64_t); }

    // The cap of 2^31 slots keeps slot numbers within 31 bits for SlotIndex and uint32_t counts.
    // Only the occupancy words are zeroed, and keys and values stay raw until they are
    // placement-constructed.
    void* allocateBlock(unsigned n) {
        if (n > 0x80000000u) throw std::length_error("hash table too large");
        auto l = qevm::TableLayout::of<K, V>(n);
        void* p = allocator_->alloc(l.total);
        if (!p) throw std::bad_alloc();
        std::memset(static_cast<char*>(p) + l.occupancyOffset, 0, occupancyBytes(n));
        return p;
    }
    void adopt(void* block, unsigned n) {
        auto l = qevm::TableLayout::of<K, V>(n);
        keys_ = static_cast<K*>(block);
        values_ = reinterpret_cast<V*>(static_cast<char*>(block) + l.valuesOffset);
        occupancy_ = reinterpret_cast<uint64_t*>(static_cast<char*>(block) + l.occupancyOffset);
        capacity_ = n;
        count_ = 0;
        // A capacity of 16 gives mask 15; 24 or 1 gives 0, so startSlot falls back to modulo.
        mask_ = (n && (n & (n - 1)) == 0) ? n - 1 : 0;
    }
    void copyFrom(const HashMap& other) {
        // Each element goes into the same slot it has in other. This is valid because start slots
        // depend only on the capacity, which the caller has made equal, and on an empty
        // destination.
        for (uint32_t i = 0; i < other.capacity_; ++i) {
            if (!other.occupied(i)) continue;
            new (&keys_[i]) K(other.keys_[i]);
            new (&values_[i]) V(other.values_[i]);
            setBit(i);
        }
        count_ = other.count_;
    }

    // Takes other's block and index; other is left empty with no block.
    void takeFrom(HashMap& other) noexcept {
        // The table's fields and the SlotIndex are taken over from other.
        capacity_ = other.capacity_;
        count_ = other.count_;
        keys_ = other.keys_;
        values_ = other.values_;
        occupancy_ = other.occupancy_;
        mask_ = other.mask_;
        // Our index memory is freed first; after the swap other holds the null index and is
        // inactive.
        index_.release();
        index_.swap(other.index_);
        other.capacity_ = other.count_ = 0;
        other.mask_ = 0;
        other.keys_ = nullptr;
        other.values_ = nullptr;
        other.occupancy_ = nullptr;
    }

    uint32_t startSlot(const K& key) const {
        using qevm::tableHash;  // also finds overloads by argument lookup
        uint32_t h = tableHash(key);
        // Example: hash 37 gives slot 5 in a 16-slot table (37 & 15) and slot 13 in a 24-slot one
        // (37 % 24).
        return mask_ ? (h & mask_) : h % capacity_;
    }
    void setBit(uint32_t i) { occupancy_[i >> 6] |= uint64_t(1) << (i & 63); }
    void clearBit(uint32_t i) { occupancy_[i >> 6] &= ~(uint64_t(1) << (i & 63)); }
    void destroySlot(uint32_t i) {
        values_[i].~V();
        keys_[i].~K();
    }

    // The index answers on its own when active. Without it, probing runs from the start slot to
    // the first unoccupied slot or a full wrap.
    long findSlot(const K& key) const {
        if (index_.active()) {
            using qevm::indexHash;
            return index_.find(indexHash(key), [&](uint32_t slot) { return keys_[slot] == key; });
        }
        // This check comes before startSlot, which would otherwise take a modulo by zero.
        if (capacity_ == 0) return -1;
        const uint32_t start = startSlot(key);
        uint32_t s = start;
        while (occupied(s)) {
            if (keys_[s] == key) return s;
            s = s + 1 == capacity_ ? 0 : s + 1;
            if (s == start) return -1;
        }
        return -1;
    }

    // First unoccupied slot at or after start, wrapping; the table is never
    // full when this is asked.
    uint32_t firstFree(uint32_t start) const {
        // The scan goes a word at a time: bits below start in the first word are masked off, and
        // so are bits past capacity in the last word. words + 1 steps allow a revisit of the start
        // word after wrapping, to reach its bits below start. Example: capacity 100 and start 90
        // checks word 1 bits 26–35, then word 0.
        const uint32_t words = (capacity_ + 63) / 64;
        uint32_t i = start;
        for (uint32_t step = 0; step <= words; ++step) {
            const uint32_t w = i >> 6;
            uint64_t free = ~occupancy_[w] & (~uint64_t(0) << (i & 63));
            if (w + 1 == words && (capacity_ & 63)) free &= (uint64_t(1) << (capacity_ & 63)) - 1;
            // The lowest set bit of free is the first free slot at or after i within this word.
            if (free) return w * 64 + uint32_t(__builtin_ctzll(free));
            i = (w + 1 == words) ? 0 : (w + 1) * 64;
        }
        std::abort();  // cannot happen while the growth rule holds
    }

    // Tables of at least this many slots get a SlotIndex.
    static constexpr uint32_t kIndexedCapacity = 64;
    void buildIndex() {
        // If the index cannot be allocated, the table carries on with plain probing.
        if (capacity_ < kIndexedCapacity || !index_.reset(capacity_)) {
            index_.release();
            return;
        }
        using qevm::indexHash;
        for (uint32_t i = 0; i < capacity_; ++i)
            if (occupied(i)) index_.insert(indexHash(keys_[i]), i);
    }

    // With an index, an existing key is found through findSlot, and a new key takes the first free
    // slot after its start, the same slot the probe loop below would reach. Without an index, one
    // probe both finds an existing key and reaches the free slot.
    template <class Arg>
    V* insert(const K& key, Arg&& value) {
        // A zero capacity comes from the zero-slot constructor or a moved-from table.
        if (capacity_ == 0) resize(1);  // a moved-from or zero-slot table
        uint32_t s;
        if (index_.active()) {
            long found = findSlot(key);
            if (found >= 0) {
                values_[found] = std::forward<Arg>(value);
                return &values_[found];
            }
            s = firstFree(startSlot(key));
        } else {
            const uint32_t start = startSlot(key);
            s = start;
            while (occupied(s)) {
                if (keys_[s] == key) {
                    values_[s] = std::forward<Arg>(value);
                    return &values_[s];
                }
                s = s + 1 == capacity_ ? 0 : s + 1;
                if (s == start) std::abort();  // cannot happen while the growth rule holds
            }
        }
        // A new key that fills the last slot doubles the table: get the new
        // block first so that a failed allocation changes nothing.
        void* grown = count_ + 1 == capacity_ ? allocateBlock(2 * capacity_) : nullptr;
        // A new key is stored in slot s and counted. Example: in a 4-slot table holding 3 entries,
        // the block for 8 slots was already obtained above, so this insert reaches the rebuild
        // below.
        new (&keys_[s]) K(key);
        new (&values_[s]) V(std::forward<Arg>(value));
        setBit(s);
        ++count_;
        if (!grown) {
            if (index_.active()) {
                using qevm::indexHash;
                index_.insert(indexHash(key), s);
            }
            return &values_[s];
        }
        rebuildInto(grown, 2 * capacity_);
        // The rebuild moved every entry, so the key's new slot is looked up again.
        return &values_[findSlot(key)];
    }

    // adopt resets the count and switches to the new block. Releasing the index makes each put use
    // plain probing, and put recounts the entries. The old block is freed only after all entries
    // are moved out, and the index is then built over the final slots.
    void rebuildInto(void* block, unsigned n) {
        K* oldKeys = keys_;
        V* oldValues = values_;
        uint64_t* oldOcc = occupancy_;
        const uint32_t oldCap = capacity_, oldCount = count_;
        adopt(block, n);
        index_.release();  // rebuilt below, once every entry has its slot
        for (uint32_t i = 0; i < oldCap; ++i) {
            if (!((oldOcc[i >> 6] >> (i & 63)) & 1)) continue;
            put(oldKeys[i], std::move(oldValues[i]));
            oldValues[i].~V();
            oldKeys[i].~K();
        }
        // Every old entry must have been counted again.
        if (count_ != oldCount) std::abort();
        if (oldKeys) allocator_->free(oldKeys);
        buildIndex();
    }

    // Removal. The entries after the hole move back exactly where re-inserting
    // them one by one would put them: an entry stays unless its start slot
    // lies outside (hole, its slot], in which case it fills the hole.
    void eraseSlot(uint32_t s) {
        using qevm::indexHash;
        // This runs before destroySlot, because the hash needs the key to still be alive.
        if (index_.active()) index_.erase(indexHash(keys_[s]), s);
        destroySlot(s);
        clearBit(s);
        --count_;
        uint32_t hole = s;
        // The walk stops at the first unoccupied slot. That slot exists because the hole itself is
        // now clear, so the loop ends even after a full wrap.
        for (uint32_t i = s + 1 == capacity_ ? 0 : s + 1; occupied(i); i = i + 1 == capacity_ ? 0 : i + 1) {
            const uint32_t home = startSlot(keys_[i]);
            // Same cyclic test as SlotIndex::erase. Example with 8 slots and hole 2: an entry at 4
            // whose home is 3 stays, but one whose home is 1 or 2 moves into slot 2.
            const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
            if (stays) continue;
            new (&keys_[hole]) K(std::move(keys_[i]));
            new (&values_[hole]) V(std::move(values_[i]));
            destroySlot(i);
            setBit(hole);
            clearBit(i);
            // After the move the key lives at hole, so it is hashed there and its index entry is
            // moved from i.
            if (index_.active()) index_.relocate(indexHash(keys_[hole]), i, hole);
            hole = i;
        }
    }

    long firstSlot() const {
        long s = nextOccupied(-1);
        if (s < 0) throw std::out_of_range("No elements in the map");
        return s;
    }
    long lastSlot() const {
        for (long i = long(capacity_) - 1; i >= 0; --i)
            if (occupied(uint32_t(i))) return i;
        throw std::out_of_range("No elements in the map");
    }
    long nextSlot(long cursor) const {
        if (cursor < 0) return firstSlot();
        long s = nextOccupied(cursor);
        if (s < 0) throw std::out_of_range("No elements left");
        return s;
    }
    long previousSlot(long cursor) const {
        if (cursor < 0) return lastSlot();
        // Cursors past the end are clamped to the capacity, so the search starts at the last slot.
        for (long i = (cursor > long(capacity_) ? long(capacity_) : cursor) - 1; i >= 0; --i)
            if (occupied(uint32_t(i))) return i;
        throw std::out_of_range("No elements left");
    }
    void checkIndex(long index) const {
        if (index < 0 || index >= long(capacity_) || !occupied(uint32_t(index)))
            throw std::out_of_range("Invalid index");
    }
    Element elementAt(long i) { return Element{keys_[i], values_[i]}; }
    // Element holds a V&, so const is cast off here, and the const overloads hand it back as const
    // Element.
    const Element elementAt(long i) const { return Element{keys_[i], const_cast<V&>(values_[i])}; }

    uint32_t capacity_;
    uint32_t count_;
    // keys_ is the start of the block and is the pointer that is freed.
    K* keys_;
    V* values_;
    uint64_t* occupancy_;
    Allocator* allocator_;
    uint32_t mask_ = 0;  // capacity - 1 when the capacity is a power of two
    // Stays inactive below kIndexedCapacity slots, and between a rebuild's release and its
    // buildIndex.
    qevm::SlotIndex index_;
};
