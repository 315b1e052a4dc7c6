// Allocators, descriptor handles, clock, random generator and the further
// limb kernels.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/secure_random.h"
#include "foundation/allocators.h"
#include "foundation/bigint_kernels.h"
#include "foundation/clock.h"
#include "foundation/fd_handle.h"

// ---------------------------------------------------------------- slab allocator

TEST(SlabAllocatorTest, SizeClassesAndGrowth) {
    // Requests round up to a size class: 20 bytes takes a 32-byte block, so two consecutive
    // allocations lie 32 apart in the class's first chunk of 128 blocks.
    SlabAllocator s;
    auto* a = static_cast<unsigned char*>(s.alloc(20));
    auto* b = static_cast<unsigned char*>(s.alloc(20));
    EXPECT_EQ(b - a, 32);
    EXPECT_EQ(s.countChunks(), 1);
    EXPECT_EQ(s.countBlocks(), 128);
    // 40 bytes opens a 48-byte class with its own 32-block chunk, so controlled bytes are 128 × 32
    // + 32 × 48 = 5632.
    void* c = s.alloc(40);
    EXPECT_EQ(s.countChunks(), 2);
    EXPECT_EQ(s.getBytesControlled(), 128u * 32 + 32u * 48);
    std::vector<void*> more;
    // With a and b, these 126 fill the first 32-byte chunk exactly.
    for (int i = 0; i < 126; ++i) more.push_back(s.alloc(32));
    EXPECT_EQ(s.countChunks(), 2);
    more.push_back(s.alloc(32));  // the 129th block of the class
    EXPECT_EQ(s.countChunks(), 3);
    // The new chunk of the class holds 384 blocks, three times the first.
    EXPECT_EQ(s.countBlocks(), 128 + 32 + 384);
    // Allocated bytes count block sizes, not requests: 129 blocks of 32 plus one 48-byte block for
    // the 40-byte request.
    EXPECT_EQ(s.getBytesAllocated(), 129u * 32 + 48);
    void* z = s.alloc(0);  // a request of 0 bytes still gets a real block
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(s.contains(z));
    int heapObject = 0;
    // freeIfPresent returns false for memory the allocator does not hold, and frees and returns
    // true for its own block.
    EXPECT_FALSE(s.freeIfPresent(&heapObject));
    EXPECT_TRUE(s.freeIfPresent(a));
    // Freeing nullptr is accepted without an abort.
    s.free(nullptr);
    s.free(b);
    s.free(c);
    s.free(z);
    for (void* p : more) s.free(p);
    EXPECT_EQ(s.getBytesAllocated(), 0u);
    // With nothing allocated every chunk is empty, and all of them are destroyed.
    s.destroyUnallocatedChunks();
    EXPECT_EQ(s.countChunks(), 0);
    // prepare makes blocks ready before any request; with these arguments there are 32.
    s.prepare(20, 24);
    EXPECT_EQ(s.countBlocks(), 32);
    s.alloc(8);
    // freeAll releases every chunk even though the 8-byte block was never freed.
    s.freeAll();
    EXPECT_EQ(s.getBytesControlled(), 0u);
    EXPECT_EQ(s.countChunks(), 0);
}

TEST(SlabAllocatorDeathTest, BadReleasesAbortWithTheirMessages) {
    // Each misuse runs in a child process through EXPECT_DEATH: a pointer outside every chunk, a
    // pointer 8 bytes into a live block, and a second free of the same block. Patterns are regular
    // expressions, hence the escaped dots and the hex class for the address.
    auto expectDeath = [](int which, const char* pattern) {
        EXPECT_DEATH(
            {
                SlabAllocator s;
                auto* p = static_cast<unsigned char*>(s.alloc(32));
                int outside = 0;
                if (which == 0) s.free(&outside);
                if (which == 1) s.free(p + 8);
                if (which == 2) {
                    s.free(p);
                    s.free(p);
                }
            },
            pattern);
    };
    expectDeath(0, "Attempt to free non-slab pointer 0x[0-9a-f]+ from SlabAllocator\\.  Abort\\.");
    expectDeath(1, "Attempt to free bad pointer 0x[0-9a-f]+ from SlabAllocator\\.  Abort\\.");
    expectDeath(2, "Attempt to free already free block 0x[0-9a-f]+ from SlabAllocator\\.  Abort\\.");
}

