// Object references: the boa_obj_ref_type records, their reference counts,
// reference data and names, location forwards, and the run stamp of this
// process that the keys of its transient references carry.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <unordered_set>

#include "core_internal.h"

namespace {

constexpr uint32_t kRefMagic = 0x5a524546u;   // "ZREF"
// Bounds the walk in ref_effective: if A forwards to B and B back to A, it ends after 16 steps
// instead of looping.
constexpr int kMaxForwardHops = 16;

// The live references, so that a stale or forged handle is recognised
// instead of followed.
// Split by address, so that threads checking different references seldom
// meet on one lock.
struct RegistryShard {
    std::mutex m;
    std::unordered_set<const void*> live;
};
constexpr size_t kShards = 64;
struct Registry {
    RegistryShard shards[kShards];
    RegistryShard& of(const void* p)
    {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        // Shifts bind tighter than ^, so two address ranges are mixed. For 0x2040, 0x81 ^ 0x2 is
        // 0x83 (131), and 131 % 64 picks shard 3.
        return shards[(a >> 6 ^ a >> 12) % kShards];
    }
};
Registry& registry()
{
    // Never deleted, so references released while static objects are destroyed still find their
    // shard and its lock.
    static Registry* r = new Registry;
    return *r;
}

// References deleted so far. A thread remembers the reference it found
// live last and the count it saw then: while no reference has been deleted
// since, that one is still live and is not looked up again.
std::atomic<uint64_t> deleted_refs{0};
struct LastLive {
    const void* p = nullptr;
    uint64_t deleted = 0;
};
thread_local LastLive last_live;

}  // namespace

