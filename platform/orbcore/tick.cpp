// The tick: a thread that calls the layer's _call_poa_inst_lifespan_ slot
// every ORB_TICK_MS milliseconds, and the control interface's own tick.
#include <pthread.h>

#include <chrono>
#include <thread>

#include "core_internal.h"

namespace orbcore {
namespace {

struct TickState {
    std::mutex run;            // held while the slot runs: one tick at a time
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool stop = false;
    std::thread thread;        // joined by tick_join
    std::atomic<uint64_t> count{0};
};
TickState& ticks()
{
    static TickState* t = new TickState;
    return *t;
}

bool tick_once()
{
    TickState& t = ticks();
    std::lock_guard<std::mutex> lock(t.run);
    SlotCall guard;
    if (!guard.allowed())
        return false;
    void (*slot)(void) = _call_poa_inst_lifespan_;
    if (!slot)
        return false;
    try {
        slot();
    } catch (...) {
        // Nothing from the layer may end the tick thread.
    }
    t.count.fetch_add(1);
    return true;
}

void tick_loop(uint32_t period_ms)
{
    ::pthread_setname_np(::pthread_self(), "orbcore-tick");
    TickState& t = ticks();
    std::unique_lock<std::mutex> lock(t.m);
    for (;;) {
        if (t.cv.wait_for(lock, std::chrono::milliseconds(period_ms), [&] { return t.stop; }))
            return;
        lock.unlock();
        if (core_exiting())
            return;
        tick_once();
        lock.lock();
    }
}

}  // namespace

void tick_start()
{
    TickState& t = ticks();
    std::lock_guard<std::mutex> lock(t.m);
    if (t.started || t.stop || WZ_sys_params.tick_ms == 0)
        return;
    t.started = true;
    register_exit_handler();
    t.thread = std::thread(tick_loop, WZ_sys_params.tick_ms);
}

void tick_join()
{
    TickState& t = ticks();
    std::thread done;
    {
        std::lock_guard<std::mutex> lock(t.m);
        if (!t.stop || !t.thread.joinable())
            return;
        if (t.thread.get_id() == std::this_thread::get_id()) {
            t.thread.detach();   // the tick's own slot ends the ORB
            return;
        }
        done = std::move(t.thread);
    }
    done.join();
}

void tick_stop()
{
    TickState& t = ticks();
    {
        std::lock_guard<std::mutex> lock(t.m);
        t.stop = true;
        t.cv.notify_all();
    }
    // Wait for a tick that runs now to end.
    std::lock_guard<std::mutex> lock(t.run);
}

bool tick_now() { return tick_once(); }

}  // namespace orbcore

extern "C" int ORBCTL_tick(void) { return orbcore::tick_once() ? 1 : 0; }
extern "C" uint64_t ORBCTL_tick_count(void) { return orbcore::ticks().count.load(); }
