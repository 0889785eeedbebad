// The event loop. Every server socket waits on one of several epoll
// instances, the rings: one per request thread (ORB_THREADS), each waited on
// by its own thread, and the connections spread over them as they are
// accepted, so that no wake-up lock is shared by all of them. A ring's
// thread reads its connections and runs the request it read itself (no
// hand-over on the usual path); requests read while it is busy, or several
// at once, go to the request queue, which the idle ring threads serve.
//
// One thread more, the watch, never runs a request: it accepts, runs the
// timeouts and writes what waited for room, and when a ring's thread has
// been in one request for a moment it takes that ring's events over until
// the request ends, so that a long request holds back no other request,
// of its connection or of its ring.
//
// Every source but a server connection is registered one-shot: the thread
// that receives its event is its only reader until the source arms itself
// again. A server connection waits edge-triggered (one event per arrival,
// no re-arming per request; its read lock keeps one reader at a time), so
// another thread may still hold an event of a connection that has just
// closed: a closed connection is kept (retired) until every thread that may
// take events of its ring has come round without one (see Graveyard).
// The loop holds no lock while a source handles its event; the scan of the
// timeouts runs on the watch only. Lock: a graveyard's `m` is taken alone.
//
// A connection alone on its ring: when the ring's thread has just served a
// request of a connection that is the only one on its ring, and no work
// waits in the queue, the thread may wait for that connection's next
// request in recv on its socket (bounded by a receive timeout) instead of
// on the ring: one system call less per request. The connection stays
// registered meanwhile (its arrivals go to the ring's ready list, where
// nobody waits, so they wake no one), so that whoever takes the ring's
// events later sees what is left. The ring counts as taken while it waits
// so: it is not sent queue work, and a connection that joins it brings
// the watch to take its events over until the wait ends.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr int64_t kAdoptAfterMs = 2;   // a request this long: the watch takes its ring over
constexpr int kIdleLookMs = 20;
constexpr int kIdleRecheckMs = 250;    // a ring thread with nothing to do looks again
constexpr int kWatch = -1;

thread_local int tl_ring = -2;          // ring of this engine thread, kWatch, or none

// Calls a source. Not checked for its dynamic type: the sanitizer's check
// needs a descriptor of its own, which the process may have none of left
// just when a source is first called (out of descriptors is a case the
// loop must live through).
__attribute__((no_sanitize("vptr"))) void dispatch(void* src, uint32_t events)
{
    static_cast<LoopSource*>(src)->on_event(events);
}

struct WakeSource : LoopSource {
    int fd = -1;
    void on_event(uint32_t) override
    {
        uint64_t v;
        (void)!::read(fd, &v, sizeof v);
        loop_arm(fd, this, EPOLLIN);
    }
};

struct TimerSource : LoopSource {
    int fd = -1;
    void arm(int64_t ms)
    {
        itimerspec t{};
        t.it_value.tv_sec = ms / 1000;
        t.it_value.tv_nsec = (ms % 1000) * 1000000;
        ::timerfd_settime(fd, 0, &t, nullptr);
    }
    void on_event(uint32_t) override
    {
        uint64_t v;
        (void)!::read(fd, &v, sizeof v);
        server_connections_scan(now_ms());
        arm(scan_period_ms());
        loop_arm(fd, this, EPOLLIN);
    }
};

// Closed connections kept alive until no thread of their epoll instance may
// still hold an event of theirs. Emptied by the ring's own thread before it
// waits, when the watch is not taking that ring's events just then.
struct Graveyard {
    std::mutex m;
    std::vector<std::shared_ptr<void>> kept;
    std::atomic<bool> any{false};
    void keep(std::shared_ptr<void> p)
    {
        std::lock_guard<std::mutex> lock(m);
        kept.push_back(std::move(p));
        any.store(true);
    }
    void release()
    {
        if (!any.load())
            return;
        std::vector<std::shared_ptr<void>> gone;
        {
            std::lock_guard<std::mutex> lock(m);
            gone.swap(kept);
            any.store(false);
        }
    }
};

