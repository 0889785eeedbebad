// Client connections as the core sees them and the client information a
// request's thread reports; simulated connections for tests.
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "core_internal.h"

namespace orbcore {

// Keeps a mutex-guarded table of open connections by number and tells a thread which client it is
// serving. A connection enters the table in connection_new and leaves it in connection_closed,
// which first waits for running requests and afterwards reports the disconnect to the layer.
// Client information comes from the thread's tl_connection when that is set, otherwise from an
// override stored beside the table. The ORBCTL functions open and close connections without a
// transport along the same paths.
extern thread_local Connection* tl_connection;

namespace {

struct Connections {
    std::mutex m;
    std::map<int32_t, std::shared_ptr<Connection>> open;
    int32_t next = 1;
    // Reported on threads that serve no request from a connection. The mark
    // is changed under m and also read without it, so that a thread asking
    // while no override is set takes no lock.
    std::atomic<bool> override_present{false};
    int32_t override_fd = 0;
    unsigned char override_ipv6 = 0;
    unsigned char override_addr[16] = {0};
};
Connections& connections()
{
    // Allocated once and never deleted, so a thread still running while static objects are
    // destroyed can lock the mutex.
    static Connections* c = new Connections;
    return *c;
}

}  // namespace

bool client_override_present()
{
    return connections().override_present.load(std::memory_order_acquire);
}

std::shared_ptr<Connection> connection_new(unsigned char is_ipv6, const unsigned char* addr)
{
    auto c = std::make_shared<Connection>();
    c->is_ipv6 = is_ipv6 ? 1 : 0;
    // A null addr leaves the address all zero; otherwise the caller must supply 16 bytes for IPv6
    // or 4 for IPv4.
    if (addr)
        std::memcpy(c->addr, addr, c->is_ipv6 ? 16 : 4);
    Connections& cs = connections();
    std::lock_guard<std::mutex> lock(cs.m);
    c->number = cs.next++;
    if (cs.next <= 0)
        cs.next = 1;
    cs.open[c->number] = c;
    return c;
}

std::shared_ptr<Connection> connection_find(int32_t number)
{
    Connections& cs = connections();
    std::lock_guard<std::mutex> lock(cs.m);
    auto it = cs.open.find(number);
    return it == cs.open.end() ? nullptr : it->second;
}

void connection_forget(int32_t number)
{
    Connections& cs = connections();
    std::lock_guard<std::mutex> lock(cs.m);
    cs.open.erase(number);
}

void connection_closed(const std::shared_ptr<Connection>& c, int own)
{
    {
        std::unique_lock<std::mutex> lock(c->m);
        c->closed.store(true);
        c->cv.wait(lock, [&] { return c->running.load() <= own; });
    }
    connection_forget(c->number);
    // Once the process ends, the layer is not called any more.
    SlotCall guard;
    if (!guard.allowed())
        return;
    if (void (*slot)(long, void*, unsigned char) = _call_disconnect_cpp_) {
        unsigned char addr[16];
        std::memcpy(addr, c->addr, sizeof addr);
        try {
            slot(c->number, addr, c->is_ipv6);
        } catch (...) {
            // The layer's callback must not end a core thread.
        }
    }
}

}  // namespace orbcore

using namespace orbcore;

extern "C" unsigned char WZ_boa_lib_get_iswitch(void)
{
    return __atomic_load_n(&WZ_sys_params.iswitch, __ATOMIC_RELAXED) ? 1 : 0;
}

extern "C" void ORBCTL_set_iswitch(unsigned char on)
{
    __atomic_store_n(&WZ_sys_params.iswitch, static_cast<unsigned char>(on ? 1 : 0), __ATOMIC_RELAXED);
}

extern "C" unsigned char WZ_ext_get_client_info_ip6(int32_t* fd, unsigned char* is_ipv6,
                                                    unsigned char* host_addr, void* unused1,
                                                    void* unused2, CORBA_Environment* env)
{
    (void)unused1;
    (void)unused2;
    (void)env;
    if (!fd || !is_ipv6 || !host_addr)
        return 0;
    if (Connection* c = tl_connection) {
        *fd = c->number;
        *is_ipv6 = c->is_ipv6;
        if (c->is_ipv6)
            std::memcpy(host_addr, c->addr, 16);
        else
            std::memcpy(host_addr, c->addr, 4);
        return 1;
    }
    Connections& cs = connections();
    if (!cs.override_present.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> lock(cs.m);
    if (!cs.override_present.load(std::memory_order_relaxed))
        return 0;
    *fd = cs.override_fd;
    *is_ipv6 = cs.override_ipv6;
    std::memcpy(host_addr, cs.override_addr, cs.override_ipv6 ? 16 : 4);
    return 1;
}

extern "C" char* WZ_ext_get_client_subject(void)
{
    Connection* c = tl_connection;
    if (!c || !c->tls || c->peer_subject.empty())
        return nullptr;
    char* out = CORBA_string_alloc(static_cast<uint32_t>(c->peer_subject.size()));
    if (out)
        std::memcpy(out, c->peer_subject.c_str(), c->peer_subject.size() + 1);
    return out;
}

extern "C" void ORBCTL_set_client_info(int present, int32_t fd, unsigned char is_ipv6,
                                       const unsigned char* addr)
{
    Connections& cs = connections();
    std::lock_guard<std::mutex> lock(cs.m);
    cs.override_fd = fd;
    cs.override_ipv6 = is_ipv6 ? 1 : 0;
    std::memset(cs.override_addr, 0, sizeof cs.override_addr);
    if (addr)
        std::memcpy(cs.override_addr, addr, cs.override_ipv6 ? 16 : 4);
    cs.override_present.store(present != 0, std::memory_order_release);
}

extern "C" int32_t ORBCTL_connection_open(unsigned char is_ipv6, const unsigned char* addr)
{
    return connection_new(is_ipv6, addr)->number;
}

extern "C" int ORBCTL_connection_close(int32_t fd)
{
    std::shared_ptr<Connection> c = connection_find(fd);
    if (!c || c->transport)
        return 0;
    // The disconnect report runs on a core thread, as for a real connection.
    // A request of this connection that closes it from inside is not waited
    // for.
    int own = tl_connection == c.get() ? 1 : 0;
    // own is worked out before the thread starts because tl_connection differs per thread. The
    // join means the disconnect slot, if called, has returned before the caller goes on.
    std::thread t([c, own] { connection_closed(c, own); });
    t.join();
    return 1;
}
