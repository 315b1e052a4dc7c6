/*
 * Wraps POSIX descriptors in counted handles that share one record per descriptor number, kept in
 * a process-wide map guarded by fdHandleState.lock. Opening or adopting a descriptor registers a
 * record and takes a reference; copies add references, and releaseFdRecord drops and destroys the
 * record when the count reaches zero, which flushes queued writes and closes the descriptor.
 * Writes from queueWrite wait in the record's pending list until a read, positioned transfer,
 * flush, mapping or destruction writes them at their offsets. Mapped windows hold their own
 * reference.
 */
#include "foundation/fd_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Poll slice: blocking waits wake this often to check the record's close mark.
constexpr int kPollMillis = 100;

// A failed write returns its error even after earlier chunks went out; a zero-byte write stops the
// loop with the count so far.
long writeAll(int fd, const void* data, unsigned long n) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t done = 0;
    const uint32_t want = uint32_t(n);
    while (done < want) {
        ssize_t r = ::write(fd, p + done, want - done);
        if (r < 0) return r;
        if (r == 0) break;
        done += uint32_t(r);
    }
    return long(done);
}

// To the end of the file, then on to the next multiple of alignment (a power
// of two); nothing is written.
long seekEndPadded(int fd, unsigned char alignment) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || alignment == 0) return long(end);
    // With alignment a power of two the mask gives the remainder: an end of 100 with alignment 16
    // gives 4 and a seek to 112.
    const off_t rem = end & (alignment - 1);
    if (rem == 0) return long(end);
    return long(::lseek(fd, end + (alignment - rem), SEEK_SET));
}

bool nonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}

// Registers a record and returns a handle to it, within one hold of the
// registry lock.
FdHandle registerRecord(FdHandleData* record) {
    {
        std::lock_guard<std::mutex> guard(fdHandleState.lock);
        try {
            fdHandleState.records().put(record->fd, record);
        } catch (...) {
            delete record;
            throw;
        }
        record->references.fetch_add(1);
    }
    return FdHandle::adoptCounted(record->fd);
}

}  // namespace

// ---------------------------------------------------------------- records

void FdHandleData::flushPending() const {
    // Writes go out in queue order at their own offsets, so where they overlap the later one wins;
    // a failed seek drops that write, and every entry is freed.
    while (!pending.isEmpty()) {
        queued_write_t* w = pending.pop();
        if (::lseek(fd, w->offset, SEEK_SET) >= 0) writeAll(fd, w->data(), w->length);
        std::free(w);
    }
}

long FdHandleData::write(void const* data, unsigned long n) const { return writeAll(fd, data, n); }

long FdHandleData::readAll(void* data, unsigned long n) {
    // Queued writes must land before reading; flushing moves the file position, so it is saved and
    // restored.
    if (!pending.isEmpty()) {
        const off_t position = ::lseek(fd, 0, SEEK_CUR);
        flushPending();
        if (position >= 0) ::lseek(fd, position, SEEK_SET);
    }
    auto* p = static_cast<unsigned char*>(data);
    unsigned long done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        // An error after partial progress reports the bytes read; the error itself comes back only
        // when none were.
        if (r < 0) return done ? long(done) : r;
        if (r == 0) break;
        done += (unsigned long)r;
    }
    return long(done);
}

long FdHandleData::read(void* data, unsigned long n) { return readAll(data, n); }
long FileHandleData::read(void* data, unsigned long n) { return readAll(data, n); }

void FileHandleData::sync() {
    if (fd >= 0) ::syncfs(fd);
}

long SocketHandleData::read(void* data, unsigned long n) {
    if (n == 0) return 0;
    for (;;) {
        // Polls in 100 ms slices so a close mark ends the wait; a timeout returns 0 on a
        // non-blocking descriptor and keeps waiting on a blocking one. Once ready, one read may
        // return fewer than n bytes.
        pollfd p{fd, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0};
        int r = ::poll(&p, 1, kPollMillis);
        if (shouldClose.load()) return 0;
        if (r < 0) return r;
        if (r == 0) {
            if (nonBlocking(fd)) return 0;
            continue;
        }
        return long(::read(fd, data, n));
    }
}

void FdHandleData::destroy() {
    // Records from the slab are destroyed in place and returned to it; all others are deleted.
    if (slab.contains(this)) {
        this->~FdHandleData();
        slab.free(this);
    } else {
        delete this;
    }
}