// One ring: its epoll instance, its thread's wake-up and state. As a source
// of the watch's epoll instance it stands for its sockets while adopted.
struct Ring : LoopSource {
    int index = 0;
    int ep = -1;
    WakeSource wake;
    std::atomic<int64_t> busy_since{0};   // its thread runs a request since then
    std::atomic<bool> idle{false};        // its thread waits (or is about to)
    std::atomic<bool> alone{false};       // its thread serves one connection in recv
    std::atomic<int> connections{0};      // server connections registered on it
    std::atomic<bool> adopted{false};     // written by the watch only
    std::atomic<bool> watch_inside{false};   // the watch takes one of its events
    Graveyard retired;
    void on_event(uint32_t) override;     // on the watch: one event of the ring
};

struct Loop {
    std::mutex start_m;           // also guards `workers` and `ended`
    bool started = false;
    int watch_ep = -1;
    size_t threads = 0;
    std::vector<std::thread> workers;          // the watch and the ring threads
    std::vector<std::thread::id> ended;        // those of them that have returned
    std::condition_variable worker_ended;
    std::vector<Ring*> rings;
    std::atomic<uint32_t> next_ring{0};
    WakeSource watch_wake;
    TimerSource timer;
    Graveyard watch_retired;   // of sources on the watch's own instance
};
Loop& loop()
{
    static Loop* l = new Loop;   // outlives the engine threads
    return *l;
}

int epoll_of(const LoopSource* src)
{
    Loop& l = loop();
    return src->ring >= 0 ? l.rings[static_cast<size_t>(src->ring)]->ep : l.watch_ep;
}

void Ring::on_event(uint32_t)
{
    epoll_event ev;
    watch_inside.store(true);
    int n = ::epoll_wait(ep, &ev, 1, 0);
    if (n == 1) {
        if (ev.data.ptr == &wake) {
            wake.on_event(ev.events);
            if (busy_since.load(std::memory_order_relaxed) == 0 && !alone.load()) {
                // Its thread has finished meanwhile and may be asleep on its
                // ring: the wake-up was cleared from its idle mark when it was
                // sent, so no later one would reach it. Give this one back.
                uint64_t one = 1;
                (void)!::write(wake.fd, &one, sizeof one);
            } else {
                // Its thread is still busy: the work goes to another idle
                // one (this one looks at the queue when it is done).
                loop_wake_for_work();
            }
        } else {
            dispatch(ev.data.ptr, ev.events);
        }
    }
    watch_inside.store(false);
    epoll_event again{};
    again.events = EPOLLIN | EPOLLONESHOT;
    again.data.ptr = this;
    ::epoll_ctl(loop().watch_ep, EPOLL_CTL_MOD, ep, &again);
}

void run_queued()
{
    while (dispatcher_may_have_ready()) {
        std::unique_ptr<ServerCall> sc = dispatcher_take_ready();
        if (!sc)
            return;
        if (dispatcher_may_have_ready())
            loop_wake_for_work();   // another idle thread takes the next one
        loop_try_busy();
        dispatcher_run_taken(std::move(sc));
        loop_unbusy();
    }
}

// On the ring's thread, which holds no event of its ring here; the watch
// may hold one while it is inside the ring's events.
void let_go_retired(Ring* r)
{
    if (!r->watch_inside.load())
        r->retired.release();
}

void ring_thread(Ring* r)
{
    tl_ring = r->index;
    for (;;) {
        if (dispatcher_is_exiting())
            return;
        let_go_retired(r);
        run_queued();
        r->idle.store(true);
        if (dispatcher_may_have_ready()) {   // queued after the look above
            r->idle.store(false);
            continue;
        }
        let_go_retired(r);   // after the idle mark: a retirer that missed it wakes this thread
        // A bounded sleep: a thread that missed a wake-up still looks at the
        // queue now and then instead of sleeping for good.
        epoll_event ev;
        int n = ::epoll_wait(r->ep, &ev, 1, kIdleRecheckMs);
        r->idle.store(false);
        if (n < 0 && errno != EINTR)
            return;
        if (n == 1) {
            dispatch(ev.data.ptr, ev.events);
            r->alone.store(false);   // a wait alone on one connection ends with its event
        }
    }
}

// Runs one engine thread's loop and notes its end, for loop_join. Its name
// ("orbcore-ring", "orbcore-watch") tells the core's threads from others.
template <typename Body>
void engine_thread(const char* name, Body body)
{
    ::pthread_setname_np(::pthread_self(), name);
    body();
    Loop& l = loop();
    std::lock_guard<std::mutex> lock(l.start_m);
    l.ended.push_back(std::this_thread::get_id());
    l.worker_ended.notify_all();
}

