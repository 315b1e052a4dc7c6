// Byte buffers, hash maps and sets, array and linked lists.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/array_list.h"
#include "foundation/bytes.h"
#include "foundation/hash_map.h"
#include "foundation/hash_set.h"
#include "foundation/linked_list.h"

using qevm::Word;

// ---------------------------------------------------------------- Bytes

TEST(BytesTest, ComparisonRules) {
    // Default-constructed Bytes are null and equal to each other. A zero-length buffer built from
    // a pointer is not null, so it differs from them, and neither orders above the other in either
    // direction.
    Bytes null1, null2, empty(static_cast<const void*>(""), 0);
    EXPECT_TRUE(null1 == null2);
    EXPECT_FALSE(null1 == empty);
    EXPECT_FALSE(null1 > empty);
    EXPECT_FALSE(empty > null1);
    // The ordering checked below is lexicographic with a proper prefix first: "ab" > "a" because
    // the shared prefix is equal and "ab" is longer, and "b" > "ab" because the first byte already
    // decides.
    Bytes ab("ab"), a("a"), b("b"), ab2("ab");
    EXPECT_TRUE(ab == ab2);
    EXPECT_FALSE(ab > Bytes(ab));  // a copy of itself
    EXPECT_TRUE(ab > a);
    EXPECT_FALSE(a > ab);
    EXPECT_TRUE(b > ab);
    EXPECT_FALSE(ab > ab2);
}

// useCount counts the handles sharing one block. Copies raise it, moves hand it over without
// changing it, and destroying a handle lowers it.
TEST(BytesTest, SharingAndReleaseCounts) {
    Bytes original("shared");
    EXPECT_EQ(original.useCount(), 1);
    {
        // The original plus ten copies gives 1 + 10 = 11 handles on the block.
        std::vector<Bytes> copies(10, original);
        EXPECT_EQ(original.useCount(), 11);
        Bytes same = original;
        same = original;  // already shares the block: no change
        same = same;      // self-assignment: no change
        // 12 is the original, ten copies and same. Neither reassignment changed the count, so
        // assigning from a handle on the same block must not release the block and take it again.
        EXPECT_EQ(original.useCount(), 12);
        // Moving leaves the source null and adds no handle, so the count stays at 12.
        Bytes moved(std::move(same));
        EXPECT_TRUE(same.isNull());
        EXPECT_EQ(original.useCount(), 12);
        // Destroying copies in reverse order of creation.
        while (!copies.empty()) copies.pop_back();
        // 12 - 10 destroyed copies = 2, because original and moved remain.
        EXPECT_EQ(original.useCount(), 2);
    }
    // moved went out of scope with the block, leaving only original.
    EXPECT_EQ(original.useCount(), 1);
    Bytes other("x");
    // Assigning over other releases its own "x" block and joins original's block, so the count
    // becomes 2 and other reads the shared contents.
    other = original;
    EXPECT_EQ(original.useCount(), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(other.data()), other.size()), "shared");
}

// ---------------------------------------------------------------- HashMap

namespace {

// keyFor turns an index into a key of one tested type, with each specialization spreading the
// index over that type's bits in its own way.
template <class K>
K keyFor(uint64_t i);
template <>
LongKey<160> keyFor<LongKey<160>>(uint64_t i) {
    LongKey<160> k;
    k.w[0] = i * 0x9e3779b97f4a7c15ULL;
    k.w[1] = i;
    return k;
}
template <>
LongKey<256> keyFor<LongKey<256>>(uint64_t i) {
    LongKey<256> k;
    k.w[0] = i;
    k.w[3] = i * 7;
    return k;
}
template <>
int keyFor<int>(uint64_t i) { return int(i * 2654435761u) ^ int(i); }
// The universe for short keys is at most 600, so the product never wraps: 599 * 37 = 22,163, which
// is below 32,767.
template <>
short keyFor<short>(uint64_t i) { return short(i * 37); }
// Pointer keys are multiples of 16. They are only hashed and compared, never dereferenced.
template <>
const void* keyFor<const void*>(uint64_t i) { return reinterpret_cast<const void*>(uintptr_t(i * 16)); }

// Hash for the std::unordered_map model. LongKey types go through qevm::keyHash and all other
// types through std::hash. The model only has to agree with HashMap on equality, not on hashing.
struct KeyHasher {
    template <class K>
    size_t operator()(const K& k) const {
        if constexpr (std::is_same_v<K, LongKey<160>> || std::is_same_v<K, LongKey<256>>)
            return qevm::keyHash(k);
        else
            return std::hash<K>()(k);
    }
};

}  // namespace

