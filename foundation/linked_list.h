/*
 * Keeps values in heap nodes linked both ways, owned by the list and freed on clear and
 * destruction; copying is disabled. New values go only at the front. A cursor walks from first_
 * and can unlink the node it stands on, moving to that node's successor, so one pass can remove as
 * it goes. Iterators pair a node with an end flag, and ++ on the last node sets the flag instead
 * of leaving the node.
 */
#pragma once
// Doubly linked list with a cursor for walks that remove as they go.
#include <stdexcept>

#include "foundation/container.h"

template <class T>
struct linkedlist_value_container_t {
    T value;
    linkedlist_value_container_t* next;
    linkedlist_value_container_t* previous;

    class Iterator {
    public:
        Iterator(linkedlist_value_container_t* node, bool atEnd) : node_(node), atEnd_(atEnd) {}
        T& operator*() const { return node_->value; }
        Iterator& operator++() {
            if (node_ && node_->next)
                node_ = node_->next;
            else
                atEnd_ = true;
            return *this;
        }
        // Two ended iterators are equal whatever node they hold; otherwise the nodes must match.
        bool operator==(const Iterator& o) const {
            return atEnd_ == o.atEnd_ && (atEnd_ || node_ == o.node_);
        }
        bool operator!=(const Iterator& o) const { return !(*this == o); }

    private:
        linkedlist_value_container_t* node_;
        bool atEnd_;
    };
    class ConstIterator {
    public:
        ConstIterator(const linkedlist_value_container_t* node, bool atEnd) : node_(node), atEnd_(atEnd) {}
        const T& operator*() const { return node_->value; }
        ConstIterator& operator++() {
            if (node_ && node_->next)
                node_ = node_->next;
            else
                atEnd_ = true;
            return *this;
        }
        bool operator==(const ConstIterator& o) const {
            return atEnd_ == o.atEnd_ && (atEnd_ || node_ == o.node_);
        }
        bool operator!=(const ConstIterator& o) const { return !(*this == o); }

    private:
        const linkedlist_value_container_t* node_;
        bool atEnd_;
    };
};

template <class T>
class LinkedList
    : public Container<T, T&, typename linkedlist_value_container_t<T>::Iterator,
                       typename linkedlist_value_container_t<T>::ConstIterator> {
public:
    using Node = linkedlist_value_container_t<T>;
    using Iterator = typename Node::Iterator;
    using ConstIterator = typename Node::ConstIterator;

    LinkedList() = default;
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;
    ~LinkedList() override { freeNodes(); }

    // On an empty list begin is already ended, so it equals end; end's node does not matter for
    // comparison.
    Iterator begin() override { return Iterator(first_, size_ == 0); }
    Iterator end() override { return Iterator(last_, true); }
    ConstIterator begin() const override { return ConstIterator(first_, size_ == 0); }
    ConstIterator end() const override { return ConstIterator(last_, true); }
    int size() const override { return size_; }
    void clear() override {
        freeNodes();
        size_ = 0;
        first_ = last_ = cursor_ = nullptr;
    }

    void pushFront(const T& value) {
        Node* n = new Node{value, first_, nullptr};
        if (!first_) {
            // Only the first node into an empty list sets the cursor; later pushes leave it where
            // it is.
            first_ = last_ = cursor_ = n;
        } else {
            first_->previous = n;
            first_ = n;
        }
        ++size_;
    }

    // Cursor walk: rewind, read, advance or remove (which moves to the successor).
    void rewind() { cursor_ = first_; }
    Node* cursor() const { return cursor_; }
    void advance() {
        if (cursor_) cursor_ = cursor_->next;
    }
    // The cursor moves to the successor itself, so a removing loop calls either removeCursor or
    // advance, not both, or it skips a node.
    void removeCursor() {
        Node* n = cursor_;
        if (!n) return;
        // A node with no previous or next is first_ or last_, and those are moved to its neighbour
        // instead.
        if (n->previous) n->previous->next = n->next; else first_ = n->next;
        if (n->next) n->next->previous = n->previous; else last_ = n->previous;
        cursor_ = n->next;
        delete n;
        --size_;
    }
    Node* first() const { return first_; }
    Node* last() const { return last_; }

private:
    // Reads next before each delete; the head, tail and cursor still point at freed nodes until
    // clear resets them.
    void freeNodes() {
        Node* n = first_;
        while (n) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }

    int size_ = 0;
    Node* first_ = nullptr;
    Node* last_ = nullptr;
    Node* cursor_ = nullptr;
};
