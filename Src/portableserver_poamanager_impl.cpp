// The POA manager facade: finds the manager record on every call (a reference
// that names no live record raises BAD_PARAM 0x5A580007) and forwards.
#include "portableserver_poamanager_impl.h"

#include "poa_requests_util.h"
#include "poamanagerinfo.h"

namespace {
// Turns each manager operation into a call on the POAManagerInfo record behind the facade. The
// lookup is shared by all five operations and repeated on each call, so the facade caches no
// pointer between calls. State changes, waiting and etherealizing are left to the record.
POAManagerInfo* record_of(PortableServer_POAManager_impl* self, CORBA::Environment& _ev) {
    POAManagerInfo* info = POAManagerInfo::findPOAManagerInfo(self, _ev);
    // The operations below dereference the result untested, so they rely on this raise leaving the
    // function by exception.
    if (info == nullptr) poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    return info;
}
}  // namespace

PortableServer_POAManager_impl::PortableServer_POAManager_impl() {}
PortableServer_POAManager_impl::~PortableServer_POAManager_impl() {}

void PortableServer_POAManager_impl::activate(CORBA::Environment& _ev) {
    record_of(this, _ev)->activate(_ev);
}

void PortableServer_POAManager_impl::hold_requests(CORBA::Boolean wait_for_completion,
                                                   CORBA::Environment& _ev) {
    // The wait flag goes through unchanged; any waiting happens inside the record's operation, on
    // the calling thread.
    record_of(this, _ev)->hold_requests(wait_for_completion, _ev);
}

void PortableServer_POAManager_impl::discard_requests(CORBA::Boolean wait_for_completion,
                                                      CORBA::Environment& _ev) {
    record_of(this, _ev)->discard_requests(wait_for_completion, _ev);
}

void PortableServer_POAManager_impl::deactivate(CORBA::Boolean etherealize_objects,
                                                CORBA::Boolean wait_for_completion,
                                                CORBA::Environment& _ev) {
    record_of(this, _ev)->deactivate(etherealize_objects, wait_for_completion, _ev);
}

PortableServer::POAManager::State PortableServer_POAManager_impl::get_state(
    CORBA::Environment& _ev) {
    // The state is read from the record at the time of the call, so another thread may change it
    // before the caller acts on it.
    return record_of(this, _ev)->get_state(_ev);
}