// Typed fixture: each test below runs once for every key type in KeyTypes.
template <class K>
class HashMapModel : public ::testing::Test {};
using KeyTypes = ::testing::Types<LongKey<160>, LongKey<256>, int, short, const void*>;
TYPED_TEST_SUITE(HashMapModel, KeyTypes);

// A long random sequence of puts, removals and lookups agrees with
// std::unordered_map, and every key stays findable.
TYPED_TEST(HashMapModel, AgreesWithStandardMap) {
    using K = TypeParam;
    // A small universe keeps the table small and its clusters dense; a large
    // one takes it through many doublings.
    for (uint64_t universe : {uint64_t(14), uint64_t(40), uint64_t(std::is_same_v<K, short> ? 600 : 3000)}) {
    // A fresh map and model are made for each universe. The seed depends on the universe, so the
    // three runs draw different sequences.
    HashMap<K, uint64_t> map;
    std::unordered_map<K, uint64_t, KeyHasher> model;
    std::mt19937_64 rng(7 + universe);
    for (int step = 0; step < 30000; ++step) {
        // rng() % 4 picks the operation: cases 0 and 1 put, case 2 removes and case 3 looks up.
        // Puts therefore outnumber removals two to one.
        K k = keyFor<K>(rng() % universe);
        switch (rng() % 4) {
            case 0:
            case 1: {
                uint64_t v = rng();
                // put returns a pointer to the stored value, whether the key was new or was
                // overwritten.
                uint64_t* p = map.put(k, v);
                ASSERT_EQ(*p, v);
                model[k] = v;
                break;
            }
            case 2: {
                uint64_t out = 0;
                // remove reports whether the key was present. out is compared with the model only
                // when it was found.
                bool found = map.remove(k, out);
                auto it = model.find(k);
                ASSERT_EQ(found, it != model.end());
                if (found) {
                    ASSERT_EQ(out, it->second);
                    model.erase(it);
                }
                break;
            }
            default: {
                // getPtr gives null for an absent key instead of throwing.
                const uint64_t* p = map.getPtr(k);
                auto it = model.find(k);
                ASSERT_EQ(p != nullptr, it != model.end());
                if (p) {
                    ASSERT_EQ(*p, it->second);
                }
            }
        }
        ASSERT_EQ(size_t(map.size()), model.size());
        // At least one slot stays free after every operation, so capacity stays strictly above
        // size.
        ASSERT_LT(unsigned(map.size()), map.capacity());  // never full between operations
    }
    // At the end every model key must be readable through get, and iteration must visit exactly
    // the model's entries, each once.
    for (auto& [k, v] : model) ASSERT_EQ(map.get(k), v);
    size_t seen = 0;
    for (auto el : map) {
        ASSERT_EQ(model.at(el.key), el.value);
        ++seen;
    }
    EXPECT_EQ(seen, model.size());
    }
}

