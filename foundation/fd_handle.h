/*
 * FdHandle stores only a short descriptor number. Its inline operations look up the shared record
 * through record() and call that record's virtual methods, so file and socket records can differ
 * in read, sync and close marking. Copying a handle goes back through the int constructor, while
 * moving hands the number over and leaves -1 behind. queueWrite and flush work with the record's
 * pending queue of queued_write_t entries. FdTransaction and getLock hold the record's recursive
 * mutex across several calls, and MmapHandle keeps a record pointer together with a cursor that
 * stays between its start and end pointers.
 */
#pragma once
// Reference-counted handles to file descriptors. All handles to one
// descriptor share a record found through a process-wide registry; the
// record holds the descriptor's recursive lock and its deferred writes.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/allocators.h"
#include "foundation/container.h"
#include "foundation/hash_map.h"

// One deferred positioned write, bytes inline.
struct queued_write_t {
    // File position at which the deferred bytes are to be written; length counts the bytes that
    // follow this header.
    int64_t offset;
    uint32_t length;
    // The payload starts right after the header, so each entry has to come from a single block of
    // sizeof(queued_write_t) + length bytes.
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

template <class T>
struct QueueNode {
    // push links a new node to the old back, and pop clears the new front's back link, so the
    // first node always has a null previous.
    QueueNode* previous;
    QueueNode* next;
    T value;
};

template <class T>
class QueueIterator {
public:
    explicit QueueIterator(QueueNode<T>* n) : node_(n) {}
    T& operator*() const { return node_->value; }
    // end() is a null node, so advancing past the back node (whose next is null) ends the
    // iteration.
    QueueIterator& operator++() {
        node_ = node_->next;
        return *this;
    }
    bool operator==(const QueueIterator& o) const { return node_ == o.node_; }
    bool operator!=(const QueueIterator& o) const { return node_ != o.node_; }

private:
    QueueNode<T>* node_;
};

template <class T>
class QueueConstIterator {
public:
    explicit QueueConstIterator(const QueueNode<T>* n) : node_(n) {}
    const T& operator*() const { return node_->value; }
    QueueConstIterator& operator++() {
        node_ = node_->next;
        return *this;
    }
    bool operator==(const QueueConstIterator& o) const { return node_ == o.node_; }
    bool operator!=(const QueueConstIterator& o) const { return node_ != o.node_; }

private:
    const QueueNode<T>* node_;
};

// First-in first-out list whose nodes come from a slab allocator of its own.
template <class T>
class Queue : public Container<T, T&, QueueIterator<T>, QueueConstIterator<T>> {
public:
    // Each queue owns its own slab allocator and frees it in the destructor, and copying is
    // deleted, so two queues never share one allocator or free it twice.
    Queue() : allocator_(new SlabAllocator()) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    // Node memory goes back in one freeAll call before the allocator itself is deleted.
    ~Queue() override {
        allocator_->freeAll();
        delete allocator_;
    }

    QueueIterator<T> begin() override { return QueueIterator<T>(front_); }
    QueueIterator<T> end() override { return QueueIterator<T>(nullptr); }
    QueueConstIterator<T> begin() const override { return QueueConstIterator<T>(front_); }
    QueueConstIterator<T> end() const override { return QueueConstIterator<T>(nullptr); }
    int size() const override { return count_; }
    // Emptiness is read from front_, which push and pop keep null exactly when count_ is zero.
    bool isEmpty() const override { return front_ == nullptr; }
    void clear() override {
        allocator_->freeAll();
        front_ = back_ = nullptr;
        count_ = 0;
    }

