// The server side of requests: the queue of requests waiting for a request
// thread (the engine threads of event_loop.cpp serve it), the queue groups
// that hold and release requests per implementation name, and the run of
// one request through the layer's _call_cpp_ slot. Waiting and held
// requests are bounded by ORB_MAX_HELD_REQUESTS; past it they are answered
// with TRANSIENT.
//
// Lock order inside the core: the dispatcher lock is never held while a
// request runs, while the layer is called, or while another core lock is
// taken.
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "core_internal.h"
#include "engine.h"

namespace orbcore {

thread_local Connection* tl_connection = nullptr;   // read by client info
thread_local int tl_request_depth = 0;

namespace {

enum class GroupState { open, held, closing, closed };

struct Group {
    GroupState state = GroupState::open;
    std::deque<std::unique_ptr<ServerCall>> held;
};

struct Dispatcher {
    std::mutex m;
    std::condition_variable changed;  // running count or group state
    std::deque<std::unique_ptr<ServerCall>> ready;
    std::atomic<size_t> ready_count{0};   // ready.size(), read without the lock
    size_t held_total = 0;            // calls parked in held groups
    std::map<std::string, Group, std::less<>> groups;
    std::string first_group;          // group of requests whose name has none
    std::atomic<size_t> running{0};
    size_t threads = 0;
    bool exiting = false;
    // Without the lock: no group holds, no call waits for a request thread,
    // and the core is not shutting down (kept up to date under the lock).
    std::atomic<bool> pass{true};
    std::atomic<bool> stopping{false};   // dispatcher_shutdown waits for `running`
};

// Lock held.
void update_pass(Dispatcher& d)
{
    bool held = false;
    for (auto& kv : d.groups)
        held = held || kv.second.state == GroupState::held;
    d.pass.store(!held && d.ready.empty() && !d.exiting, std::memory_order_release);
}

Dispatcher& dispatcher()
{
    static Dispatcher* d = new Dispatcher;   // outlives the request threads
    return *d;
}

// The group a call belongs to: its implementation name's, else the first
// group the core was told about (all references of this server belong to
// one implementation); null when there is none.
Group* group_for(Dispatcher& d, const ServerCall& sc)
{
    auto it = d.groups.find(sc.group);
    if (it == d.groups.end() && !d.first_group.empty())
        it = d.groups.find(d.first_group);
    return it == d.groups.end() ? nullptr : &it->second;
}

void deliver(ServerCall& sc)
{
    if (sc.link)
        server_call_done(sc);
    else if (sc.slot)
        sc.slot->deliver(true, sc.reply_copy());
    else if (sc.done)
        sc.done(sc);
}

void drop(std::unique_ptr<ServerCall> sc)
{
    sc->replied = false;
    if (sc->link)
        server_call_done(*sc);
    else if (sc->slot)
        sc->slot->deliver(false, {});
    else if (sc->done)
        sc->done(*sc);
}

// Answers a call that is not run with TRANSIENT (completion NO).
void refuse(std::unique_ptr<ServerCall> sc)
{
    if (sc->response_expected)
        core_exception_reply(*sc, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0, CORBA_COMPLETED_NO);
    sc->executed = true;   // answered: not a dropped call
    deliver(*sc);
    recycle_call(std::move(sc));
}

// Lock held.
bool ensure_threads(Dispatcher& d)
{
    if (d.threads == 0) {
        d.threads = loop_start() ? loop_threads() : 0;
        register_exit_handler();
    }
    return d.threads > 0;
}

void release_held(Dispatcher& d, Group& g)
{
    // Held calls arrived before anything still waiting: they go first, in
    // their order.
    d.held_total -= g.held.size();
    while (!g.held.empty()) {
        d.ready.push_front(std::move(g.held.back()));
        g.held.pop_back();
    }
    d.ready_count.store(d.ready.size(), std::memory_order_release);
}

}  // namespace

bool on_request_thread() { return tl_request_depth > 0; }

uint32_t next_request_id()
{
    static std::atomic<uint32_t> id{1};
    return id.fetch_add(1);
}

bool submit_call(std::unique_ptr<ServerCall> sc)
{
    Dispatcher& d = dispatcher();
    if (tl_request_depth > 0) {
        // A request made from inside a request runs on this thread, so that
        // a servant calling an object of its own process never waits for a
        // free request thread; it still waits while its group is held.
        {
            std::unique_lock<std::mutex> lock(d.m);
            d.changed.wait(lock, [&] {
                Group* g = group_for(d, *sc);
                return d.exiting || !g || g->state != GroupState::held;
            });
            if (d.exiting)
                return false;
            ++d.running;
        }
        ++tl_request_depth;
        execute_call(*sc);
        --tl_request_depth;
        recycle_call(std::move(sc));
        std::lock_guard<std::mutex> lock(d.m);
        --d.running;
        d.changed.notify_all();
        return true;
    }
    {
        std::unique_lock<std::mutex> lock(d.m);
        if (d.exiting || core_exiting()) {
            lock.unlock();
            if (sc->link)
                refuse(std::move(sc));   // its connection hears TRANSIENT
            return false;
        }
        if (!ensure_threads(d)) {
            // No thread to run it: answered at once.
            if (sc->response_expected)
                core_exception_reply(*sc, "IDL:CORBA/StExcep/NO_RESOURCES:1.0", 0,
                                     CORBA_COMPLETED_NO);
            sc->executed = true;
        } else if (d.ready.size() >= setting(engine_settings().max_held_requests)) {
            if (sc->response_expected)
                core_exception_reply(*sc, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0, CORBA_COMPLETED_NO);
            sc->executed = true;
        } else {
            d.ready.push_back(std::move(sc));
            d.ready_count.store(d.ready.size(), std::memory_order_release);
            d.pass.store(false, std::memory_order_release);
        }
    }
    if (sc) {
        deliver(*sc);
        recycle_call(std::move(sc));
        return true;
    }
    loop_wake_for_work();
    return true;
}

bool dispatcher_may_have_ready() { return dispatcher().ready_count.load(std::memory_order_acquire) > 0; }

bool dispatcher_is_exiting() { return dispatcher().stopping.load(std::memory_order_relaxed); }

std::unique_ptr<ServerCall> dispatcher_take_ready()
{
    Dispatcher& d = dispatcher();
    std::vector<std::unique_ptr<ServerCall>> refused;
    std::unique_ptr<ServerCall> sc;
    {
        std::lock_guard<std::mutex> lock(d.m);
        while (!d.exiting && !d.ready.empty()) {
            std::unique_ptr<ServerCall> c = std::move(d.ready.front());
            d.ready.pop_front();
            Group* g = group_for(d, *c);
            if (g && g->state == GroupState::held) {
                if (d.held_total >= setting(engine_settings().max_held_requests)) {
                    refused.push_back(std::move(c));
                } else {
                    g->held.push_back(std::move(c));
                    ++d.held_total;
                }
                continue;
            }
            sc = std::move(c);
            ++d.running;
            break;
        }
        d.ready_count.store(d.ready.size(), std::memory_order_release);
        update_pass(d);
    }
    for (auto& c : refused)
        refuse(std::move(c));
    return sc;
}

void dispatcher_run_taken(std::unique_ptr<ServerCall> sc)
{
    Dispatcher& d = dispatcher();
    ++tl_request_depth;
    execute_call(*sc);
    --tl_request_depth;
    recycle_call(std::move(sc));
    if (d.running.fetch_sub(1) == 1 && d.stopping.load()) {
        std::lock_guard<std::mutex> lock(d.m);
        d.changed.notify_all();
    }
}

RunHere run_here(ServerCall& sc)
{
    Dispatcher& d = dispatcher();
    if (core_exiting())
        return RunHere::refused;
    if (d.pass.load(std::memory_order_acquire)) {
        // The usual case, without the dispatcher's lock.
        d.running.fetch_add(1);
    } else {
        std::lock_guard<std::mutex> lock(d.m);
        if (d.exiting)
            return RunHere::refused;
        Group* g = group_for(d, sc);
        if ((g && g->state == GroupState::held) || !d.ready.empty())
            return RunHere::busy;
        d.running.fetch_add(1);
    }
    ++tl_request_depth;
    execute_call(sc);
    --tl_request_depth;
    if (d.running.fetch_sub(1) == 1 && d.stopping.load()) {
        std::lock_guard<std::mutex> lock(d.m);
        d.changed.notify_all();
    }
    return RunHere::ran;
}

bool dispatcher_enter_here()
{
    Dispatcher& d = dispatcher();
    if (core_exiting() || !_call_cpp_ || !d.pass.load(std::memory_order_acquire))
        return false;
    d.running.fetch_add(1);
    ++tl_request_depth;
    return true;
}

void dispatcher_leave_here()
{
    Dispatcher& d = dispatcher();
    --tl_request_depth;
    if (d.running.fetch_sub(1) == 1 && d.stopping.load()) {
        std::lock_guard<std::mutex> lock(d.m);
        d.changed.notify_all();
    }
}

void* swap_request_connection(void* connection)
{
    Connection* outer = tl_connection;
    tl_connection = static_cast<Connection*>(connection);
    return outer;
}

void dispatcher_queue_command(const char* name, uint32_t command)
{
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.m);
    Group& g = d.groups[name];
    if (d.first_group.empty())
        d.first_group = name;
    switch (command) {
    case QJ_QUEUE_HOLD:
        if (g.state == GroupState::open)
            g.state = GroupState::held;
        break;
    case QJ_QUEUE_RELEASE:
        if (g.state == GroupState::held)
            g.state = GroupState::open;
        release_held(d, g);
        break;
    case QJ_QUEUE_CLOSE_1:
        g.state = GroupState::closing;
        release_held(d, g);
        break;
    case QJ_QUEUE_CLOSE_2:
        g.state = GroupState::closed;
        release_held(d, g);
        break;
    default:
        break;
    }
    update_pass(d);
    d.changed.notify_all();
    if (!d.ready.empty())
        loop_wake_for_work();
}

