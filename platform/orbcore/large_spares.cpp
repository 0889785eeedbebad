// Large message buffers kept for the next large message. A block of 1 MiB
// or more is a mapping of its own (large_buffers.cpp): taken fresh for
// every large request, reply and encoder, its pages are faulted in and
// cleared by the system each time, which costs more than the copies of the
// data. So each thread keeps the last large message buffer and the last
// large encoder block it finished with, and hands them to the next large
// message it reads or writes. What all threads keep together is bounded
// (kKeptTotal); past that a buffer is freed as before. A buffer of a
// message that never completed (a connection dropped while reading) is
// freed, not kept. No lock: a thread's slots are its own, and the total is
// one atomic counter.
#include <atomic>
#include <cstdlib>
#include <vector>

#include "core_internal.h"

namespace orbcore {

namespace {

constexpr size_t kLarge = 64 * 1024;        // smaller buffers stay where they are
constexpr size_t kKeptTotal = 64u << 20;    // kept by all threads together

std::atomic<size_t> kept_total{0};

bool charge(size_t n)
{
    size_t now = kept_total.load(std::memory_order_relaxed);
    do {
        if (n > kKeptTotal - now)
            return false;
    } while (!kept_total.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

void give_back(size_t n) { kept_total.fetch_sub(n, std::memory_order_relaxed); }

struct Slots {
    std::vector<uint8_t> message;
    char* block = nullptr;
    size_t block_cap = 0;
    ~Slots()
    {
        give_back(message.capacity() + block_cap);
        std::free(block);
    }
};

Slots& slots()
{
    thread_local Slots s;
    return s;
}

}  // namespace

bool take_large_message(std::vector<uint8_t>& v, size_t need)
{
    Slots& s = slots();
    if (s.message.capacity() < need)
        return false;
    give_back(s.message.capacity());
    v.swap(s.message);
    v.clear();
    std::vector<uint8_t>().swap(s.message);
    return true;
}

void keep_large_message(std::vector<uint8_t>& v)
{
    const size_t cap = v.capacity();
    if (cap >= kLarge) {
        Slots& s = slots();
        if (cap > s.message.capacity() && charge(cap)) {
            give_back(s.message.capacity());
            v.clear();
            s.message.swap(v);
        }
    }
    std::vector<uint8_t>().swap(v);
}

char* take_large_block(size_t need, size_t* cap)
{
    Slots& s = slots();
    if (!s.block || s.block_cap < need)
        return nullptr;
    char* b = s.block;
    *cap = s.block_cap;
    give_back(s.block_cap);
    s.block = nullptr;
    s.block_cap = 0;
    return b;
}

void keep_large_block(char* block, size_t cap)
{
    if (block && cap >= kLarge) {
        Slots& s = slots();
        if (cap > s.block_cap && charge(cap)) {
            give_back(s.block_cap);
            std::free(s.block);
            s.block = block;
            s.block_cap = cap;
            return;
        }
    }
    std::free(block);
}

}  // namespace orbcore
