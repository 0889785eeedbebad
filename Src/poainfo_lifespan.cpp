// The ends of servants' lives that the core drives: a closed client connection
// (call_disconnect_cpp_handler offers the application's disconnect callback the
// servants activated for that client) and the periodic tick
// (call_poa_inst_lifespan deletes listed servants and ends expired lifespans).
//
// Locks (in the layer's order, see poainfo.h). The disconnect handler holds
// the map lock (rank 2) while it searches the maps and takes a request count
// on each servant found (rank 5 below it): a servant with a count is never
// deleted, so it stays valid after the map lock is given back. The callback
// itself runs with no layer lock held. The tick is serialised by a lock of its
// own, taken before any layer lock and by nothing else; each of its two passes
// takes the list's lock only to detach what it will work on. The callbacks in
// use by handlers are kept under a small lock of their own, taken alone, so
// that setDisconnect can wait for the callback it replaces.
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "activeobjectmap.h"
#include "orbsock.h"
#include "poa_requests_util.h"
#include "poa_timeofday.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"

namespace {

// The registered disconnect callback; read by the core's threads while the
// application may register another.
std::atomic<PortableServer::POAdisconnect*> _disc_instance{nullptr};

// The callbacks that disconnect handlers are running, so that a change of the
// registration can wait until the one it replaced is no longer in use. Its
// lock is taken alone, never with a layer lock.
struct CallbacksInUse {
    std::mutex lock;
    std::condition_variable released;
    std::vector<PortableServer::POAdisconnect*> running;
};

CallbacksInUse& callbacks_in_use() {
    static CallbacksInUse* in_use = new CallbacksInUse;
    return *in_use;
}

// The callback this thread's disconnect handler runs (null outside one).
thread_local PortableServer::POAdisconnect* callback_of_this_thread = nullptr;

// The registered callback, marked in use until the handler lets it go.
class CallbackUse {
public:
    CallbackUse() {
        CallbacksInUse& in_use = callbacks_in_use();
        std::lock_guard<std::mutex> g(in_use.lock);
        callback_ = _disc_instance.load();
        if (callback_ != nullptr) in_use.running.push_back(callback_);
        outer_ = callback_of_this_thread;
        callback_of_this_thread = callback_;
    }
    ~CallbackUse() {
        callback_of_this_thread = outer_;
        if (callback_ == nullptr) return;
        CallbacksInUse& in_use = callbacks_in_use();
        std::lock_guard<std::mutex> g(in_use.lock);
        in_use.running.erase(std::find(in_use.running.begin(), in_use.running.end(), callback_));
        in_use.released.notify_all();
    }
    CallbackUse(const CallbackUse&) = delete;
    CallbackUse& operator=(const CallbackUse&) = delete;
    PortableServer::POAdisconnect* get() const { return callback_; }

private:
    PortableServer::POAdisconnect* callback_;
    PortableServer::POAdisconnect* outer_;
};

// Waits until no handler runs `replaced` any more, so that the application
// may delete it. From inside a callback nothing is waited for: the handler
// of this thread, or of another thread doing the same, would never end.
void wait_until_unused(PortableServer::POAdisconnect* replaced) {
    if (replaced == nullptr || callback_of_this_thread != nullptr) return;
    CallbacksInUse& in_use = callbacks_in_use();
    std::unique_lock<std::mutex> g(in_use.lock);
    in_use.released.wait(g, [&] {
        return std::find(in_use.running.begin(), in_use.running.end(), replaced) ==
               in_use.running.end();
    });
}

std::recursive_mutex& tick_lock() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

void give_back_request_count(PortableServer::ServantBase* servant) {
    if (servant->give_request()) servant->add_delete_list();
}

// A facade of its own for the POA whose record facade is `facade`, or null
// when no record of the tree has that facade any more (its POA was destroyed,
// perhaps by the callback itself for an earlier entry). The facade address is
// compared, never followed, until the tree lock shows it alive; a record
// leaves the tree under that lock before its facade is released, so the
// duplicate is made while the facade still exists.
PortableServer::POA* duplicate_live_facade(PortableServer::POA* facade) {
    struct TreeLock {
        TreeLock() { poa_mutex_reserve(); }
        ~TreeLock() { poa_mutex_release(); }
    } tree;  // rank 1; nothing else is held here
    if (POAInfo::linked_record_of_facade(facade) == nullptr) return nullptr;
    return PortableServer::POA::_duplicate(facade);
}

// Offers one servant to the callback, entry by entry of its reference list,
// until the callback releases it. An exception of the callback counts as
// "not released" for that entry. Entries whose POA is gone by the time they
// come up are skipped.
void offer_servant(PortableServer::POAdisconnect* callback, PortableServer::ServantBase* servant) {
    std::vector<PortableServer::ObjectRefEntry> entries = servant->live_ObjectReferences();
    for (PortableServer::ObjectRefEntry& entry : entries) {
        if (entry.poa == nullptr) continue;
        // The callback gets a facade of its own: should the POA be destroyed
        // while the callback runs, calls on it fail cleanly instead of
        // reaching freed memory.
        PortableServer::POA_var poa = duplicate_live_facade(entry.poa);
        if (CORBA::is_nil(poa.in())) continue;
        CORBA::Boolean released = 0;
        try {
            CORBA::Environment env;
            released = callback->release_instance(poa, servant, entry.oid, env);
        } catch (...) {
            released = 0;
        }
        if (released) {
            servant->deactivate_ObjectReference();
            servant->servant_delete();
            POA_TRACE("  servant is deleted by POAdisconnect...");
            return;
        }
    }
}

}  // namespace

