/*
 * Three allocators live here. ModuleLevelAllocator hands out C-heap blocks behind a 16-byte header
 * and keeps its byte count split over 16 atomic shards, one per thread. MemoryManager creates and
 * owns modules up to kMaxModules under a mutex. SlabAllocator carves fixed-size blocks from
 * chunks, one bitmap bit per block (set means free), with every public call taking one mutex.
 * checkFreeSystemMemoryBytes reports the machine's free RAM.
 */
#include "foundation/allocators.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Header in front of every module block: the requested size and a check
// word that tells the module's own blocks from foreign pointers.
struct BlockHeader {
    uint64_t size;
    uint64_t check;
};
static_assert(sizeof(BlockHeader) == 16, "the accounting charges 16 bytes per block");
constexpr uint64_t kCheckKey = 0x6d6f64756c65a11cULL;

// The size a block counts for: its size rounded up to 16, plus the header. For example, 1 byte
// counts 32 and 17 bytes count 48. free subtracts the same figure computed from header->size, so
// each block's add and subtract cancel.
inline unsigned long accounted(unsigned long size) { return ((size + 15) & ~15UL) + 16; }

// This thread's shard of every module's counter, dealt out round-robin.
inline int shardOfThisThread() {
    static std::atomic<unsigned> next{0};
    // Each thread draws its number once, on first use, so the 17th thread shares shard 0 with the
    // first. A block freed on a different thread from the one that allocated it subtracts from
    // another shard, so a single shard may go negative while the sum stays right.
    thread_local const int shard = int(next.fetch_add(1, std::memory_order_relaxed) % 16);
    return shard;
}

inline int popcount32(uint32_t w) { return __builtin_popcount(w); }

}  // namespace

// ---------------------------------------------------------------- ModuleLevelAllocator

void* ModuleLevelAllocator::alloc(unsigned long size) {
    // Keeps sizeof(BlockHeader) + size from wrapping round to a small malloc request.
    if (size > ~0UL - sizeof(BlockHeader)) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (!header) return nullptr;  // nothing recorded for a failed block
    header->size = size;
    // The check word mixes the key with the header's own address, so the word only matches at the
    // place it was written.
    header->check = kCheckKey ^ reinterpret_cast<uintptr_t>(header);
    shards_[shardOfThisThread()].bytes.fetch_add(long(accounted(size)), std::memory_order_relaxed);
    return header + 1;
}

void ModuleLevelAllocator::free(void const* p) {
    if (!p) return;
    auto* header = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(p) - 1);
    if (header->check != (kCheckKey ^ reinterpret_cast<uintptr_t>(header))) {
        std::free(const_cast<void*>(p));  // not one of ours: straight to the C heap
        return;
    }
    // Once cleared, this header no longer passes the check.
    header->check = 0;
    shards_[shardOfThisThread()].bytes.fetch_sub(long(accounted(header->size)), std::memory_order_relaxed);
    std::free(header);
}

unsigned long ModuleLevelAllocator::getBytesAllocated() const {
    static_assert(kShards == 16, "shardOfThisThread deals out 16 shards");
    long total = 0;
    for (const Shard& s : shards_) total += s.bytes.load(std::memory_order_relaxed);
    // Relaxed loads while other threads update give a snapshot; a sum that comes out negative from
    // updates in flight is reported as 0.
    return total < 0 ? 0 : (unsigned long)total;
}

unsigned long ModuleLevelAllocator::getBytesControlled() const { return slab.getBytesControlled(); }

void ModuleLevelAllocator::cleanup() { slab.destroyUnallocatedChunks(); }

// ---------------------------------------------------------------- MemoryManager

ModuleLevelAllocator* MemoryManager::createModule(const char* name) {
    std::lock_guard<std::mutex> guard(createLock_);
    // Past kMaxModules no module is made: the caller shares the first one.
    if (count_ >= kMaxModules) return modules_[0];
    auto* module = new ModuleLevelAllocator(this, name);
    modules_[count_++] = module;
    return module;
}

MemoryManager::~MemoryManager() {
    for (int i = 0; i < count_; ++i) delete modules_[i];
    count_ = 0;
}

// ---------------------------------------------------------------- SlabAllocator

int slab_chunk_s::freeBlocks() const {
    int n = 0;
    for (int w = 0; w < words(); ++w) n += popcount32(freeBits()[w]);
    return n;
}