    // The node is built in place with previous = back_ and next = null. Example: push(a) then
    // push(b) gives front a, back b, a.next = b, b.previous = a, count 2. If the allocator returns
    // null, bad_alloc is thrown before anything changes.
    void push(const T& value) {
        void* block = allocator_->alloc(sizeof(QueueNode<T>));
        if (!block) throw std::bad_alloc();
        auto* node = new (block) QueueNode<T>{back_, nullptr, value};
        if (!front_) front_ = node;
        else back_->next = node;
        back_ = node;
        ++count_;
    }
    // The value is copied out before the node is destroyed and freed. When the last node goes,
    // back_ is cleared as well, so a later push starts a fresh list. An empty queue throws
    // out_of_range.
    T pop() {
        QueueNode<T>* node = front_;
        if (!node) throw std::out_of_range("No elements left");
        T value = node->value;
        front_ = node->next;
        if (front_) front_->previous = nullptr;
        else back_ = nullptr;
        node->~QueueNode<T>();
        allocator_->free(node);
        --count_;
        return value;
    }
    // Precondition: the queue is not empty, because back_ is dereferenced without a check.
    T& last() { return back_->value; }
    QueueNode<T>* front() const { return front_; }
    QueueNode<T>* back() const { return back_; }

private:
    QueueNode<T>* front_ = nullptr;
    QueueNode<T>* back_ = nullptr;
    int count_ = 0;
    SlabAllocator* allocator_;
};

// Base record whose virtual defaults either do nothing or report false. The file and socket
// subclasses override only the parts that differ.
class FdHandleData {
public:
    explicit FdHandleData(short fd) : fd(fd) {}
    FdHandleData(const FdHandleData&) = delete;
    FdHandleData& operator=(const FdHandleData&) = delete;

    // write is const. lock and pending are mutable, which lets const handle methods lock the
    // record and drain deferred writes.
    virtual long write(void const* data, unsigned long n) const;
    virtual long read(void* data, unsigned long n);
    virtual void sync() {}
    virtual bool getIsNew() const { return false; }
    virtual bool isFile() const { return false; }
    virtual bool isStream() const { return false; }
    virtual void markToClose() {}
    virtual bool getShouldClose() const { return false; }
    virtual void destroy();
    virtual ~FdHandleData();

    // Writes out every deferred write in order (callers hold the lock).
    void flushPending() const;

