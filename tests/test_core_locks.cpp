// The core's locks: re-entrant for their holder, exclusive for others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orbcore.h"

namespace {

// Runs one test body against two locks, reached through a pair of function pointers that take an
// untyped handle. The test's thread reserves twice and a second thread reserves once; the atomic
// flag the second one sets may turn true only after both releases. A separate test covers a
// release without a reserve.
struct LockOps {
    const char* what;
    void (*reserve)(void*);
    void (*release)(void*);
};

void sem_reserve(void* s) { WZ_thread_synch_sem_reserve(static_cast<WZ_thread_synch_sem*>(s)); }
void sem_release(void* s) { WZ_thread_synch_sem_release(static_cast<WZ_thread_synch_sem*>(s)); }
void poa_reserve(void*) { QJ_poa_sem_reserve(0, __LINE__); }
void poa_release(void*) { QJ_poa_sem_release(0, __LINE__); }

class CoreLocks : public ::testing::TestWithParam<LockOps> {};

TEST_P(CoreLocks, HolderTakesItAgainOthersWaitForTheLastRelease)
{
    const LockOps& ops = GetParam();
    WZ_thread_synch_sem* sem = WZ_thread_synch_sem_create();
    ASSERT_NE(sem, nullptr);
    ops.reserve(sem);
    ops.reserve(sem);   // re-entrant: no deadlock
    std::atomic<bool> taken{false};
    std::thread other([&] {
        ops.reserve(sem);
        taken = true;
        ops.release(sem);
    });
    // Fifty milliseconds let the other thread start and reach its reserve; a lock that did not
    // keep it out would have let it set the flag by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    ops.release(sem);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load()) << "still held once";
    ops.release(sem);
    other.join();
    EXPECT_TRUE(taken.load());
    WZ_thread_synch_sem_destroy(sem);
}

INSTANTIATE_TEST_SUITE_P(Both, CoreLocks,
                         ::testing::Values(LockOps{"synch sem", sem_reserve, sem_release},
                                           LockOps{"POA semaphore 0", poa_reserve, poa_release}));

TEST(CoreLocksMisuse, ReleasingPoaSemaphoreNotHeldIsIgnored)
{
    // Had this release been counted, the balanced pair below could leave the semaphore in a state
    // where the second thread waits forever in join.
    QJ_poa_sem_release(0, __LINE__);
    QJ_poa_sem_reserve(0, __LINE__);
    QJ_poa_sem_release(0, __LINE__);
    std::atomic<bool> taken{false};
    std::thread t([&] {
        QJ_poa_sem_reserve(0, __LINE__);
        taken = true;
        QJ_poa_sem_release(0, __LINE__);
    });
    t.join();
    EXPECT_TRUE(taken.load());
}

}  // namespace
