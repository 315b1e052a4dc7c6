#pragma once
// Accounting and slab allocators on the Allocator interface, and the
// memory manager that owns the accounting modules.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "foundation/allocator.h"
#include "foundation/linked_list.h"

class MemoryManager;

// C-heap allocator that counts the bytes of its live blocks. Each block
// carries a 16-byte header with its requested size, so the accounting needs
// no shared table and no lock. The count is kept in per-thread shards, each
// on a cache line of its own, so threads allocating at once never write the
// same line; the total is their sum (a block freed on another thread than
// the one that allocated it moves bytes between shards, not out of the sum).
class ModuleLevelAllocator : public Allocator {
public:
    ModuleLevelAllocator(MemoryManager* manager, const char* name) : manager_(manager), name_(name) {}

    void free(void const* p) override;
    void* realloc(void* p, unsigned long size) override { return nullptr; }
    void* alloc(unsigned long size) override;

    unsigned long getBytesAllocated() const;
    unsigned long getBytesControlled() const;
    void cleanup();
    bool freeIfPresent(void const*) { return false; }
    bool contains(void const*) const { return false; }
    long countBlocks() const { return 0; }
    long countChunks() const { return 0; }
    void prepare(int, int) {}
    void freeAll() {}

    const char* name() const { return name_; }
    MemoryManager* manager() const { return manager_; }

private:
    MemoryManager* manager_;
    const char* name_;
    static constexpr int kShards = 16;
    struct alignas(64) Shard {
        std::atomic<long> bytes{0};
    };
    Shard shards_[kShards];
};

// Owns up to 32 accounting modules; a C-heap allocator itself.
class MemoryManager : public DefaultAllocator {
public:
    static constexpr int kMaxModules = 32;
    MemoryManager() = default;
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;
    ~MemoryManager() override;

    // A new module, or the first one when 32 exist already.
    ModuleLevelAllocator* createModule(const char* name);
    std::pair<ModuleLevelAllocator* const*, ModuleLevelAllocator* const*> allModules() const {
        return {modules_, modules_ + count_};
    }

private:
    ModuleLevelAllocator* modules_[kMaxModules] = {};
    int count_ = 0;
    std::mutex createLock_;
};

struct slab_chunk_s {
    unsigned long blockSize;
    int blockCount;
    int hint;
    unsigned char* memory;
    uint32_t* freeBits() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* freeBits() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    int words() const { return (blockCount + 31) / 32; }
    int freeBlocks() const;
};

// Size classes of 16-byte steps carved from chunks that grow three-fold per
// class; a release that is not a live block ends the process.
class SlabAllocator : public Allocator {
public:
    SlabAllocator() = default;
    SlabAllocator(const SlabAllocator&) = delete;
    SlabAllocator& operator=(const SlabAllocator&) = delete;
    ~SlabAllocator() override;

    void free(void const* p) override;
    void* realloc(void* p, unsigned long size) override { return nullptr; }
    void* alloc(unsigned long size) override;

    bool freeIfPresent(void const* p);
    bool contains(void const* p);
    void prepare(int count, int size);
    void destroyUnallocatedChunks();
    void freeAll();
    unsigned long getBytesControlled() const;
    unsigned long getBytesAllocated();
    long countBlocks();
    long countChunks() const { return chunks_.size(); }

    slab_chunk_s* getChunkOfMemory(void const* p);
    slab_chunk_s* getNextChunkForSize(unsigned long size);
    void internalFree(slab_chunk_s* chunk, void const* p);

private:
    static slab_chunk_s* makeChunk(unsigned long blockSize, int count);
    static void releaseChunk(slab_chunk_s* chunk);
    void destroyUnallocatedChunksLocked();

    LinkedList<slab_chunk_s*> chunks_;
    std::mutex lock_;
};

// Free physical memory in bytes.
unsigned long checkFreeSystemMemoryBytes();

// The process-wide manager and the shared slab.
extern MemoryManager memoryManager;
extern SlabAllocator slab;
