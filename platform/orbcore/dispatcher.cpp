// The server side of requests: the requests waiting for a request thread
// (the engine threads of event_loop.cpp and extra_threads.cpp serve them),
// the queue groups that hold and release requests per implementation name,
// and the run of one request through the layer's _call_cpp_ slot. Waiting
// and held requests are bounded by ORB_MAX_HELD_REQUESTS; past it they are
// answered with TRANSIENT.
//
// Shares: the waiting requests of each connection form its lane (in the
// connection record; the requests of no connection share one lane), and
// at most running_share() requests of one connection run at once. Lanes
// that have a request and room for it take their turns one request at a
// time, so that a connection with a long pipeline does not keep the others
// waiting behind it; a lane at its share waits outside the turns until one
// of its requests ends. A closed connection's waiting requests are dropped,
// and so is one a CancelRequest names.
//
// Lock order inside the core: the dispatcher lock is never held while a
// request runs, while the layer is called, or while another core lock is
// taken (a connection's reader lock may be held when it is taken: a close
// or a CancelRequest read). A lane's counts change by atomic steps; a
// request that ends takes the lock only when its lane has waiting requests.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_set>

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
    RequestLane loose;                // requests of no connection (no share)
    std::deque<RequestLane*> turns;   // lanes with a request that may run now
    std::unordered_set<RequestLane*> backlog;   // lanes with waiting requests
    size_t waiting = 0;               // requests in every lane
    std::atomic<size_t> waiting_count{0};   // `waiting`, read without the lock
    std::atomic<size_t> turns_count{0};     // turns.size(), read without the lock
    // When the turns last became non-empty or a request was last taken
    // from them: the extra threads' measure of work nobody takes.
    std::atomic<int64_t> stalled_since{0};
    size_t held_total = 0;            // calls parked in held groups
    std::map<std::string, Group, std::less<>> groups;
    std::string first_group;          // group of requests whose name has none
    std::atomic<size_t> running{0};
    size_t threads = 0;
    bool exiting = false;
    // Without the lock: no group holds, no lane waits for its turn, and the
    // core is not shutting down (kept up to date under the lock).
    std::atomic<bool> pass{true};
    std::atomic<bool> stopping{false};   // dispatcher_shutdown waits for `running`
};