FdHandleData::~FdHandleData() {
    flushPending();
    if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------- registry

HashMap<short, FdHandleData*>& FdHandleState::records() {
    if (!records_) records_ = new HashMap<short, FdHandleData*>(64, this);
    return *records_;
}

FdHandleState::~FdHandleState() {
    if (!records_) return;
    for (uint32_t i = 0; i < records_->capacity(); ++i)
        if (records_->occupied(i)) records_->valueAt(i)->destroy();
    delete records_;
    records_ = nullptr;
}

void releaseFdRecord(FdHandleData* record) {
    if (!record) return;
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(fdHandleState.lock);
        // fetch_sub returns the old count, so minus one is the new count; a record with a negative
        // fd is never dropped or destroyed here.
        if (record->references.fetch_sub(1) - 1 <= 0 && record->fd >= 0) {
            fdHandleState.records().drop(record->fd);
            last = true;
        }
    }
    // Destruction runs after the registry lock is released, so flushing and closing never block
    // other lookups.
    if (last) record->destroy();
}

// ---------------------------------------------------------------- handles

FdHandle::FdHandle(int fd) : fd_(short(fd)) {
    if (fd < 0) {
        fd_ = -1;
        return;
    }
    std::lock_guard<std::mutex> guard(fdHandleState.lock);
    fdHandleState.records().get(fd_)->references.fetch_add(1);  // throws for an unknown number
}

FdHandleData& FdHandle::record() const {
    if (fd_ < 0) return invalidFdRecord;
    std::lock_guard<std::mutex> guard(fdHandleState.lock);
    return *fdHandleState.records().get(fd_);
}

void FdHandle::release() {
    if (fd_ < 0) return;
    FdHandleData* rec;
    {
        std::lock_guard<std::mutex> guard(fdHandleState.lock);
        FdHandleData** hit = fdHandleState.records().getPtr(fd_);
        rec = hit ? *hit : nullptr;
    }
    fd_ = -1;
    releaseFdRecord(rec);
}

FdHandle& FdHandle::operator=(const FdHandle& other) {
    if (this == &other) return *this;
    // Taking the new reference first means a throwing lookup leaves this handle as it was.
    FdHandle copy(other);
    release();
    fd_ = copy.fd_;
    copy.fd_ = -1;
    return *this;
}

FdHandle& FdHandle::operator=(FdHandle&& other) noexcept {
    if (this == &other) return *this;
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
}

FdHandle FdHandle::open(const char* path, int flags) {
    int fd = ::open(path, flags);
    if (fd < 0) return FdHandle();
    // Records are keyed by short, so a descriptor above 32767 is closed rather than registered.
    if (fd > 32767) {
        ::close(fd);
        return FdHandle();
    }
    return registerRecord(new FileHandleData(short(fd), false));
}

FdHandle FdHandle::open(const char* path, int flags, int mode) {
    int fd;
    bool created = false;
    // Opening without O_CREAT first shows whether the file existed, so created is true only when
    // this call made it.
    if (flags & O_CREAT) {
        fd = ::open(path, flags & ~O_CREAT);
        if (fd < 0) {
            fd = ::open(path, flags, mode);
            created = fd >= 0;
        }
    } else {
        fd = ::open(path, flags, mode);
    }
    if (fd < 0) return FdHandle();
    if (fd > 32767) {
        ::close(fd);
        return FdHandle();
    }
    return registerRecord(new FileHandleData(short(fd), created));
}

FdHandle FdHandle::from(int fd) {
    if (fd < 0 || fd > 32767) return FdHandle();
    std::lock_guard<std::mutex> guard(fdHandleState.lock);
    auto& records = fdHandleState.records();
    FdHandleData** hit = records.getPtr(short(fd));
    FdHandleData* rec = hit ? *hit : nullptr;
    // An unregistered number becomes a SocketHandleData, whose reads poll; a registered one, a
    // file included, keeps its record and gains a reference.
    if (!rec) {
        rec = new SocketHandleData(short(fd));
        try {
            records.put(short(fd), rec);
        } catch (...) {
            delete rec;
            throw;
        }
    }
    rec->references.fetch_add(1);
    return FdHandle::adoptCounted(short(fd));
}

