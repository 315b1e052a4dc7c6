#pragma once
// Immutable shared byte string: copies share one reference-counted block;
// null is the empty value.
#include <atomic>
#include <cstddef>
#include <cstdint>

class Bytes {
public:
    // One malloc'd block: count, length, then the bytes inline.
    struct ByteStorage {
        std::atomic<int32_t> refs;
        uint64_t length;
        unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
        // Releases one reference; the last one frees the block.
        void operator--(int);
        static ByteStorage* create(uint64_t length);  // throws std::bad_alloc
    };

    Bytes() noexcept : storage_(nullptr) {}
    Bytes(const char* text);
    Bytes(const void* data, unsigned long length);
    // Contents left unset: the creator fills them before sharing the value.
    explicit Bytes(unsigned long length);
    Bytes(const Bytes& other) noexcept : storage_(other.storage_) {
        if (storage_) storage_->refs.fetch_add(1);
    }
    Bytes(Bytes&& other) noexcept : storage_(other.storage_) { other.storage_ = nullptr; }
    Bytes& operator=(const Bytes& other) noexcept {
        if (this == &other || storage_ == other.storage_) return *this;
        if (storage_) (*storage_)--;
        storage_ = other.storage_;
        if (storage_) storage_->refs.fetch_add(1);
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        if (this == &other) return *this;
        if (storage_) (*storage_)--;
        storage_ = other.storage_;
        other.storage_ = nullptr;
        return *this;
    }
    ~Bytes() {
        if (storage_) (*storage_)--;
    }

    bool operator==(const Bytes& other) const;
    bool operator>(const Bytes& other) const;

    size_t size() const { return storage_ ? size_t(storage_->length) : 0; }
    bool empty() const { return size() == 0; }
    bool isNull() const { return storage_ == nullptr; }
    const unsigned char* data() const { return storage_ ? storage_->bytes() : nullptr; }
    // Only for filling a freshly made buffer before it is shared.
    unsigned char* mutableData() { return storage_ ? storage_->bytes() : nullptr; }
    int32_t useCount() const { return storage_ ? storage_->refs.load() : 0; }

private:
    ByteStorage* storage_;
};