TEST(SlabAllocatorTest, LeakReportOnDestruction) {
    // Capture starts before the scope so the destructor's report of the still-live 32-byte block
    // lands in the captured text, which must match exactly, chunk line included.
    testing::internal::CaptureStderr();
    {
        SlabAllocator s;
        s.alloc(32);
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report,
              "WARNING: Destroying SlabAllocator with 32 bytes still allocated!\n"
              "Either the memory is still in use, or this is a memory leak!\n"
              "Blocks still allocated:\n"
              "  Chunk 0: 1 blocks of size 32\n");
}

// ---------------------------------------------------------------- module allocator

TEST(ModuleAllocatorTest, AccountingReturnsToItsStart) {
    MemoryManager manager;
    ModuleLevelAllocator* m = manager.createModule("test");
    // Counted from start rather than from zero, since the module may already hold bytes; alloc(1)
    // adds 32 and alloc(100) adds 128, the rounded block sizes.
    const unsigned long start = m->getBytesAllocated();
    void* p = m->alloc(1);
    EXPECT_EQ(m->getBytesAllocated(), start + 32);
    void* q = m->alloc(100);
    EXPECT_EQ(m->getBytesAllocated(), start + 32 + 128);
    m->free(p);
    m->free(q);
    EXPECT_EQ(m->getBytesAllocated(), start);
    // realloc of nullptr yields nullptr here rather than a fresh block.
    EXPECT_EQ(m->realloc(nullptr, 8), nullptr);
    // 31 more make 32 modules, the most the manager keeps, as the span of 32 from allModules
    // shows.
    for (int i = 1; i < 32; ++i) manager.createModule("more");
    EXPECT_EQ(manager.createModule("one too many"), m);  // the 33rd returns the first
    auto range = manager.allModules();
    EXPECT_EQ(range.second - range.first, 32);
}

TEST(ModuleAllocatorTest, CountersStayExactUnderThreads) {
    MemoryManager manager;
    ModuleLevelAllocator* m = manager.createModule("threads");
    std::vector<std::thread> threads;
    // Four threads each make 20000 allocations of (i × 7 + t) mod 200 + 1 bytes, for example 2 for
    // t = 1 and i = 0, freeing the oldest whenever more than 50 are live; a counter that lost
    // updates between threads would not come back to exactly zero.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([m, t] {
            std::vector<void*> live;
            for (int i = 0; i < 20000; ++i) {
                live.push_back(m->alloc(size_t(1 + (i * 7 + t) % 200)));
                if (live.size() > 50) {
                    m->free(live.front());
                    live.erase(live.begin());
                }
            }
            for (void* p : live) m->free(p);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(m->getBytesAllocated(), 0u);
}

TEST(ModuleAllocatorTest, EngineMapsUseTheDefaultModule) {
    // defaultAllocator must be a ModuleLevelAllocator named default for the engine's maps to be
    // counted here.
    auto* module = dynamic_cast<ModuleLevelAllocator*>(defaultAllocator);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->name(), "default");
    const unsigned long before = module->getBytesAllocated();
    {
        // A HashMap of 16 draws from the default module, and its destructor gives all of it back.
        HashMap<int, int> map(16);
        EXPECT_GT(module->getBytesAllocated(), before);
    }
    EXPECT_EQ(module->getBytesAllocated(), before);
    EXPECT_GT(checkFreeSystemMemoryBytes(), 0u);
}

// ---------------------------------------------------------------- descriptor handles