void FdHandle::pipe(FdHandle& readEnd, FdHandle& writeEnd) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    readEnd = from(fds[0]);
    writeEnd = from(fds[1]);
}

namespace {
// Positioned transfer of n bytes under the record lock, after the pending
// writes: until all are done, a call moves nothing, or a call fails (its error
// is returned only when nothing was moved).
template <class Call>
long positioned(FdHandleData& rec, unsigned long n, long offset, Call call) {
    std::lock_guard<std::recursive_mutex> guard(rec.lock);
    rec.flushPending();
    unsigned long done = 0;
    while (done < n) {
        // Each retry resumes at offset plus bytes done: 4096 of 10000 at offset 100 continues at
        // 4196.
        ssize_t r = call(done, offset + long(done));
        if (r < 0) return done ? long(done) : r;
        if (r == 0) break;
        done += (unsigned long)r;
    }
    return long(done);
}
}  // namespace

long FdHandle::pread(void* data, unsigned long n, long offset) const {
    FdHandleData& rec = record();
    auto* p = static_cast<unsigned char*>(data);
    return positioned(rec, n, offset, [&](unsigned long done, long at) { return ::pread(rec.fd, p + done, n - done, at); });
}

long FdHandle::pwrite(void const* data, unsigned long n, long offset) const {
    FdHandleData& rec = record();
    const auto* p = static_cast<const unsigned char*>(data);
    return positioned(rec, n, offset,
                      [&](unsigned long done, long at) { return ::pwrite(rec.fd, p + done, n - done, at); });
}

void FdHandle::queueWrite(void const* data, unsigned long n, long offset) const {
    FdHandleData& rec = record();
    // Only the newest entry is tried for merging: with it at offset 100 and length 20, 8 bytes at
    // 120 are appended for length 28, while 10 bytes at 90 go in front, shifting the old bytes up
    // and setting the offset to 90.
    if (!rec.pending.isEmpty()) {
        queued_write_t*& last = rec.pending.last();
        const bool after = offset == last->offset + long(last->length);
        const bool before = offset + long(n) == last->offset;
        if (after || before) {
            auto* grown = static_cast<queued_write_t*>(std::realloc(last, sizeof(queued_write_t) + last->length + n));
            // If realloc fails the old entry is untouched and the write is queued separately.
            if (grown) {
                if (after) {
                    std::memcpy(grown->data() + grown->length, data, n);
                } else {
                    std::memmove(grown->data() + n, grown->data(), grown->length);
                    std::memcpy(grown->data(), data, n);
                    grown->offset = offset;
                }
                grown->length += uint32_t(n);
                last = grown;
                return;
            }
        }
    }
    auto* w = static_cast<queued_write_t*>(std::malloc(sizeof(queued_write_t) + n));
    if (!w) throw std::bad_alloc();
    w->offset = offset;
    w->length = uint32_t(n);
    std::memcpy(w->data(), data, n);
    try {
        rec.pending.push(w);
    } catch (...) {
        std::free(w);
        throw;
    }
}

void FdHandle::flush() const {
    FdHandleData& rec = record();
    rec.flushPending();
    rec.sync();
}

bool FdHandle::waitForRead() const {
    FdHandleData& rec = record();
    for (;;) {
        pollfd p{rec.fd, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0};
        int r = ::poll(&p, 1, kPollMillis);
        // True on any event, error and hangup included, so a later read may still get nothing;
        // false on poll failure, a close mark, or a non-blocking timeout.
        if (r < 0 || rec.getShouldClose()) return false;
        if (r == 0) {
            if (nonBlocking(rec.fd)) return false;
            continue;
        }
        return true;
    }
}

long FdHandle::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    long r = vprintf(format, args);
    va_end(args);
    return r;
}

long FdHandle::vprintf(const char* format, va_list args) {
    char buffer[1024];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    // n excludes the terminator, so up to 1023 characters fit the 1024-byte buffer; longer output
    // is formatted again into exactly n + 1 bytes, and the terminator is never written.
    if (n <= 1023) {
        va_end(again);
        return write(buffer, (unsigned long)n);
    }
    char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!big) {
        va_end(again);
        return -1;
    }
    std::vsnprintf(big, size_t(n) + 1, format, again);
    va_end(again);
    long r = write(big, (unsigned long)n);
    std::free(big);
    return r;
}