size_t dispatcher_held(const char* name)
{
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.m);
    auto it = d.groups.find(name ? name : "");
    return it == d.groups.end() ? 0 : it->second.held.size();
}

size_t dispatcher_running()
{
    Dispatcher& d = dispatcher();
    return d.running.load();
}

void dispatcher_reset_groups()
{
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.m);
    for (auto& kv : d.groups)
        release_held(d, kv.second);
    d.groups.clear();
    d.first_group.clear();
    update_pass(d);
    d.changed.notify_all();
    if (!d.ready.empty())
        loop_wake_for_work();
}

void dispatcher_shutdown(bool wait)
{
    Dispatcher& d = dispatcher();
    std::unique_lock<std::mutex> lock(d.m);
    d.exiting = true;
    d.stopping.store(true);
    update_pass(d);
    d.changed.notify_all();
    // Held and waiting calls are answered as failed.
    std::vector<std::unique_ptr<ServerCall>> dropped;
    for (auto& kv : d.groups)
        for (auto& sc : kv.second.held)
            dropped.push_back(std::move(sc));
    for (auto& kv : d.groups)
        kv.second.held.clear();
    d.held_total = 0;
    for (auto& sc : d.ready)
        dropped.push_back(std::move(sc));
    d.ready.clear();
    d.ready_count.store(0);
    if (wait && tl_request_depth == 0)
        d.changed.wait_for(lock, std::chrono::seconds(2), [&] { return d.running == 0; });
    lock.unlock();
    for (auto& sc : dropped)
        drop(std::move(sc));
}