namespace {
std::string tempPath(const char* tag) {
    // The process id keeps the paths of concurrent test processes apart.
    return std::string("/tmp/qevm_test_") + tag + "_" + std::to_string(getpid());
}
std::string fileContents(const std::string& path) {
    // Reads the whole file as bytes; a missing file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

TEST(FdHandleTest, SharedRecordsAndDeferredWrites) {
    const std::string path = tempPath("deferred");
    ::unlink(path.c_str());
    // The path was unlinked first, so this open creates the file and isNew is true.
    FdHandle h = FdHandle::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(h.valid());
    EXPECT_TRUE(h.isNew());
    {
        // A second open of the now existing path reports isNew false.
        FdHandle again = FdHandle::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_FALSE(again.isNew());
    }
    FdHandle copy = h;
    // copy shares the record of h, so it has two references.
    EXPECT_EQ(h.numReferences(), 2);
    EXPECT_EQ(h.write("0123456789", 10), 10);
    h.seek(0, SEEK_SET);
    // Three queued writes at 100, 104 and 96 touch end to end and merge into one pending write
    // covering bytes 96 to 107.
    h.queueWrite("abcd", 4, 100);
    h.queueWrite("efgh", 4, 104);  // merges behind
    h.queueWrite("WXYZ", 4, 96);   // merges in front
    EXPECT_EQ(h.record().pending.size(), 1);
    EXPECT_EQ(h.record().pending.front()->value->offset, 96);
    EXPECT_EQ(h.record().pending.front()->value->length, 12u);
    char buf[4] = {};
    // Where it was is offset 0 from the seek above, so the bytes are the start of the first write.
    EXPECT_EQ(h.read(buf, 4), 4);  // flushes first, reads from where it was
    EXPECT_EQ(std::string(buf, 4), "0123");
    // The file now ends at 108; bytes 10 to 95 were never written.
    EXPECT_EQ(fileContents(path).substr(96), "WXYZabcdefgh");
    // The positional write and read at offset 1 overwrite and read back bytes 1 and 2.
    EXPECT_EQ(h.pwrite("!!", 2, 1), 2);
    char two[2];
    EXPECT_EQ(h.pread(two, 2, 1), 2);
    EXPECT_EQ(std::string(two, 2), "!!");
    {
        // This thread takes the lock twice, once through getLock and again through FdTransaction;
        // the seek to the end reports 96 + 12 = 108.
        auto lock = h.getLock();
        FdTransaction tx(h);  // the lock is recursive
        EXPECT_TRUE(tx.isFile());
        EXPECT_EQ(tx.seek(0, SEEK_END), 108);
    }
    // The descriptor number is kept for the check after close.
    const int fd = h.fd();
    // Assigning an empty handle drops the reference held by copy.
    copy = FdHandle();
    EXPECT_EQ(h.numReferences(), 1);
    h.close();
    EXPECT_FALSE(h.valid());
    EXPECT_THROW(FdHandle{fd}, std::out_of_range);  // closed and unregistered
    ::unlink(path.c_str());
}

TEST(FdHandleTest, PaddingLinesAndFormatting) {
    const std::string path = tempPath("pad");
    ::unlink(path.c_str());
    FdHandle h = FdHandle::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    h.write("ab\r\ncd\n", 7);
    h.write("0123456789", 10);  // 17 bytes
    // Each call rounds the 17-byte end up to the given multiple, 32 for 16 and 24 for 8; the
    // second result shows the first call did not move the end to 32.
    EXPECT_EQ(h.seekToEndWithPadding(16), 32);
    EXPECT_EQ(h.seekToEndWithPadding(8), 24);
    h.seek(0, SEEK_SET);
    std::string line;
    // readLine drops both the \r\n and the \n ending.
    EXPECT_TRUE(h.readLine(line));
    EXPECT_EQ(line, "ab");
    EXPECT_TRUE(h.readLine(line));
    EXPECT_EQ(line, "cd");
    EXPECT_TRUE(h.readLine(line));
    EXPECT_EQ(line, "0123456789");
    // At end of file readLine returns false and leaves the line empty.
    EXPECT_FALSE(h.readLine(line));
    EXPECT_EQ(line, "");
    std::string exact(1023, 'x'), longer(1024, 'y');
    // Outputs of 1023 and 1024 bytes, on each side of 1024, both report their full length.
    EXPECT_EQ(h.printf("%s", exact.c_str()), 1023);
    EXPECT_EQ(h.printf("%s", longer.c_str()), 1024);
    EXPECT_EQ(h.printf("%d-%s", 7, "z"), 3);
    h.close();
    ::unlink(path.c_str());
}

TEST(FdHandleTest, MappedWindowsClampTheirCursor) {
    const std::string path = tempPath("mmap");
    ::unlink(path.c_str());
    FdHandle h = FdHandle::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // The queued byte is still pending when the mapping is requested.
    h.queueWrite("q", 1, 0);
    {
        MmapHandle m = h.getMmapHandle(0, 64, PROT_READ | PROT_WRITE, MAP_SHARED);
        ASSERT_TRUE(m.valid());
        // The mapping holds a second reference to the record until it leaves scope.
        EXPECT_EQ(h.numReferences(), 2);
        EXPECT_EQ(m.data()[0], 'q');  // pending writes were flushed first
        // The cursor is clamped to the window: -5 from the start gives 0, and +1000 gives 64, the
        // window's end.
        EXPECT_EQ(m.seek(-5, SEEK_SET), 0);
        EXPECT_EQ(m.seek(1000, SEEK_CUR), 64);
        // At the end nothing fits, so write returns 0; from 62 only 2 of the 3 bytes fit.
        EXPECT_EQ(m.write("x", 1), 0u);
        EXPECT_EQ(m.seek(-2, SEEK_END), 62);
        EXPECT_EQ(m.write("xyz", 3), 2u);
        // An unknown whence yields -1.
        EXPECT_EQ(m.seek(0, 99), -1);
    }
    EXPECT_EQ(h.numReferences(), 1);
    // The mapping is shared, so the two bytes written at 62 reach the file.
    EXPECT_EQ(fileContents(path).substr(62), "xy");
    h.close();
    ::unlink(path.c_str());
}

TEST(FdHandleTest, StreamReaderIsReleasedByClose) {
    FdHandle r, w;
    // A pipe's records are streams, unlike the files above.
    FdHandle::pipe(r, w);
    ASSERT_TRUE(r.valid() && w.valid());
    EXPECT_TRUE(r.record().isStream());
    w.write("hi", 2);
    char buf[8];
    EXPECT_EQ(r.read(buf, 8), 2);
    FdHandle reader = r;
    std::atomic<long> got{-2};
    // The reader copy shares the record; with the pipe empty its read blocks.
    std::thread t([&] { got = reader.read(buf, 8); });  // blocks: nothing to read
    // The pause lets the thread reach its blocking read before close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    r.close();  // marks the record to close; the reader still holds it
    t.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.load(), 0);
    // The blocked read returns 0 well under 400 ms after close, so close wakes the reader, and
    // waitForRead then reports false.
    EXPECT_LT(waited, std::chrono::milliseconds(400));
    EXPECT_FALSE(reader.waitForRead());
}

TEST(FdHandleTest, QueuePopsToEmptyAndRefills) {
    Queue<int> q;
    q.push(1);
    // Popping the only element leaves front and back null and size 0, and later pushes start
    // afresh.
    EXPECT_EQ(q.pop(), 1);
    EXPECT_TRUE(q.isEmpty());
    EXPECT_EQ(q.front(), nullptr);
    EXPECT_EQ(q.back(), nullptr);
    EXPECT_EQ(q.size(), 0);
    q.push(2);
    q.push(3);
    // Indices count from the front: 3 is the second element, at index 1.
    EXPECT_EQ(q.getElement(1), 3);
    EXPECT_EQ(q.find(3), 1);
    q.clear();
    EXPECT_EQ(q.size(), 0);
}

// ---------------------------------------------------------------- clock

TEST(Clock, CalendarExamples) {
    // jdn gives Julian day numbers, 2451545 being a well-known one.
    EXPECT_EQ(jdn(2000, 1, 1), 2451545);
    EXPECT_EQ(jdn(-752, 4, 21), 1446509);
    EXPECT_EQ(jdn(1970, 1, 1), 2440588);
    // Gregorian leap rules: 2000 has a 29 February, so the gap is 2 days, while 1900 has none, so
    // it is 1.
    EXPECT_EQ(jdn(2000, 3, 1) - jdn(2000, 2, 28), 2);
    EXPECT_EQ(jdn(1900, 3, 1) - jdn(1900, 2, 28), 1);
    // Day 0 is jdn 1446509, so jdn 2451545 is day 2451545 - 1446509 = 1005036; the call without
    // arguments counts to today, which is later.
    EXPECT_EQ(days_since_rome_founded(-752, 4, 21), 0);
    EXPECT_EQ(days_since_rome_founded(-752, 4, 22), 1);
    EXPECT_EQ(days_since_rome_founded(2000, 1, 1), 1005036);
    EXPECT_GT(days_since_rome_founded(), 1005036);
    // The last microsecond of a day is 86400 × 10^6 - 1 = 86399999999.
    EXPECT_EQ(microseconds_since_day_started(23, 59, 59, 999999), 86399999999.0);
    const double now = microseconds_since_day_started();
    EXPECT_GE(now, 0.0);
    EXPECT_LT(now, 86400e6);
    const int64_t ms = millis_since_epoch();
    // Only a plausibility bound: the epoch clock must read past a fixed lower value.
    EXPECT_GT(ms, int64_t(1700000000) * 1000);
}

// ---------------------------------------------------------------- random generator

TEST(SecureRandom, ModulusIsAPrimeJustBelow2To512) {
    const LongKey<512>& m = qevm::secureRandomModulusValue();
    UnsignedFixedWidthBigInt<8> M;
    // The modulus is copied into 8 limbs; isNegative tests the top bit, so M ≥ 2^511, and 0 - M
    // wraps to 2^512 - M, which must be below 2^26.
    std::memcpy(M.w, m.w, 64);
    EXPECT_TRUE(M.isNegative());                                          // above 2^511
    EXPECT_LT(UnsignedFixedWidthBigInt<8>() - M, UnsignedFixedWidthBigInt<8>(1u << 26));  // distance below 2^512
    // Miller-Rabin with 16 fixed bases (no composite below 2^512 is known to pass all).
    auto mulmod = [&](const UnsignedFixedWidthBigInt<8>& a, const UnsignedFixedWidthBigInt<8>& b) {
        // Schoolbook product into 16 limbs; each step fits 128 bits since (2^64 - 1)^2 + 2 × (2^64
        // - 1) = 2^128 - 1.
        uint64_t p[16] = {}, mod[16] = {};
        for (int i = 0; i < 8; ++i) {
            uint64_t carry = 0;
            for (int j = 0; j < 8; ++j) {
                unsigned __int128 t = (unsigned __int128)a.w[i] * b.w[j] + p[i + j] + carry;
                p[i + j] = uint64_t(t);
                carry = uint64_t(t >> 64);
            }
            p[i + 8] = carry;
        }
        std::memcpy(mod, M.w, 64);
        // The division leaves the remainder in the low limbs of p, read as the result mod M; no
        // quotient is asked for.
        _internalBigintFastDiv(p, mod, nullptr, 16);
        UnsignedFixedWidthBigInt<8> r;
        std::memcpy(r.w, p, 64);
        return r;
    };
    const UnsignedFixedWidthBigInt<8> one(1), minusOne = M - one;
    // M - 1 is split as d × 2^s with d odd.
    UnsignedFixedWidthBigInt<8> d = minusOne;
    int s = 0;
    while (!(d.w[0] & 1)) {
        d = d >> 1;
        ++s;
    }
    for (int a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53}) {
        // x = a^d mod M by square-and-multiply over the bits of d, low bit first.
        UnsignedFixedWidthBigInt<8> x(1), base(a), e = d;
        while (!e.isZero()) {
            if (e.w[0] & 1) x = mulmod(x, base);
            base = mulmod(base, base);
            e = e >> 1;
        }
        // An x of 1 or M - 1 means this base finds M probably prime.
        if (x == one || x == minusOne) continue;
        bool witness = true;
        // Otherwise squaring up to s - 1 times must reach M - 1; if it never does, the base proves
        // M composite and the expectation fails.
        for (int r = 1; r < s && witness; ++r) {
            x = mulmod(x, x);
            if (x == minusOne) witness = false;
        }
        EXPECT_FALSE(witness) << "base " << a;
    }
}

