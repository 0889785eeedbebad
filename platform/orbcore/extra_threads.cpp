// The request threads beyond ORB_THREADS. The ring threads of the event
// loop serve the waiting requests when they are free; when requests that
// may run (their connection below its share) have waited kGrowAfterMs and
// no thread has taken one meanwhile, every thread is in a request that
// does not end soon (a slow or hung servant). The watch then starts extra
// threads, one for each lane in turn at most, up to max_request_threads()
// in all. An extra thread serves the waiting requests and leaves once it
// has found none for ORB_THREAD_IDLE_MS. Threads that have left are joined
// at the watch's next look; ORB::destroy wakes the idle ones and joins them
// all (one still in a request that does not return is let go after a
// bounded wait).
//
// Lock: the pool's `m` guards the idle count, the wake-ups and the lists of
// threads; it is taken alone (never with the dispatcher's lock, nor while a
// request runs), and no thread is joined under it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
    std::vector<std::thread> workers;       // started and not joined yet
    std::vector<std::thread::id> ended;     // of those, the ones that have left
    std::condition_variable worker_ended;
};

// Takes the threads that have left out of the pool's lists, to be joined
// with the lock given back.
std::vector<std::thread> take_ended(Pool& p)
{
    std::vector<std::thread> done;
    for (auto it = p.workers.begin(); it != p.workers.end();) {
        if (std::find(p.ended.begin(), p.ended.end(), it->get_id()) != p.ended.end()) {
            done.push_back(std::move(*it));
            it = p.workers.erase(it);
        } else {
            ++it;
        }
    }
    p.ended.clear();
    return done;
}

void join_all(std::vector<std::thread>& done)
{
    for (std::thread& t : done)
        t.join();
}

thread_local bool tl_extra = false;   // this thread is one of the pool's extra threads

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
    tl_extra = true;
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
    std::lock_guard<std::mutex> lock(p.m);
    p.threads.fetch_sub(1);
    p.ended.push_back(std::this_thread::get_id());
    p.worker_ended.notify_all();
}

}  // namespace

void extra_threads_consider(int64_t now)
{
    const size_t turns = dispatcher_turns();
    if (turns == 0 || now - dispatcher_stalled_since() < kGrowAfterMs || dispatcher_is_exiting())
        return;
    Pool& p = pool();
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(p.m);
            done = take_ended(p);
        }
        join_all(done);
    }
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
            std::lock_guard<std::mutex> lock(p.m);
            p.workers.emplace_back(extra_thread);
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

void extra_threads_join(int64_t wait_ms)
{
    Pool& p = pool();
    std::vector<std::thread> done;
    {
        std::unique_lock<std::mutex> lock(p.m);
        // The idle ones look at the shutdown when woken.
        p.wakes += p.idle;
        p.wake.notify_all();
        // A request on an extra thread that destroys the ORB waits for the
        // others only.
        const size_t self = tl_extra ? 1 : 0;
        p.worker_ended.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [&] { return p.threads.load() == self; });
        done = take_ended(p);
        for (std::thread& t : p.workers)
            t.detach();   // this thread, or one still in a request that does not return
        p.workers.clear();
    }
    join_all(done);
}

}  // namespace orbcore