// One malloc holds the chunk and its bitmap of (count+31)/32 words, and another holds count
// blocks. For example, count 40 needs 2 words.
slab_chunk_s* SlabAllocator::makeChunk(unsigned long blockSize, int count) {
    if (count <= 0 || blockSize == 0) return nullptr;
    const int words = (count + 31) / 32;
    auto* chunk = static_cast<slab_chunk_s*>(std::malloc(sizeof(slab_chunk_s) + sizeof(uint32_t) * words));
    if (!chunk) return nullptr;
    chunk->memory = static_cast<unsigned char*>(std::malloc(blockSize * (unsigned long)(count)));
    if (!chunk->memory) {
        std::free(chunk);
        return nullptr;
    }
    chunk->blockSize = blockSize;
    chunk->blockCount = count;
    chunk->hint = 0;
    for (int w = 0; w < words; ++w) {
        const int inWord = count - 32 * w;
        // Bits past count stay clear so those blocks are never handed out: count 40 leaves 8 in
        // the second word, mask 0xFF.
        chunk->freeBits()[w] = inWord >= 32 ? ~uint32_t(0) : (uint32_t(1) << inWord) - 1;
    }
    return chunk;
}

void SlabAllocator::releaseChunk(slab_chunk_s* chunk) {
    std::free(chunk->memory);
    std::free(chunk);
}

slab_chunk_s* SlabAllocator::getNextChunkForSize(unsigned long size) {
    // Sizes round up to 16, so requests of 17 to 32 bytes share chunks of 32-byte blocks.
    const unsigned long s = (size + 15) & ~15UL;
    long passed = 0;
    for (auto* node = chunks_.first(); node; node = node->next) {
        slab_chunk_s* c = node->value;
        if (c->blockSize != s) continue;
        // Only words from the hint onward are checked, so a chunk whose free bits all lie below
        // its hint counts as full and adds its blocks to passed.
        for (int w = c->hint; w < c->words(); ++w)
            if (c->freeBits()[w]) return c;
        passed += c->blockCount;
    }
    // A new chunk has 128 blocks for requests up to 32 bytes and 32 otherwise. Once three times
    // the blocks already passed reaches 32, it has that many instead, even below 128: with 20
    // passed, 60.
    long n = size <= 32 ? 128 : 32;
    if (3 * passed >= 32) n = 3 * passed;
    slab_chunk_s* chunk = n <= 0x7fffffff ? makeChunk(s, int(n)) : nullptr;
    // When that chunk cannot be made, fully free chunks are released first and a chunk of passed
    // blocks is tried; with nothing passed, makeChunk refuses and alloc returns null.
    if (!chunk) {
        destroyUnallocatedChunksLocked();
        chunk = makeChunk(s, int(passed > 0x7fffffff ? 0x7fffffff : passed));  // never a chunk of 0 blocks
    }
    if (!chunk) return nullptr;
    // If the list push throws, the chunk is freed before the exception goes on.
    try {
        chunks_.pushFront(chunk);
    } catch (...) {
        releaseChunk(chunk);
        throw;
    }
    return chunk;
}

void* SlabAllocator::alloc(unsigned long size) {
    if (size == 0) size = 1;  // a request of 0 bytes gets a 16-byte block
    // Guards the rounding (size + 15) in getNextChunkForSize from wrapping.
    if (size > ~0UL - 15) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    slab_chunk_s* c = getNextChunkForSize(size);
    if (!c) return nullptr;
    const int words = c->words();
    for (int w = c->hint; w < words; ++w) {
        uint32_t& bits = c->freeBits()[w];
        if (!bits) continue;
        // The lowest free bit is taken and cleared: bits 0b0110 give block bit 1 and leave 0b0100.
        // When the word empties, the hint moves to the next word if it has free bits, else back to
        // 0.
        const int bit = __builtin_ctz(bits);
        bits &= bits - 1;
        if (!bits) c->hint = (w + 1 < words && c->freeBits()[w + 1]) ? w + 1 : 0;
        else c->hint = w;
        // Word 1, bit 3 of 48-byte blocks is block 35, at offset 35 * 48 = 1680.
        return c->memory + (unsigned long)(32 * w + bit) * c->blockSize;
    }
    return nullptr;  // unreachable: the chunk was chosen for a free block
}

slab_chunk_s* SlabAllocator::getChunkOfMemory(void const* p) {
    auto* q = static_cast<const unsigned char*>(p);
    for (auto* node = chunks_.first(); node; node = node->next) {
        slab_chunk_s* c = node->value;
        // A linear search over every chunk, run under the caller's lock.
        if (q >= c->memory && q < c->memory + c->blockSize * (unsigned long)(c->blockCount)) return c;
    }
    return nullptr;
}

