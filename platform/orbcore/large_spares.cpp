// Large buffers kept for the next large message or sequence. A block of
// 1 MiB or more is a mapping of its own (large_buffers.cpp): taken fresh
// for every large request, reply, encoder or sequence of numbers, its
// pages are faulted in and cleared by the system each time, which costs
// more than the copies of the data. So the buffers of finished large
// messages (vectors) and the large blocks of encoders and of number
// sequences (malloc'd) are kept in two small pools that every thread
// takes from: a message read by one thread is often finished by another
// (the watch reads a ring whose thread is in a long request), so a
// thread's own spare would miss. A buffer is taken only for a need of at
// least half its size, so that a large buffer is not held by a small
// message. What the pools keep together is bounded (kKeptTotal); past
// that a buffer is freed as before. A buffer of a message that never
// completed (a connection dropped while reading) is freed, not kept.
//
// Lock: the pools' mutex, taken alone and only for large buffers.
#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core_internal.h"

namespace orbcore {

namespace {

constexpr size_t kLarge = 64 * 1024;        // smaller buffers stay where they are
constexpr size_t kKeptTotal = 96u << 20;    // kept by both pools together
constexpr size_t kKeptEach = 8;             // buffers per pool

struct Block {
    char* p;
    size_t cap;
};

struct Pools {
    std::mutex m;
    size_t total = 0;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<Block> blocks;
    Pools()
    {
        messages.reserve(kKeptEach);
        blocks.reserve(kKeptEach);
    }
};

Pools& pools()
{
    static Pools* p = new Pools;   // used by threads that end after static destruction
    return *p;
}

bool fits(size_t cap, size_t need) { return cap >= need && cap / 2 <= need; }

// The index of the smallest of `caps` that fits `need`, or -1.
template <class V, class Cap>
long best_fit(const V& pool, size_t need, Cap cap_of)
{
    long best = -1;
    for (size_t i = 0; i < pool.size(); ++i)
        if (fits(cap_of(pool[i]), need) && (best < 0 || cap_of(pool[i]) < cap_of(pool[size_t(best)])))
            best = static_cast<long>(i);
    return best;
}

// The index a buffer of `cap` is kept at (a free place, or the place of a
// smaller buffer, which the caller frees), or -1 when it is not kept.
template <class V, class Cap>
long place_for(Pools& ps, const V& pool, size_t cap, Cap cap_of)
{
    if (pool.size() < kKeptEach)
        return ps.total + cap <= kKeptTotal ? static_cast<long>(pool.size()) : -1;
    long smallest = 0;
    for (size_t i = 1; i < pool.size(); ++i)
        if (cap_of(pool[i]) < cap_of(pool[size_t(smallest)]))
            smallest = static_cast<long>(i);
    const size_t out = cap_of(pool[size_t(smallest)]);
    return out < cap && ps.total - out + cap <= kKeptTotal ? smallest : -1;
}

size_t message_cap(const std::vector<uint8_t>& v) { return v.capacity(); }
size_t block_cap(const Block& b) { return b.cap; }

}  // namespace

bool take_large_message(std::vector<uint8_t>& v, size_t need)
{
    Pools& ps = pools();
    std::lock_guard<std::mutex> lock(ps.m);
    const long i = best_fit(ps.messages, need, message_cap);
    if (i < 0)
        return false;
    ps.total -= ps.messages[size_t(i)].capacity();
    v.swap(ps.messages[size_t(i)]);
    ps.messages[size_t(i)].swap(ps.messages.back());
    ps.messages.pop_back();
    return true;
}

void keep_large_message(std::vector<uint8_t>& v)
{
    const size_t cap = v.capacity();
    std::vector<uint8_t> out;
    if (cap >= kLarge) {
        Pools& ps = pools();
        std::lock_guard<std::mutex> lock(ps.m);
        const long i = place_for(ps, ps.messages, cap, message_cap);
        if (i >= 0) {
            if (size_t(i) == ps.messages.size()) {
                ps.messages.emplace_back();
            } else {
                ps.total -= ps.messages[size_t(i)].capacity();
                out.swap(ps.messages[size_t(i)]);   // freed below, outside the lock
            }
            ps.messages[size_t(i)].swap(v);
            ps.total += cap;
        }
    }
    std::vector<uint8_t>().swap(v);
}

char* take_large_block(size_t need, size_t* cap)
{
    Pools& ps = pools();
    std::lock_guard<std::mutex> lock(ps.m);
    const long i = best_fit(ps.blocks, need, block_cap);
    if (i < 0)
        return nullptr;
    const Block b = ps.blocks[size_t(i)];
    ps.blocks[size_t(i)] = ps.blocks.back();
    ps.blocks.pop_back();
    ps.total -= b.cap;
    *cap = b.cap;
    return b.p;
}

void keep_large_block(char* block, size_t cap)
{
    char* out = block;
    if (block && cap >= kLarge) {
        Pools& ps = pools();
        std::lock_guard<std::mutex> lock(ps.m);
        const long i = place_for(ps, ps.blocks, cap, block_cap);
        if (i >= 0) {
            out = nullptr;
            if (size_t(i) == ps.blocks.size()) {
                ps.blocks.push_back({block, cap});
            } else {
                ps.total -= ps.blocks[size_t(i)].cap;
                out = ps.blocks[size_t(i)].p;
                ps.blocks[size_t(i)] = {block, cap};
            }
            ps.total += cap;
        }
    }
    std::free(out);
}

}  // namespace orbcore

using namespace orbcore;

extern "C" void* WZ_large_block_take(size_t need)
{
    if (need >= kLarge) {
        size_t cap = 0;
        if (char* b = take_large_block(need, &cap))
            return b;
    }
    return std::malloc(need ? need : 1);
}

extern "C" void WZ_large_block_give(void* block)
{
    if (!block)
        return;
    const size_t cap = ::malloc_usable_size(block);
    if (cap >= kLarge)
        keep_large_block(static_cast<char*>(block), cap);
    else
        std::free(block);
}