TEST(SecureRandom, FillsExactlyItsBufferAndDiffers) {
    // Each buffer has 16 guard bytes of 0xAB on each side, so sizes 0 and around 32 show that
    // exactly n bytes are written and no more.
    for (unsigned n : {0u, 1u, 31u, 32u, 33u, 64u, 200u}) {
        std::vector<unsigned char> a(n + 32, 0xAB), b(n + 32, 0xAB);
        getSecureRandomBytes(a.data() + 16, n);
        getSecureRandomBytes(b.data() + 16, n);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(a[i], 0xAB);
            EXPECT_EQ(a[n + 16 + i], 0xAB);
        }
        // For n ≥ 31 two draws must differ and few bytes may equal the guard value: for n = 32 at
        // most 9, where random bytes would match about once in 256.
        if (n >= 31) {
            EXPECT_NE(std::vector<unsigned char>(a.begin() + 16, a.begin() + 16 + n),
                      std::vector<unsigned char>(b.begin() + 16, b.begin() + 16 + n));
            int sameAsGuard = 0;
            for (unsigned i = 0; i < n; ++i) sameAsGuard += a[16 + i] == 0xAB;
            EXPECT_LT(sameAsGuard, int(n) / 4 + 2);  // every byte was written
        }
    }
    // After reseeding, consecutive draws still differ.
    seedSecureRandom();
    unsigned char x[32], y[32];
    getSecureRandomBytes(x, 32);
    getSecureRandomBytes(y, 32);
    EXPECT_NE(std::memcmp(x, y, 32), 0);
}

