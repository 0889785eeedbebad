// The core's heap of small blocks (strings above all): blocks of up to
// kLargestBlock bytes carved from one reserved address range, so that
// CORBA_free tells one of them from a foreign pointer by its address alone
// (the range, and the live mark of the 16-byte grain the block starts on),
// with no lock and no read around a foreign pointer.
//
// Each size class has a list of free slots under its own lock (a leaf lock:
// nothing is taken under it); each thread keeps a few free slots of every
// class of its own (in a block of the thread's, made on its first
// allocation) and goes to the class's list only to refill or drain them in
// batches, so that an allocation or a free is a few plain steps.
// Chunks are never given back; the range is bounded (kRangeBytes), and
// when it is used up, or cannot be reserved, blocks come from malloc and
// the registry of memory.cpp. Under AddressSanitizer every block comes from
// malloc, so that the leak checker sees each of them.
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORBCORE_SMALL_BLOCKS_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBCORE_SMALL_BLOCKS_OFF 1
#endif
#endif

namespace orbcore {

#ifdef ORBCORE_SMALL_BLOCKS_OFF

void* small_block_alloc(size_t) { return nullptr; }
int small_block_free(void*) { return -1; }
void small_blocks_setup() {}

#else

namespace {

constexpr size_t kRangeBytes = size_t(1) << 30;
constexpr size_t kChunkBytes = size_t(64) << 10;
constexpr size_t kChunks = kRangeBytes / kChunkBytes;
constexpr size_t kGrain = 16;  // every slot starts on a multiple of it
constexpr size_t kLargestBlock = 512;
// Slot sizes: 16 to 128 in steps of 16, then 192, 256, 384, 512.
constexpr uint32_t kSlotSizes[] = {16, 32, 48, 64, 80, 96, 112, 128, 192, 256, 384, 512};
constexpr size_t kClasses = sizeof kSlotSizes / sizeof kSlotSizes[0];
constexpr uint32_t kCacheMost = 64;  // free slots a thread keeps per class
constexpr uint32_t kBatch = 32;      // slots moved to or from a class list at once

enum : uint8_t { kSlotFree = 0, kSlotLive = 1 };

// A slot is the first byte of a block; free slots are listed by address
// only, so a free slot's memory is not touched while it waits.
using Slot = char;

// The range: its chunks, then one mark per grain (live or free) and one
// size class (plus one; 0: not carved) per chunk, all reserved at once and
// touched only as they are used.
struct Range {
    char* chunks = nullptr;
    std::atomic<uint8_t>* marks = nullptr;
    std::atomic<uint8_t>* chunk_class = nullptr;
    std::atomic<size_t> carved{0};  // chunks handed to classes
};

// Trivially destructible: blocks may still be freed while the process's
// statics are destroyed.
struct ClassList {
    std::mutex lock;
    Slot** free = nullptr;      // free slots (a malloc'd array of `cap`)
    size_t count = 0;
    size_t cap = 0;
    char* fresh = nullptr;      // the class's newest chunk: slots not yet carved
    char* fresh_end = nullptr;
};

Range range;
ClassList lists[kClasses];
std::atomic<int> range_state{0};  // 0 not tried, 1 ready, 2 unavailable
std::mutex range_lock;

// A thread's free slots, a stack per class, made on the thread's first
// allocation; the thread keeps only a pointer to them (its thread-locals
// stay a few bytes), and the drainer below gives them back when it ends.
struct ThreadSlots {
    Slot* held[kClasses][kCacheMost];
    uint32_t count[kClasses];
};
thread_local ThreadSlots* mine = nullptr;
thread_local bool mine_gone = false;  // the thread is ending: slots go straight to the lists

// Adds slots[0, n) to the class's list (under its lock).
void give_back(size_t cls, Slot* const* slots, uint32_t n);

struct Drainer {
    bool armed = false;
    ~Drainer()
    {
        ThreadSlots* t = mine;
        mine = nullptr;
        mine_gone = true;
        if (!t)
            return;
        for (size_t cls = 0; cls < kClasses; ++cls)
            if (t->count[cls])
                give_back(cls, t->held[cls], t->count[cls]);
        delete t;
    }
};
thread_local Drainer drainer;

// The calling thread's slots, made now when it has none yet; null once the
// thread is ending or when there is no memory for them.
ThreadSlots* make_mine()
{
    if (mine_gone)
        return nullptr;
    ThreadSlots* t = new (std::nothrow) ThreadSlots;
    if (!t)
        return nullptr;
    std::memset(t->count, 0, sizeof t->count);
    drainer.armed = true;  // made on the thread's first use, runs at its end
    mine = t;
    return t;
}

bool reserve_range()
{
    const size_t marks = kRangeBytes / kGrain;
    const size_t total = kRangeBytes + marks + kChunks;
    void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED)
        return false;
    // Chunks start on a multiple of kChunkBytes from range.chunks: the
    // mapping is page aligned, which is all the slot arithmetic needs.
    char* base = static_cast<char*>(p);
    range.chunks = base;
    range.marks = reinterpret_cast<std::atomic<uint8_t>*>(base + kRangeBytes);
    range.chunk_class = reinterpret_cast<std::atomic<uint8_t>*>(base + kRangeBytes + marks);
    return true;
}

// A fork made while another thread holds one of the heap's locks must not
// leave the child with that lock taken.
void lock_all()
{
    range_lock.lock();
    for (ClassList& l : lists)
        l.lock.lock();
}
void unlock_all()
{
    for (size_t i = kClasses; i-- > 0;)
        lists[i].lock.unlock();
    range_lock.unlock();
}

bool range_ready()
{
    const int s = range_state.load(std::memory_order_acquire);
    if (s != 0)
        return s == 1;
    std::lock_guard<std::mutex> g(range_lock);
    if (range_state.load(std::memory_order_relaxed) == 0) {
        const bool ready = reserve_range() && pthread_atfork(lock_all, unlock_all, unlock_all) == 0;
        range_state.store(ready ? 1 : 2, std::memory_order_release);
    }
    return range_state.load(std::memory_order_relaxed) == 1;
}

size_t class_of(size_t size)
{
    if (size <= 128)
        return size ? (size - 1) / 16 : 0;
    if (size <= 192)
        return 8;
    if (size <= 256)
        return 9;
    return size <= 384 ? 10 : 11;
}

std::atomic<uint8_t>& mark_of(const char* p)
{
    return range.marks[static_cast<size_t>(p - range.chunks) / kGrain];
}

// Moves up to `most` free slots of the class into `into` (carving a new
// chunk when the list is empty), under the class lock: how many (0 when the
// range is used up).
uint32_t take_batch(size_t cls, Slot** into, uint32_t most)
{
    ClassList& l = lists[cls];
    const uint32_t size = kSlotSizes[cls];
    std::lock_guard<std::mutex> g(l.lock);
    uint32_t got = static_cast<uint32_t>(l.count < most ? l.count : most);
    l.count -= got;
    std::memcpy(into, l.free + l.count, got * sizeof(Slot*));
    while (got < most) {
        if (static_cast<size_t>(l.fresh_end - l.fresh) < size) {
            const size_t chunk = range.carved.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= kChunks) {
                range.carved.store(kChunks, std::memory_order_relaxed);
                break;
            }
            range.chunk_class[chunk].store(static_cast<uint8_t>(cls + 1), std::memory_order_relaxed);
            l.fresh = range.chunks + chunk * kChunkBytes;
            l.fresh_end = l.fresh + (kChunkBytes / size) * size;
        }
        into[got++] = l.fresh;
        l.fresh += size;
    }
    return got;
}

