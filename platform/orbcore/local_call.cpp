// Local calls made without a request message (WZ_local_call_begin/end):
// whether the core would serve a request on a reference at once on the
// calling thread, and the server side's target record of such a call. The
// records are kept per thread for the next call (calls nest: a servant may
// make one of its own). Takes no lock of its own; the liveness test of the
// reference takes the reference registry's shard lock.
#include <atomic>
#include <cstring>
#include <memory>

#include "core_internal.h"

namespace orbcore {
namespace {

// A plain array: a thread-local of trivial type is reached without the
// guarded initialisation a vector would need on every access.
constexpr size_t kSpareTargets = 4;
struct SpareTargets {
    size_t count;
    boa_obj_ref_type* records[kSpareTargets];
};
thread_local SpareTargets spare_targets;

// A target record nobody else holds, filled as the server side fills one
// from the object key of `from` (the key carries exactly these fields).
boa_obj_ref_type* target_like(const boa_obj_ref_type* from)
{
    SpareTargets& spare = spare_targets;
    boa_obj_ref_type* r = spare.count == 0 ? ref_new() : spare.records[--spare.count];
    ref_copy_names(r, from);
    return r;
}

// Kept when only this thread holds it and it was neither forwarded nor
// made remote meanwhile; else given back.
void give_back_target(boa_obj_ref_type* r)
{
    if (!r)
        return;
    RefPriv* p = priv(r);
    SpareTargets& spare = spare_targets;
    if (spare.count < kSpareTargets && !core_exiting() &&
        __atomic_load_n(&r->_refcount, __ATOMIC_ACQUIRE) == 1 &&
        !p->forwarded.load(std::memory_order_acquire) && !p->remote) {
        spare.records[spare.count++] = r;
        return;
    }
    ref_release(r);
}

}  // namespace

uint64_t next_names_serial()
{
    static std::atomic<uint64_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ref_copy_names_anew(boa_obj_ref_type* to, const boa_obj_ref_type* from)
{
    const uint64_t source = priv(const_cast<boa_obj_ref_type*>(from))->names_serial;
    const uint32_t n = from->reference_data_length;
    const RefPriv* source_priv = priv(const_cast<boa_obj_ref_type*>(from));
    const uint32_t stamp = source_priv->run_stamp;
    if (!(to->reference_data_length == n && priv(to)->run_stamp == stamp &&
          std::memcmp(to->reference_data, from->reference_data, n) == 0 &&
          std::strcmp(to->intf_id, from->intf_id) == 0 &&
          std::strcmp(to->impl_id, from->impl_id) == 0)) {
        forget_object_keys(to);
        std::strcpy(to->impl_id, from->impl_id);
        std::strcpy(to->intf_id, from->intf_id);
        to->reference_data_length = n;
        std::memcpy(to->reference_data, from->reference_data, n);
        priv(to)->run_stamp = stamp;
        priv(to)->other_run = source_priv->other_run;
    }   // else its key caches stay right
    priv(to)->copied_from = source;
}

}  // namespace orbcore

using namespace orbcore;

extern "C" unsigned char WZ_local_call_begin(void* reference, WZ_local_call* call)
{
    if (!call)
        return 0;
    call->target = nullptr;
    call->_outer = nullptr;
    boa_obj_ref_type* r = ref_checked(reference);
    if (!r)
        return 0;
    // A reference served by another ORB, not forwarded: no local call (the
    // usual answer for a remote stub call, found first).
    const RefPriv* p = priv(r);
    const bool forwarded = p->forwarded.load(std::memory_order_acquire);
    if (p->remote && !forwarded)
        return 0;
    if (WZ_sys_params.logging || faults_armed.load(std::memory_order_acquire) ||
        intra_process_methods())
        return 0;
    // The caller holds `reference`: a count of its own is only taken on
    // the reference a location forward leads to.
    boa_obj_ref_type* effective = forwarded ? ref_effective(r) : r;
    // A transient reference of another run is answered by a request
    // (OBJECT_NOT_EXIST), never by a call.
    const bool admitted = effective && ref_is_local(effective) && !ref_of_other_run(effective) &&
                          dispatcher_enter_here();
    if (admitted) {
        boa_obj_ref_type* target = target_like(effective);
        call->target = target;
        call->names = priv(target)->names_serial;
    }
    if (forwarded)
        ref_release(effective);
    if (!admitted)
        return 0;
    call->_outer = swap_request_connection(nullptr);
    call->client = client_override_present() ? 1 : 0;
    return 1;
}

extern "C" void WZ_local_call_end(WZ_local_call* call)
{
    if (!call || !call->target)
        return;
    swap_request_connection(call->_outer);
    give_back_target(static_cast<boa_obj_ref_type*>(call->target));
    call->target = nullptr;
    call->_outer = nullptr;
    dispatcher_leave_here();
}
