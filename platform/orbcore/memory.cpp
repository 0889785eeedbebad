// Core memory, strings and the environment record helpers.
//
// Small blocks come from the small-block heap (small_blocks.cpp), which knows
// its blocks by their address. Every other block the core hands out is
// entered in a registry of live blocks (sharded by address, one plain lock
// per shard, taken for the insert or the removal only). So CORBA_free frees
// exactly the core's blocks and ignores every other pointer without reading
// the memory around it.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core_internal.h"

namespace {

// Large blocks only (small ones live in the small-block heap), so a few
// shards do; a fork takes every shard's lock and the heap's at once, which
// the thread sanitizer's lock tracking counts up to 64 of.
constexpr size_t kShards = 32;

struct Shard {
    std::mutex lock;
    std::unordered_set<const void*> live;
};

Shard* make_shards();

Shard* shards()
{
    static Shard* all = make_shards();  // never freed: blocks outlive static destruction
    return all;
}

Shard& shard_of(const void* p)
{
    // The low four bits are dropped because allocator alignment leaves them mostly equal. Address
    // 0x12340 gives 0x1234 ^ 0x9 = 0x123D, and modulo 64 that is shard 61.
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return shards()[((v >> 4) ^ (v >> 13)) % kShards];
}

// A fork made while another thread holds a shard's lock must not leave the
// child with that lock taken.
void lock_all_shards()
{
    // Other code here holds one shard lock at a time, so taking them all in index order cannot
    // deadlock with it.
    for (size_t i = 0; i < kShards; ++i)
        shards()[i].lock.lock();
}
void unlock_all_shards()
{
    for (size_t i = kShards; i-- > 0;)
        shards()[i].lock.unlock();
}

Shard* make_shards()
{
    Shard* all = new Shard[kShards];
    // The same unlock handler runs in parent and child, since both come out of the fork with all
    // the locks held.
    pthread_atfork(lock_all_shards, unlock_all_shards, unlock_all_shards);
    return all;
}

// The registry and the small-block heap are made at load, while the process
// has one thread: a fork can then never find another thread still making
// them (the child would wait for that thread forever).
const bool made_at_load = (shards(), orbcore::small_blocks_setup(), true);

// Kept per thread, and starts zeroed with `set` false. Reading it does not clear it, so an error
// stays current for its thread until the next one replaces it.
thread_local struct {
    char name[48];
    uint32_t minor;
    bool set;
} last_error;

}  // namespace

extern "C" void* CORBA_alloc(size_t size)
{
    if (void* small = orbcore::small_block_alloc(size))
        return small;
    void* p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    Shard& s = shard_of(p);
    try {
        std::lock_guard<std::mutex> g(s.lock);
        s.live.insert(p);
    } catch (...) {  // no memory for the registry entry
        std::free(p);
        return nullptr;
    }
    return p;
}

extern "C" int WZ_free_owned(void* p)
{
    if (!p)
        return 0;
    const int small = orbcore::small_block_free(p);
    if (small >= 0)
        return small;
    Shard& s = shard_of(p);
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.live.erase(p) == 0)
            return 0;
    }
    std::free(p);
    return 1;
}

extern "C" void CORBA_free(void* p) { WZ_free_owned(p); }

extern "C" char* CORBA_string_alloc(uint32_t len)
{
    // Widened before adding one: in 32 bits a length of 4294967295 would wrap to 0.
    char* s = static_cast<char*>(CORBA_alloc(static_cast<size_t>(len) + 1));
    if (s)
        s[0] = '\0';
    return s;
}

extern "C" char* CORBA_string_dup(const char* s)
{
    if (!s)
        return nullptr;
    size_t n = std::strlen(s);
    char* d = static_cast<char*>(CORBA_alloc(n + 1));
    if (d)
        std::memcpy(d, s, n + 1);
    return d;
}

// The result points into `env` itself, so it lasts only as long as the record and changes with the
// next exception set there.
extern "C" char* CORBA_exception_id(CORBA_Environment* env)
{
    if (!env || env->_major == CORBA_NO_EXCEPTION)
        return nullptr;
    env->_id[WZ_EXCEPTION_ID_MAX] = '\0';
    return env->_id;
}

extern "C" void CORBA_exception_free(CORBA_Environment* env)
{
    if (!env)
        return;
    env->_major = CORBA_NO_EXCEPTION;
    env->_id[0] = '\0';
    env->_minor = 0;
    env->_status = 0;
}

static void copy_id(CORBA_Environment* env, const char* id)
{
    if (!id)
        id = "";
    std::strncpy(env->_id, id, WZ_EXCEPTION_ID_MAX);
    // strncpy writes no terminator when the id fills the whole length; longer ids are cut.
    env->_id[WZ_EXCEPTION_ID_MAX] = '\0';
}