void give_back(size_t cls, Slot* const* slots, uint32_t n)
{
    ClassList& l = lists[cls];
    std::lock_guard<std::mutex> g(l.lock);
    if (l.count + n > l.cap) {
        const size_t cap = 2 * (l.count + n) + 64;
        Slot** grown = static_cast<Slot**>(std::realloc(l.free, cap * sizeof(Slot*)));
        if (!grown)
            return;  // no memory for the list: these slots stay out of use (they are marked free)
        l.free = grown;
        l.cap = cap;
    }
    std::memcpy(l.free + l.count, slots, n * sizeof(Slot*));
    l.count += n;
}

// An allocation that finds none of the thread's slots of its class: a
// batch from the class's list (one slot only when the thread keeps none).
__attribute__((noinline)) Slot* refill(size_t cls, ThreadSlots* t)
{
    if (!t)
        t = make_mine();
    Slot* got[kBatch];
    const uint32_t n = take_batch(cls, got, t ? kBatch : 1);
    if (n == 0)
        return nullptr;
    if (t) {
        std::memcpy(t->held[cls], got, (n - 1) * sizeof(Slot*));
        t->count[cls] = n - 1;
    }
    return got[n - 1];
}

}  // namespace

void* small_block_alloc(size_t size)
{
    if (size > kLargestBlock || !range_ready())
        return nullptr;
    const size_t cls = class_of(size);
    ThreadSlots* t = mine;
    Slot* s;
    if (t && t->count[cls]) {
        s = t->held[cls][--t->count[cls]];
    } else {
        s = refill(cls, t);
        if (!s)
            return nullptr;
    }
    mark_of(s).store(kSlotLive, std::memory_order_relaxed);
    return s;
}

int small_block_free(void* p)
{
    if (range_state.load(std::memory_order_acquire) != 1)
        return -1;
    char* c = static_cast<char*>(p);
    if (c < range.chunks || c >= range.chunks + kRangeBytes)
        return -1;
    const size_t off = static_cast<size_t>(c - range.chunks);
    // Only the grain a slot starts on is ever marked live (a chunk keeps its
    // size class): a pointer on a grain that is not marked, or between
    // grains, is none of the live blocks.
    std::atomic<uint8_t>& mark = mark_of(c);
    if (off % kGrain != 0 || mark.load(std::memory_order_relaxed) != kSlotLive)
        return 0;
    const size_t cls = range.chunk_class[off / kChunkBytes].load(std::memory_order_relaxed) - 1u;
    mark.store(kSlotFree, std::memory_order_relaxed);
    Slot* s = c;
    ThreadSlots* t = mine;
    if (!t) {
        give_back(cls, &s, 1);
        return 1;
    }
    uint32_t& n = t->count[cls];
    Slot** held = t->held[cls];
    if (n == kCacheMost) {
        // The oldest kBatch go back; the newest stay.
        give_back(cls, held, kBatch);
        std::memmove(held, held + kBatch, (kCacheMost - kBatch) * sizeof(Slot*));
        n = kCacheMost - kBatch;
    }
    held[n++] = s;
    return 1;
}

void small_blocks_setup()
{
    range_ready();
}

#endif

}  // namespace orbcore