    short fd;
    mutable std::recursive_mutex lock;
    // Counted atomically. releaseFdRecord unregisters and destroys the record when the last
    // reference goes.
    std::atomic<int> references{0};
    mutable Queue<queued_write_t*> pending;

protected:
    long readAll(void* data, unsigned long n);
};

class FileHandleData : public FdHandleData {
public:
    // isNew is set only when the record is built, and getIsNew reports it.
    FileHandleData(short fd, bool isNew) : FdHandleData(fd), isNew(isNew) {}
    long read(void* data, unsigned long n) override;
    void sync() override;
    bool getIsNew() const override { return isNew; }
    bool isFile() const override { return true; }
    bool isNew;
};

class SocketHandleData : public FdHandleData {
public:
    explicit SocketHandleData(short fd) : FdHandleData(fd) {}
    long read(void* data, unsigned long n) override;
    bool isStream() const override { return true; }
    // Descriptors at or below zero are never marked, so getShouldClose stays false for them.
    void markToClose() override {
        if (fd > 0) shouldClose.store(true);
    }
    bool getShouldClose() const override { return shouldClose.load(); }
    std::atomic<bool> shouldClose{false};
};

// The registry of records by descriptor number.
class FdHandleState : public DefaultAllocator {
public:
    FdHandleState() = default;
    ~FdHandleState() override;
    // Returns the map by reference. Entries are raw record pointers that are reference-counted
    // through releaseFdRecord.
    HashMap<short, FdHandleData*>& records();  // caller holds lock
    std::mutex lock;

private:
    HashMap<short, FdHandleData*>* records_ = nullptr;
};

class MmapHandle;

class FdHandle {
public:
    // A default handle holds -1, so valid() is false.
    FdHandle() : fd_(-1) {}
    explicit FdHandle(int fd);
    // Delegating to the int constructor makes a copy obtain its record the same way as a handle
    // built from a number.
    FdHandle(const FdHandle& other) : FdHandle(int(other.fd_)) {}
    // The source is left at -1, so it no longer refers to the descriptor once the move is done.
    FdHandle(FdHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FdHandle& operator=(const FdHandle& other);
    FdHandle& operator=(FdHandle&& other) noexcept;
    ~FdHandle() { release(); }

    static FdHandle open(const char* path, int flags);
    static FdHandle open(const char* path, int flags, int mode);
    static FdHandle from(int fd);
    static void pipe(FdHandle& readEnd, FdHandle& writeEnd);

    long write(void const* data, unsigned long n) const { return record().write(data, n); }
    long read(void* data, unsigned long n) const { return record().read(data, n); }
    long pread(void* data, unsigned long n, long offset) const;
    long pwrite(void const* data, unsigned long n, long offset) const;
    void queueWrite(void const* data, unsigned long n, long offset) const;
    void flush() const;
    bool waitForRead() const;
    long printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    long vprintf(const char* format, va_list args);
    bool readLine(std::string& line);
    long seek(long offset, int whence) const;
    long seekToEndWithPadding(unsigned char alignment) const;
    bool isNew() const { return record().getIsNew(); }
    void markToClose() const { record().markToClose(); }
    bool shouldClose() const { return record().getShouldClose(); }
    int numReferences() const { return record().references.load(); }
    // The mutex is recursive, so a thread holding this lock can still enter FdTransaction or other
    // locking calls on the same record.
    std::unique_lock<std::recursive_mutex> getLock() const {
        return std::unique_lock<std::recursive_mutex>(record().lock);
    }
    MmapHandle getMmapHandle(long offset, unsigned long length, int prot, int flags) const;
    void close();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    FdHandleData& record() const;
    // A handle that takes over a reference its caller has already counted.
    static FdHandle adoptCounted(short fd) {
        // fd_ is set directly rather than through the int constructor, so no reference is counted
        // here, but the destructor still calls release once.
        FdHandle h;
        h.fd_ = fd;
        return h;
    }

private:
    void release();
    short fd_;
};

// Holds a record's lock for a sequence of operations.
class FdTransaction {
public:
    // record_ is declared before guard_, so it is initialised first and the guard can lock the
    // record's mutex.
    explicit FdTransaction(const FdHandle& handle) : record_(&handle.record()), guard_(record_->lock) {}
    long write(void const* data, unsigned long n) { return record_->write(data, n); }
    long read(void* data, unsigned long n) { return record_->read(data, n); }
    long seek(long offset, int whence);
    long seekToEndWithPadding(unsigned char alignment);
    bool isFile() const { return record_->isFile(); }
    bool isStream() const { return record_->isStream(); }

private:
    FdHandleData* record_;
    std::lock_guard<std::recursive_mutex> guard_;
};

// A bounded read/write cursor over a mapped window of a file.
class MmapHandle {
public:
    MmapHandle() = default;
    MmapHandle(FdHandleData* record, unsigned char* start, unsigned long length);
    MmapHandle(const MmapHandle&) = delete;
    MmapHandle& operator=(const MmapHandle&) = delete;
    // The members start at their null defaults, and move assignment then takes o's state.
    MmapHandle(MmapHandle&& o) noexcept { *this = std::move(o); }
    MmapHandle& operator=(MmapHandle&& o) noexcept;
    ~MmapHandle() { reset(); }

    unsigned long write(void const* data, unsigned long n);
    unsigned long read(void* data, unsigned long n);
    long seek(long offset, int whence);
    bool valid() const { return start_ != nullptr; }
    unsigned char* data() const { return start_; }

private:
    void reset();
    // The record this window was obtained from.
    FdHandleData* record_ = nullptr;
    unsigned char* start_ = nullptr;
    // Read/write position, kept between start_ and end_.
    unsigned char* cursor_ = nullptr;
    unsigned char* end_ = nullptr;
};

// Releases a reference to a record; the last one unregisters and destroys it.
void releaseFdRecord(FdHandleData* record);

// Process-wide registry whose lock guards records().
extern FdHandleState fdHandleState;
extern FileHandleData invalidFdRecord;
