// The process-wide objects of the foundation, in one translation unit so
// that they are created in this order and destroyed in reverse: the memory
// manager and its module "default" (behind defaultAllocator), the shared
// slab, then the descriptor registry and its invalid record.
#include "foundation/allocators.h"
#include "foundation/fd_handle.h"

MemoryManager memoryManager;

namespace {
// Points defaultAllocator at the module "default" as soon as the manager
// exists; the engine's maps take their storage there from then on.
struct DefaultModule {
    DefaultModule() { defaultAllocator = memoryManager.createModule("default"); }
} defaultModule;
}  // namespace

SlabAllocator slab;
FdHandleState fdHandleState;
FileHandleData invalidFdRecord(-1, false);
