#pragma once
// Marks bytes that secret data produced as public from here on (a
// signature, a failure that ends the operation). In a build with
// QEVM_CTGRIND it tells valgrind memcheck so: the constant-time test marks
// keys and nonces undefined, and memcheck then reports any branch or memory
// index that still depends on them.
#ifdef QEVM_CTGRIND
#include <valgrind/memcheck.h>
#define QEVM_DECLASSIFY(pointer, size) VALGRIND_MAKE_MEM_DEFINED((pointer), (size))
#else
#define QEVM_DECLASSIFY(pointer, size) ((void)(pointer), (void)(size))
#endif

namespace qevm {
template <class T>
inline T declassified(T value) {
    QEVM_DECLASSIFY(&value, sizeof value);
    return value;
}
}  // namespace qevm
