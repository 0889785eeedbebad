// The request threads beyond ORB_THREADS. The ring threads of the event
// loop serve the waiting requests when they are free; when requests that
// may run (their connection below its share) have waited kGrowAfterMs and
// no thread has taken one meanwhile, every thread is in a request that
// does not end soon (a slow or hung servant). The watch then starts extra
// threads, one for each lane in turn at most, up to max_request_threads()
// in all. An extra thread serves the waiting requests and leaves once it
// has found none for ORB_THREAD_IDLE_MS.
//
// Lock: the pool's `m` guards the idle count and the wake-ups; it is taken
// alone (never with the dispatcher's lock, nor while a request runs).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core_internal.h"
#include "engine.h"

namespace orbcore {

std::unique_ptr<ServerCall> dispatcher_take_ready();
void dispatcher_run_taken(std::unique_ptr<ServerCall> sc);
bool dispatcher_may_have_ready();
bool dispatcher_is_exiting();

namespace {

constexpr int64_t kGrowAfterMs = 5;    // work nobody took for this long: more threads
constexpr size_t kGrowAtOnce = 8;      // threads started in one look at most

struct Pool {
    std::mutex m;
    std::condition_variable wake;
    size_t idle = 0;      // extra threads waiting for work
    size_t wakes = 0;     // wake-ups sent and not yet taken
    std::atomic<size_t> threads{0};
};

Pool& pool()
{
    static Pool* p = new Pool;   // outlives the extra threads
    return *p;
}

void serve_waiting()
{
    while (dispatcher_may_have_ready()) {
        std::unique_ptr<ServerCall> sc = dispatcher_take_ready();
        if (!sc)
            return;
        if (dispatcher_may_have_ready())
            loop_wake_for_work();
        dispatcher_run_taken(std::move(sc));
    }
}

void extra_thread()
{
    Pool& p = pool();
    for (;;) {
        serve_waiting();
        std::unique_lock<std::mutex> lock(p.m);
        if (dispatcher_is_exiting())
            break;
        if (dispatcher_may_have_ready())
            continue;   // queued after the look above
        ++p.idle;
        const auto idle_for = std::chrono::milliseconds(setting(engine_settings().thread_idle_ms));
        const bool woken = p.wake.wait_for(lock, idle_for, [&] { return p.wakes > 0; });
        --p.idle;
        if (woken) {
            --p.wakes;
            continue;
        }
        if (!dispatcher_may_have_ready())
            break;   // idle for the whole time
    }
    p.threads.fetch_sub(1);
}

}  // namespace

void extra_threads_consider(int64_t now)
{
    const size_t turns = dispatcher_turns();
    if (turns == 0 || now - dispatcher_stalled_since() < kGrowAfterMs || dispatcher_is_exiting())
        return;
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.m);
        if (p.idle > p.wakes)
            return;   // one is idle already (woken, it takes the work)
    }
    const size_t most = max_request_threads();
    const size_t base = loop_threads() > 0 ? loop_threads() - 1 : 0;   // the watch runs none
    size_t start = turns < kGrowAtOnce ? turns : kGrowAtOnce;
    while (start-- > 0) {
        size_t n = p.threads.load();
        if (base + n >= most || !p.threads.compare_exchange_strong(n, n + 1))
            return;
        try {
            std::thread(extra_thread).detach();
        } catch (const std::exception&) {
            p.threads.fetch_sub(1);
            return;
        }
    }
}

bool extra_threads_wake()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.m);
    if (p.idle <= p.wakes)
        return false;
    ++p.wakes;
    p.wake.notify_one();
    return true;
}

size_t extra_threads() { return pool().threads.load(); }

}  // namespace orbcore
