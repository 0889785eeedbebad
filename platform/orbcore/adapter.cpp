// The object adapter: the bind table, the implementation repository and
// server readiness, the light interface repository, queue-group control.
#include <cstring>
#include <map>
#include <set>

#include "core_internal.h"

namespace {

// Callers hold a pointer to one of these as an opaque handle. A handle is accepted by looking its
// address up in impl_def_set, not by reading through it.
struct ImplDef {
    uint32_t magic;
    std::string name;
};
constexpr uint32_t kImplMagic = 0x5a494d50u;

// The single mutex m guards each container here. It is taken after keys are built and after fault
// injection has been asked, so it is held just for the table access.
struct AdapterState {
    std::mutex m;
    // An entry exists only while its count is above zero: two binds and one unbind of the same key
    // leave a count of 1, and the object is still bound.
    std::map<std::vector<uint8_t>, int> bound;     // object key -> binds
    std::map<std::string, ImplDef*> impl_defs;      // never freed
    std::set<const void*> impl_def_set;
    std::set<std::string> ready;
    std::set<std::string> interfaces;
};
// The state is allocated once and not deleted, so calls made while the process is shutting down
// still find it.
AdapterState& adapter()
{
    static AdapterState* s = new AdapterState;
    return *s;
}

}  // namespace

using namespace orbcore;

extern "C" void CORBA_ORB_bind_object2(void* orb, void* ref, void* unused, CORBA_Environment* env)
{
    (void)orb;
    (void)unused;
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return;
    }
    // The injected fault is decided first so that the call record can carry its outcome. A failed
    // bind is recorded but leaves the table as it was.
    bool failed = fault_hit(ORBCTL_CALL_BIND, r->impl_id, env);
    record_call(ORBCTL_CALL_BIND, r->impl_id, r->intf_id, 0, r->reference_data,
                r->reference_data_length, failed);
    if (failed)
        return;
    std::vector<uint8_t> key = object_key_of(r);
    AdapterState& s = adapter();
    std::lock_guard<std::mutex> lock(s.m);
    ++s.bound[key];
}

extern "C" void CORBA_ORB_unbind_object2(void* orb, void* ref, void* unused, CORBA_Environment* env)
{
    (void)orb;
    (void)unused;
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r)
        return;
    bool failed = fault_hit(ORBCTL_CALL_UNBIND, r->impl_id, env);
    record_call(ORBCTL_CALL_UNBIND, r->impl_id, r->intf_id, 0, r->reference_data,
                r->reference_data_length, failed);
    if (failed)
        return;
    std::vector<uint8_t> key = object_key_of(r);
    AdapterState& s = adapter();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.bound.find(key);
    // A key that is not in the table is left alone, so an unbind without a bind does nothing and
    // the count cannot go below zero.
    if (it != s.bound.end() && --it->second <= 0)
        s.bound.erase(it);
}

extern "C" unsigned char WZ_object_is_bound(void* ref)
{
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r)
        return 0;
    std::vector<uint8_t> key = object_key_of(r);
    AdapterState& s = adapter();
    std::lock_guard<std::mutex> lock(s.m);
    return s.bound.count(key) ? 1 : 0;
}

extern "C" void* ZX_ImplementationRep_lookup_id(void* rep, const char* name, CORBA_Environment* env)
{
    (void)rep;
    if (!name || std::strlen(name) > WZ_REF_NAME_MAX) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    bool failed = fault_hit(ORBCTL_CALL_IMPL_LOOKUP, name, env);
    record_call(ORBCTL_CALL_IMPL_LOOKUP, name, nullptr, 0, nullptr, 0, failed);
    if (failed)
        return nullptr;
    AdapterState& s = adapter();
    std::lock_guard<std::mutex> lock(s.m);
    // operator[] makes a null slot for a new name, which is then filled. Later lookups of the same
    // name return the same handle.
    ImplDef*& d = s.impl_defs[name];
    if (!d) {
        d = new ImplDef{kImplMagic, name};
        s.impl_def_set.insert(d);
    }
    return d;
}

// Turns a caller's handle into a definition, or null when the address is unknown. The result is
// used after the lock is released, which holds because definitions are not freed and their names
// do not change.
static const ImplDef* impl_def(void* p)
{
    AdapterState& s = adapter();
    std::lock_guard<std::mutex> lock(s.m);
    return s.impl_def_set.count(p) ? static_cast<const ImplDef*>(p) : nullptr;
}

extern "C" const char* WZ_impl_def_name(void* impldef)
{
    const ImplDef* d = impl_def(impldef);
    return d ? d->name.c_str() : nullptr;
}

extern "C" void CORBA_BOA_impl_is_ready(void* boa, void* impldef, CORBA_Environment* env)
{
    (void)boa;
    const ImplDef* d = impl_def(impldef);
    if (!d) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return;
    }
    bool failed = fault_hit(ORBCTL_CALL_IMPL_IS_READY, d->name.c_str(), env);
    record_call(ORBCTL_CALL_IMPL_IS_READY, d->name.c_str(), nullptr, 0, nullptr, 0, failed);
    if (failed)
        return;
    AdapterState& s = adapter();
    std::lock_guard<std::mutex> lock(s.m);
    s.ready.insert(d->name);
}

extern "C" void WZ_repository_register_id(const char* id)
{
    if (!id)
        return;
    AdapterState& s = adapter();
    std::lock_guard<std::mutex> lock(s.m);
    s.interfaces.insert(id);
}

extern "C" void ORBCTL_register_interface(const char* id) { WZ_repository_register_id(id); }

extern "C" void* CORBA_Repository_lookup_id(void* rep, const char* id, CORBA_Environment* env)
{
    (void)rep;
    if (!id) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    if (fault_hit(ORBCTL_CALL_REPOSITORY_LOOKUP, id, env))
        return nullptr;
    // The answer is taken under the lock and the reference is built after it is released.
    bool known;
    {
        AdapterState& s = adapter();
        std::lock_guard<std::mutex> lock(s.m);
        known = s.interfaces.count(id) != 0;
    }
    size_t len = std::strlen(id);
    // The id becomes the reference data of the result, so it has to fit there. An id that is too
    // long is reported as not found even if it was registered.
    if (!known || len > WZ_REF_DATA_MAX) {
        set_user(env, "IDL:omg.org/CORBA/Repository/NotFound:1.0");
        return nullptr;
    }
    boa_obj_ref_type* r = ref_new();
    ref_fill(r, reinterpret_cast<const unsigned char*>(id), static_cast<uint32_t>(len),
             "IDL:omg.org/CORBA/InterfaceDef:1.0", "ZX_LightInterfaceRepository");
    return r;
}

extern "C" void QJ_queue_control_queue_group(void* unused0, const char* impl_name, uint32_t command,
                                             void* unused1, CORBA_Environment* env)
{
    (void)unused0;
    (void)unused1;
    if (!impl_name) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return;
    }
    bool failed = fault_hit(ORBCTL_CALL_QUEUE_GROUP, impl_name, env);
    record_call(ORBCTL_CALL_QUEUE_GROUP, impl_name, nullptr, command, nullptr, 0, failed);
    if (failed)
        return;
    // The adapter keeps no queue state of its own. The command goes on to the dispatcher, with no
    // adapter lock held.
    dispatcher_queue_command(impl_name, command);
}