void SlabAllocator::internalFree(slab_chunk_s* c, void const* p) {
    const unsigned long offset = static_cast<const unsigned char*>(p) - c->memory;
    // A pointer inside a chunk but not at a block's start aborts the process; stdout is flushed
    // first so its output precedes the message.
    if (offset % c->blockSize != 0) {
        std::fflush(stdout);
        dprintf(2, "Attempt to free bad pointer %p from SlabAllocator.  Abort.\n", p);
        std::abort();
    }
    const unsigned long block = offset / c->blockSize;
    uint32_t& bits = c->freeBits()[block / 32];
    const uint32_t mask = uint32_t(1) << (block % 32);
    // A set bit means the block is free already; the process aborts.
    if (bits & mask) {
        std::fflush(stdout);
        dprintf(2, "Attempt to free already free block %p from SlabAllocator.  Abort.\n", p);
        std::abort();
    }
    bits |= mask;
    // The hint moves to the freed block's word, so the next alloc in this chunk finds it.
    c->hint = int(block / 32);
}

void SlabAllocator::free(void const* p) {
    if (!p) return;
    std::lock_guard<std::mutex> guard(lock_);
    slab_chunk_s* c = getChunkOfMemory(p);
    if (!c) {
        std::fflush(stdout);
        dprintf(2, "Attempt to free non-slab pointer %p from SlabAllocator.  Abort.\n", p);
        std::abort();
    }
    internalFree(c, p);
}

// Like free, but a pointer no chunk holds returns false instead of aborting.
bool SlabAllocator::freeIfPresent(void const* p) {
    if (!p) return false;
    std::lock_guard<std::mutex> guard(lock_);
    slab_chunk_s* c = getChunkOfMemory(p);
    if (!c) return false;
    internalFree(c, p);
    return true;
}

bool SlabAllocator::contains(void const* p) {
    std::lock_guard<std::mutex> guard(lock_);
    return getChunkOfMemory(p) != nullptr;
}

void SlabAllocator::prepare(int count, int size) {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts of 16 or fewer make no chunk. Larger counts round up to a multiple of 16 (40 gives
    // 48), and a failed chunk throws bad_alloc, unlike alloc.
    if (count <= 16 || size <= 0) return;
    slab_chunk_s* chunk = makeChunk((unsigned long)size, (count + 15) & ~15);
    if (!chunk) throw std::bad_alloc();
    try {
        chunks_.pushFront(chunk);
    } catch (...) {
        releaseChunk(chunk);
        throw;
    }
}

void SlabAllocator::destroyUnallocatedChunksLocked() {
    chunks_.rewind();
    while (auto* node = chunks_.cursor()) {
        // Only chunks with every block free are released; after a removal the cursor is not
        // advanced.
        if (node->value->freeBlocks() == node->value->blockCount) {
            releaseChunk(node->value);
            chunks_.removeCursor();
        } else {
            chunks_.advance();
        }
    }
}

void SlabAllocator::destroyUnallocatedChunks() {
    std::lock_guard<std::mutex> guard(lock_);
    destroyUnallocatedChunksLocked();
}

void SlabAllocator::freeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto* node = chunks_.first(); node; node = node->next) releaseChunk(node->value);
    chunks_.clear();
}

// Counts every block, free or in use, of every chunk.
unsigned long SlabAllocator::getBytesControlled() const {
    unsigned long total = 0;
    for (auto* node = chunks_.first(); node; node = node->next)
        total += node->value->blockSize * (unsigned long)(node->value->blockCount);
    return total;
}

unsigned long SlabAllocator::getBytesAllocated() {
    std::lock_guard<std::mutex> guard(lock_);
    unsigned long total = 0;
    for (auto* node = chunks_.first(); node; node = node->next)
        total += node->value->blockSize * (unsigned long)(node->value->blockCount - node->value->freeBlocks());
    return total;
}

long SlabAllocator::countBlocks() {
    std::lock_guard<std::mutex> guard(lock_);
    long total = 0;
    for (auto* node = chunks_.first(); node; node = node->next) total += node->value->blockCount;
    return total;
}

SlabAllocator::~SlabAllocator() {
    // getBytesAllocated takes the lock itself, so it runs before the guard below. Chunks with
    // blocks in use are listed only when some bytes are live, and every chunk is released either
    // way.
    const unsigned long live = getBytesAllocated();
    if (live) {
        std::fflush(stdout);
        dprintf(2, "WARNING: Destroying SlabAllocator with %lu bytes still allocated!\n", live);
        dprintf(2, "Either the memory is still in use, or this is a memory leak!\n");
        dprintf(2, "Blocks still allocated:\n");
    }
    std::lock_guard<std::mutex> guard(lock_);
    int index = 0;
    for (auto* node = chunks_.first(); node; node = node->next, ++index) {
        slab_chunk_s* c = node->value;
        const int used = c->blockCount - c->freeBlocks();
        if (live && used) dprintf(2, "  Chunk %i: %i blocks of size %lu\n", index, used, c->blockSize);
        releaseChunk(c);
    }
    chunks_.clear();
}

unsigned long checkFreeSystemMemoryBytes() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return 0;
    // freeram is counted in units of mem_unit bytes; a failed sysinfo call also returns 0.
    return (unsigned long)info.freeram * info.mem_unit;
}