// Lock held.
void update_pass(Dispatcher& d)
{
    bool held = false;
    for (auto& kv : d.groups)
        held = held || kv.second.state == GroupState::held;
    d.pass.store(!held && d.turns.empty() && !d.exiting, std::memory_order_release);
    d.turns_count.store(d.turns.size(), std::memory_order_release);
    d.waiting_count.store(d.waiting, std::memory_order_release);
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

RequestLane* lane_of(Dispatcher& d, const ServerCall& sc)
{
    return sc.conn ? &sc.conn->lane : &d.loose;
}

int share_of(const ServerCall& sc) { return sc.conn ? running_share() : INT_MAX; }

// Lock held. Puts the lane in the turns when it has a request and room to
// run it.
void offer(Dispatcher& d, RequestLane* l, int share)
{
    if (l->listed || l->waiting.empty() || l->taken.load() >= share)
        return;
    if (d.turns.empty())
        d.stalled_since.store(now_ms(), std::memory_order_relaxed);
    d.turns.push_back(l);
    l->listed = true;
}

// Lock held.
void unlist(Dispatcher& d, RequestLane* l)
{
    if (!l->listed)
        return;
    d.turns.erase(std::find(d.turns.begin(), d.turns.end(), l));
    l->listed = false;
}

// Lock held.
void join(Dispatcher& d, std::unique_ptr<ServerCall> sc, bool front)
{
    RequestLane* l = lane_of(d, *sc);
    const int share = share_of(*sc);
    if (front)
        l->waiting.push_front(std::move(sc));
    else
        l->waiting.push_back(std::move(sc));
    l->queued.fetch_add(1);
    ++d.waiting;
    if (!l->backlogged) {
        d.backlog.insert(l);
        l->backlogged = true;
    }
    offer(d, l, share);
}

// Lock held. Takes the request at `at` out of its lane (not listed).
std::unique_ptr<ServerCall> leave(Dispatcher& d, RequestLane* l,
                                  std::deque<std::unique_ptr<ServerCall>>::iterator at)
{
    std::unique_ptr<ServerCall> c = std::move(*at);
    l->waiting.erase(at);
    l->queued.fetch_sub(1);
    --d.waiting;
    if (l->waiting.empty()) {
        unlist(d, l);
        d.backlog.erase(l);
        l->backlogged = false;
    }
    return c;
}

void release_held(Dispatcher& d, Group& g)
{
    // Held calls arrived before anything of their lane still waiting: they
    // go first, in their order.
    d.held_total -= g.held.size();
    while (!g.held.empty()) {
        join(d, std::move(g.held.back()), true);
        g.held.pop_back();
    }
}

// Gives back a running place of the lane; a lane with waiting requests
// then takes its turn again.
void end_share(RequestLane* l)
{
    l->taken.fetch_sub(1);
    if (l->queued.load() == 0)
        return;
    const int share = running_share();
    Dispatcher& d = dispatcher();
    bool wake;
    {
        std::lock_guard<std::mutex> lock(d.m);
        offer(d, l, share);
        wake = l->listed;
        update_pass(d);
    }
    if (wake)
        loop_wake_for_work();
}

// Takes a running place of the call's connection when the connection has
// room and nothing of it waits (which it would overtake).
bool take_share(ServerCall& sc)
{
    if (!sc.conn)
        return true;
    RequestLane* l = &sc.conn->lane;
    if (l->queued.load() > 0)
        return false;
    if (l->taken.fetch_add(1) >= running_share()) {
        end_share(l);
        return false;
    }
    sc.share = l;
    return true;
}

void give_back_share(ServerCall& sc)
{
    if (RequestLane* l = sc.share) {
        sc.share = nullptr;
        end_share(l);
    }
}

// Answers nothing for a call dropped unrun (its connection closed, or the
// client cancelled it).
void drop_unanswered(std::unique_ptr<ServerCall> sc)
{
    sc->response_expected = false;
    sc->executed = true;
    deliver(*sc);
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
    bool listed = false;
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
        } else if (d.waiting >= setting(engine_settings().max_held_requests)) {
            if (sc->response_expected)
                core_exception_reply(*sc, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0, CORBA_COMPLETED_NO);
            sc->executed = true;
        } else {
            join(d, std::move(sc), false);
            update_pass(d);
            listed = !d.turns.empty();
        }
    }
    if (sc) {
        deliver(*sc);
        recycle_call(std::move(sc));
        return true;
    }
    if (listed)
        loop_wake_for_work();
    return true;
}

bool dispatcher_may_have_ready() { return dispatcher().turns_count.load(std::memory_order_acquire) > 0; }

size_t dispatcher_turns() { return dispatcher().turns_count.load(std::memory_order_acquire); }

int64_t dispatcher_stalled_since() { return dispatcher().stalled_since.load(std::memory_order_relaxed); }

size_t dispatcher_waiting() { return dispatcher().waiting_count.load(); }

bool dispatcher_is_exiting() { return dispatcher().stopping.load(std::memory_order_relaxed); }