// ---------------------------------------------------------------- further kernels

namespace {
std::vector<uint64_t> limbs(const std::string& hex, int n) {
    // Reads hex from its last digit upwards, 4 bits a digit, into little-endian 64-bit limbs, 16
    // digits to a limb: "1f" gives out[0] = 0x1f. Digits beyond n limbs are dropped, and n ≤ 0
    // still gives one limb.
    std::vector<uint64_t> out(n > 0 ? n : 1, 0);
    int bit = 0;
    for (int i = int(hex.size()) - 1; i >= 0; --i, bit += 4)
        if (bit / 64 < int(out.size())) out[bit / 64] |= uint64_t(qevm::hexNibble(hex[i])) << (bit % 64);
    return out;
}
}  // namespace

TEST(FurtherKernels, MatchPythonIntegers) {
    std::ifstream in(QEVM_TEST_DATA "/kernel_cases.txt");
    std::string line;
    int checked = 0;
    // Each line is an op, a limb count, then hex numbers, the last being the expected result.
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string op;
        int n;
        ss >> op >> n;
        std::vector<std::string> nums;
        for (std::string v; ss >> v;) nums.push_back(v);
        SCOPED_TRACE(line.substr(0, 60));
        if (op == "mul") {
            auto a = limbs(nums[0], n), b = limbs(nums[1], n);
            std::vector<uint64_t> out(n);
            // The product is compared at n limbs.
            _internalBigintFastMul(n, a.data(), b.data(), out.data());
            EXPECT_EQ(out, limbs(nums[2], n));
        } else if (op.rfind("kara", 0) == 0) {
            int na, nb, nout;
            // Operand and result limb counts come from the op name, as kara<na>_<nb>_<nout>.
            std::sscanf(op.c_str(), "kara%d_%d_%d", &na, &nb, &nout);
            auto a = limbs(nums[0], na), b = limbs(nums[1], nb);
            std::vector<uint64_t> out(nout);
            _internalBigintKaratsuba(na, a.data(), nb, b.data(), nout, out.data(), 0);
            EXPECT_EQ(out, limbs(nums[2], nout));
        } else if (op == "pow") {
            // The exponent is given in hex.
            const long e = std::stol(nums[0], nullptr, 16);
            auto a = limbs(nums[1], n);
            std::vector<uint64_t> out(n);
            _internalBigintFastPow(a.data(), out.data(), n, e);
            EXPECT_EQ(out, limbs(nums[2], n));
        } else if (op == "sqrt") {
            auto x = limbs(nums[0], n);
            std::vector<uint64_t> out(n);
            _internalBigintFastSqrt(x.data(), out.data(), n);
            EXPECT_EQ(out, limbs(nums[1], n));
        } else if (op.rfind("root", 0) == 0) {
            const int k = std::stoi(op.substr(4));
            auto x = limbs(nums[0], n);
            std::vector<uint64_t> out(n), small(n);
            // Both root kernels must give the same expected root.
            _internalBigintFastRoot(x.data(), out.data(), n, k);
            _internalBigintFastSmallRoot(x.data(), small.data(), n, k);
            EXPECT_EQ(out, limbs(nums[1], n));
            EXPECT_EQ(small, limbs(nums[1], n));
        } else if (op == "todouble") {
            auto x = limbs(nums[0], n);
            // The bit length goes in alongside the limbs, and the double's raw bits are compared
            // to the expected hex pattern.
            double d = _internalBigintConvertToDouble(uint16_t(qevm::bitLength(x.data(), n)), n, x.data());
            uint64_t raw;
            std::memcpy(&raw, &d, 8);
            EXPECT_EQ(raw, std::stoull(nums[1], nullptr, 16));
        } else if (op == "muldouble") {
            auto x = limbs(nums[0], n);
            uint64_t raw = std::stoull(nums[1], nullptr, 16);
            double v;
            // The multiplier is rebuilt from its raw IEEE bits, so no decimal rounding enters.
            std::memcpy(&v, &raw, 8);
            std::vector<uint64_t> out(n);
            _internalBigintFastMulDouble(x.data(), v, out.data(), n);
            EXPECT_EQ(out, limbs(nums[2], n));
        } else {
            ADD_FAILURE() << "unknown op " << op;
        }
        ++checked;
    }
    // A missing or empty case file reads no lines, which this count catches.
    EXPECT_GT(checked, 500);
    // Edge cases: k < 1 gives all ones; 2^60 - 1 truncates to its top 53 bits.
    uint64_t x[2] = {12345, 0}, out[2];
    // k = 0 gives all ones: the AND of both limbs has every bit set.
    _internalBigintFastRoot(x, out, 2, 0);
    EXPECT_EQ(out[0] & out[1], ~0ull);
    uint64_t y = (1ull << 60) - 1;
    // 60 - 53 = 7 low bits are dropped: 2^60 - 1 - 127 = 2^60 - 128.
    EXPECT_EQ(_internalBigintConvertToDouble(60, 1, &y), double((1ull << 60) - 128));
}
