#pragma once
// Root interface of the project's containers.
#include <stdexcept>

namespace qevm::detail {
// Element equality where the element type has one; types without it (map
// elements, call traces) never compare equal.
template <class T>
bool elementEquals(const T& a, const T& b) {
    if constexpr (requires { { a == b } -> std::convertible_to<bool>; })
        return a == b;
    else
        return false;
}
}  // namespace qevm::detail

template <class T, class Ref, class Iter, class ConstIter>
class Container {
public:
    virtual Iter begin() = 0;
    virtual Iter end() = 0;
    virtual ConstIter begin() const = 0;
    virtual ConstIter end() const = 0;
    virtual int size() const = 0;
    virtual bool isEmpty() const { return size() == 0; }
    // Element at position i in iteration order.
    virtual Ref getElement(int i) {
        int k = 0;
        for (Iter it = begin(), e = end(); it != e; ++it, ++k)
            if (k == i) return *it;
        throw std::out_of_range("Index out of bounds");
    }
    // Position of the first element equal to x, or -1.
    virtual int find(const T& x) {
        int k = 0;
        for (Iter it = begin(), e = end(); it != e; ++it, ++k)
            if (qevm::detail::elementEquals<T>(*it, x)) return k;
        return -1;
    }
    virtual void clear() = 0;
    virtual ~Container() = default;
};