extern "C" void CORBA_BOA_set_standard_exception(CORBA_Environment* env, const char* id,
                                                 uint32_t minor, uint32_t completion)
{
    if (!env)
        return;
    env->_major = CORBA_SYSTEM_EXCEPTION;
    copy_id(env, id);
    env->_minor = minor;
    env->_status = completion;
}

extern "C" void WZ_set_user_exception(CORBA_Environment* env, const char* id)
{
    if (!env)
        return;
    env->_major = CORBA_USER_EXCEPTION;
    copy_id(env, id);
    env->_minor = 0;
    env->_status = 0;
}

namespace {
const char kCorePrefix[] = "IDL:CORBA/StExcep/";
const char kWirePrefix[] = "IDL:omg.org/CORBA/";
const char* const kStandardNames[] = {
    "UNKNOWN", "BAD_PARAM", "NO_MEMORY", "IMP_LIMIT", "COMM_FAILURE", "INV_OBJREF",
    "NO_PERMISSION", "INTERNAL", "MARSHAL", "INITIALIZE", "NO_IMPLEMENT", "BAD_TYPECODE",
    "BAD_OPERATION", "NO_RESOURCES", "NO_RESPONSE", "PERSIST_STORE", "BAD_INV_ORDER",
    "TRANSIENT", "FREE_MEM", "INV_IDENT", "INV_FLAG", "INTF_REPOS", "BAD_CONTEXT",
    "OBJ_ADAPTER", "DATA_CONVERSION", "OBJECT_NOT_EXIST", "TRANSACTION_REQUIRED",
    "TRANSACTION_ROLLEDBACK", "INVALID_TRANSACTION", "INV_POLICY", "CODESET_INCOMPATIBLE",
    "REBIND", "TIMEOUT", "TRANSACTION_UNAVAILABLE", "TRANSACTION_MODE", "BAD_QOS",
    "INVALID_ACTIVITY", "ACTIVITY_COMPLETED", "ACTIVITY_REQUIRED"};

struct IdPair {
    std::string core_id;
    std::string wire_id;
};
const std::vector<IdPair>& id_table()
{
    // Built once on first use and never freed, because the translators below return pointers into
    // its strings.
    static const std::vector<IdPair>* table = [] {
        auto* t = new std::vector<IdPair>;
        for (const char* n : kStandardNames)
            t->push_back({std::string(kCorePrefix) + n + ":1.0", std::string(kWirePrefix) + n + ":1.0"});
        return t;
    }();
    return *table;
}
}  // namespace

// Matches the whole id: "IDL:CORBA/StExcep/MARSHAL:1.0" becomes "IDL:omg.org/CORBA/MARSHAL:1.0".
// Anything else comes back as the caller's own pointer, so the result must not be freed as a new
// string.
extern "C" const char* WZ_exception_id_to_wire(const char* id)
{
    if (!id)
        return id;
    for (const IdPair& p : id_table())
        if (p.core_id == id)
            return p.wire_id.c_str();
    return id;
}

extern "C" const char* WZ_exception_id_from_wire(const char* id)
{
    if (!id)
        return id;
    for (const IdPair& p : id_table())
        if (p.wire_id == id)
            return p.core_id.c_str();
    return id;
}

namespace orbcore {

// Takes the bare name, such as "MARSHAL", and adds the core prefix and version.
void set_system(CORBA_Environment* env, const char* name, uint32_t minor, uint32_t completed)
{
    if (!env)
        return;
    std::string id = std::string(kCorePrefix) + name + ":1.0";
    CORBA_BOA_set_standard_exception(env, id.c_str(), minor, completed);
}

void set_user(CORBA_Environment* env, const char* id) { WZ_set_user_exception(env, id); }

void set_last_error(const char* name, uint32_t minor)
{
    // Names are cut to 47 characters to leave room for the terminator.
    std::strncpy(last_error.name, name, sizeof last_error.name - 1);
    last_error.name[sizeof last_error.name - 1] = '\0';
    last_error.minor = minor;
    last_error.set = true;
}

}  // namespace orbcore

extern "C" void SetStdExReqLib(uint32_t completion, CORBA_Environment* env)
{
    if (last_error.set)
        orbcore::set_system(env, last_error.name, last_error.minor, completion);
    else
        orbcore::set_system(env, "UNKNOWN", 0, completion);
}

extern "C" void SetStdExCDR(CDR* cdr, uint32_t completion, CORBA_Environment* env)
{
    if (cdr && cdr->cdrerr == WZ_CDR_ERR_NO_LISTENER)
        orbcore::set_system(env, "INITIALIZE", WZ_MINOR_NO_LISTENER, completion);
    else
        orbcore::set_system(env, "MARSHAL", (cdr && cdr->cdrerr) ? 1u : 0u, completion);
}