void watch_thread()
{
    Loop& l = loop();
    tl_ring = kWatch;
    for (;;) {
        if (dispatcher_is_exiting())
            return;
        l.watch_retired.release();
        bool any_busy = false;
        int64_t now = now_ms();
        for (Ring* r : l.rings) {
            int64_t since = r->busy_since.load(std::memory_order_relaxed);
            any_busy = any_busy || since != 0;
            // A ring whose thread waits alone on one connection when another
            // has joined it (accepted on this thread, just before): its
            // events are taken here until the wait ends.
            const bool alone = r->alone.load();
            const bool joined = alone && r->connections.load() > 1;
            const bool adopted = r->adopted.load(std::memory_order_relaxed);
            if (!adopted && ((since != 0 && now - since >= kAdoptAfterMs) || joined)) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLONESHOT;
                ev.data.ptr = r;
                r->adopted.store(::epoll_ctl(l.watch_ep, EPOLL_CTL_ADD, r->ep, &ev) == 0);
            } else if (adopted && since == 0 && !alone) {
                epoll_event none{};
                ::epoll_ctl(l.watch_ep, EPOLL_CTL_DEL, r->ep, &none);
                r->adopted.store(false);
            }
        }
        extra_threads_consider(now);
        epoll_event evs[8];
        // While a request runs, look again soon; else now and then (a ring's
        // thread may start a long request meanwhile).
        int n = ::epoll_wait(l.watch_ep, evs, 8, any_busy ? static_cast<int>(kAdoptAfterMs) : kIdleLookMs);
        if (n < 0 && errno != EINTR)
            return;
        for (int i = 0; i < n; ++i)
            dispatch(evs[i].data.ptr, evs[i].events);
    }
}

}  // namespace

bool on_engine_thread() { return tl_ring >= kWatch; }

bool loop_start()
{
    Loop& l = loop();
    std::lock_guard<std::mutex> lock(l.start_m);
    if (l.started)
        return l.threads > 0;
    l.started = true;
    uint32_t n = WZ_sys_params.request_threads ? WZ_sys_params.request_threads : 1;
    l.watch_ep = ::epoll_create1(EPOLL_CLOEXEC);
    l.watch_wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    l.timer.fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (l.watch_ep < 0 || l.watch_wake.fd < 0 || l.timer.fd < 0)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        Ring* r = new Ring;   // lives as long as the process
        r->index = static_cast<int>(i);
        r->ep = ::epoll_create1(EPOLL_CLOEXEC);
        r->wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        r->wake.ring = r->index;
        if (r->ep < 0 || r->wake.fd < 0)
            break;
        l.rings.push_back(r);
        loop_add(r->wake.fd, &r->wake, EPOLLIN);
    }
    if (l.rings.empty())
        return false;
    loop_add(l.watch_wake.fd, &l.watch_wake, EPOLLIN);
    l.timer.arm(scan_period_ms());
    loop_add(l.timer.fd, &l.timer, EPOLLIN);
    register_exit_handler();
    try {
        l.workers.emplace_back([] { engine_thread("orbcore-watch", watch_thread); });
        ++l.threads;
    } catch (const std::exception&) {
        return false;
    }
    size_t started = 0;
    for (Ring* r : l.rings) {
        try {
            l.workers.emplace_back([r] { engine_thread("orbcore-ring", [r] { ring_thread(r); }); });
            ++l.threads;
            ++started;
        } catch (const std::exception&) {
            break;   // runs with the threads it has
        }
    }
    // Rings without a thread take no connections.
    l.rings.resize(started ? started : l.rings.size());
    return started > 0;
}

void loop_join(int64_t wait_ms)
{
    Loop& l = loop();
    std::unique_lock<std::mutex> lock(l.start_m);
    // Every engine thread looks at the shutdown when it wakes: wake them all.
    uint64_t one = 1;
    if (l.watch_wake.fd >= 0)
        (void)!::write(l.watch_wake.fd, &one, sizeof one);
    for (Ring* r : l.rings)
        (void)!::write(r->wake.fd, &one, sizeof one);
    const std::thread::id self = std::this_thread::get_id();
    auto has_ended = [&](std::thread::id id) {
        return std::find(l.ended.begin(), l.ended.end(), id) != l.ended.end();
    };
    auto all_ended = [&] {
        for (std::thread& t : l.workers)
            if (t.get_id() != self && !has_ended(t.get_id()))
                return false;
        return true;
    };
    l.worker_ended.wait_for(lock, std::chrono::milliseconds(wait_ms), all_ended);
    std::vector<std::thread> done;
    for (std::thread& t : l.workers) {
        if (t.get_id() != self && has_ended(t.get_id()))
            done.push_back(std::move(t));
        else
            t.detach();   // this thread, or one still in a request that does not return
    }
    l.workers.clear();
    lock.unlock();
    for (std::thread& t : done)
        t.join();
}

