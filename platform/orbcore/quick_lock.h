// QuickLock: the mutex of locks that every request takes and holds for a few
// steps (a server connection's reader lock, the POA semaphore): a FutexLock,
// whose taking of a free lock and giving back of one that nobody waits for
// are one atomic step each (a thread that finds it taken sleeps on a futex
// until it is given back). Not re-entrant, no owner check. Under
// ThreadSanitizer QuickLock is std::mutex, so that the sanitizer's lock-order
// checks see these locks as well. It takes no other lock.
#ifndef ORBCORE_QUICK_LOCK_H
#define ORBCORE_QUICK_LOCK_H

#include <atomic>
#include <mutex>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define ORBCORE_QUICK_LOCK_IS_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORBCORE_QUICK_LOCK_IS_MUTEX 1
#endif
#endif

namespace orbcore {

class FutexLock {
public:
    FutexLock() = default;
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    void lock()
    {
        int seen = kFree;
        if (!state_.compare_exchange_strong(seen, kTaken, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            wait_for(seen);
    }
    bool try_lock()
    {
        int seen = kFree;
        return state_.compare_exchange_strong(seen, kTaken, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock()
    {
        if (state_.exchange(kFree, std::memory_order_release) == kWaited)
            wake_one();
    }

private:
    // kWaited: taken, and a thread may sleep on it (its giver wakes one).
    enum : int { kFree = 0, kTaken = 1, kWaited = 2 };

    __attribute__((noinline)) void wait_for(int seen)
    {
        // Marks it waited for; whoever finds it free that way holds it (and
        // wakes the next sleeper when it gives it back).
        if (seen != kWaited)
            seen = state_.exchange(kWaited, std::memory_order_acquire);
        while (seen != kFree) {
            ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
            seen = state_.exchange(kWaited, std::memory_order_acquire);
        }
    }
    __attribute__((noinline)) void wake_one()
    {
        ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    int* word() { return reinterpret_cast<int*>(&state_); }

    std::atomic<int> state_{kFree};
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");
};

#ifdef ORBCORE_QUICK_LOCK_IS_MUTEX
using QuickLock = std::mutex;
#else
using QuickLock = FutexLock;
#endif

}  // namespace orbcore

#endif
