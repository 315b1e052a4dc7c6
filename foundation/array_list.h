/*
 * Keeps elements in one malloc'd block, building and destroying them in place, so places from
 * count_ up to capacity_ are raw memory. Every growth goes through reserve, which moves the live
 * elements into a fresh block and frees the old one. Single inserts double capacity through grow,
 * starting at 8, while append doubles until the whole run fits. Indexed access, pop, removeAt and
 * insertAt throw std::out_of_range outside the live range.
 */
#pragma once
// Growable array on malloc: 8 places at first, then doubling.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "foundation/container.h"

template <class T>
class ArrayList : public Container<T, T&, T*, const T*> {
public:
    explicit ArrayList(int capacity = 0) : count_(0), capacity_(0), data_(nullptr) { reserve(capacity); }
    // The copy gets exactly other.count_ places, not other's capacity.
    ArrayList(const ArrayList& other) : ArrayList(other.count_) {
        for (int i = 0; i < other.count_; ++i) new (&data_[i]) T(other.data_[i]);
        count_ = other.count_;
    }
    ArrayList(ArrayList&& other) noexcept : count_(other.count_), capacity_(other.capacity_), data_(other.data_) {
        other.count_ = other.capacity_ = 0;
        other.data_ = nullptr;
    }
    // Copy-and-swap: if copying throws, this list is left as it was, and the old contents are
    // freed when the temporary is destroyed.
    ArrayList& operator=(const ArrayList& other) {
        if (this == &other) return *this;
        ArrayList copy(other);
        swap(copy);
        return *this;
    }
    ArrayList& operator=(ArrayList&& other) noexcept {
        if (this == &other) return *this;
        ArrayList moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~ArrayList() override {
        destroyAll();
        std::free(data_);
    }

    T* begin() override { return data_; }
    T* end() override { return data_ + count_; }
    const T* begin() const override { return data_; }
    const T* end() const override { return data_ + count_; }
    int size() const override { return count_; }
    int capacity() const { return capacity_; }
    T* data() { return data_; }
    const T* data() const { return data_; }

    void clear() override {
        destroyAll();
        count_ = 0;
    }

    T& operator[](int i) {
        if (i < 0 || i >= count_) throw std::out_of_range("index out of bounds");
        return data_[i];
    }
    const T& operator[](int i) const {
        if (i < 0 || i >= count_) throw std::out_of_range("index out of bounds");
        return data_[i];
    }

    void push(const T& value) {
        if (count_ == capacity_) {
            // grow frees the old block, so a reference into it would dangle by the time it is
            // read.
            T copy(value);  // value may live inside this list
            grow();
            new (&data_[count_]) T(std::move(copy));
        } else {
            new (&data_[count_]) T(value);
        }
        ++count_;
    }
    void push(T&& value) {
        if (count_ == capacity_) {
            T moved(std::move(value));
            grow();
            new (&data_[count_]) T(std::move(moved));
        } else {
            new (&data_[count_]) T(std::move(value));
        }
        ++count_;
    }
    // Removes and returns the last element.
    T pop() {
        // An empty list throws rather than reading data_[-1].
        if (count_ == 0) throw std::out_of_range("index out of bounds");
        T v(std::move(data_[count_ - 1]));
        data_[--count_].~T();
        return v;
    }
    void removeAt(int i) {
        if (i < 0 || i >= count_) throw std::out_of_range("index out of bounds");
        // Later elements shift down by move assignment; the last place, now moved-from, is then
        // destroyed, so [a,b,c] with i=0 becomes [b,c].
        for (int k = i; k + 1 < count_; ++k) data_[k] = std::move(data_[k + 1]);
        data_[--count_].~T();
    }
    void insertAt(int i, const T& value) {
        if (i < 0 || i > count_) throw std::out_of_range("index out of bounds");
        // The copy is taken before grow for the same reason as in push.
        T copy(value);
        if (count_ == capacity_) grow();
        if (i == count_) {
            new (&data_[count_]) T(std::move(copy));
        } else {
            // The place at count_ is raw memory, so the last element is move-constructed into it;
            // the rest shift up by assignment.
            new (&data_[count_]) T(std::move(data_[count_ - 1]));
            for (int k = count_ - 1; k > i; --k) data_[k] = std::move(data_[k - 1]);
            data_[i] = std::move(copy);
        }
        ++count_;
    }
    // Appends n elements copied from src.
    void append(const T* src, int n) {
        if (n <= 0) return;
        if (n > INT_MAX - count_) throw std::length_error("list too long");
        if (count_ + n > capacity_) {
            int cap = capacity_ ? capacity_ : 8;
            while (cap < count_ + n) cap = cap > INT_MAX / 2 ? INT_MAX : cap * 2;
            reserve(cap);
        }
        for (int i = 0; i < n; ++i) new (&data_[count_ + i]) T(src[i]);
        count_ += n;
    }
    // Grows to n elements, new ones value-initialised (zero for plain types).
    void growTo(int n) {
        if (n <= count_) return;
        reserve(n);
        // Plain types are zeroed in one memset instead of constructed one by one.
        if constexpr (std::is_trivially_default_constructible_v<T>)
            std::memset(static_cast<void*>(data_ + count_), 0, sizeof(T) * size_t(n - count_));
        else
            for (int i = count_; i < n; ++i) new (&data_[i]) T();
        count_ = n;
    }
    // Makes room for at least n places without changing the elements.
    void reserve(int n) {
        if (n <= capacity_) return;
        // Rejects n whose byte size would overflow size_t before malloc sees it.
        if (size_t(n) > SIZE_MAX / sizeof(T)) throw std::length_error("list too long");
        T* fresh = static_cast<T*>(std::malloc(sizeof(T) * size_t(n)));
        if (!fresh) throw std::bad_alloc();
        // Plain types move by one memcpy; others are move-constructed into the new block and their
        // old copies destroyed. The new capacity is exactly n.
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (count_) std::memcpy(static_cast<void*>(fresh), data_, sizeof(T) * size_t(count_));
        } else {
            for (int i = 0; i < count_; ++i) {
                new (&fresh[i]) T(std::move(data_[i]));
                data_[i].~T();
            }
        }
        std::free(data_);
        data_ = fresh;
        capacity_ = n;
    }
    // Sets the element count of a list of plain values whose places up to n
    // were written directly (the interpreter's stack).
    void setCount(int n) {
        // No constructor runs for places up to n, which is only sound for trivially copyable T.
        static_assert(std::is_trivially_copyable_v<T>, "only for plain values");
        count_ = n;
    }
    // Drops elements past n.
    void truncate(int n) {
        while (count_ > n) data_[--count_].~T();
    }
    void swap(ArrayList& o) noexcept {
        std::swap(count_, o.count_);
        std::swap(capacity_, o.capacity_);
        std::swap(data_, o.data_);
    }

private:
    void grow() {
        // Throws before capacity_ * 2 could overflow int.
        if (capacity_ > INT_MAX / 2) throw std::length_error("list too long");
        reserve(capacity_ == 0 ? 8 : capacity_ * 2);
    }
    void destroyAll() {
        // Trivially destructible elements need no per-element call.
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (int i = 0; i < count_; ++i) data_[i].~T();
    }

    // Places below count_ hold live elements, and count_ never exceeds capacity_.
    int count_;
    int capacity_;
    T* data_;
};