std::unique_ptr<ServerCall> dispatcher_take_ready()
{
    Dispatcher& d = dispatcher();
    std::vector<std::unique_ptr<ServerCall>> refused;
    std::unique_ptr<ServerCall> sc;
    {
        std::lock_guard<std::mutex> lock(d.m);
        while (!d.exiting && !d.turns.empty()) {
            RequestLane* l = d.turns.front();
            d.turns.pop_front();
            l->listed = false;
            if (l->waiting.empty())
                continue;
            ServerCall& first = *l->waiting.front();
            const int share = share_of(first);
            Group* g = group_for(d, first);
            if (g && g->state == GroupState::held) {
                std::unique_ptr<ServerCall> c = leave(d, l, l->waiting.begin());
                if (d.held_total >= setting(engine_settings().max_held_requests)) {
                    refused.push_back(std::move(c));
                } else {
                    g->held.push_back(std::move(c));
                    ++d.held_total;
                }
                offer(d, l, share);
                continue;
            }
            if (first.conn) {
                if (l->taken.fetch_add(1) >= share) {
                    // A request of the lane began meanwhile: its end offers
                    // the lane again.
                    l->taken.fetch_sub(1);
                    continue;
                }
                first.share = l;
            }
            sc = leave(d, l, l->waiting.begin());
            ++d.running;
            offer(d, l, share);   // its next request takes a later turn
            break;
        }
        if (sc)
            d.stalled_since.store(now_ms(), std::memory_order_relaxed);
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
    if (!d.pass.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(d.m);
        if (d.exiting)
            return RunHere::refused;
        Group* g = group_for(d, sc);
        if ((g && g->state == GroupState::held) || !d.turns.empty())
            return RunHere::busy;
    }
    // The usual case, without the dispatcher's lock.
    if (!take_share(sc))
        return RunHere::busy;
    d.running.fetch_add(1);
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

void dispatcher_drop_connection(Connection* c)
{
    Dispatcher& d = dispatcher();
    std::vector<std::unique_ptr<ServerCall>> gone;
    {
        std::lock_guard<std::mutex> lock(d.m);
        RequestLane* l = &c->lane;
        while (!l->waiting.empty())
            gone.push_back(leave(d, l, l->waiting.begin()));
        for (auto& kv : d.groups) {
            auto& held = kv.second.held;
            for (auto it = held.begin(); it != held.end();) {
                if ((*it)->conn.get() == c) {
                    gone.push_back(std::move(*it));
                    it = held.erase(it);
                    --d.held_total;
                } else {
                    ++it;
                }
            }
        }
        update_pass(d);
    }
    for (auto& sc : gone)
        drop_unanswered(std::move(sc));
}

bool dispatcher_cancel(Connection* c, uint32_t request_id)
{
    Dispatcher& d = dispatcher();
    std::unique_ptr<ServerCall> gone;
    {
        std::lock_guard<std::mutex> lock(d.m);
        RequestLane* l = &c->lane;
        for (auto it = l->waiting.begin(); it != l->waiting.end(); ++it)
            if ((*it)->request_id == request_id) {
                gone = leave(d, l, it);
                break;
            }
        for (auto g = d.groups.begin(); g != d.groups.end() && !gone; ++g)
            for (auto it = g->second.held.begin(); it != g->second.held.end(); ++it)
                if ((*it)->conn.get() == c && (*it)->request_id == request_id) {
                    gone = std::move(*it);
                    g->second.held.erase(it);
                    --d.held_total;
                    break;
                }
        update_pass(d);
    }
    if (!gone)
        return false;
    drop_unanswered(std::move(gone));
    return true;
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
    if (!d.turns.empty())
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
    if (!d.turns.empty())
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
    for (RequestLane* l : d.backlog) {
        for (auto& sc : l->waiting)
            dropped.push_back(std::move(sc));
        l->waiting.clear();
        l->queued.store(0);
        l->listed = l->backlogged = false;
    }
    d.backlog.clear();
    d.turns.clear();
    d.waiting = 0;
    update_pass(d);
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
    // The connection's place is free before its client hears the reply
    // (and sends its next request); the reply goes out before a closed
    // connection is reported.
    give_back_share(sc);
    std::shared_ptr<ServerConn> link = last ? sc.link : nullptr;
    deliver(sc);
    if (link)
        server_connection_idle(link);
}

}  // namespace orbcore

extern "C" size_t ORBCTL_held_count(const char* impl_name) { return orbcore::dispatcher_held(impl_name); }
extern "C" size_t ORBCTL_running_count(void) { return orbcore::dispatcher_running(); }
extern "C" size_t ORBCTL_waiting_count(void) { return orbcore::dispatcher_waiting(); }