bool prepare_call(ServerCall& sc)
{
    if (!sc.target_ok)
        return false;
    sc.rec.req_lib_req = static_cast<ReqLib*>(&sc);
    sc.rec.req_lib_type = WZ_REQ_TYPE_UNO_IIOP;
    sc.rec.target = sc.target;
    sc.rec.operation = const_cast<char*>(sc.operation.c_str());
    sc.rec.response_expected = sc.response_expected ? 1 : 0;
    if (!sc.request_ref) {
        sc.request_ref = ref_new();
        sc.request_ref->_flags = WZ_REF_SERVER_REQUEST;
        std::strcpy(sc.request_ref->intf_id, "IDL:omg.org/CORBA/ServerRequest:1.0");
    }
    ref_id_type1* rec = &sc.rec;
    std::memcpy(sc.request_ref->reference_data, &rec, sizeof rec);
    sc.request_ref->reference_data_length = sizeof rec;
    return true;
}

void execute_call(ServerCall& sc)
{
    sc.executed = true;
    if (sc.slot)
        sc.slot->dispatched.store(true);
    Connection* conn = sc.conn.get();
    if (conn)
        conn->running.fetch_add(1);
    if (!prepare_call(sc)) {
        if (sc.response_expected)
            core_exception_reply(sc, "IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0", 0, CORBA_COMPLETED_NO);
    } else if (!_call_cpp_ || core_exiting()) {
        if (sc.response_expected)
            core_exception_reply(sc, "IDL:CORBA/StExcep/OBJ_ADAPTER:1.0", 0, CORBA_COMPLETED_NO);
    } else {
        Connection* outer = tl_connection;
        tl_connection = conn;
        CORBA_Environment env{};
        const char* failure = nullptr;
        try {
            _call_cpp_(sc.target, sc.request_ref, &env);
        } catch (const std::bad_alloc&) {
            failure = "IDL:CORBA/StExcep/NO_RESOURCES:1.0";
        } catch (...) {
            // Nothing may escape into the core's threads.
            failure = "IDL:CORBA/StExcep/UNKNOWN:1.0";
        }
        tl_connection = outer;
        if (failure && sc.response_expected)
            core_exception_reply(sc, failure, 0, CORBA_COMPLETED_MAYBE);
        else if (!sc.replied)
            finish_reply(sc);
    }
    bool last = false;
    if (conn) {
        const int still = conn->running.fetch_sub(1) - 1;
        if (conn->closed.load()) {
            // Somebody may wait for the running requests: the lock orders
            // this notice after its look at the count.
            { std::lock_guard<std::mutex> lock(conn->m); }
            conn->cv.notify_all();
            last = still == 0;
        }
    }
    // The reply goes out before a closed connection is reported.
    std::shared_ptr<ServerConn> link = last ? sc.link : nullptr;
    deliver(sc);
    if (link)
        server_connection_idle(link);
}

}  // namespace orbcore

extern "C" size_t ORBCTL_held_count(const char* impl_name) { return orbcore::dispatcher_held(impl_name); }
extern "C" size_t ORBCTL_running_count(void) { return orbcore::dispatcher_running(); }