size_t loop_threads()
{
    Loop& l = loop();
    std::lock_guard<std::mutex> lock(l.start_m);
    return l.threads;
}

bool loop_add(int fd, LoopSource* src, uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = src;
    return ::epoll_ctl(epoll_of(src), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void loop_spread(LoopSource* src)
{
    Loop& l = loop();
    src->ring = static_cast<int>(l.next_ring.fetch_add(1, std::memory_order_relaxed) % l.rings.size());
}

bool loop_arm(int fd, LoopSource* src, uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = src;
    return ::epoll_ctl(epoll_of(src), EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool loop_add_edge(int fd, LoopSource* src, uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.ptr = src;
    if (::epoll_ctl(epoll_of(src), EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    if (src->ring >= 0)
        loop().rings[static_cast<size_t>(src->ring)]->connections.fetch_add(1);
    return true;
}

bool loop_arm_edge(int fd, LoopSource* src, uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.ptr = src;
    return ::epoll_ctl(epoll_of(src), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void loop_remove(int fd, LoopSource* src)
{
    epoll_event ev{};
    ::epoll_ctl(epoll_of(src), EPOLL_CTL_DEL, fd, &ev);
}

void loop_remove_edge(int fd, LoopSource* src)
{
    epoll_event ev{};
    if (::epoll_ctl(epoll_of(src), EPOLL_CTL_DEL, fd, &ev) == 0 && src->ring >= 0)
        loop().rings[static_cast<size_t>(src->ring)]->connections.fetch_sub(1);
}

bool loop_may_wait_alone(const LoopSource* src)
{
    if (tl_ring < 0 || src->ring != tl_ring)
        return false;
    Ring* r = loop().rings[static_cast<size_t>(tl_ring)];
    // The mark first, then the count: a connection added meanwhile is
    // either counted here or finds the mark (the watch then takes the
    // ring's events while this thread waits).
    r->alone.store(true);
    if (r->connections.load() != 1 || r->adopted.load() || dispatcher_may_have_ready() ||
        dispatcher_is_exiting()) {
        r->alone.store(false);
        return false;
    }
    let_go_retired(r);   // this thread holds an event of the waiting connection only
    return true;
}

void loop_retire(const LoopSource* src, std::shared_ptr<void> keep)
{
    Loop& l = loop();
    if (src->ring < 0) {
        l.watch_retired.keep(std::move(keep));
        return;
    }
    Ring* r = l.rings[static_cast<size_t>(src->ring)];
    r->retired.keep(std::move(keep));
    // An idle ring thread comes round to let it go.
    bool idle = true;
    if (tl_ring != r->index && r->idle.load(std::memory_order_relaxed) &&
        r->idle.compare_exchange_strong(idle, false)) {
        uint64_t one = 1;
        (void)!::write(r->wake.fd, &one, sizeof one);
    }
}

void loop_wake_for_work()
{
    Loop& l = loop();
    for (Ring* r : l.rings) {
        bool idle = true;
        if (r->idle.load(std::memory_order_relaxed) && r->idle.compare_exchange_strong(idle, false)) {
            uint64_t one = 1;
            (void)!::write(r->wake.fd, &one, sizeof one);
            return;
        }
    }
    extra_threads_wake();
}

bool loop_try_busy(int64_t now)
{
    if (tl_ring < 0)
        return false;   // the watch (or a thread of no ring) runs no request
    loop().rings[static_cast<size_t>(tl_ring)]->busy_since.store(now ? now : now_ms(), std::memory_order_relaxed);
    return true;
}

void loop_unbusy()
{
    if (tl_ring >= 0)
        loop().rings[static_cast<size_t>(tl_ring)]->busy_since.store(0, std::memory_order_relaxed);
}

}  // namespace orbcore