bool FdHandle::readLine(std::string& line) {
    line.clear();
    bool any = false;
    char c;
    // Reads one byte per call up to the newline, which is dropped. True when any byte was read, so
    // a bare newline gives an empty line and true, and end of input with nothing read gives false.
    while (read(&c, 1) == 1) {
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

long FdHandle::seek(long offset, int whence) const { return long(::lseek(record().fd, offset, whence)); }

long FdHandle::seekToEndWithPadding(unsigned char alignment) const { return seekEndPadded(record().fd, alignment); }

MmapHandle FdHandle::getMmapHandle(long offset, unsigned long length, int prot, int flags) const {
    FdHandleData& rec = record();
    {
        std::lock_guard<std::recursive_mutex> guard(rec.lock);
        const off_t position = ::lseek(rec.fd, 0, SEEK_CUR);
        if (position < 0) return MmapHandle();
        rec.flushPending();
        const off_t size = ::lseek(rec.fd, 0, SEEK_END);
        bool ok = size >= 0;
        // A short file is extended to cover the window: a 4096-byte file mapped at 4096 for 8192
        // bytes grows to 12288, so every mapped page has file behind it.
        if (ok && size < off_t(offset + long(length))) ok = ::ftruncate(rec.fd, offset + long(length)) == 0;
        ::lseek(rec.fd, position, SEEK_SET);
        if (!ok) return MmapHandle();
    }
    void* map = ::mmap(nullptr, length, prot, flags, rec.fd, offset);
    if (map == MAP_FAILED) return MmapHandle();
    // The window's own reference, released by reset, keeps the descriptor open while mapped even
    // after every FdHandle is gone.
    rec.references.fetch_add(1);
    return MmapHandle(&rec, static_cast<unsigned char*>(map), length);
}

void FdHandle::close() {
    if (fd_ < 0) return;
    // Marks the record, then drops only this handle's reference; the descriptor closes with the
    // last reference.
    record().markToClose();
    release();
}

long FdTransaction::seek(long offset, int whence) { return long(::lseek(record_->fd, offset, whence)); }

long FdTransaction::seekToEndWithPadding(unsigned char alignment) { return seekEndPadded(record_->fd, alignment); }

// ---------------------------------------------------------------- mapped windows

MmapHandle::MmapHandle(FdHandleData* record, unsigned char* start, unsigned long length)
    : record_(record), start_(start), cursor_(start), end_(start + length) {}

MmapHandle& MmapHandle::operator=(MmapHandle&& o) noexcept {
    if (this == &o) return *this;
    reset();
    record_ = o.record_;
    start_ = o.start_;
    cursor_ = o.cursor_;
    end_ = o.end_;
    o.record_ = nullptr;
    o.start_ = o.cursor_ = o.end_ = nullptr;
    return *this;
}

void MmapHandle::reset() {
    // Unmaps the window, then releases the reference taken when it was mapped; clearing the
    // members makes a second reset do nothing.
    if (start_) ::munmap(start_, size_t(end_ - start_));
    if (record_) releaseFdRecord(record_);
    record_ = nullptr;
    start_ = cursor_ = end_ = nullptr;
}

unsigned long MmapHandle::write(void const* data, unsigned long n) {
    // Copies only the bytes left: with 10 left, a 16-byte write copies 10 and later calls copy 0.
    const unsigned long k = n < (unsigned long)(end_ - cursor_) ? n : (unsigned long)(end_ - cursor_);
    if (k) std::memcpy(cursor_, data, k);
    cursor_ += k;
    return k;
}

unsigned long MmapHandle::read(void* data, unsigned long n) {
    const unsigned long k = n < (unsigned long)(end_ - cursor_) ? n : (unsigned long)(end_ - cursor_);
    if (k) std::memcpy(data, cursor_, k);
    cursor_ += k;
    return k;
}

long MmapHandle::seek(long offset, int whence) {
    long base;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = long(cursor_ - start_); break;
        case SEEK_END: base = long(end_ - start_); break;
        default: return -1;
    }
    long target = base + offset;
    // Clamped to the window: SEEK_END plus 20 on a 100-byte window lands at 100; an unknown whence
    // returns -1 and leaves the cursor.
    if (target < 0) target = 0;
    if (target > long(end_ - start_)) target = long(end_ - start_);
    cursor_ = start_ + target;
    return target;
}
