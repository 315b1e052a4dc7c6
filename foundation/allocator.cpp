#include "foundation/allocator.h"

#include <cstdlib>

void DefaultAllocator::free(void const* p) { std::free(const_cast<void*>(p)); }
void* DefaultAllocator::realloc(void* p, unsigned long size) { return std::realloc(p, size); }
void* DefaultAllocator::alloc(unsigned long size) { return std::malloc(size); }

namespace {
// Constant-initialised, so it is usable before any dynamic initialiser runs.
constinit DefaultAllocator processHeap;
}  // namespace

constinit Allocator* defaultAllocator = &processHeap;
