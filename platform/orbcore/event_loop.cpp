// The event loop: one epoll instance that every server socket waits on, and
// the engine threads that take turns waiting on it. ORB_THREADS of them may
// run requests at a time; there is one thread more, so that one is always
// free to accept, read and answer while every other one is held in a
// request. A thread that reads a request runs it itself when a request
// thread is free (no hand-over on the usual path) and queues the rest.
//
// Every source is registered one-shot: the thread that receives an event is
// the source's only reader until the source arms itself again. The loop
// holds no lock while a source handles its event; the scan of the
// timeouts runs on one thread at a time (scan_m, taken with try_lock).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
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

thread_local bool tl_engine = false;

struct Loop;
struct WakeSource : LoopSource {
    int fd = -1;
    void on_event(uint32_t) override;
};
struct TimerSource : LoopSource {
    int fd = -1;
    std::mutex scan_m;
    void on_event(uint32_t) override;
    void arm(int64_t ms);
};

struct Loop {
    std::mutex start_m;
    bool started = false;
    int ep = -1;
    size_t threads = 0;
    uint32_t request_threads = 1;
    std::atomic<uint32_t> busy{0};
    std::atomic<int> waiting{0};   // threads in (or about to enter) epoll_wait
    WakeSource wake;
    TimerSource timer;
};
Loop& loop()
{
    static Loop* l = new Loop;   // outlives the engine threads
    return *l;
}

void WakeSource::on_event(uint32_t)
{
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    loop_arm(fd, this, EPOLLIN);
}

void TimerSource::arm(int64_t ms)
{
    itimerspec t{};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_nsec = (ms % 1000) * 1000000;
    ::timerfd_settime(fd, 0, &t, nullptr);
}

void TimerSource::on_event(uint32_t)
{
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    {
        std::lock_guard<std::mutex> lock(scan_m);
        server_connections_scan(now_ms());
    }
    arm(scan_period_ms());
    loop_arm(fd, this, EPOLLIN);
}

void engine_thread()
{
    Loop& l = loop();
    tl_engine = true;
    for (;;) {
        if (dispatcher_is_exiting())
            return;
        l.waiting.fetch_add(1);
        // Queued requests first, when a request thread is free.
        while (dispatcher_may_have_ready() && loop_try_busy()) {
            l.waiting.fetch_sub(1);
            std::unique_ptr<ServerCall> sc = dispatcher_take_ready();
            if (!sc) {
                loop_unbusy();
                l.waiting.fetch_add(1);
                break;
            }
            // More queued work and another thread idle: pass the word on.
            if (dispatcher_may_have_ready() && l.waiting.load() > 0)
                loop_wake_for_work();
            dispatcher_run_taken(std::move(sc));
            loop_unbusy();
            l.waiting.fetch_add(1);
        }
        epoll_event ev;
        int n = ::epoll_wait(l.ep, &ev, 1, -1);
        l.waiting.fetch_sub(1);
        if (n < 0 && errno != EINTR)
            return;
        if (n == 1)
            static_cast<LoopSource*>(ev.data.ptr)->on_event(ev.events);
    }
}

}  // namespace

bool on_engine_thread() { return tl_engine; }

bool loop_start()
{
    Loop& l = loop();
    std::lock_guard<std::mutex> lock(l.start_m);
    if (l.started)
        return l.threads > 0;
    l.started = true;
    l.request_threads = WZ_sys_params.request_threads ? WZ_sys_params.request_threads : 1;
    l.ep = ::epoll_create1(EPOLL_CLOEXEC);
    l.wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    l.timer.fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (l.ep < 0 || l.wake.fd < 0 || l.timer.fd < 0)
        return false;
    loop_add(l.wake.fd, &l.wake, EPOLLIN);
    l.timer.arm(scan_period_ms());
    loop_add(l.timer.fd, &l.timer, EPOLLIN);
    register_exit_handler();
    for (uint32_t i = 0; i <= l.request_threads; ++i) {
        try {
            std::thread(engine_thread).detach();
            ++l.threads;
        } catch (const std::exception&) {
            break;   // runs with the threads it has
        }
    }
    // With a single thread it would run requests with no one left to read.
    if (l.threads > 0 && l.threads <= l.request_threads)
        l.request_threads = static_cast<uint32_t>(l.threads > 1 ? l.threads - 1 : 1);
    return l.threads > 0;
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
    return ::epoll_ctl(loop().ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool loop_arm(int fd, LoopSource* src, uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = src;
    return ::epoll_ctl(loop().ep, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void loop_remove(int fd)
{
    epoll_event ev{};
    ::epoll_ctl(loop().ep, EPOLL_CTL_DEL, fd, &ev);
}

void loop_wake_for_work()
{
    Loop& l = loop();
    if (l.wake.fd < 0 || l.waiting.load() == 0)
        return;
    uint64_t one = 1;
    (void)!::write(l.wake.fd, &one, sizeof one);
}

bool loop_try_busy()
{
    Loop& l = loop();
    if (l.busy.fetch_add(1) >= l.request_threads) {
        l.busy.fetch_sub(1);
        return false;
    }
    return true;
}

void loop_unbusy() { loop().busy.fetch_sub(1); }

}  // namespace orbcore
