/*
 * Builds and compares the blocks behind Bytes: create puts the atomic count and length at the
 * front of one malloc'd block with the bytes inline after them, and the postfix decrement frees it
 * when the last reference drops. Comparisons read contents, so distinct blocks holding equal bytes
 * are equal.
 */
#include "foundation/bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>

void Bytes::ByteStorage::operator--(int) {
    if (refs.fetch_sub(1) == 1) std::free(this);
}

Bytes::ByteStorage* Bytes::ByteStorage::create(uint64_t length) {
    // Guards the header-plus-length sum against wrapping size_t.
    if (length > SIZE_MAX - sizeof(ByteStorage)) throw std::bad_alloc();
    void* p = std::malloc(sizeof(ByteStorage) + length);
    if (!p) throw std::bad_alloc();
    auto* s = static_cast<ByteStorage*>(p);
    new (&s->refs) std::atomic<int32_t>(1);
    s->length = length;
    return s;
}

Bytes::Bytes(const char* text) : Bytes(text, std::strlen(text)) {}

Bytes::Bytes(const void* data, unsigned long length) : storage_(ByteStorage::create(length)) {
    if (length) std::memcpy(storage_->bytes(), data, length);
}

Bytes::Bytes(unsigned long length) : storage_(ByteStorage::create(length)) {}

bool Bytes::operator==(const Bytes& other) const {
    if (storage_ == other.storage_) return true;
    if (!storage_ || !other.storage_) return false;
    return storage_->length == other.storage_->length &&
           std::memcmp(storage_->bytes(), other.storage_->bytes(), storage_->length) == 0;
}

bool Bytes::operator>(const Bytes& other) const {
    // A null side or a shared block is never greater; otherwise bytes compare unsigned, and after
    // an equal prefix the longer wins, so "ab" > "a".
    if (!storage_ || !other.storage_ || storage_ == other.storage_) return false;
    const uint64_t a = storage_->length, b = other.storage_->length;
    int c = std::memcmp(storage_->bytes(), other.storage_->bytes(), a < b ? a : b);
    if (c != 0) return c > 0;
    return a > b;
}