namespace orbcore {

uint32_t process_run_stamp()
{
    // The system's random source, mixed with the clock and the process id
    // so that a source that gives nothing still tells two runs apart.
    static const uint32_t stamp = [] {
        uint64_t x = static_cast<uint64_t>(
                         std::chrono::system_clock::now().time_since_epoch().count()) ^
                     (static_cast<uint64_t>(::getpid()) << 40);
        try {
            std::random_device source;
            x ^= static_cast<uint64_t>(source()) << 16 ^ source();
        } catch (...) {
        }
        x += 0x9e3779b97f4a7c15ull;   // one splitmix64 step
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        x ^= x >> 31;
        const uint32_t s = static_cast<uint32_t>(x ^ (x >> 32));
        return s ? s : 1u;
    }();
    return stamp;
}

// The caller owns the single count the new record starts with.
boa_obj_ref_type* ref_new()
{
    boa_obj_ref_type* r = new boa_obj_ref_type;
    std::memset(r, 0, sizeof *r);
    r->_magic = kRefMagic;
    r->_refcount = 1;
    r->_core = new RefPriv;
    RegistryShard& reg = registry().of(r);
    std::lock_guard<std::mutex> lock(reg.m);
    // Entered last, so a handle found in the registry already has its count and private part.
    reg.live.insert(r);
    return r;
}

namespace {

// The registry's answer, remembered when yes (out of line: the remembered
// case takes no stack frame for the lock).
[[gnu::noinline]] bool ref_live_looked_up(const void* p, uint64_t deleted)
{
    RegistryShard& reg = registry().of(p);
    std::lock_guard<std::mutex> lock(reg.m);
    if (reg.live.count(p) == 0)
        return false;
    LastLive& last = last_live;
    last.p = p;
    last.deleted = deleted;
    return true;
}

// The last count of `r` is gone: out of the registry, then deleted.
[[gnu::noinline]] void ref_destroy(boa_obj_ref_type* r)
{
    {
        RegistryShard& reg = registry().of(r);
        std::lock_guard<std::mutex> lock(reg.m);
        reg.live.erase(r);
        deleted_refs.fetch_add(1, std::memory_order_release);
    }
    RefPriv* p = priv(r);
    boa_obj_ref_type* fwd = p ? p->forward : nullptr;
    delete p;
    r->_magic = 0;
    r->_core = nullptr;
    delete r;
    ref_release(fwd);
}

}  // namespace

bool ref_live(const void* p)
{
    if (!p)
        return false;
    const LastLive& last = last_live;
    const uint64_t deleted = deleted_refs.load(std::memory_order_acquire);
    if (p == last.p && deleted == last.deleted)
        return true;
    return ref_live_looked_up(p, deleted);
}

boa_obj_ref_type* ref_checked(void* p)
{
    return ref_live(p) ? static_cast<boa_obj_ref_type*>(p) : nullptr;
}

// The caller must already hold a count or otherwise keep the record alive. Null passes through.
boa_obj_ref_type* ref_dup(boa_obj_ref_type* r)
{
    if (r)
        __atomic_add_fetch(&r->_refcount, 1, __ATOMIC_RELAXED);
    return r;
}

void ref_release(boa_obj_ref_type* r)
{
    if (!r)
        return;
    if (__atomic_sub_fetch(&r->_refcount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    ref_destroy(r);
}

// Follows location forwards to the end and returns that reference with a count of its own, which
// the caller must release. Null gives null.
boa_obj_ref_type* ref_effective(boa_obj_ref_type* r)
{
    // Most calls would pay for a lock needlessly, so the flag alone settles the case without a
    // forward.
    if (r && !priv(r)->forwarded.load(std::memory_order_acquire))
        return ref_dup(r);
    boa_obj_ref_type* cur = ref_dup(r);
    for (int hop = 0; cur && hop < kMaxForwardHops; ++hop) {
        boa_obj_ref_type* next;
        {
            // The count on the next reference is taken under the lock; otherwise a concurrent
            // change of the forward could free it between the read and the increment.
            std::lock_guard<std::mutex> lock(priv(cur)->m);
            next = ref_dup(priv(cur)->forward);
        }
        if (!next)
            break;
        ref_release(cur);
        cur = next;
    }
    return cur;
}

bool ref_fill(boa_obj_ref_type* r, const unsigned char* data, uint32_t len, const char* intf,
              const char* impl)
{
    forget_object_keys(r);
    if (!intf)
        intf = "";
    if (!impl)
        impl = "";
    if (len > WZ_REF_DATA_MAX || std::strlen(intf) > WZ_REF_NAME_MAX ||
        std::strlen(impl) > WZ_REF_NAME_MAX)
        return false;
    if (len && data)
        std::memcpy(r->reference_data, data, len);
    else
        len = 0;
    r->reference_data_length = len;
    std::strcpy(r->intf_id, intf);
    std::strcpy(r->impl_id, impl);
    return true;
}

bool ref_is_local(boa_obj_ref_type* r)
{
    return !priv(r)->remote;
}

}  // namespace orbcore

using namespace orbcore;

namespace {

void* create_reference(const CORBA_sequence_octet* refdata, const char* intf, const char* impl,
                       CORBA_Environment* env, uint32_t run_stamp)
{
    if (fault_hit(ORBCTL_CALL_CREATE_REFERENCE, impl ? impl : "", env))
        return nullptr;
    const unsigned char* data = nullptr;
    uint32_t len = 0;
    if (refdata && refdata->_length) {
        if (!refdata->_buffer || refdata->_length > WZ_REF_DATA_MAX) {
            set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
            return nullptr;
        }
        data = refdata->_buffer;
        len = refdata->_length;
    }
    if ((intf && std::strlen(intf) > WZ_REF_NAME_MAX) || (impl && std::strlen(impl) > WZ_REF_NAME_MAX)) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    boa_obj_ref_type* r = ref_new();
    ref_fill(r, data, len, intf, impl);
    priv(r)->run_stamp = run_stamp;
    return r;
}

}  // namespace

extern "C" void* QJ_create_object_reference(const CORBA_sequence_octet* refdata, const char* intf,
                                            const char* impl, CORBA_Environment* env)
{
    return create_reference(refdata, intf, impl, env, 0);
}

extern "C" void* WZ_create_transient_object_reference(const CORBA_sequence_octet* refdata,
                                                      const char* intf, const char* impl,
                                                      CORBA_Environment* env)
{
    return create_reference(refdata, intf, impl, env, process_run_stamp());
}

extern "C" CORBA_sequence_octet* CORBA_BOA_get_id(void* boa, void* ref, CORBA_Environment* env)
{
    (void)boa;
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    if (fault_hit(ORBCTL_CALL_GET_ID, r->impl_id, env))
        return nullptr;
    uint32_t len = r->reference_data_length;
    // One block: the sequence, then its buffer.
    size_t head = (sizeof(CORBA_sequence_octet) + 15) & ~static_cast<size_t>(15);
    // The header size is rounded up to a multiple of 16. A 24-byte header would take 32, so 5 data
    // bytes need 32 + 5 + 1 = 38 bytes.
    unsigned char* block = static_cast<unsigned char*>(CORBA_alloc(head + len + 1));
    if (!block) {
        set_system(env, "NO_MEMORY", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    CORBA_sequence_octet* seq = reinterpret_cast<CORBA_sequence_octet*>(block);
    seq->_maximum = len;
    seq->_length = len;
    seq->_buffer = block + head;
    if (len)
        std::memcpy(seq->_buffer, r->reference_data, len);
    // The extra zero byte is not counted in _length; it lets text data be read as a C string.
    seq->_buffer[len] = 0;
    return seq;
}

namespace {

// The reference data of r in place, as the two views below give them.
unsigned char data_view_of(boa_obj_ref_type* r, const unsigned char** data, uint32_t* length,
                           CORBA_Environment* env)
{
    if (!r) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return 0;
    }
    if (fault_hit(ORBCTL_CALL_GET_ID, r->impl_id, env))
        return 0;
    *data = r->reference_data;
    *length = r->reference_data_length;
    return 1;
}

}  // namespace

extern "C" unsigned char WZ_ref_data_view(void* ref, const unsigned char** data, uint32_t* length,
                                          CORBA_Environment* env)
{
    return data_view_of(ref_checked(ref), data, length, env);
}

extern "C" unsigned char WZ_request_target_data_view(void* request, const unsigned char** data,
                                                     uint32_t* length, CORBA_Environment* env)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    return data_view_of(rec ? static_cast<boa_obj_ref_type*>(rec->target) : nullptr, data, length,
                        env);
}

extern "C" char* QJ_object_get_ImplID(void* ref, int unused, CORBA_Environment* env)
{
    (void)unused;
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    // Points into the record itself, so it is valid only while the reference lives and must not be
    // freed by the caller.
    return r->impl_id;
}

extern "C" char* QJ_object_get_IntfID(void* ref, int unused, CORBA_Environment* env)
{
    (void)unused;
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    return r->intf_id;
}

// Null duplicates to null without an exception, whereas an unknown handle raises BAD_PARAM.
extern "C" void* CORBA_object_duplicate(void* ref, CORBA_Environment* env)
{
    if (!ref)
        return nullptr;
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    return ref_dup(r);
}

extern "C" void* server_CORBA_object_duplicate(void* ref, CORBA_Environment* env)
{
    return CORBA_object_duplicate(ref, env);
}

extern "C" void CORBA_object_release(void* ref, CORBA_Environment* env)
{
    (void)env;
    if (boa_obj_ref_type* r = ref_checked(ref))
        ref_release(r);
}

extern "C" unsigned char CORBA_object_is_nil(void* ref, CORBA_Environment* env)
{
    (void)env;
    return ref == nullptr ? 1 : 0;
}

extern "C" unsigned char CORBA_object_is_equivalent(void* a, void* b, CORBA_Environment* env)
{
    (void)env;
    // Also makes two nulls equivalent; null against a live reference yields 0 below.
    if (a == b)
        return 1;
    boa_obj_ref_type* ra = ref_checked(a);
    boa_obj_ref_type* rb = ref_checked(b);
    if (!ra || !rb)
        return 0;
    return request_key_of(ra) == request_key_of(rb) ? 1 : 0;
}

extern "C" uint32_t CORBA_object_hash(void* ref, uint32_t maximum, CORBA_Environment* env)
{
    (void)env;
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r)
        return 0;
    // FNV-1a over the key that equivalence compares.
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : request_key_of(r)) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return static_cast<uint32_t>(h % (static_cast<uint64_t>(maximum) + 1));
}

extern "C" void WZ_req_lib_set_locate_object(void* target, void* forward)
{
    boa_obj_ref_type* t = ref_checked(target);
    if (!t)
        return;
    // A null or unrecognised forward becomes null here and so clears the forward already set.
    boa_obj_ref_type* f = forward ? ref_checked(forward) : nullptr;
    if (f == t)
        return;
    boa_obj_ref_type* old;
    {
        std::lock_guard<std::mutex> lock(priv(t)->m);
        old = priv(t)->forward;
        priv(t)->forward = ref_dup(f);
        // Set under the same lock as the pointer, so the two agree; the release store pairs with
        // the acquire load in ref_effective.
        priv(t)->forwarded.store(f != nullptr, std::memory_order_release);
    }
    // Done outside the lock because it may delete a chain of records. Setting the same forward
    // again is fine, since the new count was taken first.
    ref_release(old);
}