// With capacity 16 the map holds 15 entries without growing, and the 16th distinct key doubles it
// to 32. Overwriting a key that is already present never counts toward growth.
TEST(HashMapTest, GrowthPointsAndOverwrite) {
    HashMap<int, int> map(16);
    for (int i = 0; i < 15; ++i) map.put(i, i);
    EXPECT_EQ(map.capacity(), 16u);
    int* p = map.put(3, 300);  // overwrite: no growth
    EXPECT_EQ(*p, 300);
    EXPECT_EQ(map.size(), 15);
    map.put(15, 15);  // fills the last slot: doubles
    EXPECT_EQ(map.capacity(), 32u);
    EXPECT_EQ(map.size(), 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(map.get(i), i == 3 ? 300 : i);
    // After one put, a map asked for capacity 1 reports capacity 2.
    HashMap<int, int> one(1);
    one.put(9, 1);
    EXPECT_EQ(one.capacity(), 2u);
}

TEST(HashMapTest, RemovalInsideAProbeCluster) {
    HashMap<int, int> map(16);
    // 1, 17, 33, 49 all start at slot 1; 2 starts at slot 2 and is displaced.
    for (int k : {1, 17, 2, 33, 49}) map.put(k, k * 10);
    // Dropping 17 from the middle of the cluster must move later members back so that probes for
    // 2, 33 and 49 still reach them. A plain hole would end those probes early.
    EXPECT_TRUE(map.drop(17));
    for (int k : {1, 2, 33, 49}) EXPECT_EQ(map.get(k), k * 10) << k;
    EXPECT_FALSE(map.hasKey(17));
    // This one-argument form cannot tell an absent key from a stored 0. Only remove(k, out) and
    // drop report presence.
    EXPECT_EQ(map.remove(1234), 0);  // absent: value-initialised
    EXPECT_FALSE(map.drop(1234));
    EXPECT_EQ(map.size(), 4);
    // getFirst sets the cursor, passed by reference, to the slot it found. Here that is slot 1,
    // which holds key 1 again after the cluster closed up.
    long cursor = 0;
    EXPECT_EQ(map.getFirst(cursor).key, 1);  // cluster compacted back to slot 1
    EXPECT_EQ(cursor, 1);
}

// Every cursor or index lookup on the empty map throws std::out_of_range, and the test pins the
// exact message text of each.
TEST(HashMapTest, CursorsDefaultsAndMessages) {
    HashMap<int, int> map(16);
    auto expectThrow = [](auto&& f, const char* message) {
        try {
            f();
            ADD_FAILURE() << "expected " << message;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    long cursor = -1;
    expectThrow([&] { map.getFirst(cursor); }, "No elements in the map");
    expectThrow([&] { map.getLast(cursor); }, "No elements in the map");
    expectThrow([&] { map.getNext(cursor); }, "No elements in the map");
    expectThrow([&] { map.get(1); }, "Key not found in map");
    EXPECT_TRUE(map.begin() == map.end());
    map.put(5, 50);
    map.put(3, 30);
    // A cursor of -1 stands before the table. getNext then walks upward and returns keys in table
    // order, 3 before 5, not in insertion order.
    cursor = -1;
    EXPECT_EQ(map.getNext(cursor).key, 3);
    EXPECT_EQ(map.getNext(cursor).key, 5);
    expectThrow([&] { map.getNext(cursor); }, "No elements left");
    // From -1, getPrevious starts at the top of the table and walks down, so the order is
    // reversed.
    cursor = -1;
    EXPECT_EQ(map.getPrevious(cursor).key, 5);
    EXPECT_EQ(map.getPrevious(cursor).key, 3);
    expectThrow([&] { map.getPrevious(cursor); }, "No elements left");
    // getElementAtIndex refuses both 4 and 99 with "Invalid index". getElement counts entries
    // instead, so with two entries 2 is out of bounds and 1 is the second entry, key 5.
    expectThrow([&] { map.getElementAtIndex(4); }, "Invalid index");
    expectThrow([&] { map.getElementAtIndex(99); }, "Invalid index");
    expectThrow([&] { map.getElement(2); }, "Index out of bounds");
    EXPECT_EQ(map.getElement(1).value, 50);
    EXPECT_EQ(map.find(map.getElement(0)), -1);  // map elements never compare equal
    int fallback = 7;
    // The non-const getOrDefault returns a reference, and for an absent key that reference is the
    // fallback object itself. The caller's variable must therefore outlive its use.
    EXPECT_EQ(&map.getOrDefault(9, fallback), &fallback);
    // The const overload accepts a temporary default and gives the stored value when the key
    // exists.
    EXPECT_EQ(std::as_const(map).getOrDefault(9, 8), 8);
    EXPECT_EQ(std::as_const(map).getOrDefault(5, 8), 50);
}

// Copy assignment reproduces the source's capacity and slot positions, which the test shows
// through equal cursor sequences, rather than inserting the entries again.
TEST(HashMapTest, CopyAssignmentKeepsLayoutAndOrder) {
    HashMap<LongKey<160>, Bytes> src(16), dst(4);
    // Forty entries starting from 16 slots force growth. Dropping key 7 then leaves a shifted
    // cluster for the copy to reproduce.
    for (int i = 0; i < 40; ++i) src.put(keyFor<LongKey<160>>(i), Bytes(std::to_string(i).c_str()));
    src.drop(keyFor<LongKey<160>>(7));
    dst.put(keyFor<LongKey<160>>(999), Bytes("old"));
    // dst's old entry and its smaller table are replaced by src's contents.
    dst = src;
    EXPECT_EQ(dst.capacity(), src.capacity());
    std::vector<long> a, b;
    for (auto it = src.begin(); it != src.end(); ++it) a.push_back(it.cursor());
    for (auto it = dst.begin(); it != dst.end(); ++it) b.push_back(it.cursor());
    EXPECT_EQ(a, b);
    EXPECT_EQ(dst.get(keyFor<LongKey<160>>(3)), Bytes("3"));
    // The count is 2: src's value plus dst's. Both are handles on one block.
    EXPECT_EQ(dst.get(keyFor<LongKey<160>>(3)).useCount(), 2);  // shared, not copied
    HashMap<LongKey<160>, Bytes> moved(2);
    // Move assignment hands the whole table over and leaves dst with no entries.
    moved = std::move(dst);
    EXPECT_EQ(moved.size(), 39);
    EXPECT_EQ(dst.size(), 0);
    HashMap<int, int> sum;
    sum.put(1, 1);
    HashMap<int, int> more;
    more.put(2, 2);
    more.put(1, 10);
    // putFrom puts every entry of more into sum and overwrites equal keys, so key 1 becomes 10 and
    // key 2 is added.
    sum.putFrom(more);
    EXPECT_EQ(sum.get(1), 10);
    EXPECT_EQ(sum.get(2), 2);
}

TEST(HashMapTest, ClearReleasesEveryBufferOnce) {
    Bytes a("a"), b("b");
    {
        HashMap<LongKey<160>, Bytes> map;
        map.put(keyFor<LongKey<160>>(1), a);
        map.put(keyFor<LongKey<160>>(2), b);
        map.put(keyFor<LongKey<160>>(3), a);
        // a is held by the local and by the entries for keys 1 and 3, giving 3.
        EXPECT_EQ(a.useCount(), 3);
        // clear destroys each stored value exactly once but keeps the table, so its capacity stays
        // at 16.
        map.clear();
        EXPECT_EQ(a.useCount(), 1);
        EXPECT_EQ(b.useCount(), 1);
        EXPECT_EQ(map.capacity(), 16u);
        map.put(keyFor<LongKey<160>>(4), b);
        EXPECT_EQ(b.useCount(), 2);
    }
    EXPECT_EQ(b.useCount(), 1);  // the destructor released it
}

namespace {
// Fails every allocation after the first `budget` ones.
struct FailingAllocator : DefaultAllocator {
    // Remaining successful allocations. Once it reaches zero, every later alloc returns null.
    int budget;
    explicit FailingAllocator(int b) : budget(b) {}
    void* alloc(unsigned long size) override { return budget-- > 0 ? DefaultAllocator::alloc(size) : nullptr; }
};
}  // namespace

// A null allocation surfaces as std::bad_alloc, and a failed growth or copy must leave the map
// exactly as it was.
TEST(HashMapTest, FailedGrowthChangesNothing) {
    FailingAllocator none(0);
    // With a budget of zero, the constructor's first table allocation already fails.
    EXPECT_THROW((HashMap<int, int>(16, &none)), std::bad_alloc);
    FailingAllocator allocator(1);
    // A budget of 1 pays for the initial 4-slot table and nothing more.
    HashMap<int, int> map(4, &allocator);
    for (int i = 0; i < 3; ++i) map.put(i, i);
    // The fourth key would fill the last slot, which needs a doubled table. That allocation fails
    // before anything is inserted.
    EXPECT_THROW(map.put(3, 3), std::bad_alloc);  // would have doubled
    EXPECT_EQ(map.size(), 3);
    EXPECT_FALSE(map.hasKey(3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(map.get(i), i);
    HashMap<int, int> other(4);
    other.put(1, 1);
    // Copy assignment into map also needs a new block, so its failure must keep map's three
    // entries.
    EXPECT_THROW(map = other, std::bad_alloc);
    EXPECT_EQ(map.size(), 3);
}

namespace {
// Knows the blocks it handed out and refuses to take back any other.
struct OwningAllocator : DefaultAllocator {
    // Blocks handed out and not yet freed. The set must be empty again once every owner has
    // released its blocks.
    std::set<const void*> live;
    void* alloc(unsigned long size) override {
        void* p = DefaultAllocator::alloc(size);
        live.insert(p);
        return p;
    }
    // Null frees are ignored. Any other pointer must be one this allocator handed out.
    void free(void const* p) override {
        if (!p) return;
        ASSERT_EQ(live.erase(p), 1u) << "block freed into an allocator that did not allocate it";
        DefaultAllocator::free(p);
    }
};
}  // namespace

// Each table must be freed into the allocator that allocated it, even after the table has moved
// into a map built with another allocator.
TEST(HashMapTest, MovesKeepEachBlockWithItsAllocator) {
    OwningAllocator first, second;
    {
        HashMap<int, Bytes> a(4, &first), b(8, &second);
        // A hundred puts starting from 4 slots make a grow several times, and each new table comes
        // from first.
        for (int i = 0; i < 100; ++i) a.put(i, Bytes(std::to_string(i).c_str()));  // indexed size
        b.put(-1, Bytes("gone"));
        const Bytes kept = a.get(42);
        // b gives its own table back to second and takes over a's table together with a's
        // allocator.
        b = std::move(a);
        EXPECT_EQ(b.allocator(), &first);
        EXPECT_EQ(b.size(), 100);
        EXPECT_EQ(b.get(42), kept);
        EXPECT_EQ(kept.useCount(), 2);  // moved, not copied
        EXPECT_EQ(a.size(), 0);
        EXPECT_FALSE(a.hasKey(42));
        // put still works on the moved-from map.
        a.put(7, Bytes("again"));  // a moved-from map is usable
        EXPECT_EQ(a.get(7), Bytes("again"));

        HashMap<int, Bytes> c(std::move(b));
        EXPECT_EQ(c.allocator(), &first);
        EXPECT_EQ(c.get(99), Bytes("99"));
        EXPECT_EQ(kept.useCount(), 2);
        EXPECT_EQ(b.size(), 0);
    }
    // Both sets are empty, so every block of a, b and c went back to the allocator it came from.
    EXPECT_TRUE(first.live.empty());
    EXPECT_TRUE(second.live.empty());

    // HashSet moves keep the same rules: the source is left empty and can be used again.
    HashSet<int> s(4);
    for (int i = 0; i < 10; ++i) s.add(i);
    HashSet<int> t(std::move(s));
    EXPECT_EQ(t.size(), 10);
    EXPECT_EQ(s.size(), 0);
    EXPECT_FALSE(s.contains(3));
    s = std::move(t);
    EXPECT_TRUE(s.contains(9));
    EXPECT_EQ(t.size(), 0);
}

namespace scripted {
// A key whose start slots come from a script and which equals every other
// key: enough to make a rebuild lose an entry.
struct Key {
    int id;
    // Any two keys compare equal, so the map can tell entries apart only by the slots their hashes
    // give.
    bool operator==(const Key&) const { return true; }
};
// Hashes are handed out in turn and wrap around at the end. next is the shared position and
// persists across calls.
inline std::vector<uint32_t> script;
inline size_t next = 0;
// Each call returns the next scripted hash, so the same key can hash differently each time it is
// hashed.
inline uint32_t tableHash(const Key&) { return script[next++ % script.size()]; }
}  // namespace scripted

// All keys compare equal and the later scripted hashes collide, so a rebuild can take the second
// entry for a duplicate of the first. EXPECT_DEATH requires the process to die rather than carry
// on with a map short of an entry.
TEST(HashMapDeathTest, RebuildThatLosesAnEntryAborts) {
    auto loseAnEntry = [] {
        scripted::script = {0, 1, 2, 2};
        HashMap<scripted::Key, int> map(16);
        map.put(scripted::Key{1}, 1);
        map.put(scripted::Key{2}, 2);
        map.resize(16);
    };
    // The empty pattern accepts any message; only the death itself is checked.
    EXPECT_DEATH(loseAnEntry(), "");
}

// ---------------------------------------------------------------- HashSet

TEST(HashSetTest, FillsEverySlotBeforeDoubling) {
    // add returns true when the key was already present. All 16 slots fill before the set grows,
    // whereas HashMap doubled when its 16th key arrived.
    HashSet<LongKey<160>> set(16);
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(set.add(keyFor<LongKey<160>>(i)));
    EXPECT_EQ(set.capacity(), 16u);
    // Adding key 5 again to the full set finds it and leaves the capacity at 16.
    EXPECT_TRUE(set.add(keyFor<LongKey<160>>(5)));
    EXPECT_EQ(set.capacity(), 16u);
    // Only a new 17th key doubles the capacity to 32.
    EXPECT_FALSE(set.add(keyFor<LongKey<160>>(16)));
    EXPECT_EQ(set.capacity(), 32u);
    EXPECT_EQ(set.size(), 17);
    for (int i = 0; i <= 16; ++i) EXPECT_TRUE(set.contains(keyFor<LongKey<160>>(i)));
    // remove returns whether the key was present, so a second removal of 3 returns false.
    EXPECT_TRUE(set.remove(keyFor<LongKey<160>>(3)));
    EXPECT_FALSE(set.remove(keyFor<LongKey<160>>(3)));
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(set.contains(keyFor<LongKey<160>>(i)), i != 3);
    int n = 0;
    // Iteration yields each member once: 17 added minus key 3 gives 16.
    for (auto& k : set) n += set.contains(k);
    EXPECT_EQ(n, 16);
    HashSet<LongKey<160>> copy(set);
    EXPECT_EQ(copy.size(), 16);
}

TEST(HashSetTest, RemovalKeepsClustersReachable) {
    // In 8 slots, 1, 9 and 17 share a start slot and 2 and 10 are pushed past theirs. Removing 9
    // must leave the later keys reachable.
    HashSet<int> set(8);
    int keys[] = {1, 9, 17, 2, 10};
    set.addMany(keys, 5);
    EXPECT_TRUE(set.remove(9));
    for (int k : {1, 17, 2, 10}) EXPECT_TRUE(set.contains(k)) << k;
}

// ---------------------------------------------------------------- lists

TEST(ArrayListTest, GrowthAndBounds) {
    // A list made with capacity 0 reports 0. After eight pushes its capacity is 8, and the ninth
    // push doubles it to 16.
    ArrayList<int> list(0);
    EXPECT_EQ(list.capacity(), 0);
    for (int i = 0; i < 8; ++i) list.push(i);
    EXPECT_EQ(list.capacity(), 8);
    list.push(8);
    EXPECT_EQ(list.capacity(), 16);
    // operator[] checks both ends and throws with a lowercase message. getElement's message is
    // capitalised.
    for (int bad : {9, -1}) {
        try {
            list[bad];
            ADD_FAILURE();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "index out of bounds");
        }
    }
    try {
        list.getElement(9);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds");
    }
    // find returns the index of the first equal element, or -1 when there is none.
    EXPECT_EQ(list.find(5), 5);
    EXPECT_EQ(list.find(50), -1);
    // push receives a reference into the list's own storage, and the stored copy must still read
    // 0.
    list.push(list[0]);  // pushing an element of the list itself
    EXPECT_EQ(list[9], 0);
    // removeAt(0) shifts everything down one place and insertAt(0, 42) shifts it back up. Index 1
    // holds 1 again and the last element is still the pushed 0.
    list.removeAt(0);
    list.insertAt(0, 42);
    EXPECT_EQ(list[0], 42);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list.pop(), 0);
    int more[] = {7, 8};
    // After pop the size is 9, and appending two elements gives 11, with 8 at index 10.
    list.append(more, 2);
    EXPECT_EQ(list.size(), 11);
    EXPECT_EQ(list[10], 8);
}

TEST(ArrayListTest, ClearReleasesElementsAndKeepsStorage) {
    Bytes shared("x");
    ArrayList<Bytes> list(4);
    for (int i = 0; i < 4; ++i) list.push(shared);
    EXPECT_EQ(shared.useCount(), 5);
    // clear destroys the four copies, taking the count from 5 to 1, but keeps the 4-slot storage.
    list.clear();
    EXPECT_EQ(shared.useCount(), 1);
    list.push(shared);
    EXPECT_EQ(list.capacity(), 4);
    // The copy holds its own handle, so the count is 1 (shared) + 1 (list) + 1 (copy) = 3.
    ArrayList<Bytes> copy(list);
    EXPECT_EQ(shared.useCount(), 3);
}

// Removing the node under the cursor moves the cursor to the next node, or to null at the end, and
// updates first or last when the removed node was one of them.
TEST(LinkedListTest, CursorRemovalKeepsEndsConsistent) {
    LinkedList<int> list;
    for (int i = 3; i >= 1; --i) list.pushFront(i);  // 1 2 3
    std::vector<int> seen;
    for (int v : list) seen.push_back(v);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // find gives a 0-based position, and getElement gives the value at a position.
    EXPECT_EQ(list.find(3), 2);
    EXPECT_EQ(list.getElement(1), 2);
    list.rewind();
    list.removeCursor();  // first
    EXPECT_EQ(list.first()->value, 2);
    EXPECT_EQ(list.cursor()->value, 2);
    // After 1 is removed the list is 2 3 with the cursor on 2, so one advance reaches 3, the last
    // node.
    list.advance();
    list.removeCursor();  // last
    EXPECT_EQ(list.last()->value, 2);
    EXPECT_EQ(list.cursor(), nullptr);
    list.rewind();
    list.removeCursor();  // only
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    // With no nodes left, begin equals end and positional access throws std::out_of_range.
    EXPECT_TRUE(list.begin() == list.end());
    EXPECT_THROW(list.getElement(0), std::out_of_range);
}
