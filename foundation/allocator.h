#pragma once
// The allocator interface through which hash tables obtain their storage.
class Allocator {
public:
    virtual void free(void const* p) = 0;
    // The block resized, or null when the allocator does not resize.
    virtual void* realloc(void* p, unsigned long size) = 0;
    // A new block of at least size bytes, or null.
    virtual void* alloc(unsigned long size) = 0;
    virtual ~Allocator() = default;
};

// The C heap.
class DefaultAllocator : public Allocator {
public:
    constexpr DefaultAllocator() = default;
    void free(void const* p) override;
    void* realloc(void* p, unsigned long size) override;
    void* alloc(unsigned long size) override;
};

// Where the engine's hash maps take their storage; set before any engine map
// exists and never changed afterwards.
extern Allocator* defaultAllocator;