int poa_runtime::gettimeofday(poa_runtime::timeval* tp, void* ptr) {
    if (tp == nullptr) return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tp->tv_sec = (int32_t)now.tv_sec;
    tp->tv_usec = (int32_t)(now.tv_nsec / 1000000);  // 0..999
    return 0;
}

void PortableServer::POAdisconnect::setDisconnect(PortableServer::POAdisconnect* ptr,
                                                  CORBA::Environment& _ev) {
    PortableServer::POAdisconnect* replaced;
    {
        std::lock_guard<std::mutex> g(callbacks_in_use().lock);
        replaced = _disc_instance.exchange(ptr);
    }
    if (replaced != ptr) wait_until_unused(replaced);
}

void PortableServer::POAdisconnect::resetDisconnect(CORBA::Environment& _ev) {
    resetDisconnect(nullptr, _ev);
}

void PortableServer::POAdisconnect::resetDisconnect(PortableServer::POAdisconnect* disconnect,
                                                    CORBA::Environment& _ev) {
    PortableServer::POAdisconnect* replaced;
    {
        std::lock_guard<std::mutex> g(callbacks_in_use().lock);
        replaced = _disc_instance.load();
        if (replaced != nullptr) _disc_instance.store(disconnect);
    }
    if (replaced == nullptr) poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    if (replaced != disconnect) wait_until_unused(replaced);
}

extern "C" void call_disconnect_cpp_handler(long fd, void* host_addr, unsigned char is_ipv6) {
    POA_TRACE("call_disconnect_cpp_handler called...");
    CallbackUse use;  // the callback stays registered-or-waited-for until the end
    PortableServer::POAdisconnect* callback = use.get();
    if (callback == nullptr) return;
    if (host_addr == nullptr) return;

    if (WZ_sys_params.logging) {
        char text[65];
        const char* shown =
            is_ipv6 ? WZ_inet_ntop(QJ_af_inet6, host_addr, text, 65)
                    : WZ_inet_ntop(QJ_af_inet, host_addr, text, 22);
        if (is_ipv6)
            POA_TRACE("  fd = %d, host_ipv6 = %s", (int)fd, shown ? shown : "NULL");
        else
            POA_TRACE("  fd = %d, host_ipv4 = %s", (int)fd, shown ? shown : "NULL");
    }

    // Under the map lock no block is unlinked or freed and no servant found in
    // a map is deleted; each servant found gets a request count before the
    // lock is given back. A servant is offered at most once per disconnect.
    // A map's search yields the first servant recorded for the client in it;
    // when the callback releases that one its entries leave the map, so the
    // search is repeated until it yields no servant not offered yet: every
    // servant of the client is offered as long as the callback releases them.
    std::vector<PortableServer::ServantBase*> offered;
    for (;;) {
        std::vector<PortableServer::ServantBase*> servants;
        try {
            PoaMapLock map_lock(__LINE__);
            std::vector<PortableServer::ServantBase*> found =
                ActiveObjectMap::servantsByClientData((int32_t)fd, host_addr, is_ipv6);
            for (PortableServer::ServantBase* s : found) {
                bool seen = false;
                for (PortableServer::ServantBase* t : offered) seen = seen || t == s;
                for (PortableServer::ServantBase* t : servants) seen = seen || t == s;
                if (!seen && poa_take_request_count(s)) servants.push_back(s);
            }
        } catch (...) {
        }
        if (servants.empty()) break;
        for (PortableServer::ServantBase* servant : servants) {
            offered.push_back(servant);
            try {
                offer_servant(callback, servant);
            } catch (...) {
            }
            give_back_request_count(servant);
        }
    }
}

extern "C" void call_poa_inst_lifespan() {
    POA_TRACE("call_poa_inst_lifespan called...");
    std::lock_guard<std::recursive_mutex> serial(tick_lock());
    try {
        POA_ServantList::delete_listed_servants();
    } catch (...) {
    }
    POA_TRACE("  Servant is deleted...");
    try {
        POA_ServantList::end_expired_lifespans(std::time(nullptr));
    } catch (...) {
    }
    POA_TRACE("call_poa_inst_lifespan end...");
}
