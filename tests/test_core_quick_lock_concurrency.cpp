// The futex lock of the engine's per-request locks: one holder at a time
// among threads that take it, try it and sleep on it, and no sleeper left
// behind when it is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../platform/orbcore/quick_lock.h"

namespace {

using orbcore::FutexLock;

TEST(FutexLockConcurrency, OneHolderAtATimeAmongTakersTriersAndSleepers)
{
    FutexLock lock;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long counter = 0;   // written only under the lock
    constexpr int kThreads = 8, kRounds = 20000;
    std::atomic<long> tried{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const bool by_try = (i + t) % 3 == 0;
                if (by_try) {
                    if (!lock.try_lock())
                        lock.lock();   // taken meanwhile: wait for it
                    else
                        tried.fetch_add(1, std::memory_order_relaxed);
                } else {
                    lock.lock();
                }
                if (inside.exchange(true))
                    overlaps.fetch_add(1);
                ++counter;
                // Now and then the holder keeps it a while, so that the
                // others go to sleep on it.
                if (i % 1000 == t)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                inside.store(false);
                lock.unlock();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_GT(tried.load(), 0);
}

TEST(FutexLockConcurrency, TryFailsWhileHeldAndASleeperGetsItWhenGivenBack)
{
    FutexLock lock;
    lock.lock();
    std::atomic<bool> tried_ok{true}, got{false};
    std::thread trier([&] { tried_ok = lock.try_lock(); });
    trier.join();
    EXPECT_FALSE(tried_ok.load());
    std::thread sleeper([&] {
        std::lock_guard<FutexLock> hold(lock);
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load()) << "taken while held";
    lock.unlock();
    sleeper.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(lock.try_lock()) << "given back by the sleeper";
    lock.unlock();
}

}  // namespace
